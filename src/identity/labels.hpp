#pragma once
// Fixed ASCII labels mixed into hashes, signed transcripts, exporters and handshake prologues.
// Each separates one use from every other; all devices must use the same bytes, so these
// values never change. Sizes include the trailing zero byte where a label carries one.

#include <cstddef>
#include <string_view>

namespace identity::labels {

using namespace std::string_view_literals;

/// Hashed before the public key to form the device id and fingerprint (20 chars + NUL).
inline constexpr std::string_view DEVICE_ID = "marlune-device-id-v1\0"sv;
/// Hashed before the fingerprint text to form the device code (22 chars + NUL).
inline constexpr std::string_view DEVICE_CODE = "marlune-device-code-v1\0"sv;

/// Exporter label of the transport's channel binding (34 chars, no terminator).
inline constexpr std::string_view TRANSPORT_BINDING = "EXPORTER-marlune-transport-bind-v1"sv;
/// Leads the transcript a transport identity proof signs (25 chars; a 0x00 byte follows it in
/// the transcript).
inline constexpr std::string_view TRANSPORT_PROOF = "marlune-transport-auth-v1"sv;

static_assert(DEVICE_ID.size() == 21 && DEVICE_ID.back() == '\0');
static_assert(DEVICE_CODE.size() == 23 && DEVICE_CODE.back() == '\0');
static_assert(TRANSPORT_BINDING.size() == 34 && TRANSPORT_PROOF.size() == 25);

// Pairing connection labels.
/// Noise prologue of every pairing handshake (18 chars, no terminator).
inline constexpr std::string_view PAIRING_PROLOGUE = "marlune-pairing-v1"sv;
/// Leads the transcript each pairing side signs (27 chars + NUL).
inline constexpr std::string_view PAIRING_IDENTITY = "marlune-pairing-identity-v1\0"sv;
/// Leads the hash behind the 6-digit verification code (23 chars + NUL).
inline constexpr std::string_view PAIRING_VERIFICATION = "marlune-verification-v1\0"sv;

static_assert(PAIRING_PROLOGUE.size() == 18 && PAIRING_PROLOGUE.back() != '\0');
static_assert(PAIRING_IDENTITY.size() == 28 && PAIRING_IDENTITY.back() == '\0');
static_assert(PAIRING_VERIFICATION.size() == 24 && PAIRING_VERIFICATION.back() == '\0');

// Pairing and the transport sign with the same device key; their transcripts must never share
// a head.
static_assert(PAIRING_IDENTITY.substr(0, TRANSPORT_PROOF.size()) != TRANSPORT_PROOF);

}  // namespace identity::labels
