#include "transport/session_table.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "identity/identity.hpp"
#include "transport/close_codes.hpp"
#include "transport/session_internal.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace transport {
namespace {

using detail::depths_of;
using detail::rtt_micros;
using detail::short_id;

using State = TransportSessionState;

std::string failed_line(const std::string& session_id, std::string_view error) {
  return fmt::format("event=session_failed session={} error={}", short_id(session_id),
                     diagnostics::clip_remote(error));
}

std::string_view close_reason_log(SessionCloseReason r) {
  switch (r) {
    case SessionCloseReason::user_disconnect:
      return "UserDisconnect";
    case SessionCloseReason::remote_user_disconnect:
      return "RemoteUserDisconnect";
    case SessionCloseReason::preempted:
      return "Preempted";
    case SessionCloseReason::trust_revoked:
      return "TrustRevoked";
    case SessionCloseReason::transport_error:
      return "TransportError";
    case SessionCloseReason::heartbeat_timeout:
      return "HeartbeatTimeout";
    case SessionCloseReason::system_sleep:
      return "SystemSleep";
    case SessionCloseReason::none:
      break;
  }
  return "None";
}

std::string reason_for_log(SessionCloseReason r) {
  if (r == SessionCloseReason::none) return "None";
  return fmt::format("Some({})", close_reason_log(r));
}

std::optional<asio::ip::address> address_of(std::string_view text) {
  std::string_view host;
  if (text.starts_with('[')) {
    auto end = text.find("]:");
    if (end == std::string_view::npos) return std::nullopt;
    host = text.substr(1, end - 1);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
  }
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  // A bracketed host must be IPv6 and a bare one IPv4, as the address formatting writes them.
  if (address.is_v6() != text.starts_with('[')) return std::nullopt;
  return address;
}

/// Stands in when the table is built without neighbours (tools, early start-up).
class NoSessionHooks final : public SessionHooks {
 public:
  void reset_clipboard_sync() override {}
  void start_peer_file_sync(const std::shared_ptr<LiveControl>&) override {}
  void sync_files_with_peer(const std::shared_ptr<LiveControl>&) override {}
  void mark_paired_by_device_id(std::string_view) override {}
  std::expected<void, std::string> delete_trusted(std::string_view) override {
    return std::unexpected(std::string("ERR_TRUSTED_STORE_UNAVAILABLE"));
  }
};

}  // namespace

SessionMetricsView metrics_snapshot(const ActiveSession& live) {
  SessionLiveState state;
  state.rtt_micros = rtt_micros(live);
  auto depths = depths_of(live);
  state.high_priority_queue_depth = depths.high_priority;
  state.reliable_input_queue_depth = depths.reliable_input;
  state.pointer_pending = live.pointer && live.pointer->has_pending_motion();
  if (live.metrics) return SessionMetricsView::build(*live.metrics, state);
  return SessionMetricsView::build(SessionMetrics{}, state);
}

bool should_retry(std::string_view error, std::uint32_t retry_count, bool closed) {
  // Final are the errors a new connection would meet again (a peer or a local identity that
  // cannot be trusted) and the user's own disconnect. The errors a running session ends with
  // (ERR_TRANSPORT_CONTROL_FRAME, _INJECTION, _DATAGRAM_INVALID, _POINTER_INJECT) are not:
  // they belong to the session that met them, the next one starts with a fresh lease and input
  // state, and a pair must not stay without a session because one of them broke it.
  static constexpr std::array<std::string_view, 15> FINAL = {
      "对端身份不在可信设备库",
      "QUIC 认证消息无效",
      "本机身份不可用",
      "可信设备库不可用",
      "控制帧无效",
      "输入注入失败",
      "鼠标 Datagram 无效",
      "鼠标位移注入失败",
      "user_disconnect",
      "主动断开",
      // The codes our own errors carry for the same causes.
      "ERR_TRANSPORT_UNTRUSTED_DEVICE",
      "ERR_TRANSPORT_AUTH_PROTOCOL",
      "ERR_TRANSPORT_SELF_CONNECTION",
      "ERR_IDENTITY_UNAVAILABLE",
      "ERR_TRUSTED_STORE_UNAVAILABLE",
  };
  if (retry_count >= 3 || closed) return false;
  return std::none_of(FINAL.begin(), FINAL.end(),
                      [&](std::string_view text) { return error.find(text) != error.npos; });
}

bool OutgoingRetries::after_attempt(std::string_view error, bool closed,
                                    std::optional<Instant> authenticated, Instant ended) {
  if (authenticated) {
    worked_ = true;
    if (ended - *authenticated >= WORKING_SESSION_MIN) retries_ = counted_ = 0;
  }
  // Once a session has worked, a peer that cannot be reached (asleep, frozen, unplugged) is
  // dialled for as long as it takes, and those dials do not use up the reconnects left for
  // the sessions that follow.
  uncounted_ = worked_ && error.starts_with("ERR_TRANSPORT_CONNECT: ");
  return should_retry(error, uncounted_ ? 0 : counted_, closed);
}

std::chrono::milliseconds OutgoingRetries::next_delay() {
  const auto delay = RETRY_DELAYS[std::min<std::size_t>(retries_, std::size(RETRY_DELAYS) - 1)];
  ++retries_;
  if (!uncounted_) ++counted_;
  return delay;
}

std::expected<std::string, std::string> generate_generation(const util::RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  if (auto drawn = random(bytes); !drawn)
    return std::unexpected(fmt::format("无法生成会话代次：{}", drawn.error()));
  return util::hex_encode(std::span<const std::uint8_t>(bytes));
}

std::string format_socket_address(const asio::ip::udp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

TransportShared::TransportShared(TransportSharedDeps deps) : deps_(std::move(deps)) {
  if (!deps_.hooks) deps_.hooks = std::make_shared<NoSessionHooks>();
  if (!deps_.random) deps_.random = util::fill_random;
  if (!deps_.trusted_store) endpoint_error_ = "ERR_TRUSTED_STORE_UNAVAILABLE";
}

void TransportShared::write_line(std::string_view line) const {
  if (deps_.log)
    deps_.log(line);
  else
    diagnostics::log_info("transport", line);
}

void TransportShared::log(std::string_view message) const {
  for (const auto& summary : log_budget_.take_summaries(deps_.clock.now())) write_line(summary);
  write_line(message);
}

std::optional<std::chrono::steady_clock::time_point> TransportShared::write_log_summaries(
    bool all) {
  for (const auto& summary : log_budget_.take_summaries(deps_.clock.now(), all))
    write_line(summary);
  return log_budget_.next_summary();
}

void TransportShared::count_unwritten(const asio::ip::address& host) {
  if (log_budget_.count(host, deps_.clock.now()) && summary_pending_) summary_pending_();
}

std::optional<std::string> TransportShared::route_locked(Entry& e,
                                                         std::optional<std::string> line) {
  switch (e.lines) {
    case Entry::Lines::written:
      return line;
    case Entry::Lines::dropped:
      return std::nullopt;
    case Entry::Lines::held:
      break;
  }
  if (line) e.held_lines.push_back(std::move(*line));
  if (is_terminal(e.view.state)) {
    e.held_lines = {};
    e.lines = Entry::Lines::dropped;
    count_unwritten(e.host);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> TransportShared::accept_incoming(
    const asio::ip::udp::endpoint& remote) {
  auto line = fmt::format("event=incoming_accepted remote={}", format_socket_address(remote));
  if (log_budget_.admit(remote.address(), deps_.clock.now())) {
    log(line);
    return create_with_lines(TransportDirection::incoming, remote, std::nullopt, nullptr);
  }
  std::vector<std::string> held{std::move(line)};
  auto id = create_with_lines(TransportDirection::incoming, remote, std::nullopt, &held);
  if (!id) count_unwritten(remote.address());
  return id;
}

void TransportShared::refuse_outside_lan(const asio::ip::udp::endpoint& remote) {
  if (log_budget_.admit(remote.address(), deps_.clock.now()))
    log(fmt::format("event=incoming_refused remote={} reason=non_lan",
                    format_socket_address(remote)));
  else
    count_unwritten(remote.address());
}

void TransportShared::log_session(const std::string& session_id, std::string_view line) {
  {
    std::lock_guard lock(views_mutex_);
    if (Entry* e = find_locked(session_id); e && e->lines != Entry::Lines::written) {
      route_locked(*e, std::string(line));
      return;
    }
  }
  log(line);
}

void TransportShared::mark_proven(const std::string& session_id) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(views_mutex_);
    Entry* e = find_locked(session_id);
    if (!e || e->lines != Entry::Lines::held) return;
    held = std::exchange(e->held_lines, {});
    e->lines = Entry::Lines::written;
  }
  for (const auto& line : held) log(line);
}

TransportStatus TransportShared::status_answer() const {
  return status_events_.answer_view<TransportStatus>("transport-status-changed",
                                                     [&] { return status(); });
}

void TransportShared::emit_status() const {
  // The sink never blocks, so holding the emitter's lock across it only orders the deliveries.
  status_events_.emit(deps_.events, "transport-status-changed", [&] { return status().to_json(); });
}

TransportShared::Entry* TransportShared::find_locked(const std::string& session_id) {
  for (auto& e : views_)
    if (e.view.session_id == session_id) return &e;
  return nullptr;
}

std::expected<std::string, std::string> TransportShared::create_session(
    TransportDirection direction, const asio::ip::udp::endpoint& remote,
    std::optional<std::string> discovery_id) {
  return create_with_lines(direction, remote, std::move(discovery_id), nullptr);
}

std::expected<std::string, std::string> TransportShared::create_with_lines(
    TransportDirection direction, const asio::ip::udp::endpoint& remote,
    std::optional<std::string> discovery_id, std::vector<std::string>* held) {
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, deps_.clock.wall_millis()));
  std::string id;
  std::string address = format_socket_address(remote);
  std::string displaced_id;
  std::string displaced_address;
  std::shared_ptr<LiveConnection> displaced_connection;
  std::optional<std::string> displaced_line;
  bool displaced_written = false;
  std::string created_line;
  {
    std::lock_guard lock(views_mutex_);
    std::erase_if(views_, [&](const Entry& e) {
      return is_terminal(e.view.state) &&
             util::finished_view_expired(e.view.created_at_millis, now);
    });
    while (views_.size() >= VIEW_TABLE_SOFT_LIMIT) {
      auto oldest = views_.end();
      for (auto it = views_.begin(); it != views_.end(); ++it)
        if (is_terminal(it->view.state) &&
            (oldest == views_.end() || it->view.created_at_millis < oldest->view.created_at_millis))
          oldest = it;
      if (oldest == views_.end()) break;
      views_.erase(oldest);
    }
    auto open = std::count_if(views_.begin(), views_.end(),
                              [](const Entry& e) { return !is_terminal(e.view.state); });
    Entry* displaced = nullptr;
    if (static_cast<std::size_t>(open) >= MAX_LIVE_SESSIONS) {
      displaced = place_for_locked(direction, remote.address());
      if (!displaced) return std::unexpected(std::string("ERR_TRANSPORT_TOO_MANY_SESSIONS"));
    }
    std::array<std::uint8_t, 16> bytes{};
    if (auto drawn = deps_.random(bytes); !drawn)
      return std::unexpected(fmt::format("无法生成 QUIC 会话 ID：{}", drawn.error()));
    id = util::hex_encode(std::span<const std::uint8_t>(bytes));
    if (displaced) {
      displaced_id = displaced->view.session_id;
      displaced_address = displaced->view.remote_address;
      displaced_connection = displaced->setup_connection.lock();
      displaced_line = change_locked(*displaced, [](Entry& e) {
        e.view.state = State::failed;
        e.view.close_reason = SessionCloseReason::transport_error;
        e.view.error = "ERR_TRANSPORT_TOO_MANY_SESSIONS";
        e.lost_place = true;
        e.setup_connection.reset();
      });
      // A session whose lines were held ends here, unproven: none of them is written.
      displaced_written = displaced->lines == Entry::Lines::written;
      route_locked(*displaced, std::nullopt);
    }
    created_line = fmt::format("event=session_created session={} direction={} remote={}",
                               short_id(id), direction_log(direction), address);
    Entry entry;
    entry.host = remote.address();
    entry.view.session_id = id;
    entry.view.discovery_id = std::move(discovery_id);
    entry.view.direction = direction;
    entry.view.state = State::connecting;
    entry.view.remote_address = address;
    entry.view.created_at_millis = now;
    if (held) {
      entry.lines = Entry::Lines::held;
      entry.held_lines = std::move(*held);
      entry.held_lines.push_back(std::move(created_line));
    }
    views_.push_back(std::move(entry));
  }
  if (displaced_written) {
    log(fmt::format("event=session_displaced session={} remote={} by={}", short_id(displaced_id),
                    displaced_address, address));
    log(failed_line(displaced_id, "ERR_TRANSPORT_TOO_MANY_SESSIONS"));
    if (displaced_line) log(*displaced_line);
  }
  if (displaced_connection)
    displaced_connection->close(close_code::SESSION_FAILED.code, close_code::SESSION_FAILED.reason);
  if (!held) log(created_line);
  emit_status();
  return id;
}

TransportShared::Entry* TransportShared::place_for_locked(TransportDirection direction,
                                                          const asio::ip::address& host) {
  // Only an incoming session still in its handshakes can give up its place: the others belong
  // to a proven peer or to this side's own dial.
  auto setting_up = [](const Entry& e) {
    return e.view.direction == TransportDirection::incoming &&
           (e.view.state == State::connecting || e.view.state == State::authenticating);
  };
  std::map<asio::ip::address, std::size_t> held;
  for (const auto& e : views_)
    if (setting_up(e)) ++held[e.host];
  std::size_t most = 0;
  for (const auto& [h, n] : held) most = std::max(most, n);
  std::size_t own = 0;
  if (direction == TransportDirection::incoming)
    if (auto it = held.find(host); it != held.end()) own = it->second;
  // Two more, not one: hosts holding nearly as many would only trade places back and forth.
  if (most < own + 2) return nullptr;
  for (auto& e : views_)  // creation order: the first met is the oldest
    if (setting_up(e) && held[e.host] == most) return &e;
  return nullptr;
}

bool TransportShared::hold_setup_connection(const std::string& session_id,
                                            const std::shared_ptr<LiveConnection>& connection) {
  std::lock_guard lock(views_mutex_);
  Entry* e = find_locked(session_id);
  if (!e || is_terminal(e->view.state)) return false;
  e->setup_connection = connection;
  return true;
}

std::optional<std::string> TransportShared::change_locked(
    Entry& e, const std::function<void(Entry&)>& change) {
  auto old_state = e.view.state;
  auto old_error = e.view.error;
  auto old_reason = e.view.close_reason;
  change(e);
  const auto& v = e.view;
  if (v.state == old_state && v.error == old_error && v.close_reason == old_reason)
    return std::nullopt;
  return fmt::format("event=session_state session={} state={}->{} reason={} error={}",
                     short_id(v.session_id), state_log(old_state), state_log(v.state),
                     reason_for_log(v.close_reason),
                     diagnostics::clip_remote(v.error.value_or("none")));
}

void TransportShared::transition(const std::string& session_id,
                                 const std::function<void(Entry&)>& change) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(views_mutex_);
    // A session that lost its place has ended; its task may not know it yet.
    if (Entry* e = find_locked(session_id); e && !e->lost_place)
      line = route_locked(*e, change_locked(*e, change));
  }
  if (line) log(*line);
  emit_status();
}

void TransportShared::mark_authenticating(const std::string& session_id) {
  transition(session_id, [](Entry& e) { e.view.state = State::authenticating; });
}

void TransportShared::mark_reconnecting(const std::string& session_id, std::uint32_t retry,
                                        std::chrono::milliseconds delay, std::string_view error) {
  auto text = fmt::format("ERR_TRANSPORT_RECONNECTING: retry={} delay_ms={} error={}", retry,
                          delay.count(), error);
  transition(session_id, [&](Entry& e) {
    e.view.state = State::connecting;
    e.view.error = text;
    e.view.generation.reset();
    e.view.protocol.reset();
    e.view.metrics.reset();
    e.authenticated_at.reset();
  });
}

void TransportShared::mark_remote_disconnected(const std::string& session_id) {
  transition(session_id, [](Entry& e) {
    e.view.state = State::closed;
    e.view.close_reason = SessionCloseReason::remote_user_disconnect;
    e.view.error.reset();
  });
}

void TransportShared::mark_user_cancelled(const std::string& session_id) {
  transition(session_id, [](Entry& e) {
    e.view.state = State::closed;
    e.view.close_reason = SessionCloseReason::user_disconnect;
  });
}

void TransportShared::mark_user_disconnected(const std::string& session_id) {
  transition(session_id, [](Entry& e) {
    e.view.state = State::closed;
    e.view.close_reason = SessionCloseReason::user_disconnect;
    e.view.error.reset();
  });
}

void TransportShared::finish_user_disconnect(const std::string& session_id,
                                             const ActiveSession& live) {
  auto snapshot = metrics_snapshot(live);
  transition(session_id, [&](Entry& e) {
    e.view.state = State::closed;
    e.view.close_reason = SessionCloseReason::user_disconnect;
    e.view.error.reset();
    e.view.metrics = snapshot;
  });
}

std::optional<ActiveSession> TransportShared::take_active(const std::string& session_id) {
  std::lock_guard lock(live_mutex_);
  auto it = live_.find(session_id);
  if (it == live_.end()) return std::nullopt;
  ActiveSession out = std::move(it->second);
  live_.erase(it);
  return out;
}

void TransportShared::close_active(const std::string& session_id, std::uint64_t code,
                                   std::string_view reason) {
  std::lock_guard lock(live_mutex_);
  auto it = live_.find(session_id);
  if (it == live_.end()) return;
  if (it->second.connection) it->second.connection->close(code, reason);
  live_.erase(it);
}

void TransportShared::mark_closed(const std::string& session_id) {
  std::optional<SessionMetricsView> snapshot;
  if (auto live = take_active(session_id)) snapshot = metrics_snapshot(*live);
  transition(session_id, [&](Entry& e) {
    if (e.view.state != State::failed) e.view.state = State::closed;
    if (snapshot) e.view.metrics = snapshot;
  });
  deps_.events.emit("transfer-peer-file-refreshed", nullptr);
}

void TransportShared::fail_session(const std::string& session_id, std::string_view error) {
  bool lost_place = false;
  {
    std::lock_guard lock(views_mutex_);
    if (Entry* e = find_locked(session_id)) lost_place = e->lost_place;
  }
  // Its task ends with whatever the closed connection left it; the view already says why.
  if (!lost_place) log_session(session_id, failed_line(session_id, error));
  std::optional<SessionMetricsView> snapshot;
  if (auto live = take_active(session_id)) {
    snapshot = metrics_snapshot(*live);
    if (live->connection)
      live->connection->close(close_code::SESSION_FAILED.code, close_code::SESSION_FAILED.reason);
  }
  transition(session_id, [&](Entry& e) {
    e.view.state = State::failed;
    e.view.close_reason = SessionCloseReason::transport_error;
    e.view.error = std::string(error);
    if (snapshot) e.view.metrics = snapshot;
  });
}

void TransportShared::remove_active(const std::string& session_id) { take_active(session_id); }

bool TransportShared::session_is_closed(const std::string& session_id) const {
  std::lock_guard lock(views_mutex_);
  for (const auto& e : views_)
    if (e.view.session_id == session_id) return e.view.state == State::closed;
  return false;
}

bool TransportShared::has_authenticated_peer_at(const asio::ip::address& ip) const {
  std::lock_guard lock(views_mutex_);
  return std::any_of(views_.begin(), views_.end(), [&](const Entry& e) {
    if (e.view.state != State::authenticated) return false;
    auto address = address_of(e.view.remote_address);
    return address && *address == ip;
  });
}

std::optional<std::string> TransportShared::endpoint_error() const {
  std::lock_guard lock(endpoint_mutex_);
  return endpoint_error_;
}

void TransportShared::set_endpoint(std::shared_ptr<EndpointBundle> bundle) {
  std::lock_guard lock(endpoint_mutex_);
  endpoint_ = std::move(bundle);
  if (endpoint_) endpoint_error_.reset();
}

std::shared_ptr<EndpointBundle> TransportShared::endpoint() const {
  std::lock_guard lock(endpoint_mutex_);
  return endpoint_;
}

void TransportShared::set_endpoint_error(std::string error) {
  std::lock_guard lock(endpoint_mutex_);
  endpoint_.reset();
  endpoint_error_ = std::move(error);
}

TransportStatus TransportShared::status() const {
  TransportStatus status;
  {
    std::lock_guard lock(views_mutex_);
    for (const auto& e : views_) status.sessions.push_back(e.view);
  }
  {
    std::lock_guard lock(live_mutex_);
    for (auto& view : status.sessions) {
      auto it = live_.find(view.session_id);
      if (it == live_.end()) continue;
      view.metrics = metrics_snapshot(it->second);
      auto edge = it->second.control ? it->second.control->controller_edge() : std::nullopt;
      if (edge) view.controller_edge = std::string(protocol::edge_name(*edge));
    }
  }
  sort_newest_first(status.sessions);
  {
    std::lock_guard lock(endpoint_mutex_);
    status.endpoint_ready = endpoint_ != nullptr;
    status.endpoint_error = endpoint_error_;
  }
  status.udp_port = TRANSPORT_UDP_PORT;
  return status;
}

void TransportShared::delete_trust_revoked_by_peer(std::string_view device_id) {
  auto result = deps_.hooks->delete_trusted(device_id);
  const std::string shown = identity::short_device_id(device_id);
  if (result)
    log(fmt::format("peer trust revocation applied device={}", shown));
  else
    log(fmt::format("peer trust revocation ignored device={} error={}", shown, result.error()));
}

std::vector<std::string> TransportShared::revoke_local_trust(
    const std::string& device_id, const std::function<void(ActiveSession)>& notify) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(views_mutex_);
    for (const auto& e : views_) {
      if (e.view.remote_device_id == device_id && !is_terminal(e.view.state)) {
        ids.push_back(e.view.session_id);
      }
    }
  }
  for (const auto& id : ids) {
    if (auto live = take_active(id)) notify(std::move(*live));
    transition(id, [](Entry& e) {
      e.view.state = State::closed;
      e.view.close_reason = SessionCloseReason::trust_revoked;
      e.view.error = "ERR_TRANSPORT_TRUST_REVOKED";
    });
  }
  return ids;
}

void TransportShared::mark_permission_refresh(const std::string& session_id) {
  transition(session_id, [](Entry& e) {
    e.view.state = State::closed;
    e.view.error = "ERR_TRANSPORT_PERMISSION_REFRESH";
  });
}

std::vector<TransportSessionView> TransportShared::views() const {
  std::lock_guard lock(views_mutex_);
  std::vector<TransportSessionView> out;
  out.reserve(views_.size());
  for (const auto& e : views_) out.push_back(e.view);
  return out;
}

std::optional<TransportSessionView> TransportShared::view(const std::string& session_id) const {
  std::lock_guard lock(views_mutex_);
  for (const auto& e : views_)
    if (e.view.session_id == session_id) return e.view;
  return std::nullopt;
}

std::optional<ActiveSession> TransportShared::active(const std::string& session_id) const {
  std::lock_guard lock(live_mutex_);
  auto it = live_.find(session_id);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, ActiveSession>> TransportShared::active_sessions() const {
  std::lock_guard lock(live_mutex_);
  return {live_.begin(), live_.end()};
}

}  // namespace transport
