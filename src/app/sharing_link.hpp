#pragma once
// The sharing service's way to the peer transport: each operation forwards to the transport
// service's own, and a session's pointer sender is handed over with its errors as text.

#include "sharing/sharing.hpp"
#include "transport/transport.hpp"

namespace app {

class SharingTransportLink final : public sharing::SharingTransport {
 public:
  explicit SharingTransportLink(transport::TransportService transport)
      : transport_(std::move(transport)) {}

  bool has_active_sessions() const override;
  std::optional<transport::TransportSessionView> authenticated_session(
      const std::string& session_id) const override;
  std::optional<transport::TransportSessionView> authenticated_session_for_device(
      std::string_view device_id) const override;
  bool supports_pointer_edge_handoff(const std::string& session_id) const override;
  std::shared_ptr<sharing::RoutePointer> pointer_sender(
      const std::string& session_id) const override;
  std::optional<std::pair<protocol::EdgeDirection, double>> take_return_edge(
      const std::string& session_id) const override;
  bool holds_input_lease(const std::string& session_id, std::uint64_t epoch) const override;
  asio::awaitable<std::expected<void, std::string>> begin_pointer_edge_handoff(
      std::string session_id, std::uint64_t epoch, protocol::EdgeDirection entry_edge,
      double ratio) override;
  asio::awaitable<std::expected<void, std::string>> cancel_pointer_edge_handoff(
      std::string session_id, std::uint64_t epoch) override;
  asio::awaitable<std::expected<void, std::string>> send_reliable_input(
      std::string session_id, std::uint64_t epoch, protocol::InputEvent event) override;

 private:
  transport::TransportService transport_;
};

}  // namespace app
