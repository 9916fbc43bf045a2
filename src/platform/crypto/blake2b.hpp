#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

/// BLAKE2b with a 64-byte digest and no key (RFC 7693), fed in pieces of any size.
class Blake2b512 {
 public:
  static constexpr std::size_t kOutLen = 64;
  using Digest = std::array<std::uint8_t, kOutLen>;

  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = default;
  Blake2b512& operator=(const Blake2b512&) = default;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  /// The digest of everything fed so far; the state is left unchanged.
  Digest finalize() const;

 private:
  // Opaque room for libsodium's state, which must not show in this header.
  alignas(64) std::array<unsigned char, 384> state_;
};

/// One-shot BLAKE2b-512.
Blake2b512::Digest blake2b_512(std::span<const std::uint8_t> data);

}  // namespace crypto
