#pragma once
// The handle through which the rest of the program reaches the peer transport.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/edge_direction.hpp"
#include "protocol/input_event.hpp"
#include "transport/clipboard_relay.hpp"
#include "transport/control/channel.hpp"
#include "transport/endpoint.hpp"
#include "transport/pointer/sender.hpp"
#include "transport/session_table.hpp"

namespace transport {

/// Where the endpoint binds unless told otherwise: every IPv4 interface, port 24816.
inline const asio::ip::udp::endpoint DEFAULT_TRANSPORT_BIND{asio::ip::address_v4::any(),
                                                            TRANSPORT_UDP_PORT};

namespace detail {
struct ServiceCore;
}

/// A cheap copyable handle; copies share one state.
class TransportService {
 public:
  /// Builds the shared state, binds the endpoint when a trusted store exists and starts the
  /// service tasks (status refresh, clipboard watcher, accept loop). Never fails: a missing
  /// store or a failed bind shows as the endpoint error in the status.
  static TransportService start(TransportSharedDeps deps, asio::any_io_executor executor,
                                const asio::ip::udp::endpoint& bind = DEFAULT_TRANSPORT_BIND,
                                control::ChannelContext channel_context = {},
                                std::shared_ptr<ClipboardRelayNeighbours> clipboard = {});

  /// Ends the service: sets the shutdown flag, stops every task and closes every connection of
  /// the endpoint with code 0 "application shutdown". Later calls do nothing.
  void shutdown() const;
  /// Waits (blocking the calling thread, never a worker) until every task has ended.
  void wait_stopped() const;

  TransportStatus status() const { return shared()->status(); }
  /// The status a command answers with (see TransportShared::status_answer).
  TransportStatus status_answer() const { return shared()->status_answer(); }
  const std::shared_ptr<TransportShared>& shared() const;

  /// Opens an outgoing session to a discovered device, or reuses one that serves it.
  std::expected<TransportStatus, std::string> connect(const std::string& discovery_id,
                                                      std::string_view endpoint_text) const;
  /// Ends a session at the user's request: notice, acknowledgement, close with code 100.
  asio::awaitable<std::expected<TransportStatus, std::string>> disconnect(
      std::string session_id) const;
  /// The same for a thread that may block (the asynchronous command bodies).
  std::expected<TransportStatus, std::string> disconnect_blocking(std::string session_id) const;

  /// Queues pointer motion on a live session under its sender's own lease token.
  std::expected<TransportStatus, std::string> send_pointer(const std::string& session_id,
                                                           std::int32_t dx, std::int32_t dy) const;
  /// The live session's datagram sender; none without a live session. Takes only the
  /// live-session lock.
  std::shared_ptr<pointer::PointerSender> pointer_sender(const std::string& session_id) const;
  bool has_active_sessions() const;
  /// Whether the live session's channel still counts `epoch` as its confirmed handoff: false
  /// once the renewal pass, a cancel or the pacer gave the lease up, and for epoch 0.
  bool holds_input_lease(const std::string& session_id, std::uint64_t epoch) const;

  /// Sends one key, button, wheel or state-sync event under the lease epoch; the error is the
  /// control error's display text.
  asio::awaitable<std::expected<void, std::string>> send_reliable_input(
      std::string session_id, std::uint64_t epoch, protocol::InputEvent event) const;
  /// The body of `send_transport_input`: one event under the session's current epoch.
  asio::awaitable<std::expected<TransportStatus, std::string>> send_input(
      std::string session_id, protocol::InputEvent event) const;
  /// The same for a thread that may block (the asynchronous command bodies).
  std::expected<TransportStatus, std::string> send_input_blocking(std::string session_id,
                                                                  protocol::InputEvent event) const;
  /// Takes input back from the peer: stops the session's motion and cancels the handoff, or,
  /// when the session is gone but its handoff state is kept, waits out the peer's grant. On
  /// success the kept handoff state is removed.
  asio::awaitable<std::expected<void, std::string>> cancel_pointer_edge_handoff(
      std::string session_id, std::uint64_t epoch) const;

  /// Sends to every authenticated peer, one task per session; outcomes are only logged.
  void broadcast_file_offer(std::string offer_json) const;
  void broadcast_file_query() const;
  void broadcast_file_delete(std::string file_id) const;

  std::optional<TransportSessionView> authenticated_session(const std::string& session_id) const;
  /// The newest authenticated session an exact key names, else one it names loosely.
  std::optional<TransportSessionView> authenticated_session_for_device(std::string_view key) const;
  /// Closes the session's connection with code 7 so that it reconnects by its retry rule.
  std::expected<void, std::string> trigger_recovery_probe(const std::string& session_id) const;
  /// Device ids and discovery ids of the authenticated live sessions.
  std::vector<std::string> get_active_peer_device_ids() const;
  bool supports_pointer_edge_handoff(const std::string& session_id) const;
  std::optional<std::pair<protocol::EdgeDirection, double>> take_return_edge(
      const std::string& session_id) const;
  /// Asks the peer to take the pointer at its entry edge under `epoch`; on success pointer
  /// datagrams flow under that epoch. Refusals and failures send nothing further.
  asio::awaitable<std::expected<void, std::string>> begin_pointer_edge_handoff(
      std::string session_id, std::uint64_t epoch,
      std::optional<protocol::EdgeDirection> entry_edge, double ratio) const;
  /// The control channel of a session whose handoff is under way (read by the route release).
  std::shared_ptr<control::ControlChannel> handoff_channel(const std::string& session_id) const;
  /// The same, removed from the table.
  std::shared_ptr<control::ControlChannel> take_handoff_channel(
      const std::string& session_id) const;
  /// Ends every authenticated session so that the handshake carries the new runtime summary.
  void refresh_runtime_summary() const;
  /// The IP of the peer a key names, for the file-transfer endpoint.
  std::expected<asio::ip::address, std::string> get_peer_ip(std::string_view key) const;
  /// The user deleted this device: its live sessions are told and closed, every session with
  /// it becomes closed with the reason trust_revoked.
  void revoke_local_trust(const std::string& device_id) const;

 private:
  explicit TransportService(std::shared_ptr<detail::ServiceCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ServiceCore> core_;
};

}  // namespace transport
