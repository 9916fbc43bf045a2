#include "transport/pointer/datagram.hpp"

#include <fmt/format.h>

namespace pointer {
namespace {

constexpr std::array<std::uint8_t, 4> MAGIC{'M', 'Q', 'D', '1'};
constexpr std::uint8_t VERSION = 2;
constexpr std::uint8_t KIND_MOTION = 1;

void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | in[i];
  return v;
}
void put_i32(std::uint8_t* out, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
std::int32_t get_i32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | in[i];
  return static_cast<std::int32_t>(v);
}

bool in_range(std::int32_t d) { return d >= -MAX_DATAGRAM_DELTA && d <= MAX_DATAGRAM_DELTA; }

}  // namespace

std::string PointerError::display() const {
  switch (kind) {
    case Kind::Protocol:
      return fmt::format("ERR_TRANSPORT_DATAGRAM_INVALID: {}", text);
    case Kind::Transport:
      return fmt::format("ERR_TRANSPORT_DATAGRAM: {}", text);
    case Kind::Injection:
      break;
  }
  return fmt::format("ERR_TRANSPORT_POINTER_INJECT: {}", text);
}

std::string PointerError::debug() const {
  switch (kind) {
    case Kind::Protocol:
      return fmt::format("Protocol({})", text);
    case Kind::Transport:
      return fmt::format("Transport({})", text);
    case Kind::Injection:
      break;
  }
  return fmt::format("Injection({})", text);
}

std::array<std::uint8_t, POINTER_DATAGRAM_SIZE> encode_datagram(const PointerDatagram& d) {
  std::array<std::uint8_t, POINTER_DATAGRAM_SIZE> out{};
  std::copy(MAGIC.begin(), MAGIC.end(), out.begin());
  out[4] = VERSION;
  out[5] = KIND_MOTION;
  put_u64(&out[6], d.sequence);
  put_u64(&out[14], d.timestamp_micros);
  put_i32(&out[22], d.dx);
  put_i32(&out[26], d.dy);
  put_u64(&out[30], d.lease_epoch);
  return out;
}

std::expected<std::optional<PointerDatagram>, PointerError> accept_datagram(
    std::optional<std::uint64_t>& last_accepted, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != POINTER_DATAGRAM_SIZE) {
    return std::unexpected(PointerError::protocol("鼠标 Datagram 长度无效"));
  }
  if (!std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin()) || bytes[4] != VERSION ||
      bytes[5] != KIND_MOTION) {
    return std::unexpected(PointerError::protocol("鼠标 Datagram 头无效"));
  }
  PointerDatagram d{get_u64(&bytes[6]), get_u64(&bytes[14]), get_i32(&bytes[22]),
                    get_i32(&bytes[26]), get_u64(&bytes[30])};
  if (!in_range(d.dx) || !in_range(d.dy)) {
    return std::unexpected(PointerError::protocol("合并鼠标位移超出允许范围"));
  }
  if (last_accepted && d.sequence <= *last_accepted) return std::nullopt;
  last_accepted = d.sequence;
  return d;
}

}  // namespace pointer
