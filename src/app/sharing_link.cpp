#include "app/sharing_link.hpp"

#include "input/capture_runtime.hpp"
#include "protocol/injector.hpp"

namespace app {
namespace {

// A session's datagram sender as the route sees it.
class RouteSender final : public sharing::RoutePointer {
 public:
  explicit RouteSender(std::shared_ptr<pointer::PointerSender> sender)
      : sender_(std::move(sender)) {}
  std::expected<void, std::string> accumulate(std::uint64_t epoch, std::int32_t dx,
                                              std::int32_t dy) override {
    auto r = sender_->accumulate(epoch, dx, dy);
    if (!r) return std::unexpected(r.error().display());
    return {};
  }

 private:
  std::shared_ptr<pointer::PointerSender> sender_;
};

}  // namespace

bool SharingTransportLink::has_active_sessions() const { return transport_.has_active_sessions(); }

std::optional<transport::TransportSessionView> SharingTransportLink::authenticated_session(
    const std::string& session_id) const {
  return transport_.authenticated_session(session_id);
}

std::optional<transport::TransportSessionView>
SharingTransportLink::authenticated_session_for_device(std::string_view device_id) const {
  return transport_.authenticated_session_for_device(device_id);
}

bool SharingTransportLink::supports_pointer_edge_handoff(const std::string& session_id) const {
  return transport_.supports_pointer_edge_handoff(session_id);
}

std::shared_ptr<sharing::RoutePointer> SharingTransportLink::pointer_sender(
    const std::string& session_id) const {
  auto sender = transport_.pointer_sender(session_id);
  if (!sender) return nullptr;
  return std::make_shared<RouteSender>(std::move(sender));
}

std::optional<std::pair<protocol::EdgeDirection, double>> SharingTransportLink::take_return_edge(
    const std::string& session_id) const {
  return transport_.take_return_edge(session_id);
}

bool SharingTransportLink::holds_input_lease(const std::string& session_id,
                                             std::uint64_t epoch) const {
  return transport_.holds_input_lease(session_id, epoch);
}

asio::awaitable<std::expected<void, std::string>> SharingTransportLink::begin_pointer_edge_handoff(
    std::string session_id, std::uint64_t epoch, protocol::EdgeDirection entry_edge, double ratio) {
  co_return co_await transport_.begin_pointer_edge_handoff(std::move(session_id), epoch, entry_edge,
                                                           ratio);
}

asio::awaitable<std::expected<void, std::string>> SharingTransportLink::cancel_pointer_edge_handoff(
    std::string session_id, std::uint64_t epoch) {
  co_return co_await transport_.cancel_pointer_edge_handoff(std::move(session_id), epoch);
}

asio::awaitable<std::expected<void, std::string>> SharingTransportLink::send_reliable_input(
    std::string session_id, std::uint64_t epoch, protocol::InputEvent event) {
  co_return co_await transport_.send_reliable_input(std::move(session_id), epoch, std::move(event));
}

validation::SharingSnapshot ValidationNeighbours::sharing_status() {
  const sharing::SharingStatus s = sharing_->status();
  return {s.session_id, s.active, s.edge_armed};
}

bool ValidationNeighbours::remote_control_active() {
  return capture_->runtime()->remote_control.load();
}

bool ValidationNeighbours::capture_ready() { return protocol::capture_ready(); }

bool ValidationNeighbours::injection_ready() { return protocol::injection_ready(); }

}  // namespace app
