// libFuzzer target for the control frame decoder: any bytes are split into a header and a
// payload; every frame that decodes must encode back to the same bytes' meaning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/control/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace control;
  if (size < FRAME_HEADER_SIZE) {
    // Short inputs still exercise the payload decoder: first byte is the type.
    if (size > 0) (void)decode_frame(data[0], std::span<const std::uint8_t>(data + 1, size - 1));
    return 0;
  }
  std::span<const std::uint8_t> bytes(data, size);
  auto header = decode_frame_header(bytes.first<FRAME_HEADER_SIZE>());
  // Decode the rest whatever the header said, so that the body decoders see every input.
  const std::uint8_t type = header ? header->type : data[5];
  auto message = decode_frame(type, bytes.subspan(FRAME_HEADER_SIZE));
  if (!message) return 0;
  auto frame = encode_frame(*message);
  if (!frame) std::abort();  // everything that decodes must encode
  auto again = decode_frame((*frame)[5], std::span<const std::uint8_t>(*frame).subspan(10));
  if (!again || !(*again == *message)) std::abort();
  auto normalized = std::get_if<ControlMessage::ReliableInput>(&message->value);
  if (normalized != nullptr) {
    (void)normalize_input_event(normalized->event, true);
    (void)normalize_input_event(normalized->event, false);
  }
  return 0;
}
