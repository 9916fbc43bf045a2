#include "transport/control/quic_streams.hpp"

namespace control {
namespace {

class QuicSend final : public ControlSendStream {
 public:
  explicit QuicSend(quic::SendStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::expected<void, std::string>> write_all(
      std::span<const std::uint8_t> data) override {
    auto written = co_await stream_.write_all(data);
    if (!written) co_return std::unexpected(quic::describe(written.error()));
    co_return std::expected<void, std::string>{};
  }

 private:
  quic::SendStream stream_;
};

class QuicRecv final : public ControlRecvStream {
 public:
  explicit QuicRecv(quic::RecvStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::expected<void, std::string>> read_exact(
      std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_.read_exact(buffer);
    if (!read) co_return std::unexpected(quic::describe(read.error()));
    co_return std::expected<void, std::string>{};
  }

 private:
  quic::RecvStream stream_;
};

}  // namespace

ControlStreams quic_control_streams(quic::BidiStream stream) {
  return {std::make_unique<QuicSend>(std::move(stream.send)),
          std::make_unique<QuicRecv>(std::move(stream.recv))};
}

asio::awaitable<std::expected<ControlStreams, std::string>>
QuicControlConnection::open_control_stream() {
  auto stream = co_await connection_.open_bidi();
  if (!stream) co_return std::unexpected(quic::describe(stream.error()));
  co_return quic_control_streams(std::move(*stream));
}

asio::awaitable<std::expected<ControlStreams, std::string>>
QuicControlConnection::accept_control_stream() {
  auto stream = co_await connection_.accept_bidi();
  if (!stream) co_return std::unexpected(quic::describe(stream.error()));
  co_return quic_control_streams(std::move(*stream));
}

void QuicControlConnection::close(std::uint64_t code, std::string_view reason) {
  connection_.close(code, reason);
}

}  // namespace control
