#pragma once
// The pairing service: the listener for incoming pairings, outgoing pairings, the session table
// the page shows, the user's decisions and the trusted device list.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "identity/identity.hpp"
#include "pairing/channel.hpp"
#include "pairing/error.hpp"
#include "pairing/protocol.hpp"
#include "pairing/socket.hpp"
#include "pairing/store.hpp"
#include "util/changed_view.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace pairing {

inline constexpr std::uint16_t kPairingPort = 24816;

enum class LocalDecision { confirm, reject };
using DecisionChannel = OneSlotChannel<LocalDecision>;
using DecisionSender = DecisionChannel::Sender;
using DecisionReceiver = DecisionChannel::Receiver;

enum class PairingDirection { incoming, outgoing };

enum class PairingSessionState {
  connecting = 0,
  awaiting_confirmation = 1,
  local_confirmed = 2,
  paired = 3,
  rejected = 4,
  failed = 5,
  expired = 6,
};
std::string_view json_name(PairingSessionState state);
std::string_view log_name(PairingSessionState state);
inline bool is_active(PairingSessionState s) { return s < PairingSessionState::paired; }

/// One pairing session as the table keeps it and the page sees it.
struct PairingSessionView {
  std::string session_id;
  PairingDirection direction = PairingDirection::incoming;
  PairingSessionState state = PairingSessionState::connecting;
  std::optional<std::string> discovery_id;
  std::optional<std::string> remote_device_id;
  std::optional<std::string> remote_name;
  std::optional<std::string> remote_fingerprint;
  std::optional<std::string> remote_device_code;
  std::optional<std::string> verification_code;
  std::optional<std::uint64_t> expires_at_millis;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::uint64_t created_at_millis = 0;  // orders the sessions; not sent

  util::OrderedJson to_json() const;
};

/// The payload of "pairing-status-changed" and the answer of "pairing_status".
struct PairingStatus {
  bool listener_ready = false;
  std::optional<std::string> listener_error;
  std::vector<PairingSessionView> sessions;  // newest first
  std::vector<TrustedDeviceView> trusted_devices;

  util::OrderedJson to_json() const;
  /// The session with this id, if listed.
  const PairingSessionView* find(std::string_view session_id) const;
};

/// What the program fixes and tests vary.
struct PairingOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = kPairingPort;
  /// Answers whether flash connect is disallowed on this device.
  std::function<bool()> flash_disallowed = [] { return false; };
  std::chrono::milliseconds confirmation_window{120'000};
  /// From the start of a session to the end of the identity exchange, at most.
  std::chrono::milliseconds identity_exchange_limit{30'000};
  const util::Clock* clock = &util::SystemClock::instance();
  /// Draws the session ids.
  util::RandomSource random = util::fill_random;
};

/// One change of a session that its thread applies.
struct SessionTransition {
  enum class Kind { awaiting_confirmation, local_confirmed, paired, expired, rejected };
  Kind kind;
  VerifiedPeer peer;              // awaiting_confirmation
  std::string verification_code;  // awaiting_confirmation
  std::uint64_t expires_at_millis = 0;
  PairingRejectCode code = PairingRejectCode::unknown;  // rejected
  std::string text;                                     // rejected

  static SessionTransition awaiting_confirmation(VerifiedPeer peer, std::string code,
                                                 std::uint64_t expires_at_millis) {
    return {Kind::awaiting_confirmation, std::move(peer), std::move(code), expires_at_millis};
  }
  static SessionTransition local_confirmed() { return {Kind::local_confirmed}; }
  static SessionTransition paired() { return {Kind::paired}; }
  static SessionTransition expired() { return {Kind::expired}; }
  static SessionTransition rejected(PairingRejectCode code, std::string text) {
    return {Kind::rejected, {}, {}, 0, code, std::move(text)};
  }
};

/// The state every handle, the listener thread and each session thread share.
class PairingShared : public std::enable_shared_from_this<PairingShared> {
 public:
  PairingShared(identity::DeviceIdentityService identity, std::shared_ptr<TrustedDeviceStore> store,
                std::shared_ptr<util::EventSink> sink, PairingOptions options,
                std::optional<std::string> listener_error);

  PairingStatus status() const;
  /// The status a command answers with: taken in order with the status events, so that the
  /// event after it always shows the page the status as it then is.
  PairingStatus status_answer() const;
  void emit_status() const;

  /// A new connecting session and the receiving end of its decision channel.
  PairingResult<std::pair<std::string, DecisionReceiver>> create_session(
      PairingDirection direction, std::optional<std::string> discovery_id);
  PairingResult<void> send_decision(const std::string& session_id, LocalDecision decision);

  std::optional<std::string> listener_error() const;
  void set_listener_error(const std::string& text);
  void remove_decision_channel(const std::string& session_id);

  /// Applies one transition whatever the current state; logs the change and emits the status.
  void transition(const std::string& session_id, const SessionTransition& change);
  /// Failed with "unknown" and the user-facing code of detail; only from an active state.
  void fail_session(const std::string& session_id, const std::string& detail);

  /// Every active session with this peer becomes paired.
  void mark_paired_by_device_id(const std::string& device_id);
  PairingResult<PairingStatus> delete_trusted(const std::string& device_id);
  /// Waits up to `timeout` for the session to leave `state` (or to go); any change of a
  /// session wakes the wait.
  void wait_while_in_state(const std::string& session_id, PairingSessionState state,
                           std::chrono::milliseconds timeout) const;
  /// True when an active session has this discovery id.
  PairingResult<bool> has_active_discovery(const std::string& discovery_id) const;

  std::string device_code() const;
  bool listener_ready() const { return listener_ready_.load(); }
  void set_listener_ready(bool ready) { listener_ready_.store(ready); }
  /// The listener serves: ready, and no listener error.
  void mark_listener_serving();

  const identity::DeviceIdentityService& identity() const { return identity_; }
  const std::shared_ptr<TrustedDeviceStore>& store() const { return store_; }
  const PairingOptions& options() const { return options_; }
  std::uint64_t now_millis() const;

  /// Session threads announce their start and end, so that shutdown and tests can wait for
  /// every session thread to finish.
  void session_thread_started();
  void session_thread_finished();
  /// False when threads still run after `timeout`.
  bool wait_for_session_threads(std::chrono::milliseconds timeout) const;

 private:
  template <typename F>
  void change_session(const std::string& session_id, F&& apply);

  identity::DeviceIdentityService identity_;
  std::shared_ptr<TrustedDeviceStore> store_;
  std::shared_ptr<util::EventSink> sink_;
  PairingOptions options_;

  // Orders the status deliveries: the snapshot is taken, compared with the last one sent and
  // handed to the sink under its lock (the sink never blocks). Taken before any of the locks
  // below, never while holding one.
  mutable util::ChangedViewEmitter status_events_;
  // No operation holds two of these at once.
  mutable std::mutex sessions_mutex_;
  mutable std::condition_variable sessions_changed_;  // with sessions_mutex_
  std::vector<PairingSessionView> sessions_;          // in insertion order
  mutable std::mutex decisions_mutex_;
  std::map<std::string, DecisionSender> decisions_;
  mutable std::mutex listener_error_mutex_;
  std::optional<std::string> listener_error_;
  mutable std::mutex device_code_mutex_;
  std::string device_code_;
  std::atomic<bool> listener_ready_{false};

  mutable std::mutex threads_mutex_;
  mutable std::condition_variable threads_cv_;
  int session_threads_ = 0;
};

struct ListenerHandle;

/// The process's pairing service. Copies share one state.
class PairingService {
 public:
  /// Never fails: a missing store or a failed bind becomes the listener error.
  static PairingService start(const std::filesystem::path& data_dir,
                              identity::DeviceIdentityService identity,
                              std::shared_ptr<util::EventSink> sink, PairingOptions options = {});

  bool listener_ready() const { return shared_->listener_ready(); }
  PairingResult<PairingStatus> start_outgoing(const std::string& discovery_id,
                                              const std::vector<std::string>& endpoints,
                                              const std::optional<std::string>& pairing_code);
  PairingResult<PairingStatus> confirm(const std::string& session_id);
  PairingResult<PairingStatus> reject(const std::string& session_id);
  PairingResult<PairingStatus> delete_trusted(const std::string& device_id);
  void mark_paired_by_device_id(const std::string& device_id);
  std::string device_code() const { return shared_->device_code(); }
  /// Closes the listener and ends its thread; sessions already running go on.
  void stop();

  const std::shared_ptr<PairingShared>& shared() const { return shared_; }
  /// The address the listener is bound to, when it serves.
  std::optional<SocketAddress> listener_address() const;

 private:
  PairingService(std::shared_ptr<PairingShared> shared, std::shared_ptr<ListenerHandle> listener)
      : shared_(std::move(shared)), listener_(std::move(listener)) {}
  std::shared_ptr<PairingShared> shared_;
  std::shared_ptr<ListenerHandle> listener_;
};

/// The 8 characters after "pair-", or "session".
std::string short_session_id(std::string_view session_id);
/// Private, loopback, link-local, shared and benchmark ranges; never IPv4-mapped IPv6.
bool is_pairing_lan_address(const SocketAddress& address);

/// An endpoint text to a LAN address on the pairing port.
PairingResult<SocketAddress> parse_pairing_candidate(std::string_view text);
/// The first address that accepts a connection within 5 s, in order.
PairingResult<PairingStream> connect_pairing_candidates(
    const std::string& session_id, const std::vector<SocketAddress>& addresses);
/// Spawns the thread "marlune-pairing-listener" running listener_loop; the error is the
/// spawn failure's text (the socket is closed then). `stop` and `wake` outlive the thread.
std::expected<std::thread, std::string> start_listener(std::shared_ptr<PairingShared> shared,
                                                       ListeningSocket socket,
                                                       const std::atomic<bool>& stop,
                                                       const WakeSignal& wake);
/// The body of the listener thread: blocks until a connection arrives or `wake` is signalled,
/// so an idle listener costs nothing. Ends on an accept error or once `stop` is set (whoever
/// sets it signals `wake`).
void listener_loop(std::shared_ptr<PairingShared> shared, ListeningSocket socket,
                   const std::atomic<bool>& stop, const WakeSignal& wake);

}  // namespace pairing
