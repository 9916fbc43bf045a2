#include "transport/transport.hpp"

#include <future>

#include <fmt/format.h>

#include "transport/addressing.hpp"
#include "transport/close_codes.hpp"
#include "transport/control/controller.hpp"
#include "transport/control/handshake.hpp"
#include "transport/service_core.hpp"
#include "transport/session_internal.hpp"

namespace transport {
namespace {

using detail::ServiceCore;
using detail::short_id;

/// Builds the endpoint and records the outcome in the endpoint slot or the endpoint error.
void bind_endpoint(TransportShared& shared, asio::any_io_executor executor,
                   const asio::ip::udp::endpoint& bind) {
  shared.log(fmt::format("event=endpoint_bind_start address={}", format_socket_address(bind)));
  auto bundle = create_endpoint(std::move(executor), bind);
  if (!bundle) {
    shared.log(fmt::format("event=endpoint_bind_failed error={}", bundle.error()));
    shared.set_endpoint_error(bundle.error());
  } else {
    auto port = bundle->port;
    shared.set_endpoint(std::make_shared<EndpointBundle>(std::move(*bundle)));
    shared.log(fmt::format("event=endpoint_ready udp_port={}", port));
  }
  shared.emit_status();
}

/// The control channel of a live session as the clipboard watcher sends text on it.
class ChannelTextSender final : public ClipboardTextSender {
 public:
  explicit ChannelTextSender(std::shared_ptr<LiveControl> control) : control_(std::move(control)) {}
  bool released() const override { return control_->released(); }
  asio::awaitable<void> send_clipboard_text(std::string text) override {
    auto channel = control_->channel();
    if (!channel) co_return;
    control::ControlMessage message{control::ControlMessage::ClipboardText{std::move(text)}};
    (void)co_await channel->sender->send(std::move(message));
  }

 private:
  std::shared_ptr<LiveControl> control_;
};

/// The watcher's view of the live sessions: each one's QUIC connection and control channel.
std::vector<ClipboardRelayPeer> clipboard_peers(TransportShared& shared) {
  std::vector<ClipboardRelayPeer> peers;
  for (auto& [id, live] : shared.active_sessions()) {
    auto* quic_connection = dynamic_cast<QuicLiveConnection*>(live.connection.get());
    if (!quic_connection || !live.control) continue;
    peers.push_back(
        {quic_connection->connection(), std::make_shared<ChannelTextSender>(live.control)});
  }
  return peers;
}

asio::awaitable<void> send_file_offer(std::shared_ptr<LiveControl> control, std::string offer) {
  auto channel = control ? control->channel() : nullptr;
  if (!channel) co_return;
  (void)co_await channel->send_file_offer(std::move(offer));
}

asio::awaitable<void> send_file_query(std::shared_ptr<LiveControl> control) {
  auto channel = control ? control->channel() : nullptr;
  if (!channel || channel->closing.load()) co_return;
  control::ControlMessage query;
  query.value = control::ControlMessage::FileQuery{};
  (void)co_await channel->sender->send(std::move(query));
}

asio::awaitable<void> send_file_delete(std::shared_ptr<LiveControl> control, std::string file_id) {
  auto channel = control ? control->channel() : nullptr;
  if (!channel || channel->closing.load()) co_return;
  control::ControlMessage del;
  del.value = control::ControlMessage::FileDelete{std::move(file_id)};
  (void)co_await channel->sender->send(std::move(del));
}

asio::awaitable<void> wait_for(std::shared_ptr<runtime::Notify> signal) {
  co_await signal->notified();
}

/// The neighbours' hooks, with the transport's own file-list exchange of a new session, which
/// runs as a task of the service.
class ServiceHooks final : public SessionHooks {
 public:
  explicit ServiceHooks(std::shared_ptr<SessionHooks> inner) : inner_(std::move(inner)) {}
  void reset_clipboard_sync() override {
    if (inner_) inner_->reset_clipboard_sync();
  }
  void start_peer_file_sync(const std::shared_ptr<LiveControl>& control) override {
    if (inner_) inner_->start_peer_file_sync(control);
  }
  void sync_files_with_peer(const std::shared_ptr<LiveControl>& control) override {
    if (auto core = core_.lock()) core->spawn(detail::sync_files_with_peer(core, control));
  }
  void mark_paired_by_device_id(std::string_view device_id) override {
    if (inner_) inner_->mark_paired_by_device_id(device_id);
  }
  std::expected<void, std::string> delete_trusted(std::string_view device_id) override {
    if (!inner_) return std::unexpected(std::string("ERR_TRUSTED_STORE_UNAVAILABLE"));
    return inner_->delete_trusted(device_id);
  }
  void attach(const std::shared_ptr<ServiceCore>& core) { core_ = core; }

 private:
  std::shared_ptr<SessionHooks> inner_;
  std::weak_ptr<ServiceCore> core_;
};

}  // namespace

TransportService TransportService::start(TransportSharedDeps deps, asio::any_io_executor executor,
                                         const asio::ip::udp::endpoint& bind,
                                         control::ChannelContext channel_context,
                                         std::shared_ptr<ClipboardRelayNeighbours> clipboard) {
  auto hooks = std::make_shared<ServiceHooks>(std::move(deps.hooks));
  deps.hooks = hooks;
  auto shared = std::make_shared<TransportShared>(std::move(deps));
  const bool store_ready = shared->trusted_store() != nullptr;
  shared->log(fmt::format("event=service_start udp_port={} trust_store_ready={}",
                          TRANSPORT_UDP_PORT, store_ready));
  auto core = std::make_shared<ServiceCore>(shared, executor, std::move(channel_context));
  hooks->attach(core);
  core->spawn(detail::run_status_refresh_loop(core));
  core->clipboard = std::move(clipboard);
  if (core->clipboard) {
    core->clipboard->on_sync_enabled([weak = std::weak_ptr<runtime::Notify>(core->clipboard_wake)] {
      auto wake = weak.lock();
      if (wake) wake->notify_one();
      return wake != nullptr;
    });
    ClipboardWatchDeps watch;
    watch.neighbours = core->clipboard;
    watch.sessions = [weak = std::weak_ptr<TransportShared>(shared)] {
      auto s = weak.lock();
      return s ? clipboard_peers(*s) : std::vector<ClipboardRelayPeer>{};
    };
    watch.shutting_down = [weak = std::weak_ptr<TransportShared>(shared)] {
      auto s = weak.lock();
      return !s || s->shutting_down();
    };
    watch.woken = [wake = core->clipboard_wake] { return wait_for(wake); };
    // A copy wakes the watcher as well, so it need not tick while nothing is copied. The
    // resets that make a tick send again (a new session, the switch turned on) wake it already.
    watch.woken_on_change = core->clipboard->on_local_change(
        [weak = std::weak_ptr<runtime::Notify>(core->clipboard_wake)] {
          if (auto wake = weak.lock()) wake->notify_one();
        });
    watch.blocking = core->blocking_executor();
    core->spawn(run_clipboard_watch_loop(std::move(watch)));
  }
  // Without a trusted store no peer could ever authenticate, so the port is never bound.
  if (store_ready) {
    shared->on_log_summary_pending([weak = std::weak_ptr<ServiceCore>(core)] {
      if (auto c = weak.lock()) c->log_summary_pending.notify_one();
    });
    core->spawn(detail::run_log_summary_loop(core));
    bind_endpoint(*shared, executor, bind);
    // The endpoint refuses attempts until its first accept(): that call is made here, so a
    // peer that dials as soon as the endpoint is ready is not refused while the loop's task
    // waits for its first turn on a worker.
    if (auto bundle = shared->endpoint())
      core->spawn(
          detail::run_endpoint_accept_loop(core, bundle->endpoint, bundle->endpoint.accept()));
  }
  return TransportService(std::move(core));
}

const std::shared_ptr<TransportShared>& TransportService::shared() const { return core_->shared; }

void TransportService::shutdown() const {
  if (!core_->shared->set_shutdown()) return;
  // The close goes first: a session task that unwinds drops its connection, and a dropped
  // connection closes with code 0 and no reason, which the peer must not read first.
  if (auto bundle = core_->shared->endpoint()) {
    bundle->endpoint.close_all(close_code::APPLICATION_SHUTDOWN.code,
                               close_code::APPLICATION_SHUTDOWN.reason);
    core_->shared->set_endpoint(nullptr);
  }
  core_->tasks.abort();
  // A window of the log budget that counted attempts is summarised now, not lost.
  core_->shared->write_log_summaries(true);
  core_->sessions_live.notify_all();
  core_->log_summary_pending.notify_all();
  core_->clipboard_wake->notify_all();
}

void TransportService::wait_stopped() const { core_->tasks.wait_blocking(); }

std::expected<TransportStatus, std::string> TransportService::connect(
    const std::string& discovery_id, std::string_view endpoint_text) const {
  auto& shared = *core_->shared;
  const std::string discovery_short = short_id(discovery_id);
  for (const auto& v : shared.views()) {
    if (v.direction == TransportDirection::outgoing && v.discovery_id == discovery_id &&
        !is_terminal(v.state)) {
      shared.log(
          fmt::format("event=connect_reused discovery={} reason=active_outgoing_session_exists",
                      discovery_short));
      return shared.status_answer();
    }
  }
  auto remote = parse_socket_address(endpoint_text);
  if (!remote) return std::unexpected(std::string("ERR_TRANSPORT_INVALID_ENDPOINT"));
  if (!is_lan_address(remote->address()))
    return std::unexpected(std::string("ERR_TRANSPORT_LAN_ONLY"));
  if (shared.has_authenticated_peer_at(remote->address())) {
    shared.log(fmt::format("event=connect_reused ip={} reason=authenticated_session_already_exists",
                           remote->address().to_string()));
    return shared.status_answer();
  }
  shared.log(fmt::format("event=connect_requested discovery={} remote={}", discovery_short,
                         format_socket_address(*remote)));
  auto bundle = shared.endpoint();
  if (!bundle) {
    if (auto error = shared.endpoint_error()) return std::unexpected(*error);
    return std::unexpected(std::string("ERR_TRANSPORT_ENDPOINT_NOT_READY"));
  }
  auto id = shared.create_session(TransportDirection::outgoing, *remote, discovery_id);
  if (!id) return std::unexpected(id.error());
  core_->spawn(detail::run_outgoing_session(core_, *id, *remote, bundle->endpoint));
  return shared.status_answer();
}

std::expected<TransportStatus, std::string> TransportService::send_pointer(
    const std::string& session_id, std::int32_t dx, std::int32_t dy) const {
  if (dx == 0 && dy == 0) return status_answer();
  auto live = core_->shared->active(session_id);
  if (!live) return std::unexpected(std::string("ERR_TRANSPORT_NO_AUTHED_SESSION"));
  if (!live->pointer) return std::unexpected(std::string("ERR_TRANSPORT_NO_AUTHED_SESSION"));
  if (auto r = live->pointer->accumulate(dx, dy); !r) return std::unexpected(r.error());
  return status_answer();
}

std::shared_ptr<pointer::PointerSender> TransportService::pointer_sender(
    const std::string& session_id) const {
  auto live = core_->shared->active(session_id);
  return live && live->pointer ? live->pointer->sender() : nullptr;
}

bool TransportService::holds_input_lease(const std::string& session_id, std::uint64_t epoch) const {
  if (epoch == 0) return false;
  auto live = core_->shared->active(session_id);
  auto channel = live && live->control ? live->control->channel() : nullptr;
  return channel && channel->handoff->current_epoch.load() == epoch;
}

asio::awaitable<std::expected<void, std::string>> TransportService::send_reliable_input(
    std::string session_id, std::uint64_t epoch, protocol::InputEvent event) const {
  auto live = core_->shared->active(session_id);
  auto channel = live && live->control ? live->control->channel() : nullptr;
  if (!channel) co_return std::unexpected(std::string("ERR_TRANSPORT_NO_AUTHED_SESSION"));
  auto sent = co_await control::send_reliable_input(*channel, epoch, std::move(event));
  if (!sent) co_return std::unexpected(sent.error().display());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<TransportStatus, std::string>> TransportService::send_input(
    std::string session_id, protocol::InputEvent event) const {
  auto core = core_;
  auto live = core->shared->active(session_id);
  auto channel = live && live->control ? live->control->channel() : nullptr;
  if (!channel) co_return std::unexpected(std::string("ERR_TRANSPORT_NO_AUTHED_SESSION"));
  const std::uint64_t epoch = channel->handoff->current_epoch.load();
  auto sent = co_await control::send_reliable_input(*channel, epoch, std::move(event));
  if (!sent) co_return std::unexpected(sent.error().display());
  co_return core->shared->status_answer();
}

std::expected<TransportStatus, std::string> TransportService::send_input_blocking(
    std::string session_id, protocol::InputEvent event) const {
  return asio::co_spawn(asio::make_strand(core_->executor),
                        send_input(std::move(session_id), std::move(event)), asio::use_future)
      .get();
}

bool TransportService::has_active_sessions() const {
  return !core_->shared->active_sessions().empty();
}

void TransportService::broadcast_file_offer(std::string offer_json) const {
  for (const auto& [id, live] : core_->shared->active_sessions())
    core_->spawn(send_file_offer(live.control, offer_json));
}

void TransportService::broadcast_file_query() const {
  for (const auto& [id, live] : core_->shared->active_sessions())
    core_->spawn(send_file_query(live.control));
}

void TransportService::broadcast_file_delete(std::string file_id) const {
  for (const auto& [id, live] : core_->shared->active_sessions())
    core_->spawn(send_file_delete(live.control, file_id));
}

std::optional<TransportSessionView> TransportService::authenticated_session(
    const std::string& session_id) const {
  auto v = core_->shared->view(session_id);
  if (!v || v->state != TransportSessionState::authenticated) return std::nullopt;
  return v;
}

std::optional<TransportSessionView> TransportService::authenticated_session_for_device(
    std::string_view key) const {
  auto views = core_->shared->views();
  auto pick = [&](auto matches) -> std::optional<TransportSessionView> {
    std::optional<TransportSessionView> best;
    for (const auto& v : views) {
      if (v.state != TransportSessionState::authenticated || !matches(v)) continue;
      if (!best || v.created_at_millis >= best->created_at_millis) best = v;
    }
    return best;
  };
  if (auto exact = pick([&](const auto& v) { return exact_peer_match(v, key); })) return exact;
  return pick([&](const auto& v) { return loose_peer_match(v, key, true); });
}

std::expected<void, std::string> TransportService::trigger_recovery_probe(
    const std::string& session_id) const {
  auto live = core_->shared->active(session_id);
  if (!live) return std::unexpected(std::string("ERR_VALIDATION_NO_SESSION"));
  if (live->connection)
    live->connection->close(close_code::RECOVERY_PROBE.code, close_code::RECOVERY_PROBE.reason);
  return {};
}

std::vector<std::string> TransportService::get_active_peer_device_ids() const {
  auto live = core_->shared->active_sessions();
  std::vector<std::string> out;
  for (const auto& v : core_->shared->views()) {
    if (v.state != TransportSessionState::authenticated) continue;
    bool has_live = std::any_of(live.begin(), live.end(),
                                [&](const auto& entry) { return entry.first == v.session_id; });
    if (!has_live) continue;
    if (v.remote_device_id) out.push_back(*v.remote_device_id);
    if (v.discovery_id) out.push_back(*v.discovery_id);
  }
  return out;
}

bool TransportService::supports_pointer_edge_handoff(const std::string& session_id) const {
  auto live = core_->shared->active(session_id);
  if (!live || !live->control) return false;
  auto protocol = live->control->protocol();
  return protocol &&
         (protocol->capabilities & (std::uint64_t{1} << control::cap::INPUT_LEASE)) != 0;
}

std::optional<std::pair<protocol::EdgeDirection, double>> TransportService::take_return_edge(
    const std::string& session_id) const {
  auto live = core_->shared->active(session_id);
  auto channel = live && live->control ? live->control->channel() : nullptr;
  if (!channel) return std::nullopt;
  return channel->take_return_edge();
}

void TransportService::refresh_runtime_summary() const {
  auto& shared = *core_->shared;
  std::vector<std::pair<std::string, TransportDirection>> ids;
  for (const auto& v : shared.views())
    if (v.state == TransportSessionState::authenticated)
      ids.emplace_back(v.session_id, v.direction);
  for (const auto& [id, direction] : ids) {
    auto live = shared.take_active(id);
    if (!live) continue;
    // A session this machine opened goes down its retry path and dials again with the new
    // summary; one the peer opened ends here, and the peer dials again.
    if (direction == TransportDirection::incoming) shared.mark_permission_refresh(id);
    if (live->connection)
      live->connection->close(close_code::RUNTIME_SUMMARY_CHANGED.code,
                              close_code::RUNTIME_SUMMARY_CHANGED.reason);
  }
}

std::expected<asio::ip::address, std::string> TransportService::get_peer_ip(
    std::string_view key) const {
  auto live = core_->shared->active_sessions();
  if (live.empty()) return std::unexpected(std::string("ERR_TRANSPORT_NO_ACTIVE_SESSION"));
  auto views = core_->shared->views();
  auto address_of = [](const TransportSessionView& v) {
    auto endpoint = parse_socket_address(v.remote_address);
    return endpoint ? std::optional(endpoint->address()) : std::nullopt;
  };
  if (!key.empty()) {
    for (const auto& v : views) {
      if (v.state != TransportSessionState::authenticated) continue;
      if (!loose_peer_match(v, key, false)) continue;
      if (auto ip = address_of(v)) return *ip;
    }
  }
  for (const auto& v : views) {
    if (v.state != TransportSessionState::authenticated) continue;
    bool has_live = std::any_of(live.begin(), live.end(),
                                [&](const auto& entry) { return entry.first == v.session_id; });
    if (!has_live) continue;
    if (auto ip = address_of(v)) return *ip;
  }
  return std::unexpected(std::string("ERR_TRANSPORT_NO_PEER_IP"));
}

void TransportService::revoke_local_trust(const std::string& device_id) const {
  auto core = core_;
  core_->shared->revoke_local_trust(device_id, [&](ActiveSession live) {
    core->spawn(detail::notify_peer_trust_revocation(core, live.connection, live.control));
  });
}

}  // namespace transport
