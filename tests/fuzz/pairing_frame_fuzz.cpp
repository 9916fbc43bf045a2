// libFuzzer target for the pairing connection's frame reader: the input arrives on a socket in
// two writes split at its first byte's value; every frame read must be one the wire carried,
// and the reader must stop at the end of the stream or a refused length, never hang.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pairing/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  pairing::PairingStream reader(fds[0]);
  reader.set_read_timeout(std::chrono::milliseconds(1000));
  {
    pairing::PairingStream writer(fds[1]);
    // Inputs stay below the socket's buffer (-max_len), so both writes complete at once.
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    if (!writer.send_all(std::span<const std::uint8_t>(data, split))) std::abort();
    if (!writer.send_all(std::span<const std::uint8_t>(data + split, size - split))) std::abort();
  }  // closing the writer ends the stream
  std::size_t offset = 0;
  for (;;) {
    auto frame = pairing::protocol::read_frame(reader);
    if (!frame) break;
    // A frame is exactly the payload its header announced at that place in the input.
    if (offset + 4 + frame->size() > size) std::abort();
    const std::uint8_t* at = data + offset;
    const std::size_t announced =
        std::size_t{at[0]} << 24 | std::size_t{at[1]} << 16 | std::size_t{at[2]} << 8 | at[3];
    if (announced != frame->size() || frame->empty() ||
        frame->size() > pairing::protocol::kMaxFrame)
      std::abort();
    if (!std::equal(frame->begin(), frame->end(), at + 4)) std::abort();
    offset += 4 + frame->size();
  }
  return 0;
}
