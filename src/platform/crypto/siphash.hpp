#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

using SipKey = std::array<std::uint8_t, 16>;

/// SipHash-c-d with a 128-bit key and a 64-bit result, fed incrementally. C is the number of
/// rounds per 8-byte word, D the number of finishing rounds.
template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(const SipKey& key = {}) {
    const std::uint64_t k0 = load64(key.data()), k1 = load64(key.data() + 8);
    v_[0] = k0 ^ 0x736f6d6570736575ULL;
    v_[1] = k1 ^ 0x646f72616e646f6dULL;
    v_[2] = k0 ^ 0x6c7967656e657261ULL;
    v_[3] = k1 ^ 0x7465646279746573ULL;
  }

  void update(std::span<const std::uint8_t> data) {
    std::size_t i = 0;
    while (i < data.size() && len_ % 8 != 0) feed(data[i++]);
    for (; i + 8 <= data.size(); i += 8, len_ += 8) absorb(load64(data.data() + i));
    while (i < data.size()) feed(data[i++]);
  }
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  /// The hash of everything fed so far; the state is left unchanged.
  std::uint64_t finalize() const {
    SipHasher h = *this;
    h.absorb(h.tail_ | (std::uint64_t(h.len_) << 56));
    h.v_[2] ^= 0xff;
    for (int i = 0; i < D; ++i) h.round();
    return h.v_[0] ^ h.v_[1] ^ h.v_[2] ^ h.v_[3];
  }

 private:
  void feed(std::uint8_t b) {
    tail_ |= std::uint64_t(b) << (8 * (len_ % 8));
    if (++len_ % 8 == 0) {
      absorb(tail_);
      tail_ = 0;
    }
  }
  static std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  void round() {
    auto& v = v_;
    v[0] += v[1];
    v[1] = std::rotl(v[1], 13) ^ v[0];
    v[0] = std::rotl(v[0], 32);
    v[2] += v[3];
    v[3] = std::rotl(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = std::rotl(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = std::rotl(v[1], 17) ^ v[2];
    v[2] = std::rotl(v[2], 32);
  }
  void absorb(std::uint64_t m) {
    v_[3] ^= m;
    for (int i = 0; i < C; ++i) round();
    v_[0] ^= m;
  }

  std::array<std::uint64_t, 4> v_;
  std::uint64_t tail_ = 0;
  std::uint64_t len_ = 0;  // only its low byte enters the hash
};

/// One-shot SipHash-c-d.
template <int C, int D>
std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data) {
  SipHasher<C, D> h(key);
  h.update(data);
  return h.finalize();
}

/// SipHash-1-3, the fast variant used for change-detection fingerprints.
inline std::uint64_t siphash13(const SipKey& key, std::span<const std::uint8_t> data) {
  return siphash<1, 3>(key, data);
}

}  // namespace crypto
