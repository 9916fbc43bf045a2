#include "commands/args.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace commands {
namespace {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string type_error(const util::Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

template <typename T>
Decoded<T> integer(const Args& a, std::string_view key, std::string_view name) {
  auto v = a.required(key);
  if (!v) return std::unexpected(v.error());
  const util::Json& j = **v;
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(
          a.invalid(key, fmt::format("invalid value: integer `{}`, expected {}", u, name)));
    }
    return static_cast<T>(u);
  }
  if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    bool ok;
    if constexpr (std::is_unsigned_v<T>) {
      ok = i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max();
    } else {
      ok = i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
    }
    if (!ok) {
      return std::unexpected(
          a.invalid(key, fmt::format("invalid value: integer `{}`, expected {}", i, name)));
    }
    return static_cast<T>(i);
  }
  return std::unexpected(a.invalid(key, type_error(j, name)));
}

}  // namespace

std::string unexpected_text(const util::Json& v) {
  switch (v.type()) {
    case util::Json::value_t::null:
      return "null";
    case util::Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case util::Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case util::Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case util::Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case util::Json::value_t::string:
      return fmt::format("string {}", util::dump_lossy(v));
    case util::Json::value_t::array:
      return "sequence";
    case util::Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before "
      "using this command",
      key, command);
}

std::string Args::invalid(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// A key given twice is refused as the JSON reader refuses a field of a record given twice.
std::optional<std::string> Args::repeated_key(std::string_view key) const {
  if (repeated_ == nullptr || !repeated_->path.empty() || repeated_->key != key) return {};
  return invalid(key, fmt::format("duplicate field `{}`", key));
}

std::optional<std::string> Args::repeated_inside(std::string_view key) const {
  if (repeated_ == nullptr || repeated_->path.empty() || repeated_->path.front() != key) return {};
  const char* what = repeated_->path.size() == 1 ? "duplicate field" : "duplicate key";
  return invalid(key, fmt::format("{} `{}`", what, repeated_->key));
}

const util::Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Decoded<const util::Json*> Args::required(std::string_view key) const {
  if (auto twice = repeated_key(key)) return std::unexpected(*twice);
  const util::Json* v = find(key);
  if (v == nullptr) {
    return std::unexpected(
        invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  return v;
}

Decoded<std::string> Args::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid(key, type_error(**v, "a string")));
  return (*v)->get<std::string>();
}

Decoded<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  if (auto twice = repeated_key(key)) return std::unexpected(*twice);
  const util::Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(invalid(key, type_error(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

Decoded<bool> Args::flag(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, type_error(**v, "a boolean")));
  return (*v)->get<bool>();
}

Decoded<std::uint32_t> Args::u32(std::string_view key) const {
  return integer<std::uint32_t>(*this, key, "u32");
}
Decoded<std::int32_t> Args::i32(std::string_view key) const {
  return integer<std::int32_t>(*this, key, "i32");
}
Decoded<std::uint64_t> Args::u64(std::string_view key) const {
  return integer<std::uint64_t>(*this, key, "u64");
}

Decoded<std::optional<double>> Args::optional_number(std::string_view key) const {
  if (auto twice = repeated_key(key)) return std::unexpected(*twice);
  const util::Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<double>{};
  if (!v->is_number()) return std::unexpected(invalid(key, type_error(*v, "f64")));
  return std::optional<double>(v->get<double>());
}

Decoded<std::vector<std::string>> Args::text_list(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(invalid(key, type_error(**v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : **v) {
    if (!item.is_string()) return std::unexpected(invalid(key, type_error(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Decoded<std::size_t> Args::enumeration(std::string_view key,
                                       std::span<const std::string_view> names,
                                       std::string_view type_name) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) {
    return std::unexpected(invalid(key, type_error(**v, fmt::format("enum {}", type_name))));
  }
  std::string s = (*v)->get<std::string>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return std::unexpected(
      invalid(key, fmt::format("unknown variant `{}`, expected {}", s, expected)));
}

}  // namespace commands
