#pragma once
// ASCII-only text rules shared by the protocols (DNS names, device ids, file records), which
// fold case byte by byte and never by locale.

#include <string>
#include <string_view>

namespace util {

/// 'A'..'Z' become 'a'..'z'; every other byte stays.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);
/// Equal after ascii_lower, byte for byte.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace util
