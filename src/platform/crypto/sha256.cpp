#include "platform/crypto/sha256.hpp"

#include <sodium.h>

#include "platform/crypto/sodium_init.hpp"

namespace crypto {
namespace {

static_assert(sizeof(crypto_hash_sha256_state) <= 128);
static_assert(alignof(crypto_hash_sha256_state) <= 16);

crypto_hash_sha256_state* as_state(std::array<unsigned char, 128>& raw) {
  return reinterpret_cast<crypto_hash_sha256_state*>(raw.data());
}

}  // namespace

Sha256::Sha256() {
  detail::ensure_sodium();
  crypto_hash_sha256_init(as_state(state_));
}

Sha256::~Sha256() { sodium_memzero(state_.data(), state_.size()); }

void Sha256::update(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_update(as_state(state_), data.data(), data.size());
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256::Digest Sha256::finalize() const {
  Sha256 copy(*this);  // libsodium's final step consumes the state
  Digest d;
  crypto_hash_sha256_final(as_state(copy.state_), d.data());
  return d;
}

Sha256::Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finalize();
}

Sha256::Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finalize();
}

}  // namespace crypto
