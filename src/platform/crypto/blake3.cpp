#include "platform/crypto/blake3.hpp"

#include "platform/crypto/blake3_detail.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace crypto {
namespace {

using Words = std::array<std::uint32_t, 8>;

constexpr Words kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// Message word order for each of the seven rounds: round r uses the permutation applied r times.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::array<std::uint8_t, 16> perm = {2, 6,  3,  10, 7, 0,  4,  13,
                                                 1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r)
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  return s;
}();

// The lane-wise vector type for hashing several chunks at once. GCC's vector extension keeps
// the code identical to the scalar path; with AVX2 each operation covers all eight lanes.
constexpr std::size_t kLanes = 8;
using U32x8 = std::uint32_t __attribute__((vector_size(4 * kLanes)));
// The vector helpers are always inlined inside this file, so no call ever crosses an ABI edge.
#pragma GCC diagnostic ignored "-Wpsabi"

template <typename V>
[[gnu::always_inline]] inline V rotr(V x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

template <typename V>
[[gnu::always_inline]] inline void g(V* v, int a, int b, int c, int d, V mx, V my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The seven rounds over the state v with message words m, written out per round so that every
// message index is a constant.
template <typename V>
[[gnu::always_inline]] inline void rounds(V* v, const V* m) {
#define MARLUNE_B3_ROUND(r)                 \
  do {                                      \
    constexpr auto& s = kSchedule[r];       \
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);    \
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);    \
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);   \
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);   \
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);   \
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]); \
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);  \
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);  \
  } while (0)
  MARLUNE_B3_ROUND(0);
  MARLUNE_B3_ROUND(1);
  MARLUNE_B3_ROUND(2);
  MARLUNE_B3_ROUND(3);
  MARLUNE_B3_ROUND(4);
  MARLUNE_B3_ROUND(5);
  MARLUNE_B3_ROUND(6);
#undef MARLUNE_B3_ROUND
}

// The compression function; returns all 16 output words (the first 8 are the chaining value).
std::array<std::uint32_t, 16> compress(const Words& cv, const std::uint8_t* block,
                                       std::uint64_t counter, std::uint32_t block_len,
                                       std::uint32_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t v[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         std::uint32_t(counter),
                         std::uint32_t(counter >> 32),
                         block_len,
                         flags};
  rounds(v, m);
  std::array<std::uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
  return out;
}

// Chaining values of kLanes whole chunks that follow each other in `input`, the first with
// chunk counter `counter`; lane i carries chunk i. None of them may be the last chunk.
[[gnu::always_inline]] inline void hash_chunks_body(const std::uint8_t* input,
                                                    std::uint64_t counter, Words* out) {
  U32x8 h[8];
  for (int i = 0; i < 8; ++i) h[i] = U32x8{} + kIv[i];
  U32x8 lo, hi;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    lo[lane] = std::uint32_t(counter + lane);
    hi[lane] = std::uint32_t((counter + lane) >> 32);
  }
  for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    U32x8 m[16];
    for (int w = 0; w < 16; ++w)
      for (std::size_t lane = 0; lane < kLanes; ++lane)
        m[w][lane] = load32(input + lane * kChunkLen + b * kBlockLen + 4 * w);
    const std::uint32_t flags =
        (b == 0 ? kChunkStart : 0) | (b == kChunkLen / kBlockLen - 1 ? kChunkEnd : 0);
    U32x8 v[16] = {h[0],
                   h[1],
                   h[2],
                   h[3],
                   h[4],
                   h[5],
                   h[6],
                   h[7],
                   U32x8{} + kIv[0],
                   U32x8{} + kIv[1],
                   U32x8{} + kIv[2],
                   U32x8{} + kIv[3],
                   lo,
                   hi,
                   U32x8{} + std::uint32_t(kBlockLen),
                   U32x8{} + flags};
    rounds(v, m);
    for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane)
    for (int i = 0; i < 8; ++i) out[lane][i] = h[i][lane];
}

using HashChunks = void (*)(const std::uint8_t*, std::uint64_t, Words*);

// The same body built for the baseline instruction set and, on x86-64, for AVX2.
void hash_chunks_baseline(const std::uint8_t* input, std::uint64_t counter, Words* out) {
  hash_chunks_body(input, counter, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void hash_chunks_avx2(const std::uint8_t* input, std::uint64_t counter,
                                              Words* out) {
  hash_chunks_body(input, counter, out);
}
HashChunks best_hash_chunks() {
  return __builtin_cpu_supports("avx2") ? hash_chunks_avx2 : hash_chunks_baseline;
}
#else
HashChunks best_hash_chunks() { return hash_chunks_baseline; }
#endif

std::atomic<bool> force_baseline{false};

HashChunks hash_chunks() {
  static const HashChunks best = best_hash_chunks();
  return force_baseline.load(std::memory_order_relaxed) ? hash_chunks_baseline : best;
}

Words first8(const std::array<std::uint32_t, 16>& w) {
  Words r;
  std::copy_n(w.begin(), 8, r.begin());
  return r;
}

// The inputs of one compression that has not been run yet: it becomes either a chaining value
// or, with the root flag, the output stream.
struct Output {
  Words cv;
  std::array<std::uint8_t, 64> block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words chaining_value() const {
    return first8(compress(cv, block.data(), counter, block_len, flags));
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      auto words = compress(cv, block.data(), block_counter++, block_len, flags | kRoot);
      std::uint8_t bytes[64];
      for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
      std::size_t n = std::min<std::size_t>(64, out.size() - pos);
      std::memcpy(out.data() + pos, bytes, n);
      pos += n;
    }
  }
};

Output parent_output(const Words& left, const Words& right) {
  Output o{kIv, {}, 0, kBlockLen, kParent};
  for (int i = 0; i < 8; ++i) {
    store32(o.block.data() + 4 * i, left[i]);
    store32(o.block.data() + 32 + 4 * i, right[i]);
  }
  return o;
}

}  // namespace

Blake3::Blake3() { chunk_.cv = kIv; }

void Blake3::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_[--stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

void Blake3::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // A full chunk is closed only once more input arrives: the last chunk may be the root.
    if (chunk_.blocks_compressed * kBlockLen + chunk_.block_len == kChunkLen) {
      std::uint32_t flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      Words cv = first8(compress(chunk_.cv, chunk_.block.data(), chunk_.counter, kBlockLen, flags));
      std::uint64_t next = chunk_.counter + 1;
      push_chunk_cv(cv, next);
      chunk_ = Chunk{};
      chunk_.cv = kIv;
      chunk_.counter = next;
    }
    // Whole chunks at a chunk boundary go kLanes at a time, as long as input remains after them.
    if (chunk_.blocks_compressed == 0 && chunk_.block_len == 0) {
      while (n > kLanes * kChunkLen) {
        Words cvs[kLanes];
        hash_chunks()(p, chunk_.counter, cvs);
        for (const auto& cv : cvs) push_chunk_cv(cv, ++chunk_.counter);
        p += kLanes * kChunkLen;
        n -= kLanes * kChunkLen;
      }
    }
    // A full block buffer is compressed only when more input for this chunk follows.
    if (chunk_.block_len == kBlockLen) {
      std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv =
          first8(compress(chunk_.cv, chunk_.block.data(), chunk_.counter, kBlockLen, flags));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    // Fast path: whole blocks straight from the input while more input remains in this chunk.
    if (chunk_.block_len == 0) {
      while (n > kBlockLen && chunk_.blocks_compressed < 15) {
        std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
        chunk_.cv = first8(compress(chunk_.cv, p, chunk_.counter, kBlockLen, flags));
        ++chunk_.blocks_compressed;
        p += kBlockLen;
        n -= kBlockLen;
      }
    }
    std::size_t take = std::min(n, kBlockLen - chunk_.block_len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
    chunk_.block_len = std::uint8_t(chunk_.block_len + take);
    p += take;
    n -= take;
  }
}

Blake3::Digest Blake3::finalize() const {
  Digest d;
  finalize(d);
  return d;
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  Output o{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len,
           std::uint32_t(kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0))};
  // The buffered block is zero-padded: bytes past block_len may hold earlier data.
  std::fill(o.block.begin() + chunk_.block_len, o.block.end(), 0);
  for (std::size_t i = stack_len_; i-- > 0;) o = parent_output(stack_[i], o.chaining_value());
  o.root_bytes(out);
}

namespace detail {
void blake3_force_baseline_for_testing(bool on) { force_baseline = on; }
}  // namespace detail

Blake3::Digest blake3(std::span<const std::uint8_t> data) {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

Blake3::Digest blake3(std::string_view data) {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

}  // namespace crypto
