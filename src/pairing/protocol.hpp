#pragma once
// The pairing connection: length-prefixed frames, the Noise NN handshake, the signed identity
// exchange bound to the handshake hash, the 6-digit verification code and the decision
// messages.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity.hpp"
#include "pairing/error.hpp"
#include "pairing/socket.hpp"
#include "platform/crypto/noise/noise.hpp"

namespace pairing {

/// The initiator opened the TCP connection; the responder accepted it.
enum class PairingRole { initiator, responder };
/// 1 for the initiator, 2 for the responder.
std::uint8_t role_byte(PairingRole role);
/// "Initiator" or "Responder".
std::string_view role_log_name(PairingRole role);

/// Why a pairing was refused; the values are part of the protocol.
enum class PairingRejectCode : std::uint8_t {
  flash_connect_disallowed = 0,
  device_code_mismatch = 1,
  peer_rejected = 2,
  initiator_cancelled = 3,
  self_identity = 4,
  timeout = 5,
  busy = 6,
  connection_closed = 7,
  unknown = 8,
};
std::string_view wire_name(PairingRejectCode code);
std::string_view log_name(PairingRejectCode code);
/// Exact match of a wire name; anything else is unknown.
PairingRejectCode reject_code_from_text(std::string_view text);

/// The identity hello, one in each direction.
struct IdentityPayload {
  std::vector<std::uint8_t> public_key;
  std::string display_name;
  std::vector<std::uint8_t> signature;
  std::optional<std::string> pairing_code;  // initiator only, when the user typed one
};

/// Confirm, or Reject with a code text and a reason.
struct PairingControl {
  bool confirm = true;
  std::string code;  // a wire name as received; may be any text
  std::string reason;

  static PairingControl make_confirm() { return {}; }
  static PairingControl make_reject(PairingRejectCode code, std::string reason) {
    return {false, std::string(wire_name(code)), std::move(reason)};
  }
};

/// The peer as the handshake established it.
struct VerifiedPeer {
  std::string device_id;
  std::string fingerprint;
  std::string display_name;
  identity::PublicKey public_key{};
};

struct HandshakeOutcome {
  crypto::noise::TransportState transport;
  VerifiedPeer peer;
  std::string verification_code;
  std::optional<std::string> pairing_code;  // what the peer (an initiator) sent
};

namespace protocol {

inline constexpr std::size_t kMaxFrame = 65535;

/// The next frame's payload. A read time-out keeps the bytes read so far in the stream, so a
/// later call continues the same frame.
PairingResult<std::vector<std::uint8_t>> read_frame(PairingStream& stream);
PairingResult<void> write_frame(PairingStream& stream, std::span<const std::uint8_t> payload);

/// Compact JSON of a hello, keys in protocol order.
std::string identity_json(const IdentityPayload& payload);
PairingResult<IdentityPayload> parse_identity(std::string_view text);
std::string control_json(const PairingControl& control);
PairingResult<PairingControl> parse_control(std::string_view text);

PairingResult<void> write_identity(crypto::noise::TransportState& transport, PairingStream& stream,
                                   const IdentityPayload& payload);
PairingResult<IdentityPayload> read_identity(crypto::noise::TransportState& transport,
                                             PairingStream& stream);
PairingResult<void> write_control(crypto::noise::TransportState& transport, PairingStream& stream,
                                  const PairingControl& control);
PairingResult<PairingControl> read_control(crypto::noise::TransportState& transport,
                                           PairingStream& stream);

/// The bytes each side signs: label, handshake hash, role byte, key, name length and name.
std::vector<std::uint8_t> identity_transcript(std::span<const std::uint8_t, 32> handshake_hash,
                                              PairingRole role,
                                              std::span<const std::uint8_t, 32> public_key,
                                              std::string_view display_name);
/// Checks a received hello in order: name, key length, signature length, key point, signature.
PairingResult<VerifiedPeer> verify_peer_identity(std::span<const std::uint8_t, 32> handshake_hash,
                                                 PairingRole peer_role,
                                                 const IdentityPayload& payload);
/// Six digits that both screens show for one handshake.
std::string derive_verification_code(std::span<const std::uint8_t, 32> handshake_hash,
                                     std::span<const std::uint8_t, 32> initiator_key,
                                     std::span<const std::uint8_t, 32> responder_key);

/// The peer name rule: 1 to 64 scalar values, no control characters, nothing trimmed.
bool peer_name_valid(std::string_view name);

/// Handshake and identity exchange for either role; only an initiator sends a pairing code.
/// `ephemeral_for_testing` fixes the Noise ephemeral key (tests only).
PairingResult<HandshakeOutcome> run_handshake(
    PairingStream& stream, PairingRole role, const identity::DeviceIdentityService& identity,
    const std::optional<std::string>& pairing_code,
    const std::optional<std::array<std::uint8_t, 32>>& ephemeral_for_testing = std::nullopt);

}  // namespace protocol
}  // namespace pairing
