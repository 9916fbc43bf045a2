#pragma once
// What the service's tasks share: the session tables, the executor and the task group that
// shutdown aborts. Only the transport's own sources include this header.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/quic/quic.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task_group.hpp"
#include "transport/auth.hpp"
#include "transport/clipboard_relay.hpp"
#include "transport/control/channel.hpp"
#include "transport/control/streams.hpp"
#include "transport/session_table.hpp"

namespace transport::detail {

/// Waits of session set-up and of the notices.
inline constexpr std::chrono::seconds SETUP_STEP_LIMIT{5};
inline constexpr std::chrono::milliseconds NOTICE_LIMIT{750};
inline constexpr std::chrono::seconds STATUS_REFRESH_PERIOD{1};

struct ServiceCore {
  ServiceCore(std::shared_ptr<TransportShared> s, asio::any_io_executor ex,
              control::ChannelContext context)
      : shared(std::move(s)), executor(ex), channel_context(std::move(context)), tasks(ex) {}
  std::shared_ptr<TransportShared> shared;
  asio::any_io_executor executor;
  /// What every session's control channel is built with.
  control::ChannelContext channel_context;
  /// The clipboard service as the relay reaches it; none: no clipboard relay.
  std::shared_ptr<ClipboardRelayNeighbours> clipboard;
  /// Where the relay's blocking clipboard work runs.
  asio::any_io_executor blocking_executor() const {
    return channel_context.runtime ? channel_context.runtime->blocking_executor() : executor;
  }
  /// Every task of the service; aborted at shutdown.
  runtime::TaskGroup tasks;
  /// Sessions with a pointer handoff under way, for the route release of edge sharing.
  std::mutex handoff_mutex;
  std::map<std::string, std::shared_ptr<control::ControlChannel>> handoff_channels;
  /// Raised when a session becomes authenticated and at shutdown: the status refresh sleeps on
  /// it while no session is live, so an idle program has no timer running.
  runtime::Notify sessions_live;
  /// The same signal for the clipboard watcher (a Notify wakes one waiter), also raised when
  /// clipboard sync is switched on; shared so the watcher's wait does not keep the core alive.
  std::shared_ptr<runtime::Notify> clipboard_wake = std::make_shared<runtime::Notify>();
  /// Raised when a log summary of hosts that did not prove themselves becomes due, and at
  /// shutdown: the summary loop sleeps on it until then.
  runtime::Notify log_summary_pending;
  void notify_sessions_live() {
    sessions_live.notify_one();
    clipboard_wake->notify_one();
  }

  void spawn(asio::awaitable<void> task) { tasks.spawn(std::move(task)); }
};

/// What the control handshake leaves for the session: the channel, the negotiated protocol and
/// the peer's runtime summary when one was exchanged.
struct ControlSetup {
  std::shared_ptr<control::ControlChannel> channel;
  std::shared_ptr<LiveControl> control;  // the channel as the session table sees it
  std::unique_ptr<control::ControlRecvStream> recv;
  std::shared_ptr<control::ControlConnection> connection;
  control::ProtocolVersion protocol;
  std::optional<control::RuntimeSummary> runtime;
};

/// The control handshake on a new connection with the authenticated `peer_device_id`; the
/// error is the session's error text.
asio::awaitable<std::expected<ControlSetup, std::string>> control_handshake(
    const ServiceCore& core, const quic::Connection& connection, AuthRole role,
    std::shared_ptr<SessionMetrics> metrics, std::string peer_device_id);

/// What precedes the exception's text when the heartbeat or the pointer receiver ends by one.
inline constexpr std::string_view HEARTBEAT_PANIC = "心跳任务异常：";
inline constexpr std::string_view POINTER_RECEIVER_PANIC = "鼠标接收任务异常：";

/// The end of one receiver task as the session's result: the task's own, or for an exception
/// `panic` followed by its text. An abort passes through.
asio::awaitable<std::expected<void, std::string>> receiver_end(
    asio::awaitable<std::expected<void, std::string>> task, std::string panic);

/// Runs the session's receivers until the first of them ends; then closes the connection with
/// code 0 "session receiver stopped" and stops the rest.
asio::awaitable<std::expected<void, std::string>> run_session_receivers(
    std::shared_ptr<ServiceCore> core, quic::Connection connection, ControlSetup& setup,
    std::shared_ptr<SessionMetrics> metrics);

/// The session's control channel behind the session table's interface.
std::shared_ptr<LiveControl> live_control(std::shared_ptr<control::ControlChannel> channel);

/// The pointer sender of a new session.
std::shared_ptr<LivePointer> make_pointer_sender(const ServiceCore& core,
                                                 const quic::Connection& connection,
                                                 const ControlSetup& setup,
                                                 std::shared_ptr<SessionMetrics> metrics);

/// Takes the endpoint's incoming attempts; `first` is the endpoint's first accept(), made by
/// the caller so that the endpoint takes attempts before this task first runs.
asio::awaitable<void> run_endpoint_accept_loop(std::shared_ptr<ServiceCore> core,
                                               quic::Endpoint endpoint,
                                               asio::awaitable<quic::Result<quic::Incoming>> first);
asio::awaitable<void> run_incoming_session(std::shared_ptr<ServiceCore> core,
                                           std::string session_id, quic::Incoming incoming);
asio::awaitable<void> run_outgoing_session(std::shared_ptr<ServiceCore> core,
                                           std::string session_id, asio::ip::udp::endpoint remote,
                                           quic::Endpoint endpoint);
asio::awaitable<void> run_status_refresh_loop(std::shared_ptr<ServiceCore> core);
/// Writes each summary of the transport's log budget when its window ends, also when nothing
/// else is logged then; ends at shutdown.
asio::awaitable<void> run_log_summary_loop(std::shared_ptr<ServiceCore> core);

/// Tells the peer that this device no longer trusts it, then closes with code 1.
asio::awaitable<void> notify_peer_trust_revocation(std::shared_ptr<ServiceCore> core,
                                                   std::shared_ptr<LiveConnection> connection,
                                                   std::shared_ptr<LiveControl> control);
/// The file-list exchange of a newly authenticated session: a query, every local file's offer,
/// then "transfer-peer-file-refreshed" whatever the sends gave.
asio::awaitable<void> sync_files_with_peer(std::shared_ptr<ServiceCore> core,
                                           std::shared_ptr<LiveControl> control);
/// Empties what the channel's controller side records as sent and held.
asio::awaitable<void> reset_input_state(control::ControlChannel& channel);

}  // namespace transport::detail
