#include "platform/gtk/page_text.hpp"

#include <fmt/format.h>
#include <charconv>

namespace platform {

HeldAnswers::Request HeldAnswers::read(std::string_view message) {
  // A request is a JSON object; a tag is digits, then a line break.
  std::size_t digits = 0;
  while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') ++digits;
  std::uint64_t tag = 0;
  if (digits == 0 || digits >= message.size() || message[digits] != '\n' ||
      std::from_chars(message.data(), message.data() + digits, tag).ec != std::errc())
    return {std::nullopt, message};
  return {tag, message.substr(digits + 1)};
}

std::shared_ptr<const std::string> HeldAnswers::reply(const std::string& command,
                                                      std::optional<std::uint64_t> held,
                                                      std::string text) {
  auto it = held_.find(command);
  if (text.size() < kMinSize) {
    if (it != held_.end()) held_.erase(it);
    return std::make_shared<const std::string>(std::move(text));
  }
  if (it != held_.end() && held == it->second.tag && it->second.size == text.size() &&
      std::string_view(*it->second.wire).substr(0, text.size()) == text)
    return std::make_shared<const std::string>(fmt::format("={}", it->second.tag));
  const std::uint64_t tag = next_tag_++;
  const std::size_t size = text.size();
  text += '\n';
  text += std::to_string(tag);
  auto wire = std::make_shared<const std::string>(std::move(text));
  held_.insert_or_assign(command, Held{tag, wire, size});
  return wire;
}

std::string ascii_json(std::string text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == n) return text;
  std::string out;
  out.reserve(n + n / 4);
  out.append(text, 0, i);
  auto escape = [&out](std::uint32_t unit) {
    static constexpr char hex[] = "0123456789abcdef";
    const char e[6] = {
        '\\',          'u', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15], hex[(unit >> 4) & 15],
        hex[unit & 15]};
    out.append(e, 6);
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(text[j]) < 0x80) ++j;
      out.append(text, i, j - i);
      i = j;
      continue;
    }
    // Outside its strings a JSON text is ASCII, so every sequence here is inside a string.
    // The lead byte bounds the byte after it, which rules out overlong forms, surrogates and
    // values beyond U+10FFFF; every other byte of a sequence is a continuation byte.
    std::size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    std::uint32_t point = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
    bool whole = len > 0 && i + len <= n;
    for (std::size_t k = 1; whole && k < len; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      whole = k == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3Fu);
    }
    if (!whole) {
      out += text[i++];
      continue;
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      escape(0xD800 + (point >> 10));
      escape(0xDC00 + (point & 0x3FF));
    } else {
      escape(point);
    }
    i += len;
  }
  return out;
}

}  // namespace platform
