#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

/// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
/// Accepts upper and lower case; nullopt for odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
/// True when text is only lower-case hex digits.
bool is_lower_hex(std::string_view text);

}  // namespace util
