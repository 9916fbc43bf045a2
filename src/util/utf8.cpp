#include "util/utf8.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace util {
namespace {

// Length of the valid sequence starting at pos, or 0 when the bytes there are invalid;
// `maximal` receives how many bytes form the maximal invalid prefix in that case.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& maximal,
                           char32_t& out) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  maximal = 1;
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return 0;
    unsigned char ck = b(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (ck < l || ck > h) return 0;
    cp = (cp << 6) | (ck & 0x3F);
    maximal = k + 1;
  }
  out = cp;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0, maximal;
  char32_t cp;
  while (pos < bytes.size()) {
    std::size_t n = valid_sequence(bytes, pos, maximal, cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
  std::size_t maximal;
  char32_t cp;
  std::size_t n = valid_sequence(text, pos, maximal, cp);
  if (n == 0) {
    pos += maximal;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) utf8_append(out, utf8_next(bytes, pos));
  return out;
}

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut lands on the start of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_control_char(utf8_next(text, pos))) return true;
  }
  return false;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(utf8_next(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_unicode_whitespace(utf8_next(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_upper_unicode(std::string_view text) {
  std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, &len16, valid.data(), static_cast<int32_t>(valid.size()),
                &status);
  if (U_FAILURE(status)) return valid;
  std::vector<UChar> dst(static_cast<std::size_t>(len16) * 3 + 4);
  status = U_ZERO_ERROR;
  int32_t out16 =
      u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "", &status);
  if (U_FAILURE(status)) return valid;
  std::string out(static_cast<std::size_t>(out16) * 3 + 4, '\0');
  int32_t out8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out8, dst.data(), out16, &status);
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(out8));
  return out;
}

}  // namespace util
