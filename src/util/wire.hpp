#pragma once
// Byte-level rules the wire formats share: big-endian integers, the 4-byte length prefix of a
// frame, and which IP addresses count as the local network.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace util {

/// The big-endian number in the first four bytes.
constexpr std::uint32_t read_be_u32(std::span<const std::uint8_t, 4> bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}
/// Writes `value` big-endian into the four bytes.
constexpr void write_be_u32(std::span<std::uint8_t, 4> out, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

/// The body length a 4-byte big-endian length prefix announces, when it is from `min` to
/// `max`; nothing otherwise (the frame is refused).
constexpr std::optional<std::uint32_t> read_length_prefix(std::span<const std::uint8_t, 4> prefix,
                                                          std::uint32_t min, std::uint32_t max) {
  const std::uint32_t n = read_be_u32(prefix);
  if (n < min || n > max) return std::nullopt;
  return n;
}

/// An address of the local network: IPv4 private (10/8, 172.16/12, 192.168/16), loopback
/// (127/8), link-local (169.254/16), shared (100.64/10) and benchmarking (198.18/15) ranges;
/// IPv6 loopback, link-local (fe80::/10) and unique local (fc00::/7). `bytes` holds 4 bytes
/// for IPv4 and 16 for IPv6; any other length is not an address.
bool is_local_network_ip(std::span<const std::uint8_t> bytes);

/// A port number as written: 1 to 5 ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

/// The two parts of a written socket address: "host:port" or "[host]:port".
struct HostPort {
  std::string_view host;  // without the brackets
  std::uint16_t port = 0;
  bool bracketed = false;  // the IPv6 form
};
/// Splits "a.b.c.d:port" at its last colon and "[v6]:port" at its "]:"; the port is 1 to 5
/// digits up to 65535. What the host may be is the caller's rule.
std::optional<HostPort> split_host_port(std::string_view text);

}  // namespace util
