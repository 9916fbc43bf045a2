#pragma once
// The identity proof each side of a new connection sends: an Ed25519 signature by the device
// key over a transcript bound to this TLS session, checked against the trusted device store.
// This header is the pure part; auth_stream.hpp runs it over the connection's first stream.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace transport {

/// Who opened the connection: the initiator is the QUIC client.
enum class AuthRole : std::uint8_t { initiator = 0, responder = 1 };

/// "initiator" or "responder".
std::string_view role_name(AuthRole role);

inline constexpr std::size_t CHANNEL_BINDING_SIZE = 32;
inline constexpr std::size_t IDENTITY_TRANSCRIPT_SIZE = 123;
/// Largest body of an auth frame (bytes); a body is never empty.
inline constexpr std::uint32_t MAX_AUTH_FRAME_BODY = 1024;
inline constexpr std::size_t AUTH_FRAME_HEADER_SIZE = 4;

/// 32 bytes exported from the connection's TLS session; equal on both ends of one connection.
using ChannelBinding = std::array<std::uint8_t, CHANNEL_BINDING_SIZE>;

/// The one message each side sends. The byte fields keep whatever length was received, so
/// that a proof with wrong lengths can be read and then refused with a precise reason.
struct IdentityProof {
  std::uint16_t version = 1;
  AuthRole role = AuthRole::initiator;
  std::vector<std::uint8_t> public_key;  // 32 bytes when valid
  std::vector<std::uint8_t> nonce;       // 32 bytes when valid
  std::vector<std::uint8_t> signature;   // 64 bytes when valid
};

/// The error of the exchange; its display text is what the session table shows.
struct AuthenticationError {
  enum class Kind : std::uint8_t { identity_unavailable, transport, protocol, untrusted_device };
  Kind kind = Kind::protocol;
  std::string detail;  // empty for untrusted_device

  static AuthenticationError identity(const identity::IdentityError& e) {
    return {Kind::identity_unavailable, e.display()};
  }
  static AuthenticationError transport(std::string d) { return {Kind::transport, std::move(d)}; }
  static AuthenticationError protocol(std::string d) { return {Kind::protocol, std::move(d)}; }
  static AuthenticationError untrusted() { return {Kind::untrusted_device, {}}; }

  /// "ERR_IDENTITY_UNAVAILABLE: …", "ERR_TRANSPORT_AUTH: …", "ERR_TRANSPORT_AUTH_PROTOCOL: …"
  /// or "ERR_TRANSPORT_UNTRUSTED_DEVICE".
  std::string display() const;
  bool operator==(const AuthenticationError&) const = default;
};

template <typename T>
using AuthResult = std::expected<T, AuthenticationError>;

/// The 123 signed bytes: context label, 0x00, binding, role byte (1 initiator, 2 responder),
/// the signer's public key and nonce.
std::array<std::uint8_t, IDENTITY_TRANSCRIPT_SIZE> identity_proof_transcript(
    const ChannelBinding& binding, AuthRole role, std::span<const std::uint8_t, 32> public_key,
    std::span<const std::uint8_t, 32> nonce);

/// This device's proof for one connection, with a fresh nonce from `random`; a nonce that
/// cannot be drawn is a protocol violation carrying the source's error.
AuthResult<IdentityProof> build_identity_proof(
    const identity::DeviceIdentityService& identity, const ChannelBinding& binding,
    AuthRole own_role, const util::RandomSource& random = util::fill_random);

/// Checks a received proof (format, signature over this connection's binding, not ourselves,
/// trusted) and returns the trusted record of its key.
AuthResult<pairing::TrustedIdentity> authenticate_remote(
    const identity::DeviceIdentityService& identity, const pairing::TrustedDeviceStore& store,
    const IdentityProof& proof, const ChannelBinding& binding, AuthRole expected_role);

/// The proof's JSON (snake_case keys in format order, byte strings as arrays of numbers).
util::OrderedJson identity_proof_json(const IdentityProof& proof);
/// Reads a proof from a frame body: the object form, or an array of the five values in order.
AuthResult<IdentityProof> parse_identity_proof(std::string_view body);

/// The whole frame: big-endian body length, then the JSON body.
AuthResult<std::vector<std::uint8_t>> encode_auth_frame(const IdentityProof& proof);
/// The body length a frame header announces, refused unless 1 to 1024.
AuthResult<std::uint32_t> auth_frame_body_length(
    std::span<const std::uint8_t, AUTH_FRAME_HEADER_SIZE> header);

}  // namespace transport
