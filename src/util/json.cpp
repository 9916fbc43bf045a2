#include "util/json.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "util/json_repeats.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace util {
namespace {

// An integer beyond 64 bits, held as its decimal digits in a binary value of this subtype:
// nlohmann's number types stop at 64 bits.
constexpr std::uint8_t BIG_INTEGER_SUBTYPE = 0x7e;

template <class J>
J big_integer(std::string_view digits) {
  return J::binary(typename J::binary_t::container_type(digits.begin(), digits.end()),
                   BIG_INTEGER_SUBTYPE);
}

// A text that dump_lossy writes as it is, held in a binary value of this subtype.
constexpr std::uint8_t VERBATIM_SUBTYPE = 0x7f;

template <class J>
std::optional<std::string_view> binary_text(const J& v, std::uint8_t subtype) {
  if (!v.is_binary() || !v.get_binary().has_subtype() || v.get_binary().subtype() != subtype)
    return std::nullopt;
  const auto& bytes = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template <class J>
std::optional<std::string_view> big_integer_digits(const J& v) {
  return binary_text(v, BIG_INTEGER_SUBTYPE);
}

// What dump_lossy writes in place of the value: a big integer's digits or a verbatim text.
template <class J>
std::optional<std::string_view> spliced_text(const J& v) {
  if (auto digits = big_integer_digits(v)) return digits;
  return binary_text(v, VERBATIM_SUBTYPE);
}

// SAX handler that builds the document like nlohmann's own DOM parser but refuses a key
// repeated inside one object.
class StrictBuilder {
 public:
  StrictBuilder(int last_wins_depth, bool exact_big_integers, bool note_repeats = false)
      : last_wins_depth_(last_wins_depth),
        exact_big_integers_(exact_big_integers),
        note_repeats_(note_repeats) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& text) {
    // The lexer hands an integer that overflows 64 bits over as a float, with its text.
    if (exact_big_integers_ && u128_from_decimal(text)) return put(big_integer<Json>(text));
    return put(Json(v));
  }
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
      if (!note_repeats_) {
        error_ = fmt::format("duplicate key `{}`", k);
        return false;
      }
      if (!repeated_) repeated_ = RepeatedKey{path_to_top(), k};
      f.skip_value = true;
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
  std::optional<RepeatedKey> take_repeated() { return std::move(repeated_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json value;
    std::string key;
    bool skip_value = false;  // the value of a repeated key, which is dropped
  };

  // Where the innermost open object lies: the member or index each enclosing frame is filling.
  std::vector<std::string> path_to_top() const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      path.push_back(f.value.is_object() ? f.key : std::to_string(f.value.size()));
    }
    return path;
  }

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
      if (std::exchange(f.skip_value, false)) return true;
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
  bool exact_big_integers_;
  bool note_repeats_;
  std::vector<Frame> stack_;
  Json root_;
  std::string error_;
  std::optional<RepeatedKey> repeated_;
};

std::string quoted(std::string_view key) { return fmt::format("`{}`", key); }

}  // namespace

std::string u128_to_decimal(u128 value) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, end);
}

std::optional<u128> u128_from_decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 39) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  u128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<unsigned>(c - '0');
    if (value > (~u128{0} - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

void set_u128(OrderedJson& object, const std::string& key, u128 value) {
  if (value <= std::numeric_limits<std::uint64_t>::max())
    object[key] = static_cast<std::uint64_t>(value);
  else
    object[key] = big_integer<OrderedJson>(u128_to_decimal(value));
}

std::expected<Json, std::string> parse_json_strict(std::string_view text, int last_wins_depth,
                                                   bool exact_big_integers) {
  StrictBuilder builder(last_wins_depth, exact_big_integers);
  bool ok =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true);
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take();
}

std::expected<NotedJson, std::string> parse_json_noting_repeats(std::string_view text) {
  StrictBuilder builder(0, false, /*note_repeats=*/true);
  bool ok =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true);
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return NotedJson{builder.take(), builder.take_repeated()};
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
    case Json::value_t::binary:
      if (big_integer_digits(value)) return "an integer";
      return "an unsupported value";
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
  if (auto digits = big_integer_digits(v))
    return std::unexpected(
        fmt::format("{}: {} is out of range for {}", quoted(key), *digits, what));
  return std::unexpected(
      fmt::format("{}: expected {}, found {}", quoted(key), what, json_kind_name(v)));
}

// Writes `value` with every big integer as its digits and every verbatim text as it is.
// nlohmann would write the binary value as an object, so each is swapped for a string marker
// that occurs nowhere else in the text, and the quoted markers are then replaced.
template <class J>
std::string dump_with_big_integers_and_verbatim_text(const J& value, int indent) {
  // A value that is a spliced text as a whole is that text: a verbatim answer of megabytes is
  // then copied once, not three times over.
  if (auto text = spliced_text(value)) return std::string(*text);
  bool any = false;
  std::function<void(const J&)> scan = [&](const J& v) {
    if (spliced_text(v)) any = true;
    if (v.is_structured())
      for (const auto& child : v) scan(child);
  };
  scan(value);
  if (!any) return value.dump(indent, ' ', false, J::error_handler_t::replace);
  for (unsigned attempt = 0;; ++attempt) {
    const std::string marker = fmt::format("big-integer-{}", attempt);
    std::vector<std::string> digits;
    std::function<void(J&)> swap = [&](J& v) {
      if (auto d = spliced_text(v)) {
        digits.emplace_back(*d);  // before `v`, which holds them, is replaced
        v = fmt::format("{}-{}", marker, digits.size() - 1);
      } else if (v.is_structured()) {
        for (auto& child : v) swap(child);
      }
    };
    J copy = value;
    swap(copy);
    std::string text = copy.dump(indent, ' ', false, J::error_handler_t::replace);
    std::size_t seen = 0;
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
      ++seen;
    if (seen != digits.size()) continue;  // the data itself holds the marker: try another
    for (std::size_t i = digits.size(); i-- > 0;) {
      const std::string quoted_marker = fmt::format("\"{}-{}\"", marker, i);
      const auto at = text.find(quoted_marker);
      text.replace(at, quoted_marker.size(), digits[i]);
    }
    return text;
  }
}

}  // namespace

std::expected<u128, std::string> json_u128(const Json& value, std::string_view key) {
  auto member = json_member(value, key);
  if (!member) return std::unexpected(member.error());
  if (auto digits = big_integer_digits(**member)) {
    if (auto v = u128_from_decimal(*digits)) return *v;
  }
  if ((*member)->is_number_float()) {
    // An integer beyond 128 bits, or one read without exact_big_integers.
    return std::unexpected(
        fmt::format("{}: expected u128, found {}", quoted(key), json_kind_name(**member)));
  }
  auto small = integer_in_range<std::uint64_t>(value, key, "u128");
  if (!small) return std::unexpected(small.error());
  return *small;
}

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

OrderedJson verbatim_json(std::string_view text) {
  return OrderedJson::binary(OrderedJson::binary_t::container_type(text.begin(), text.end()),
                             VERBATIM_SUBTYPE);
}

void append_json_string(std::string& out, std::string_view text) {
  // The bytes that are not copied as they are: controls, the quote, the backslash, and
  // non-ASCII bytes, which are copied once the text has been found to be valid UTF-8.
  static constexpr auto SPECIAL = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return table;
  }();
  static constexpr char HEX[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  bool valid_utf8 = false;
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!SPECIAL[c]) continue;
    if (c >= 0x80) {
      // Everything before is ASCII, so the rest decides.
      if (!valid_utf8 && !is_valid_utf8(text.substr(i))) {
        // nlohmann's own replacement of invalid bytes, which this writer does not repeat.
        out.resize(start);
        out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
      valid_utf8 = true;
      continue;
    }
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xf]);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

std::string dump_lossy(const Json& value, int indent) {
  return dump_with_big_integers_and_verbatim_text(value, indent);
}

std::string dump_lossy(const OrderedJson& value, int indent) {
  return dump_with_big_integers_and_verbatim_text(value, indent);
}

std::expected<std::vector<std::uint8_t>, ByteArrayFault> json_byte_array(const Json& value) {
  if (!value.is_array()) return std::unexpected(ByteArrayFault{});
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255)
      return std::unexpected(ByteArrayFault{&e});
    out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
  }
  return out;
}

}  // namespace util
