#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

/// BLAKE3 in its plain (unkeyed) hashing mode. Feed any number of `update` calls of any size,
/// then read the digest with `finalize`; finalizing does not change the state, so more input
/// may follow and a later finalize covers everything fed so far.
class Blake3 {
 public:
  static constexpr std::size_t kOutLen = 32;
  using Digest = std::array<std::uint8_t, kOutLen>;

  Blake3();

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);

  /// The standard 32-byte digest.
  Digest finalize() const;
  /// Extendable output: fills `out` with the first out.size() bytes of the output stream; its
  /// first 32 bytes equal the standard digest.
  void finalize(std::span<std::uint8_t> out) const;

 private:
  // One partly filled 1024-byte chunk.
  struct Chunk {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
  };

  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  Chunk chunk_;
  // Chaining values of completed subtrees, one per set bit of the completed chunk count.
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::size_t stack_len_ = 0;
};

/// One-shot BLAKE3 digest (32 bytes).
Blake3::Digest blake3(std::span<const std::uint8_t> data);
Blake3::Digest blake3(std::string_view data);

}  // namespace crypto
