#pragma once
// Release-package signatures in minisign's format: the public key of the configuration, the
// ".minisig" text of the release manifest, and the checks a package must pass.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace updater {

/// A minisign public key: the key id and the Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

/// The configured key: the base64 text of a minisign public-key file (comment line, key line).
std::expected<MinisignPublicKey, std::string> read_public_key(std::string_view configured);

/// One parsed ".minisig" text.
struct MinisignSignature {
  std::array<char, 2> algorithm{};  // "ED": the signature covers the BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature ‖ trusted comment
};

std::expected<MinisignSignature, std::string> read_signature(std::string_view text);

/// A package counts only with the prehashed algorithm, the configured key's id, both signatures
/// valid under that key and exactly the expected trusted comment. The error is the reason.
std::expected<void, std::string> verify_package(const MinisignPublicKey& key,
                                                const MinisignSignature& signature,
                                                std::span<const std::uint8_t, 64> blake2b_digest,
                                                std::string_view expected_trusted_comment);

}  // namespace updater
