#include "pairing/service.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "pairing/session.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/io.hpp"
#include "util/random.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"
#include "util/wire.hpp"

namespace pairing {

namespace {

constexpr std::string_view kTarget = "pairing";
constexpr std::size_t kMaxActiveSessions = 4;
constexpr std::size_t kMaxKeptSessions = 32;

void log(const std::string& message) { diagnostics::log_info(kTarget, message); }

template <typename T>
util::OrderedJson optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

std::string derive_code_from(const identity::DeviceIdentityService& identity) {
  auto status = identity.status();
  return identity::derive_device_code(status ? status->fingerprint : std::string());
}

// Runs body on a detached named thread that the shared state counts; the error is the spawn
// failure's text.
std::optional<std::string> spawn_session_thread(const std::shared_ptr<PairingShared>& shared,
                                                std::string name, std::function<void()> body) {
  shared->session_thread_started();
  try {
    auto thread = util::spawn_named_thread(std::move(name), [shared, body = std::move(body)] {
      body();
      shared->session_thread_finished();
    });
    thread.detach();
    return std::nullopt;
  } catch (const std::exception& e) {
    shared->session_thread_finished();
    return std::string(e.what());
  }
}

}  // namespace

std::string_view json_name(PairingSessionState state) {
  static constexpr std::string_view names[] = {
      "connecting", "awaiting_confirmation", "local_confirmed", "paired", "rejected", "failed",
      "expired"};
  return names[static_cast<int>(state)];
}

std::string_view log_name(PairingSessionState state) {
  static constexpr std::string_view names[] = {
      "Connecting", "AwaitingConfirmation", "LocalConfirmed", "Paired", "Rejected", "Failed",
      "Expired"};
  return names[static_cast<int>(state)];
}

util::OrderedJson PairingSessionView::to_json() const {
  util::OrderedJson j = util::OrderedJson::object();
  j["sessionId"] = session_id;
  j["direction"] = direction == PairingDirection::incoming ? "incoming" : "outgoing";
  j["state"] = json_name(state);
  j["discoveryId"] = optional_json(discovery_id);
  j["remoteDeviceId"] = optional_json(remote_device_id);
  j["remoteName"] = optional_json(remote_name);
  j["remoteFingerprint"] = optional_json(remote_fingerprint);
  j["remoteDeviceCode"] = optional_json(remote_device_code);
  j["verificationCode"] = optional_json(verification_code);
  j["expiresAtMillis"] = optional_json(expires_at_millis);
  j["error"] = optional_json(error);
  j["errorCode"] = optional_json(error_code);
  return j;
}

util::OrderedJson PairingStatus::to_json() const {
  util::OrderedJson j = util::OrderedJson::object();
  j["listenerReady"] = listener_ready;
  j["listenerError"] = optional_json(listener_error);
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& s : sessions) list.push_back(s.to_json());
  j["sessions"] = std::move(list);
  util::OrderedJson trusted = util::OrderedJson::array();
  for (const auto& t : trusted_devices) trusted.push_back(t.to_json());
  j["trustedDevices"] = std::move(trusted);
  return j;
}

const PairingSessionView* PairingStatus::find(std::string_view session_id) const {
  for (const auto& s : sessions)
    if (s.session_id == session_id) return &s;
  return nullptr;
}

// ---- PairingShared ----

PairingShared::PairingShared(identity::DeviceIdentityService identity,
                             std::shared_ptr<TrustedDeviceStore> store,
                             std::shared_ptr<util::EventSink> sink, PairingOptions options,
                             std::optional<std::string> listener_error)
    : identity_(std::move(identity)),
      store_(std::move(store)),
      sink_(std::move(sink)),
      options_(std::move(options)),
      listener_error_(std::move(listener_error)) {
  if (!options_.clock) options_.clock = &util::SystemClock::instance();
  if (!options_.flash_disallowed) options_.flash_disallowed = [] { return false; };
  if (!options_.random) options_.random = util::fill_random;
  device_code_ = derive_code_from(identity_);
}

std::uint64_t PairingShared::now_millis() const {
  auto ms = options_.clock->wall_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string PairingShared::device_code() const {
  std::lock_guard lock(device_code_mutex_);
  return device_code_;
}

PairingStatus PairingShared::status() const {
  PairingStatus s;
  if (store_) s.trusted_devices = store_->views();
  {
    std::lock_guard lock(sessions_mutex_);
    s.sessions = sessions_;
  }
  std::stable_sort(s.sessions.begin(), s.sessions.end(),
                   [](const PairingSessionView& a, const PairingSessionView& b) {
                     return a.created_at_millis > b.created_at_millis;
                   });
  s.listener_error = listener_error();
  s.listener_ready = listener_ready_.load();
  return s;
}

PairingStatus PairingShared::status_answer() const {
  return status_events_.answer_view<PairingStatus>("pairing-status-changed",
                                                   [&] { return status(); });
}

void PairingShared::emit_status() const {
  if (!sink_) return;
  status_events_.emit(*sink_, "pairing-status-changed", [&] { return status().to_json(); });
}

PairingResult<std::pair<std::string, DecisionReceiver>> PairingShared::create_session(
    PairingDirection direction, std::optional<std::string> discovery_id) {
  const std::uint64_t now = now_millis();
  std::string id;
  std::pair<DecisionSender, DecisionReceiver> channel;
  {
    std::lock_guard lock(sessions_mutex_);
    std::erase_if(sessions_, [&](const PairingSessionView& v) {
      return !is_active(v.state) && util::finished_view_expired(v.created_at_millis, now);
    });
    while (sessions_.size() >= kMaxKeptSessions) {
      auto oldest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (is_active(it->state)) continue;
        if (oldest == sessions_.end() || it->created_at_millis < oldest->created_at_millis)
          oldest = it;
      }
      if (oldest == sessions_.end()) break;
      sessions_.erase(oldest);
    }
    auto active = std::count_if(sessions_.begin(), sessions_.end(),
                                [](const PairingSessionView& v) { return is_active(v.state); });
    if (static_cast<std::size_t>(active) >= kMaxActiveSessions)
      return std::unexpected(PairingError::unavailable("进行中的配对请求过多，请稍后重试"));
    std::array<std::uint8_t, 12> random{};
    if (auto drawn = options_.random(random); !drawn)
      return std::unexpected(
          PairingError::protocol(fmt::format("无法生成配对会话 ID：{}", drawn.error())));
    id = "pair-" + util::hex_encode(std::span<const std::uint8_t>(random));
    channel = DecisionChannel::make();
    PairingSessionView view;
    view.session_id = id;
    view.direction = direction;
    view.discovery_id = std::move(discovery_id);
    view.created_at_millis = now;
    sessions_.push_back(std::move(view));
  }
  {
    std::lock_guard lock(decisions_mutex_);
    decisions_[id] = std::move(channel.first);
  }
  emit_status();
  return std::pair{std::move(id), std::move(channel.second)};
}

PairingResult<void> PairingShared::send_decision(const std::string& session_id,
                                                 LocalDecision decision) {
  const bool confirm = decision == LocalDecision::confirm;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const PairingSessionView& v) { return v.session_id == session_id; });
    if (it == sessions_.end()) return std::unexpected(PairingError::protocol("未找到配对会话"));
    if (confirm && it->state != PairingSessionState::awaiting_confirmation)
      return std::unexpected(PairingError::protocol("当前配对状态不能执行该操作"));
    if (!confirm && !is_active(it->state)) return {};
  }
  std::optional<DecisionSender> sender;
  {
    std::lock_guard lock(decisions_mutex_);
    if (auto it = decisions_.find(session_id); it != decisions_.end()) sender = it->second;
  }
  auto cancel_locally = [&]() -> PairingResult<void> {
    {
      std::lock_guard lock(sessions_mutex_);
      for (auto& v : sessions_) {
        if (v.session_id != session_id) continue;
        v.state = PairingSessionState::rejected;
        v.expires_at_millis.reset();
        v.error_code = std::string(wire_name(PairingRejectCode::initiator_cancelled));
        v.error = "已取消配对";
      }
    }
    emit_status();
    return {};
  };
  if (!sender) {
    if (confirm) return {};
    return cancel_locally();
  }
  switch (sender->try_send(decision)) {
    case DecisionChannel::SendResult::delivered:
      return {};
    case DecisionChannel::SendResult::full:
      if (confirm) return std::unexpected(PairingError::protocol("配对决定已经提交"));
      return cancel_locally();
    case DecisionChannel::SendResult::receiver_gone:
      if (confirm) return std::unexpected(PairingError::protocol("配对会话已经断开"));
      return cancel_locally();
  }
  return {};
}

std::optional<std::string> PairingShared::listener_error() const {
  std::lock_guard lock(listener_error_mutex_);
  return listener_error_;
}

void PairingShared::set_listener_error(const std::string& text) {
  log(fmt::format("listener failed error={}", text));
  listener_ready_.store(false);
  {
    std::lock_guard lock(listener_error_mutex_);
    listener_error_ = text;
  }
  emit_status();
}

void PairingShared::mark_listener_serving() {
  listener_ready_.store(true);
  std::lock_guard lock(listener_error_mutex_);
  listener_error_.reset();
}

void PairingShared::remove_decision_channel(const std::string& session_id) {
  std::lock_guard lock(decisions_mutex_);
  decisions_.erase(session_id);
}

template <typename F>
void PairingShared::change_session(const std::string& session_id, F&& apply) {
  std::optional<std::string> record;
  {
    std::lock_guard lock(sessions_mutex_);
    for (auto& v : sessions_) {
      if (v.session_id != session_id) continue;
      auto old = v.state;
      apply(v);
      record = fmt::format("session={} state={}->{} error={}", short_session_id(session_id),
                           log_name(old), log_name(v.state),
                           diagnostics::clip_remote(v.error.value_or("none")));
      break;
    }
  }
  sessions_changed_.notify_all();
  if (record) log(*record);
  emit_status();
}

void PairingShared::transition(const std::string& session_id, const SessionTransition& change) {
  using Kind = SessionTransition::Kind;
  change_session(session_id, [&](PairingSessionView& v) {
    switch (change.kind) {
      case Kind::awaiting_confirmation:
        v.state = PairingSessionState::awaiting_confirmation;
        v.remote_device_id = change.peer.device_id;
        v.remote_name = change.peer.display_name;
        v.remote_fingerprint = change.peer.fingerprint;
        v.remote_device_code = identity::derive_device_code(change.peer.fingerprint);
        v.verification_code = change.verification_code;
        v.expires_at_millis = change.expires_at_millis;
        v.error.reset();
        break;
      case Kind::local_confirmed:
        v.state = PairingSessionState::local_confirmed;
        break;
      case Kind::paired:
        v.state = PairingSessionState::paired;
        v.expires_at_millis.reset();
        break;
      case Kind::expired:
        v.state = PairingSessionState::expired;
        v.expires_at_millis.reset();
        v.error_code = std::string(wire_name(PairingRejectCode::timeout));
        v.error = "配对确认已超时";
        break;
      case Kind::rejected:
        v.state = PairingSessionState::rejected;
        v.expires_at_millis.reset();
        v.error_code = std::string(wire_name(change.code));
        v.error = change.text;
        break;
    }
  });
}

void PairingShared::fail_session(const std::string& session_id, const std::string& detail) {
  log(fmt::format("session={} failed detail={}", short_session_id(session_id),
                  diagnostics::clip_remote(detail)));
  change_session(session_id, [&](PairingSessionView& v) {
    if (!is_active(v.state)) return;
    v.state = PairingSessionState::failed;
    v.expires_at_millis.reset();
    v.error_code = std::string(wire_name(PairingRejectCode::unknown));
    v.error = friendly_error_text(detail);
  });
}

void PairingShared::mark_paired_by_device_id(const std::string& device_id) {
  bool changed = false;
  {
    std::lock_guard lock(sessions_mutex_);
    for (auto& v : sessions_) {
      if (is_active(v.state) && v.remote_device_id == device_id) {
        v.state = PairingSessionState::paired;
        v.expires_at_millis.reset();
        changed = true;
      }
    }
  }
  if (changed) {
    sessions_changed_.notify_all();
    emit_status();
  }
}

void PairingShared::wait_while_in_state(const std::string& session_id, PairingSessionState state,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sessions_mutex_);
  sessions_changed_.wait_for(lock, timeout, [&] {
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const PairingSessionView& v) { return v.session_id == session_id; });
    return it == sessions_.end() || it->state != state;
  });
}

PairingResult<PairingStatus> PairingShared::delete_trusted(const std::string& device_id) {
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& v : sessions_)
      if (is_active(v.state) && v.remote_device_id == device_id)
        return std::unexpected(PairingError::protocol("设备正在配对，不能删除可信记录"));
  }
  if (!store_) return std::unexpected(PairingError::unavailable("可信设备库不可用"));
  auto removed = store_->remove(device_id);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return std::unexpected(PairingError::protocol("未找到可信设备"));
  {
    std::lock_guard lock(sessions_mutex_);
    std::erase_if(sessions_,
                  [&](const PairingSessionView& v) { return v.remote_device_id == device_id; });
  }
  emit_status();
  return status_answer();
}

PairingResult<bool> PairingShared::has_active_discovery(const std::string& discovery_id) const {
  std::lock_guard lock(sessions_mutex_);
  for (const auto& v : sessions_)
    if (is_active(v.state) && v.discovery_id == discovery_id) return true;
  return false;
}

void PairingShared::session_thread_started() {
  std::lock_guard lock(threads_mutex_);
  ++session_threads_;
}

void PairingShared::session_thread_finished() {
  std::lock_guard lock(threads_mutex_);
  --session_threads_;
  threads_cv_.notify_all();
}

bool PairingShared::wait_for_session_threads(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(threads_mutex_);
  return threads_cv_.wait_for(lock, timeout, [&] { return session_threads_ == 0; });
}

// ---- listener ----

struct ListenerHandle {
  std::atomic<bool> stop{false};
  std::optional<WakeSignal> wake;  // set before the thread starts
  std::thread thread;
  std::optional<SocketAddress> address;

  void halt() {
    stop.store(true);
    if (wake) wake->signal();
    if (thread.joinable()) thread.join();
  }
  ~ListenerHandle() { halt(); }
};

bool is_pairing_lan_address(const SocketAddress& a) {
  return util::is_local_network_ip(std::span<const std::uint8_t>(a.ip).first(a.v6 ? 16 : 4));
}

void listener_loop(std::shared_ptr<PairingShared> shared, ListeningSocket socket,
                   const std::atomic<bool>& stop, const WakeSignal& wake) {
  while (!stop.load()) {
    auto accepted = socket.accept();
    if (!accepted) {
      int err = accepted.error();
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Sleeps until a connection arrives or stop() signals: an idle listener never wakes.
        auto woke = socket.wait_for_connection(wake);
        if (woke) continue;  // take the connection, or look at the stop flag
        err = woke.error();
      }
      if (err == ECONNABORTED) continue;  // the peer gave up before we took it
      shared->set_listener_error(fmt::format("配对监听已停止：{}", util::io_error_text(err)));
      return;
    }
    const std::string source = accepted->peer.to_string();
    if (!is_pairing_lan_address(accepted->peer)) {
      log(fmt::format("incoming ignored source={} reason=non_lan", source));
      continue;
    }
    log(fmt::format("incoming accepted source={}", source));
    auto created = shared->create_session(PairingDirection::incoming, std::nullopt);
    if (!created) {
      log(fmt::format("incoming rejected source={} error={}", source, created.error().display()));
      continue;
    }
    std::string id = created->first;
    struct Args {
      PairingStream stream;
      DecisionReceiver receiver;
    };
    auto args =
        std::make_shared<Args>(Args{std::move(accepted->stream), std::move(created->second)});
    auto failed = spawn_session_thread(shared, "marlune-pair-in-" + short_session_id(id), [=] {
      auto result = run_pairing_session(shared, id, std::move(args->stream), PairingRole::responder,
                                        std::move(args->receiver), std::nullopt);
      if (!result) shared->fail_session(id, result.error().display());
      shared->remove_decision_channel(id);
    });
    if (failed) {
      shared->fail_session(id, fmt::format("无法启动配对线程：{}", *failed));
      shared->remove_decision_channel(id);
    }
  }
}

std::expected<std::thread, std::string> start_listener(std::shared_ptr<PairingShared> shared,
                                                       ListeningSocket socket,
                                                       const std::atomic<bool>& stop,
                                                       const WakeSignal& wake) {
  auto sock = std::make_shared<ListeningSocket>(std::move(socket));
  try {
    return util::spawn_named_thread("marlune-pairing-listener", [shared, sock, &stop, &wake] {
      listener_loop(shared, std::move(*sock), stop, wake);
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---- PairingService ----

PairingService PairingService::start(const std::filesystem::path& data_dir,
                                     identity::DeviceIdentityService identity,
                                     std::shared_ptr<util::EventSink> sink,
                                     PairingOptions options) {
  std::shared_ptr<TrustedDeviceStore> store;
  std::optional<std::string> listener_error;
  if (auto loaded = TrustedDeviceStore::load(data_dir)) {
    log("trusted store ready");
    store = *loaded;
  } else {
    log(fmt::format("trusted store failed error={}", loaded.error().display()));
    listener_error = loaded.error().display();
  }
  const std::string bind_address = options.bind_address;
  const std::uint16_t port = options.port;
  auto shared = std::make_shared<PairingShared>(std::move(identity), store, std::move(sink),
                                                std::move(options), listener_error);
  auto handle = std::make_shared<ListenerHandle>();
  PairingService service(shared, handle);
  if (!store) return service;

  log(fmt::format("listener bind_start port={}", port));
  auto address = SocketAddress::parse_ip(bind_address);
  std::expected<ListeningSocket, std::string> socket =
      address ? (address->port = port, ListeningSocket::bind(*address))
              : std::unexpected(std::string("invalid bind address ") + bind_address);
  if (!socket) {
    shared->set_listener_error(fmt::format("无法监听配对端口 {}：{}", port, socket.error()));
    return service;
  }
  if (auto nb = socket->set_nonblocking(); !nb) {
    shared->set_listener_error(fmt::format("无法设置配对监听模式：{}", nb.error()));
    return service;
  }
  auto wake = WakeSignal::create();
  if (!wake) {
    shared->set_listener_error(fmt::format("无法设置配对监听模式：{}", wake.error()));
    return service;
  }
  handle->wake = std::move(*wake);
  handle->address = socket->local_address();
  shared->mark_listener_serving();
  log(fmt::format("listener ready port={}", handle->address ? handle->address->port : port));
  auto thread = start_listener(shared, std::move(*socket), handle->stop, *handle->wake);
  if (!thread)
    shared->set_listener_error(fmt::format("无法启动配对监听线程：{}", thread.error()));
  else
    handle->thread = std::move(*thread);
  return service;
}

std::optional<SocketAddress> PairingService::listener_address() const {
  if (!listener_ready()) return std::nullopt;
  return listener_->address;
}

void PairingService::stop() {
  listener_->halt();
  shared_->set_listener_ready(false);
}

PairingResult<PairingStatus> PairingService::start_outgoing(
    const std::string& discovery_id, const std::vector<std::string>& endpoints,
    const std::optional<std::string>& pairing_code) {
  if (!shared_->listener_ready())
    return std::unexpected(PairingError::unavailable(
        shared_->listener_error().value_or("ERR_PAIRING_LISTENER_NOT_READY")));
  std::vector<SocketAddress> addresses;
  for (const auto& text : endpoints) {
    auto a = parse_pairing_candidate(text);
    if (!a) return std::unexpected(a.error());
    addresses.push_back(*a);
  }
  auto busy = shared_->has_active_discovery(discovery_id);
  if (!busy) return std::unexpected(busy.error());
  if (*busy) return std::unexpected(PairingError::protocol("ERR_PAIRING_ALREADY_IN_PROGRESS"));
  auto created = shared_->create_session(PairingDirection::outgoing, discovery_id);
  if (!created) return std::unexpected(created.error());
  std::string id = created->first;
  log(fmt::format("outgoing session={} connect_start candidates={} has_pairing_code={}",
                  short_session_id(id), addresses.size(), pairing_code ? "true" : "false"));
  auto shared = shared_;
  auto receiver = std::make_shared<DecisionReceiver>(std::move(created->second));
  auto failed = spawn_session_thread(shared, "marlune-pair-out-" + short_session_id(id), [=] {
    auto stream = connect_pairing_candidates(id, addresses);
    if (!stream) {
      shared->fail_session(id, stream.error().display());
    } else {
      log(fmt::format("outgoing session={} tcp_connected", short_session_id(id)));
      auto result = run_pairing_session(shared, id, std::move(*stream), PairingRole::initiator,
                                        std::move(*receiver), pairing_code);
      if (!result) shared->fail_session(id, result.error().display());
    }
    shared->remove_decision_channel(id);
  });
  if (failed) {
    shared_->fail_session(id, fmt::format("ERR_PAIRING_SPAWN_THREAD: {}", *failed));
    shared_->remove_decision_channel(id);
    return std::unexpected(PairingError::io(*failed));
  }
  return shared_->status_answer();
}

PairingResult<PairingStatus> PairingService::confirm(const std::string& session_id) {
  if (auto r = shared_->send_decision(session_id, LocalDecision::confirm); !r)
    return std::unexpected(r.error());
  log(fmt::format("session={} local_decision=confirm", short_session_id(session_id)));
  // The session thread takes the decision; the answer shows its outcome when that comes
  // within half a second.
  shared_->wait_while_in_state(session_id, PairingSessionState::awaiting_confirmation,
                               std::chrono::milliseconds(500));
  return shared_->status_answer();
}

PairingResult<PairingStatus> PairingService::reject(const std::string& session_id) {
  if (auto r = shared_->send_decision(session_id, LocalDecision::reject); !r)
    return std::unexpected(r.error());
  log(fmt::format("session={} local_decision=reject", short_session_id(session_id)));
  return shared_->status_answer();
}

PairingResult<PairingStatus> PairingService::delete_trusted(const std::string& device_id) {
  return shared_->delete_trusted(device_id);
}

void PairingService::mark_paired_by_device_id(const std::string& device_id) {
  shared_->mark_paired_by_device_id(device_id);
}

// ---- helpers ----

std::string short_session_id(std::string_view id) {
  if (id.starts_with("pair-") && id.size() >= 13 &&
      (id.size() == 13 || (static_cast<unsigned char>(id[13]) & 0xC0) != 0x80))
    return std::string(id.substr(5, 8));
  return "session";
}

PairingResult<SocketAddress> parse_pairing_candidate(std::string_view text) {
  auto a = SocketAddress::parse(text);
  if (!a) return std::unexpected(PairingError::protocol("发现端点地址无效"));
  if (a->port != kPairingPort || !is_pairing_lan_address(*a))
    return std::unexpected(PairingError::protocol("只允许连接局域网配对端点"));
  return *a;
}

PairingResult<PairingStream> connect_pairing_candidates(
    const std::string& session_id, const std::vector<SocketAddress>& addresses) {
  const std::string short_id = short_session_id(session_id);
  std::optional<PairingError> last;
  for (const auto& a : addresses) {
    log(fmt::format("outgoing session={} connect_attempt endpoint={}", short_id, a.to_string()));
    auto stream = connect_stream(a, std::chrono::seconds(5));
    if (stream) return stream;
    log(fmt::format("outgoing session={} connect_failed endpoint={} error={}", short_id,
                    a.to_string(), stream.error().detail));
    last = stream.error();
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(PairingError{PairingError::Kind::io, "没有可用的配对地址", EADDRNOTAVAIL});
}

}  // namespace pairing
