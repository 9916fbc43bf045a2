#pragma once
// The pointer path's datagram link over a QUIC connection.

#include "platform/quic/quic.hpp"
#include "transport/pointer/sender.hpp"

namespace pointer {

/// Datagrams of one authenticated QUIC connection; errors carry the QUIC layer's description.
class QuicDatagramLink final : public DatagramLink {
 public:
  /// Takes the next stable id of the process.
  explicit QuicDatagramLink(quic::Connection connection);
  asio::awaitable<std::expected<void, std::string>> send_datagram(
      std::span<const std::uint8_t> datagram) override;
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> recv_datagram() override;
  std::optional<std::expected<void, std::string>> try_send_now(
      std::span<const std::uint8_t> datagram) override;
  std::uint64_t stable_id() const override { return id_; }
  std::string peer_address() const override;
  void close(std::uint64_t code, std::string_view reason) override;

 private:
  quic::Connection connection_;
  std::uint64_t id_;
};

}  // namespace pointer
