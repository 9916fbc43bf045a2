#pragma once
// The small stream and connection interfaces the control channel runs over: QUIC in the
// program (quic_streams.hpp), an in-memory pipe in unit tests (test_support.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace control {

/// The sending half of the control stream.
class ControlSendStream {
 public:
  virtual ~ControlSendStream() = default;
  /// Writes all of `data`; the error is the stream's own text.
  virtual asio::awaitable<std::expected<void, std::string>> write_all(
      std::span<const std::uint8_t> data) = 0;
};

/// The receiving half of the control stream (a ControlReadStream for read_control_frame).
class ControlRecvStream {
 public:
  virtual ~ControlRecvStream() = default;
  /// Fills the whole buffer; the stream's end before that is an error too.
  virtual asio::awaitable<std::expected<void, std::string>> read_exact(
      std::span<std::uint8_t> buffer) = 0;
};

/// Both halves of the control stream.
struct ControlStreams {
  std::unique_ptr<ControlSendStream> send;
  std::unique_ptr<ControlRecvStream> recv;
};

/// The authenticated connection of a session, as the control side uses it.
class ControlConnection {
 public:
  virtual ~ControlConnection() = default;
  /// Opens the control stream (initiator); the error is the connection's text.
  virtual asio::awaitable<std::expected<ControlStreams, std::string>> open_control_stream() = 0;
  /// Accepts the peer's control stream (responder).
  virtual asio::awaitable<std::expected<ControlStreams, std::string>> accept_control_stream() = 0;
  /// Closes the connection with an application code and reason; returns at once.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

}  // namespace control
