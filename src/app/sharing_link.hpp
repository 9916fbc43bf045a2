#pragma once
// The sharing service's way to the peer transport: each operation forwards to the transport
// service's own, and a session's pointer sender is handed over with its errors as text. And
// what the interop validation, below sharing, reads of it.

#include "input/capture_service.hpp"
#include "sharing/sharing.hpp"
#include "transport/transport.hpp"
#include "validation/validation.hpp"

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

// What the interop validation reads of the layers above it: the sharing route, capture's
// remote-control mode and the permission readiness flags.
class ValidationNeighbours final : public validation::ValidationHooks {
 public:
  ValidationNeighbours(std::shared_ptr<input::CaptureService> capture,
                       std::shared_ptr<sharing::SharingService> sharing)
      : capture_(std::move(capture)), sharing_(std::move(sharing)) {}
  validation::SharingSnapshot sharing_status() override;
  bool remote_control_active() override;
  bool capture_ready() override;
  bool injection_ready() override;

 private:
  std::shared_ptr<input::CaptureService> capture_;
  std::shared_ptr<sharing::SharingService> sharing_;
};

}  // namespace app
