#include "transport/pointer/quic_link.hpp"

#include <atomic>
#include <sstream>

namespace pointer {
namespace {
std::atomic<std::uint64_t> next_link_id{1};
}  // namespace

QuicDatagramLink::QuicDatagramLink(quic::Connection connection)
    : connection_(std::move(connection)), id_(next_link_id.fetch_add(1)) {}

asio::awaitable<std::expected<void, std::string>> QuicDatagramLink::send_datagram(
    std::span<const std::uint8_t> datagram) {
  auto sent = co_await connection_.send_datagram(datagram);
  if (!sent) co_return std::unexpected(quic::describe(sent.error()));
  co_return std::expected<void, std::string>{};
}

std::optional<std::expected<void, std::string>> QuicDatagramLink::try_send_now(
    std::span<const std::uint8_t> datagram) {
  auto sent = connection_.try_send_datagram_now(datagram);
  if (!sent) return std::nullopt;
  if (!*sent) return std::unexpected(quic::describe(sent->error()));
  return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
QuicDatagramLink::recv_datagram() {
  auto received = co_await connection_.recv_datagram();
  if (!received) co_return std::unexpected(quic::describe(received.error()));
  co_return std::move(*received);
}

std::string QuicDatagramLink::peer_address() const {
  std::ostringstream out;
  out << connection_.remote_endpoint();
  return out.str();
}

void QuicDatagramLink::close(std::uint64_t code, std::string_view reason) {
  connection_.close(code, reason);
}

}  // namespace pointer
