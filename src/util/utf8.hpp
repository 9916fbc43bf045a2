#pragma once
// UTF-8 helpers: validation, lossy repair, boundary-safe cuts, white space and case.

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

/// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Each maximal invalid subsequence becomes U+FFFD, as WHATWG decoders and Rust's lossy do.
std::string utf8_lossy(std::string_view bytes);

/// The longest prefix of at most max_bytes bytes that does not split a character.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

/// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_scalar_count(std::string_view text);

/// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
/// Control characters: U+0000-001F and U+007F-009F.
bool is_control_char(char32_t c);
/// True when valid text holds any control character.
bool has_control_char(std::string_view text);

/// Strips leading and trailing White_Space characters from valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

/// Full Unicode upper-casing (ß becomes SS), locale independent.
std::string to_upper_unicode(std::string_view text);

/// Decodes one scalar value at text[pos]; advances pos. Returns U+FFFD for invalid bytes.
char32_t utf8_next(std::string_view text, std::size_t& pos);

/// Appends the UTF-8 encoding of c.
void utf8_append(std::string& out, char32_t c);

}  // namespace util
