#include "util/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace util {

void fill_random(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes a call.
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), n) != 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    out = out.subspan(n);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  fill_random(v);
  return v;
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  fill_random(b);
  std::uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

}  // namespace util
