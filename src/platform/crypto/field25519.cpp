#include "platform/crypto/field25519.hpp"

#include <array>

namespace crypto::field25519 {
namespace {

constexpr std::uint64_t kMask = (std::uint64_t(1) << 51) - 1;
using u128 = unsigned __int128;

Fe carry(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  r0 = (r0 & kMask) + (r4 >> 51) * 19;
  Fe out{{std::uint64_t(r0 & kMask), std::uint64_t(r1 & kMask), std::uint64_t(r2 & kMask),
          std::uint64_t(r3 & kMask), std::uint64_t(r4 & kMask)}};
  out.v[1] += std::uint64_t(r0 >> 51);
  return out;
}

// Little-endian exponent bytes, most significant bit first.
Fe pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r = one();
  for (int i = 255; i >= 0; --i) {
    r = sq(r);
    if ((e[i / 8] >> (i % 8)) & 1) r = mul(r, a);
  }
  return r;
}

std::array<std::uint8_t, 32> bytes_of(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e;
  e.fill(0xff);
  e[0] = low;
  e[31] = high;
  return e;
}

}  // namespace

Fe zero() { return Fe{{0, 0, 0, 0, 0}}; }
Fe one() { return Fe{{1, 0, 0, 0, 0}}; }
Fe from_u64(std::uint64_t x) { return Fe{{x & kMask, x >> 51, 0, 0, 0}}; }

Fe from_bytes(std::span<const std::uint8_t, 32> b) {
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | b[8 * i + j];
  }
  w[3] &= 0x7fffffffffffffffULL;
  return Fe{{w[0] & kMask, ((w[0] >> 51) | (w[1] << 13)) & kMask,
             ((w[1] >> 38) | (w[2] << 26)) & kMask, ((w[2] >> 25) | (w[3] << 39)) & kMask,
             w[3] >> 12}};
}

bool is_canonical(std::span<const std::uint8_t, 32> b) {
  // p = 2^255 - 19: the only 255-bit values at or above it are ed..ff, ff, ..., 7f.
  if ((b[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i)
    if (b[i] != 0xff) return true;
  return b[0] < 0xed;
}

void to_bytes(const Fe& a, std::span<std::uint8_t, 32> out) {
  // Normalise every limb below 2^51 (value below 2^255), then subtract p once if needed.
  Fe t = a;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      t.v[i + 1] += t.v[i] >> 51;
      t.v[i] &= kMask;
    }
    t.v[0] += 19 * (t.v[4] >> 51);
    t.v[4] &= kMask;
  }
  std::uint64_t q = (t.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (t.v[i] + q) >> 51;
  t.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= kMask;
  }
  t.v[4] &= kMask;
  std::uint64_t w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                        (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = std::uint8_t(w[i] >> (8 * j));
}

Fe add(const Fe& a, const Fe& b) {
  return carry(u128(a.v[0]) + b.v[0], u128(a.v[1]) + b.v[1], u128(a.v[2]) + b.v[2],
               u128(a.v[3]) + b.v[3], u128(a.v[4]) + b.v[4]);
}

Fe sub(const Fe& a, const Fe& b) {
  // Add 4p first so no limb goes negative (inputs are carried, each limb below 2^52).
  constexpr std::uint64_t p0 = 4 * (kMask - 18), pi = 4 * kMask;
  return carry(u128(a.v[0]) + p0 - b.v[0], u128(a.v[1]) + pi - b.v[1], u128(a.v[2]) + pi - b.v[2],
               u128(a.v[3]) + pi - b.v[3], u128(a.v[4]) + pi - b.v[4]);
}

Fe neg(const Fe& a) { return sub(zero(), a); }

Fe mul(const Fe& a, const Fe& b) {
  const std::uint64_t *x = a.v, *y = b.v;
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 =
      u128(x[0]) * y[0] + u128(x[1]) * y4 + u128(x[2]) * y3 + u128(x[3]) * y2 + u128(x[4]) * y1;
  u128 r1 =
      u128(x[0]) * y[1] + u128(x[1]) * y[0] + u128(x[2]) * y4 + u128(x[3]) * y3 + u128(x[4]) * y2;
  u128 r2 =
      u128(x[0]) * y[2] + u128(x[1]) * y[1] + u128(x[2]) * y[0] + u128(x[3]) * y4 + u128(x[4]) * y3;
  u128 r3 = u128(x[0]) * y[3] + u128(x[1]) * y[2] + u128(x[2]) * y[1] + u128(x[3]) * y[0] +
            u128(x[4]) * y4;
  u128 r4 = u128(x[0]) * y[4] + u128(x[1]) * y[3] + u128(x[2]) * y[2] + u128(x[3]) * y[1] +
            u128(x[4]) * y[0];
  return carry(r0, r1, r2, r3, r4);
}

Fe sq(const Fe& a) { return mul(a, a); }

Fe invert(const Fe& a) { return pow(a, bytes_of(0xeb, 0x7f)); }  // a^(p-2)

bool is_zero(const Fe& a) {
  std::array<std::uint8_t, 32> b;
  to_bytes(a, b);
  for (auto x : b)
    if (x) return false;
  return true;
}

bool equal(const Fe& a, const Fe& b) { return is_zero(sub(a, b)); }

bool is_square(const Fe& a) {
  if (is_zero(a)) return true;
  return equal(pow(a, bytes_of(0xf6, 0x3f)), one());  // a^((p-1)/2)
}

Fe edwards_d() {
  static const Fe d = mul(neg(from_u64(121665)), invert(from_u64(121666)));
  return d;
}

}  // namespace crypto::field25519
