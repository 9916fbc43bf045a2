#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

/// Overwrites a buffer that held a secret in a way the compiler may not drop.
void wipe(void* data, std::size_t len);
inline void wipe(std::span<std::uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }

}  // namespace crypto
