#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The building blocks of the Noise suite 25519_ChaChaPoly_BLAKE2s. Internal to the handshake
// code; every function that returns key material leaves wiping it to the caller.
namespace crypto::noise::detail {

using Key32 = std::array<std::uint8_t, 32>;

/// BLAKE2s-256 over the concatenation of the given parts.
Key32 blake2s(std::initializer_list<std::span<const std::uint8_t>> parts);
/// HMAC with BLAKE2s (block size 64).
Key32 hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
/// The Noise HKDF with two outputs.
std::pair<Key32, Key32> hkdf2(const Key32& chaining_key, std::span<const std::uint8_t> ikm);

/// X25519 public key of a private scalar.
Key32 x25519_public(const Key32& secret);
/// X25519 shared secret; nullopt when the result is all zero (a small-order peer key).
std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public);
/// 32 fresh random bytes.
Key32 random_key();

/// ChaCha20-Poly1305 (IETF) with the Noise nonce layout: 4 zero bytes, then n little-endian.
std::vector<std::uint8_t> aead_encrypt(const Key32& key, std::uint64_t n,
                                       std::span<const std::uint8_t> ad,
                                       std::span<const std::uint8_t> plaintext);
/// nullopt when authentication fails.
std::optional<std::vector<std::uint8_t>> aead_decrypt(const Key32& key, std::uint64_t n,
                                                      std::span<const std::uint8_t> ad,
                                                      std::span<const std::uint8_t> ciphertext);

}  // namespace crypto::noise::detail
