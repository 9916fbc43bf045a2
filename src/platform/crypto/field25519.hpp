#pragma once

#include <cstdint>
#include <span>

// Arithmetic modulo 2^255 - 19 for decoding public points. Not constant-time: it only ever
// handles public values.
namespace crypto::field25519 {

/// Five limbs of 51 bits.
struct Fe {
  std::uint64_t v[5];
};

Fe zero();
Fe one();
Fe from_u64(std::uint64_t x);
/// The low 255 bits of a little-endian encoding.
Fe from_bytes(std::span<const std::uint8_t, 32> bytes);
/// True when the low 255 bits are below p.
bool is_canonical(std::span<const std::uint8_t, 32> bytes);
void to_bytes(const Fe& a, std::span<std::uint8_t, 32> out);

Fe add(const Fe& a, const Fe& b);
Fe sub(const Fe& a, const Fe& b);
Fe mul(const Fe& a, const Fe& b);
Fe sq(const Fe& a);
Fe neg(const Fe& a);
Fe invert(const Fe& a);
bool is_zero(const Fe& a);
bool equal(const Fe& a, const Fe& b);
/// Euler's criterion: zero or a quadratic residue.
bool is_square(const Fe& a);
/// The Edwards curve constant d = -121665 / 121666.
Fe edwards_d();

}  // namespace crypto::field25519
