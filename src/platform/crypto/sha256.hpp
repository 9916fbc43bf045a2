#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

/// SHA-256, fed in blocks of any size (a file read piece by piece, for example).
class Sha256 {
 public:
  static constexpr std::size_t kOutLen = 32;
  using Digest = std::array<std::uint8_t, kOutLen>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  /// The digest of everything fed so far; the state is left unchanged.
  Digest finalize() const;

 private:
  // Opaque room for libsodium's state, which must not show in this header.
  alignas(16) std::array<unsigned char, 128> state_;
};

/// One-shot SHA-256.
Sha256::Digest sha256(std::span<const std::uint8_t> data);
Sha256::Digest sha256(std::string_view data);

}  // namespace crypto
