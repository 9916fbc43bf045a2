#pragma once
// The transport's shared state: the endpoint slot and the two session tables (views for the
// page, live parts of authenticated sessions), with every operation that changes them.

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "transport/control/codec.hpp"
#include "transport/host_log_budget.hpp"
#include "transport/live.hpp"
#include "transport/views.hpp"
#include "util/changed_view.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/random.hpp"

namespace transport {

/// The fixed UDP port of the peer transport.
inline constexpr std::uint16_t TRANSPORT_UDP_PORT = 24816;
/// From this many views on, the oldest terminal ones are dropped.
inline constexpr std::size_t VIEW_TABLE_SOFT_LIMIT = 32;
/// Sessions that have not ended, at most.
inline constexpr std::size_t MAX_LIVE_SESSIONS = 8;
/// Crossing sessions that authenticate closer together than this are a race, not a takeover.
inline constexpr std::chrono::milliseconds CROSSING_RACE_WINDOW{2000};

/// The bound endpoint and its client configuration; defined with the endpoint.
struct EndpointBundle;

/// What the shared state is built from.
struct TransportSharedDeps {
  util::EventSink& events;
  util::Clock& clock;
  identity::DeviceIdentityService identity;
  std::shared_ptr<pairing::TrustedDeviceStore> trusted_store;  // null when there is none
  std::shared_ptr<SessionHooks> hooks;  // null: none (trust revocations then fail)
  /// Receives the "transport" log records; empty means the application log.
  std::function<void(std::string_view)> log = {};
  /// Draws session ids and generations; empty means the system's entropy source.
  util::RandomSource random = {};
};

/// Shared by every handle of the transport service and by its tasks.
class TransportShared {
 public:
  explicit TransportShared(TransportSharedDeps deps);
  TransportShared(const TransportShared&) = delete;
  TransportShared& operator=(const TransportShared&) = delete;

  /// Prunes the table and adds a connecting view; returns its session id. With
  /// MAX_LIVE_SESSIONS open, the new session takes the place of the oldest incoming session not
  /// yet authenticated of the host that holds the most of those, when that host holds at least
  /// two more of them than the new session's host (an outgoing session's counts as none): that
  /// session fails and its connection is closed. Hosts that keep connecting without proving
  /// themselves then cannot keep a paired device out.
  std::expected<std::string, std::string> create_session(
      TransportDirection direction, const asio::ip::udp::endpoint& remote,
      std::optional<std::string> discovery_id = std::nullopt);

  /// An incoming attempt from `remote`: logs its "event=incoming_accepted" line and creates its
  /// session as create_session does. Once the address has used up its log budget
  /// (HostLogBudget), the session's lines are held until its peer proves itself (mark_proven)
  /// and counted instead, unwritten, should it end before; an attempt that the table refuses is
  /// counted as well.
  std::expected<std::string, std::string> accept_incoming(const asio::ip::udp::endpoint& remote);
  /// An attempt from outside the LAN, refused: its line is logged within the same budget.
  void refuse_outside_lan(const asio::ip::udp::endpoint& remote);
  /// Logs a line of one session, or holds it while the session waits to prove itself.
  void log_session(const std::string& session_id, std::string_view line);
  /// The session's peer proved who it is: the lines held for it are written, and its later
  /// ones as they come. mark_authenticated does the same.
  void mark_proven(const std::string& session_id);
  /// Writes the log budget's summaries that are due (all of them, at shutdown, when `all`) and
  /// answers when the next one is due. Every transport line writes those due before itself.
  std::optional<std::chrono::steady_clock::time_point> write_log_summaries(bool all = false);
  /// Called, perhaps under a table lock, when a summary becomes due at the end of its window, so
  /// that a timer writes it then even when nothing else is logged. Set before the accept loop runs.
  void on_log_summary_pending(std::function<void()> wake) { summary_pending_ = std::move(wake); }

  /// Gives the table the connection of an incoming session that has not authenticated yet,
  /// to close should the session lose its place; held weakly, for as long as the caller keeps
  /// it. False, and nothing held, when the view has ended already.
  bool hold_setup_connection(const std::string& session_id,
                             const std::shared_ptr<LiveConnection>& connection);
  void mark_authenticating(const std::string& session_id);
  /// Records the live parts, settles crossing and stale sessions of the same peer and, unless
  /// the new session loses, makes its view authenticated.
  void mark_authenticated(const std::string& session_id, const std::string& generation,
                          const pairing::TrustedIdentity& peer,
                          const control::ProtocolVersion& protocol,
                          const std::optional<control::RuntimeSummary>& runtime,
                          ActiveSession live);
  void mark_reconnecting(const std::string& session_id, std::uint32_t retry,
                         std::chrono::milliseconds delay, std::string_view error);
  void mark_remote_disconnected(const std::string& session_id);
  void mark_user_cancelled(const std::string& session_id);
  void mark_user_disconnected(const std::string& session_id);
  void finish_user_disconnect(const std::string& session_id, const ActiveSession& live);
  /// Drops the live parts (keeping their final metrics) and closes the view; a failed view
  /// stays failed. The connection is not closed here.
  void mark_closed(const std::string& session_id);
  /// Drops the live parts, closes their connection with code 2 and fails the view. A session
  /// that lost its place to another host's stays failed as it was.
  void fail_session(const std::string& session_id, std::string_view error);
  void remove_active(const std::string& session_id);

  /// True when the view exists and is closed (failed is not closed).
  bool session_is_closed(const std::string& session_id) const;
  /// True when an authenticated view's remote address has this IP (any port).
  bool has_authenticated_peer_at(const asio::ip::address& ip) const;
  std::optional<std::string> endpoint_error() const;
  TransportStatus status() const;
  /// The status a command answers with: taken in order with the status events, so that the
  /// event after it always shows the page the status as it then is.
  TransportStatus status_answer() const;
  /// Emits "transport-status-changed" when the snapshot differs from the last one emitted: it is
  /// taken, compared and handed to the event sink under one emit lock, so views reach the page
  /// in the order they were taken and the newest always arrives last. Never called with a table
  /// lock held.
  void emit_status() const;

  /// Removes a device whose peer announced that it stopped trusting us; failures are logged.
  void delete_trust_revoked_by_peer(std::string_view device_id);
  /// The user deleted this device: every session with it that has not ended (connecting,
  /// authenticating or authenticated) loses its live parts, which go to `notify` (the notice to
  /// the peer closes their connection), and becomes closed with the reason trust_revoked, one
  /// status event per session. Answers the sessions it closed.
  std::vector<std::string> revoke_local_trust(const std::string& device_id,
                                              const std::function<void(ActiveSession)>& notify);
  /// The local permissions changed: the view becomes closed with
  /// "ERR_TRANSPORT_PERMISSION_REFRESH" (close reason unchanged).
  void mark_permission_refresh(const std::string& session_id);

  /// Copies of every view, in table order.
  std::vector<TransportSessionView> views() const;
  /// A copy of one view.
  std::optional<TransportSessionView> view(const std::string& session_id) const;
  /// The live parts of one session.
  std::optional<ActiveSession> active(const std::string& session_id) const;
  /// The live parts of every authenticated session, in map order.
  std::vector<std::pair<std::string, ActiveSession>> active_sessions() const;
  /// Removes and returns the live parts of a session.
  std::optional<ActiveSession> take_active(const std::string& session_id);

  void set_endpoint(std::shared_ptr<EndpointBundle> bundle);
  std::shared_ptr<EndpointBundle> endpoint() const;
  void set_endpoint_error(std::string error);

  bool shutting_down() const { return shutdown_.load(); }
  /// Sets the shutdown flag; true only for the call that set it.
  bool set_shutdown() { return !shutdown_.exchange(true); }

  const identity::DeviceIdentityService& identity() const { return deps_.identity; }
  const std::shared_ptr<pairing::TrustedDeviceStore>& trusted_store() const {
    return deps_.trusted_store;
  }
  util::EventSink& events() const { return deps_.events; }
  util::Clock& clock() const { return deps_.clock; }
  const util::RandomSource& random() const { return deps_.random; }
  void log(std::string_view message) const;

 private:
  struct Entry {
    TransportSessionView view;
    std::optional<std::chrono::steady_clock::time_point> authenticated_at;  // monotonic
    asio::ip::address host;
    std::weak_ptr<LiveConnection> setup_connection;  // see hold_setup_connection
    bool lost_place = false;  // failed to make room for another host's session
    /// Whether its lines are written, held until it proves itself (see accept_incoming), or,
    /// once it ended without, dropped.
    enum class Lines : std::uint8_t { written, held, dropped } lines = Lines::written;
    std::vector<std::string> held_lines;
  };
  /// What one settled session still needs once the locks are released: its log lines, the
  /// connection to close and the status event.
  struct Settlement {
    std::string decision_line;
    std::optional<ActiveSession> closing;
    std::uint64_t close_code = 0;
    std::string_view close_reason;
    std::optional<std::string> state_line;
  };
  Entry* find_locked(const std::string& session_id);
  /// create_session; with `held`, the new session's lines are held, starting with those.
  std::expected<std::string, std::string> create_with_lines(TransportDirection direction,
                                                            const asio::ip::udp::endpoint& remote,
                                                            std::optional<std::string> discovery_id,
                                                            std::vector<std::string>* held);
  /// What becomes of a line of `e` (view table locked): answered to be written, or held, or
  /// dropped; a held session that has ended drops what it held and is counted.
  std::optional<std::string> route_locked(Entry& e, std::optional<std::string> line);
  /// Counts an attempt of `host` whose lines were not written.
  void count_unwritten(const asio::ip::address& host);
  /// Writes one line to the log as it stands.
  void write_line(std::string_view line) const;
  /// The session whose place a new session of `direction` from `host` takes in a full table,
  /// as create_session says; none when it takes no one's.
  Entry* place_for_locked(TransportDirection direction, const asio::ip::address& host);
  /// Applies `change` to `e` (view table locked); answers the session_state line when the
  /// state, the error or the close reason changed.
  static std::optional<std::string> change_locked(Entry& e,
                                                  const std::function<void(Entry&)>& change);
  /// Applies `change` to the view under the table lock, then logs the change and emits.
  void transition(const std::string& session_id, const std::function<void(Entry&)>& change);
  /// Removes the live parts and, if there were any, closes their connection.
  void close_active(const std::string& session_id, std::uint64_t code, std::string_view reason);
  /// Closes the view of a crossing session that lost and takes its live parts out (both tables
  /// locked), with the code, texts and log line of its direction.
  Settlement reject_crossing_locked(Entry& e, const std::string& peer_short);
  /// Logs, closes the connection and emits for a settlement (no table lock held).
  void finish_settlement(Settlement& s);

  TransportSharedDeps deps_;
  // Lock order where both are held: live_mutex_ before views_mutex_.
  mutable std::mutex live_mutex_;
  std::map<std::string, ActiveSession> live_;
  mutable std::mutex views_mutex_;
  std::vector<Entry> views_;  // in creation order
  // Its lock is taken before either table lock, never while holding one.
  mutable util::ChangedViewEmitter status_events_;
  mutable std::mutex endpoint_mutex_;
  std::shared_ptr<EndpointBundle> endpoint_;
  std::optional<std::string> endpoint_error_;
  std::atomic<bool> shutdown_{false};
  mutable HostLogBudget log_budget_;  // its lock is taken after the view table's, if at all
  std::function<void()> summary_pending_;
};

/// The metrics of a live session as they stand now (the RTT is read, not recorded).
SessionMetricsView metrics_snapshot(const ActiveSession& live);

/// Whether an outgoing session should try again after `error`.
bool should_retry(std::string_view error, std::uint32_t retry_count, bool closed);

/// Delays before the reconnects, by retry count; later reconnects wait the last one.
inline constexpr std::chrono::milliseconds RETRY_DELAYS[] = {std::chrono::milliseconds(500),
                                                             std::chrono::milliseconds(1500),
                                                             std::chrono::milliseconds(3000)};
/// A session that stayed authenticated this long worked: the retries start afresh after it.
inline constexpr std::chrono::seconds WORKING_SESSION_MIN{10};

/// The reconnect decisions of one outgoing session's task. A session that lasted comes back
/// however often it breaks (sleep, a pulled cable), and once any session authenticated, a peer
/// that can no longer be reached is dialled for as long as it takes; a session that breaks
/// soon after it authenticated counts as a failed attempt, so a peer that always does ends
/// failed after the usual retries.
class OutgoingRetries {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  /// An attempt ended at `ended` with `error`; `authenticated` is when its session became
  /// authenticated, if it did. False: the session fails.
  bool after_attempt(std::string_view error, bool closed, std::optional<Instant> authenticated,
                     Instant ended);
  /// The delay before the next attempt, which is counted.
  std::chrono::milliseconds next_delay();
  /// The reconnects since the last session that lasted.
  std::uint32_t retries() const { return retries_; }

 private:
  std::uint32_t retries_ = 0;  // picks the delay
  std::uint32_t counted_ = 0;  // the reconnects that count towards the limit
  bool worked_ = false;        // a session authenticated
  bool uncounted_ = false;     // the next reconnect dials a peer that could not be reached
};

/// 16 lower-case hex digits from 8 random bytes, new for each authenticated connection; or
/// "无法生成会话代次：" and the random source's error.
std::expected<std::string, std::string> generate_generation(
    const util::RandomSource& random = util::fill_random);

/// A socket address as the views write it: "1.2.3.4:5" or "[::1]:5".
std::string format_socket_address(const asio::ip::udp::endpoint& endpoint);

}  // namespace transport
