#pragma once
// The control channel's stream interfaces over a QUIC connection.

#include <memory>

#include "platform/quic/quic.hpp"
#include "transport/control/streams.hpp"

namespace control {

/// An authenticated QUIC connection as the control side uses it; errors carry the QUIC
/// layer's own description.
class QuicControlConnection final : public ControlConnection {
 public:
  explicit QuicControlConnection(quic::Connection connection)
      : connection_(std::move(connection)) {}
  asio::awaitable<std::expected<ControlStreams, std::string>> open_control_stream() override;
  asio::awaitable<std::expected<ControlStreams, std::string>> accept_control_stream() override;
  void close(std::uint64_t code, std::string_view reason) override;
  const quic::Connection& connection() const { return connection_; }

 private:
  quic::Connection connection_;
};

/// The two halves of one QUIC bidirectional stream.
ControlStreams quic_control_streams(quic::BidiStream stream);

}  // namespace control
