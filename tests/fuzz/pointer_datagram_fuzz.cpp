// libFuzzer target for the pointer datagram check: any bytes, after any last sequence. An
// accepted datagram must encode back to the same bytes and move the last sequence forward.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "transport/pointer/datagram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pointer;
  std::optional<std::uint64_t> last;
  std::span<const std::uint8_t> bytes(data, size);
  if (size > POINTER_DATAGRAM_SIZE + 8) {
    std::uint64_t seed = 0;
    std::memcpy(&seed, data, 8);
    last = seed;
    bytes = bytes.subspan(8);
  }
  const auto before = last;
  auto accepted = accept_datagram(last, bytes);
  if (!accepted) {
    if (last != before) std::abort();  // a refusal changes nothing
    return 0;
  }
  if (!*accepted) {
    if (last != before || !before || bytes.size() != POINTER_DATAGRAM_SIZE) std::abort();
    return 0;
  }
  const auto& d = **accepted;
  if (last != d.sequence || (before && d.sequence <= *before)) std::abort();
  if (d.dx < -MAX_DATAGRAM_DELTA || d.dx > MAX_DATAGRAM_DELTA) std::abort();
  const auto again = encode_datagram(d);
  if (std::memcmp(again.data(), bytes.data(), POINTER_DATAGRAM_SIZE) != 0) std::abort();
  return 0;
}
