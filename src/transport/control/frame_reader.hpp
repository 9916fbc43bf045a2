#pragma once
// Reads one control frame from the receiving half of the control stream.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "transport/control/codec.hpp"

namespace control {

/// A stream half that fills the whole buffer or fails with the stream's own error text
/// (its end before the buffer is full is a failure too).
template <typename S>
concept ControlReadStream = requires(S& stream, std::span<std::uint8_t> buffer) {
  { stream.read_exact(buffer) } -> std::same_as<asio::awaitable<std::expected<void, std::string>>>;
};

/// One whole frame: the header is checked before the payload is allocated or read, so a
/// peer cannot make us allocate more than the frame limit. After an error the stream's
/// position is undefined and the session must end.
template <ControlReadStream S>
asio::awaitable<ControlResult<ControlMessage>> read_control_frame(S& stream) {
  std::array<std::uint8_t, FRAME_HEADER_SIZE> header{};
  if (auto read = co_await stream.read_exact(header); !read) {
    co_return std::unexpected(ControlError::transport(read.error()));
  }
  auto parsed = decode_frame_header(header);
  if (!parsed) co_return std::unexpected(parsed.error());
  std::vector<std::uint8_t> payload;
  if (parsed->length != 0) {
    payload.resize(parsed->length);
    if (auto read = co_await stream.read_exact(payload); !read) {
      co_return std::unexpected(ControlError::transport(read.error()));
    }
  }
  co_return decode_frame(parsed->type, payload);
}

}  // namespace control
