#include "platform/crypto/ed25519.hpp"

#include <sodium.h>

#include "platform/crypto/field25519.hpp"
#include "platform/crypto/sodium_init.hpp"

namespace crypto {

static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == 32);
static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_BYTES == 64);

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  detail::ensure_sodium();
  Ed25519KeyPair kp;
  crypto_sign_seed_keypair(kp.public_.data(), kp.secret_.data(), seed.data());
  return kp;
}

Ed25519KeyPair Ed25519KeyPair::generate() {
  detail::ensure_sodium();
  Ed25519KeyPair kp;
  crypto_sign_keypair(kp.public_.data(), kp.secret_.data());
  return kp;
}

Ed25519KeyPair::~Ed25519KeyPair() { sodium_memzero(secret_.data(), secret_.size()); }

Ed25519Seed Ed25519KeyPair::seed() const {
  Ed25519Seed s;
  crypto_sign_ed25519_sk_to_seed(s.data(), secret_.data());
  return s;
}

Ed25519Signature Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  detail::ensure_sodium();
  // libsodium (without its compatibility switch) checks S < L, a canonical key of large order
  // and an R of large order before comparing.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool ed25519_is_decodable_point(std::span<const std::uint8_t, 32> encoding) {
  using namespace field25519;
  if (!is_canonical(encoding)) return false;
  const bool x_sign = (encoding[31] & 0x80) != 0;
  const Fe y = from_bytes(encoding);
  // x^2 = (y^2 - 1) / (d y^2 + 1); d is not a square, so the denominator never vanishes.
  const Fe yy = sq(y);
  const Fe u = sub(yy, one());
  const Fe v = add(mul(edwards_d(), yy), one());
  if (is_zero(u)) return !x_sign;  // x = 0 has no negative form
  return is_square(mul(u, invert(v)));
}

}  // namespace crypto
