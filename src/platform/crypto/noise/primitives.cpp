#include "platform/crypto/noise/primitives.hpp"

#include <blake2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "platform/crypto/sodium_init.hpp"

namespace crypto::noise::detail {
namespace {

constexpr std::size_t kBlock = 64;

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = std::uint8_t(n >> (8 * i));
  return nonce;
}

}  // namespace

Key32 blake2s(std::initializer_list<std::span<const std::uint8_t>> parts) {
  blake2s_state state;
  if (blake2s_init(&state, BLAKE2S_OUTBYTES) != 0) std::abort();
  for (auto part : parts) blake2s_update(&state, part.data(), part.size());
  Key32 out;
  blake2s_final(&state, out.data(), out.size());
  sodium_memzero(&state, sizeof state);
  return out;
}

Key32 hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kBlock> block{};
  if (key.size() > kBlock) {
    Key32 hashed = blake2s({key});
    std::copy(hashed.begin(), hashed.end(), block.begin());
    sodium_memzero(hashed.data(), hashed.size());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, kBlock> ipad, opad;
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  Key32 inner = blake2s({ipad, data});
  Key32 out = blake2s({opad, inner});
  sodium_memzero(block.data(), block.size());
  sodium_memzero(ipad.data(), ipad.size());
  sodium_memzero(opad.data(), opad.size());
  sodium_memzero(inner.data(), inner.size());
  return out;
}

std::pair<Key32, Key32> hkdf2(const Key32& chaining_key, std::span<const std::uint8_t> ikm) {
  Key32 temp = hmac_blake2s(chaining_key, ikm);
  const std::uint8_t one = 0x01;
  Key32 out1 = hmac_blake2s(temp, std::span(&one, 1));
  std::array<std::uint8_t, 33> second;
  std::copy(out1.begin(), out1.end(), second.begin());
  second[32] = 0x02;
  Key32 out2 = hmac_blake2s(temp, second);
  sodium_memzero(temp.data(), temp.size());
  sodium_memzero(second.data(), second.size());
  return {out1, out2};
}

Key32 x25519_public(const Key32& secret) {
  crypto::detail::ensure_sodium();
  Key32 pub;
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public) {
  crypto::detail::ensure_sodium();
  Key32 shared;
  if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) {
    sodium_memzero(shared.data(), shared.size());
    return std::nullopt;
  }
  return shared;
}

Key32 random_key() {
  crypto::detail::ensure_sodium();
  Key32 k;
  randombytes_buf(k.data(), k.size());
  return k;
}

std::vector<std::uint8_t> aead_encrypt(const Key32& key, std::uint64_t n,
                                       std::span<const std::uint8_t> ad,
                                       std::span<const std::uint8_t> plaintext) {
  crypto::detail::ensure_sodium();
  auto nonce = nonce_bytes(n);
  std::vector<std::uint8_t> out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, nonce.data(),
                                            key.data());
  out.resize(len);
  return out;
}

std::optional<std::vector<std::uint8_t>> aead_decrypt(const Key32& key, std::uint64_t n,
                                                      std::span<const std::uint8_t> ad,
                                                      std::span<const std::uint8_t> ciphertext) {
  crypto::detail::ensure_sodium();
  if (ciphertext.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return std::nullopt;
  auto nonce = nonce_bytes(n);
  std::vector<std::uint8_t> out(ciphertext.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(),
                                                nonce.data(), key.data()) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace crypto::noise::detail
