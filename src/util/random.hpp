#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace util {

/// Fills `out` from getentropy; aborts only if the kernel cannot give entropy at all.
void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);
std::uint64_t random_u64();

}  // namespace util
