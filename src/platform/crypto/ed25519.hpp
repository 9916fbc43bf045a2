#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

/// An Ed25519 signing key (pure Ed25519, no context). The secret is wiped on destruction.
class Ed25519KeyPair {
 public:
  /// The key pair of a 32-byte seed (the secret key of RFC 8032).
  static Ed25519KeyPair from_seed(std::span<const std::uint8_t, 32> seed);
  /// A new key pair from the system's random source.
  static Ed25519KeyPair generate();

  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;
  ~Ed25519KeyPair();

  const Ed25519PublicKey& public_key() const { return public_; }
  /// The seed, for storing the key; callers wipe their copy when done.
  Ed25519Seed seed() const;
  /// Detached 64-byte signature of `message`.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519KeyPair() = default;
  std::array<std::uint8_t, 64> secret_{};  // seed followed by the public key
  Ed25519PublicKey public_{};
};

/// Strict verification: refuses non-canonical S, non-canonical or small-order public keys and
/// small-order R, as well as every signature that does not match.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

/// Decode-only check of a public-key encoding: true when the 32 bytes name a point of the curve
/// (canonical y below p, a matching x exists, and no "negative zero" x). Small-order points and
/// points outside the prime-order subgroup pass; the signature check refuses those later.
bool ed25519_is_decodable_point(std::span<const std::uint8_t, 32> encoding);

}  // namespace crypto
