#include "util/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "util/io.hpp"

namespace util {
namespace {

std::atomic<int> g_fault{0};

}  // namespace

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  if (int fault = g_fault.load(); fault != 0) return std::unexpected(io_error_text(fault));
  // getentropy serves at most 256 bytes a call.
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), n) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    out = out.subspan(n);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  if (auto filled = fill_random(v); !filled) return std::unexpected(filled.error());
  return v;
}

void set_random_fault_for_tests(int errno_value) { g_fault.store(errno_value); }

}  // namespace util
