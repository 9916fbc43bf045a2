// The session's control layer as the session tasks use it. Until the control channel is part of
// the program, a session has no control stream: both ends agree on a bare protocol, the
// session lives as long as its connection, and the pointer sender holds no lease.

#include <fmt/format.h>

#include "transport/close_codes.hpp"
#include "transport/service_core.hpp"

namespace transport::detail {
namespace {

class BareControl final : public LiveControl {
 public:
  QueueDepths queue_depths() const override { return {}; }
  std::optional<protocol::EdgeDirection> controller_edge() const override { return std::nullopt; }
  std::optional<control::ProtocolVersion> protocol() const override { return BARE; }
  static constexpr control::ProtocolVersion BARE{1, 0, 0};
};

class LeaselessPointer final : public LivePointer {
 public:
  bool has_pending_motion() const override { return false; }
};

}  // namespace

asio::awaitable<std::expected<ControlSetup, std::string>> control_handshake(
    const quic::Connection&, AuthRole, std::shared_ptr<SessionMetrics>) {
  co_return ControlSetup{std::make_shared<BareControl>(), BareControl::BARE, std::nullopt};
}

asio::awaitable<std::expected<void, std::string>> run_session_receivers(
    std::shared_ptr<ServiceCore>, quic::Connection connection, ControlSetup,
    std::shared_ptr<SessionMetrics>) {
  auto why = co_await connection.closed();
  connection.close(close_code::RECEIVER_STOPPED.code, close_code::RECEIVER_STOPPED.reason);
  co_return std::unexpected(
      fmt::format("ERR_TRANSPORT_CONTROL_TRANSPORT: {}", quic::describe(why)));
}

std::shared_ptr<LivePointer> make_pointer_sender(const quic::Connection&, const ControlSetup&,
                                                 std::shared_ptr<SessionMetrics>) {
  return std::make_shared<LeaselessPointer>();
}

asio::awaitable<void> notify_peer_trust_revocation(std::shared_ptr<LiveConnection> connection,
                                                   std::shared_ptr<LiveControl> control) {
  if (control) control->set_released();
  if (connection)
    connection->close(close_code::TRUST_REVOKED.code, close_code::TRUST_REVOKED.reason);
  co_return;
}

}  // namespace transport::detail
