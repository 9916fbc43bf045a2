#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/hex.hpp"

namespace crypto::test {

inline std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = util::hex_decode(text);
  if (!bytes) throw std::runtime_error("bad hex in test fixture");
  return *bytes;
}

inline std::string hex(const std::string& text) { return util::hex_encode(text); }

template <typename Bytes>
std::string hex(const Bytes& bytes) {
  return util::hex_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

}  // namespace crypto::test
