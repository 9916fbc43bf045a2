#pragma once
// Decoding of command arguments, with the bridge's exact error texts.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/json_repeats.hpp"

namespace commands {

template <typename T>
using Decoded = std::expected<T, std::string>;

/// Reads one command's arguments; every failure names the key and the command.
class Args {
 public:
  /// A non-object `args` counts as an object without keys. `repeated` is a key the page gave
  /// twice inside `args` (BridgeRequest::repeated): the argument it lies in is refused.
  Args(std::string_view command, const util::Json& args,
       const util::RepeatedKey* repeated = nullptr)
      : command_(command), args_(args), repeated_(repeated) {}

  Decoded<std::string> text(std::string_view key) const;
  Decoded<std::optional<std::string>> optional_text(std::string_view key) const;
  Decoded<bool> flag(std::string_view key) const;
  Decoded<std::uint32_t> u32(std::string_view key) const;
  Decoded<std::int32_t> i32(std::string_view key) const;
  Decoded<std::uint64_t> u64(std::string_view key) const;
  Decoded<std::optional<double>> optional_number(std::string_view key) const;
  Decoded<std::vector<std::string>> text_list(std::string_view key) const;
  /// One of `names` as a string; answers its index.
  Decoded<std::size_t> enumeration(std::string_view key, std::span<const std::string_view> names,
                                   std::string_view type_name) const;
  /// A record read by its own reader, whose error text becomes the detail.
  template <typename T>
  Decoded<T> record(
      std::string_view key,
      const std::function<std::expected<T, std::string>(const util::Json&)>& read) const {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    auto r = read(**v);
    if (!r) return std::unexpected(invalid(key, r.error()));
    if (auto twice = repeated_inside(key)) return std::unexpected(*twice);
    return std::move(*r);
  }

  /// The refusal of a key given twice inside the value of `key`: "duplicate field `k`" for a key
  /// of that value itself, "duplicate key `k`" deeper down. Nothing when there is none.
  std::optional<std::string> repeated_inside(std::string_view key) const;

  /// "invalid args `key` for command `cmd`: detail".
  std::string invalid(std::string_view key, std::string_view detail) const;
  /// The value of a key that must be present (null counts as present).
  Decoded<const util::Json*> required(std::string_view key) const;
  const util::Json* find(std::string_view key) const;
  std::string_view command() const { return command_; }

 private:
  /// The refusal of `key` itself given twice; nothing when it was given once.
  std::optional<std::string> repeated_key(std::string_view key) const;

  std::string_view command_;
  const util::Json& args_;
  const util::RepeatedKey* repeated_;
};

/// How the JSON reader names a value it did not expect: `integer `5``, `string "x"`, ...
std::string unexpected_text(const util::Json& value);

/// "state not managed for field `key` on command `cmd`. ..." for a service not registered yet.
std::string state_not_managed(std::string_view key, std::string_view command);

}  // namespace commands
