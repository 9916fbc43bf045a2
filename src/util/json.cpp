#include "util/json.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace util {
namespace {

// SAX handler that builds the document like nlohmann's own DOM parser but refuses a key
// repeated inside one object.
class StrictBuilder {
 public:
  explicit StrictBuilder(int last_wins_depth) : last_wins_depth_(last_wins_depth) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    stack_.push_back(Frame{Json::object(), {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (static_cast<int>(stack_.size()) == last_wins_depth_) {
      f.value.erase(k);
    } else if (f.value.contains(k)) {
      error_ = fmt::format("duplicate key `{}`", k);
      return false;
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() { return finish(); }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{Json::array(), {}});
    return true;
  }
  bool end_array() { return finish(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      error_ = fmt::format("{} at byte {}", strip_prefix(ex.what()), position);
    }
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json value;
    std::string key;
  };

  static std::string strip_prefix(std::string_view what) {
    // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 2: ".
    auto pos = what.find(": ");
    if (pos != std::string_view::npos && what.starts_with("[json.exception")) {
      what.remove_prefix(pos + 2);
    }
    return std::string(what);
  }

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      f.value.emplace(std::move(f.key), std::move(v));
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }

  bool finish() {
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  int last_wins_depth_;
  std::vector<Frame> stack_;
  Json root_;
  std::string error_;
};

std::string quoted(std::string_view key) { return fmt::format("`{}`", key); }

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text, int last_wins_depth) {
  StrictBuilder builder(last_wins_depth);
  bool ok =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true);
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take();
}

std::string json_kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a floating-point number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

std::expected<const Json*, std::string> json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return std::unexpected(fmt::format("expected an object holding {}, found {}", quoted(key),
                                       json_kind_name(object)));
  }
  auto it = object.find(key);
  if (it == object.end()) {
    return std::unexpected(fmt::format("missing field {}", quoted(key)));
  }
  return &*it;
}

const Json* json_optional_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

template <typename T>
std::expected<T, std::string> integer_in_range(const Json& object, std::string_view key,
                                               std::string_view what) {
  auto member = json_member(object, key);
  if (!member) return std::unexpected(member.error());
  const Json& v = **member;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(fmt::format("{}: {} is out of range for {}", quoted(key), u, what));
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) {
        return std::unexpected(fmt::format("{}: {} is out of range for {}", quoted(key), i, what));
      }
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
        return std::unexpected(fmt::format("{}: {} is out of range for {}", quoted(key), i, what));
      }
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return std::unexpected(fmt::format("{}: {} is out of range for {}", quoted(key), i, what));
      }
    }
    return static_cast<T>(i);
  }
  return std::unexpected(
      fmt::format("{}: expected {}, found {}", quoted(key), what, json_kind_name(v)));
}

}  // namespace

std::expected<std::uint64_t, std::string> json_u64(const Json& value, std::string_view key) {
  return integer_in_range<std::uint64_t>(value, key, "u64");
}
std::expected<std::uint32_t, std::string> json_u32(const Json& value, std::string_view key) {
  return integer_in_range<std::uint32_t>(value, key, "u32");
}
std::expected<std::int32_t, std::string> json_i32(const Json& value, std::string_view key) {
  return integer_in_range<std::int32_t>(value, key, "i32");
}

std::expected<bool, std::string> json_bool(const Json& value, std::string_view key) {
  auto member = json_member(value, key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_boolean()) {
    return std::unexpected(
        fmt::format("{}: expected a boolean, found {}", quoted(key), json_kind_name(**member)));
  }
  return (*member)->get<bool>();
}

std::expected<std::string, std::string> json_string(const Json& value, std::string_view key) {
  auto member = json_member(value, key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_string()) {
    return std::unexpected(
        fmt::format("{}: expected a string, found {}", quoted(key), json_kind_name(**member)));
  }
  return (*member)->get<std::string>();
}

std::string dump_lossy(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string dump_lossy(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace util
