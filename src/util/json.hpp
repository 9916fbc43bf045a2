#pragma once
// Strict JSON reading and the writers the views use.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::json;
/// Key order is part of every view's format.
using OrderedJson = nlohmann::ordered_json;

/// Unsigned 128-bit integers, which some stored times may be.
using u128 = unsigned __int128;

/// Parses a whole document; a repeated key in any object, trailing text or invalid UTF-8
/// is an error. Numbers keep their kind: integers stay integers, "1.0" is a float.
/// `last_wins_depth` names one object depth (1 = the top-level object) where a repeated key is
/// allowed and the later value replaces the earlier one; 0 allows it nowhere.
/// With `exact_big_integers`, an integer too large for 64 bits keeps its exact digits (read it
/// with json_u128) instead of becoming a float.
std::expected<Json, std::string> parse_json_strict(std::string_view text, int last_wins_depth = 0,
                                                   bool exact_big_integers = false);

/// Decimal digits of `value`, and back (digits only, no sign, no leading "+"; none when the
/// text is not such a number or does not fit in 128 bits).
std::string u128_to_decimal(u128 value);
std::optional<u128> u128_from_decimal(std::string_view digits);

/// Stores `value` as a JSON number, exactly even beyond 64 bits (dump_lossy writes its digits).
void set_u128(OrderedJson& object, const std::string& key, u128 value);

/// What a value is, in the words the error texts use ("a string", "an integer", ...).
std::string json_kind_name(const Json& value);

/// Typed member reads; errors name the key and say what was expected.
std::expected<std::uint64_t, std::string> json_u64(const Json& value, std::string_view key);
/// Any non-negative integer up to 128 bits (beyond 64 bits only from a document parsed with
/// exact_big_integers).
std::expected<u128, std::string> json_u128(const Json& value, std::string_view key);
std::expected<std::uint32_t, std::string> json_u32(const Json& value, std::string_view key);
std::expected<std::int32_t, std::string> json_i32(const Json& value, std::string_view key);
std::expected<bool, std::string> json_bool(const Json& value, std::string_view key);
std::expected<std::string, std::string> json_string(const Json& value, std::string_view key);

/// Member lookup: the member, or an error naming the missing key.
std::expected<const Json*, std::string> json_member(const Json& object, std::string_view key);
/// Member lookup where absence (or null) is allowed.
const Json* json_optional_member(const Json& object, std::string_view key);

/// Serialises with invalid UTF-8 in strings replaced by U+FFFD instead of throwing.
std::string dump_lossy(const Json& value, int indent = -1);
std::string dump_lossy(const OrderedJson& value, int indent = -1);

/// Why a value is not an array of bytes: `element` is the first element that is not an
/// integer from 0 to 255, or null when the value is not an array at all.
struct ByteArrayFault {
  const Json* element = nullptr;
};
/// The bytes of an array of integers from 0 to 255 (the wire form of byte strings).
std::expected<std::vector<std::uint8_t>, ByteArrayFault> json_byte_array(const Json& value);

}  // namespace util
