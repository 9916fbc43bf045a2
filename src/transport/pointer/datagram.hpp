#pragma once
// Pointer datagrams: 38 bytes ("MQD1", version 2, kind 1, sequence, timestamp, dx, dy, lease
// epoch; big-endian), one per 2 ms at most per session. Pure functions over bytes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace pointer {

inline constexpr std::size_t POINTER_DATAGRAM_SIZE = 38;
/// The largest merged motion one datagram carries per axis.
inline constexpr std::int32_t MAX_DATAGRAM_DELTA = 262'144;

/// The error of the pointer path.
struct PointerError {
  enum class Kind : std::uint8_t { Protocol, Transport, Injection };
  Kind kind = Kind::Protocol;
  std::string text;

  static PointerError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static PointerError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static PointerError injection(std::string t) { return {Kind::Injection, std::move(t)}; }

  /// "ERR_TRANSPORT_DATAGRAM_INVALID: …", "ERR_TRANSPORT_DATAGRAM: …" or
  /// "ERR_TRANSPORT_POINTER_INJECT: …".
  std::string display() const;
  /// "Protocol(…)", "Transport(…)" or "Injection(…)".
  std::string debug() const;
  bool operator==(const PointerError&) const = default;
};

/// The fields of one datagram.
struct PointerDatagram {
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_micros = 0;  // the sender's pointer clock; not interpreted
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint64_t lease_epoch = 0;
  bool operator==(const PointerDatagram&) const = default;
};

/// The 38 bytes of a datagram.
std::array<std::uint8_t, POINTER_DATAGRAM_SIZE> encode_datagram(const PointerDatagram& datagram);

/// Checks one received datagram: length, header, delta range, then staleness against
/// `last_accepted` (a sequence not above it gives none and changes nothing). An accepted
/// datagram's sequence becomes `last_accepted`.
std::expected<std::optional<PointerDatagram>, PointerError> accept_datagram(
    std::optional<std::uint64_t>& last_accepted, std::span<const std::uint8_t> bytes);

}  // namespace pointer
