#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

/// Standard base64 (RFC 4648 section 4) with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

/// Strict standard base64: the length is a multiple of 4, padding only at the end, unused bits
/// zero, nothing but the alphabet. nullopt for anything else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace util
