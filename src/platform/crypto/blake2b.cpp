#include "platform/crypto/blake2b.hpp"

#include <sodium.h>

#include "platform/crypto/sodium_init.hpp"

namespace crypto {
namespace {

static_assert(sizeof(crypto_generichash_state) <= 384);
static_assert(alignof(crypto_generichash_state) <= 64);
static_assert(Blake2b512::kOutLen == crypto_generichash_BYTES_MAX);

crypto_generichash_state* as_state(std::array<unsigned char, 384>& raw) {
  return reinterpret_cast<crypto_generichash_state*>(raw.data());
}

}  // namespace

Blake2b512::Blake2b512() {
  detail::ensure_sodium();
  crypto_generichash_init(as_state(state_), nullptr, 0, kOutLen);
}

Blake2b512::~Blake2b512() { sodium_memzero(state_.data(), state_.size()); }

void Blake2b512::update(std::span<const std::uint8_t> data) {
  crypto_generichash_update(as_state(state_), data.data(), data.size());
}

void Blake2b512::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Blake2b512::Digest Blake2b512::finalize() const {
  Blake2b512 copy(*this);  // libsodium's final step consumes the state
  Digest d;
  crypto_generichash_final(as_state(copy.state_), d.data(), d.size());
  return d;
}

Blake2b512::Digest blake2b_512(std::span<const std::uint8_t> data) {
  Blake2b512 h;
  h.update(data);
  return h.finalize();
}

}  // namespace crypto
