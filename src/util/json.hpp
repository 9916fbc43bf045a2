#pragma once
// Strict JSON reading and the writers the views use.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::json;
/// Key order is part of every view's format.
using OrderedJson = nlohmann::ordered_json;

/// Parses a whole document; a repeated key in any object, trailing text or invalid UTF-8
/// is an error. Numbers keep their kind: integers stay integers, "1.0" is a float.
/// `last_wins_depth` names one object depth (1 = the top-level object) where a repeated key is
/// allowed and the later value replaces the earlier one; 0 allows it nowhere.
std::expected<Json, std::string> parse_json_strict(std::string_view text, int last_wins_depth = 0);

/// What a value is, in the words the error texts use ("a string", "an integer", ...).
std::string json_kind_name(const Json& value);

/// Typed member reads; errors name the key and say what was expected.
std::expected<std::uint64_t, std::string> json_u64(const Json& value, std::string_view key);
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

}  // namespace util
