#pragma once
// The byte rules the control codec's sources share: big-endian fields and the protocol errors.
// Only those sources include this; codec.hpp is the codec's face.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "transport/control/codec.hpp"
#include "util/wire.hpp"

namespace control::codec_bytes {

using Bytes = std::span<const std::uint8_t>;

inline std::unexpected<ControlError> fail(std::string text) {
  return std::unexpected(ControlError::protocol(std::move(text)));
}
inline std::unexpected<ControlError> bad_length() { return fail("控制帧负载长度无效"); }

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

inline std::uint16_t get_u16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get_u32(Bytes b, std::size_t at) {
  return util::read_be_u32(b.subspan(at).first<4>());
}
inline std::uint64_t get_u64(Bytes b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

/// Appends the 4-byte runtime-summary body; refuses a platform or architecture left unset.
ControlResult<void> put_runtime_summary(std::vector<std::uint8_t>& out,
                                        const RuntimeSummary& summary);

}  // namespace control::codec_bytes
