#pragma once
// The shared state of the sharing service and the route primitives every route change is
// built on. Internal to the sharing folder (and its tests).

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "input/capture.hpp"
#include "platform/runtime/bounded_queue.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/notify.hpp"
#include "protocol/input_state.hpp"
#include "sharing/sharing.hpp"
#include "util/changed_view.hpp"

namespace sharing {

/// Slots of the command queue between the capture drain and the reliable forwarder.
inline constexpr std::size_t RELIABLE_QUEUE_CAPACITY = 4096;
/// How close to an edge line a push must start to count as a crossing.
inline constexpr double CROSSING_TOLERANCE = 6.0;
/// Entry is held back this long after an early entry failure, and after a release.
inline constexpr std::chrono::milliseconds ENTRY_BLOCK_AFTER_FAILURE{200};
inline constexpr std::chrono::milliseconds ENTRY_BLOCK_AFTER_RELEASE{350};
/// The return latch ends by itself once more than this has passed.
inline constexpr std::chrono::milliseconds RETURN_LATCH_LIMIT{600};
/// Periods of the leave-remote watcher and of the forwarder's state sync.
inline constexpr std::chrono::milliseconds WATCH_PERIOD{100};
inline constexpr std::chrono::seconds STATE_SYNC_PERIOD{1};

/// The session input is routed to; two targets are one route when epoch and generation match.
struct RouteTarget {
  std::string session_id;
  std::string generation;
  std::optional<std::string> remote_device_id;
  std::optional<std::string> remote_name;
  std::uint64_t route_epoch = 0;
};

/// What pointer motion is accumulated into.
struct PointerRoute {
  std::string session_id;
  std::shared_ptr<RoutePointer> sender;
  std::uint64_t route_epoch = 0;
};

/// The edge the pointer left through, while remote.
struct ArmedEdge {
  std::vector<EdgeSegment> segments;  // of the crossed side
  std::vector<Rect> rects;            // the displays at the crossing
  std::uint64_t order = 0;            // slot on that side
  std::uint64_t count = 0;            // placements on that side
  double slot_ratio = 0;              // where in the slot the pointer crossed
  double return_ratio = 0;            // where in the slot the peer reported the return
  EdgeDirection direction = EdgeDirection::Left;
};

struct SharingLayoutState {
  EdgeLayout layout;
  /// The display list of the last applied layout or topology change.
  std::vector<topology::DisplayMonitor> monitors;
  std::vector<Rect> rects;
  /// Four sides (Left, Right, Top, Bottom) or none (no geometry).
  std::vector<SideSegments> segments;
  std::optional<std::chrono::steady_clock::time_point> entry_blocked_until;
  bool return_latch = false;
  std::optional<std::chrono::steady_clock::time_point> return_latch_at;
};

/// One item of the command queue: captured input of a route, or its lock flags.
struct ReliableCommand {
  enum class Kind : std::uint8_t { input, lock_state };
  Kind kind = Kind::input;
  RouteTarget target;
  protocol::InputPayload payload;  // input: never a pointer move
  std::uint64_t timestamp_micros = 0;
  protocol::LockState locks;  // lock_state
};

using CommandQueue = runtime::BoundedQueue<ReliableCommand>;

/// What an edge entry starts with.
struct EntryCandidate {
  ArmedEdge edge;
  std::string device_id;
  std::uint64_t revision = 0;
};

/// The state of the service. Lock order where two are held: armed_edge_ before layout_
/// before phase_ and last_error_; target_ is held with another lock only in select_target
/// (pointer_route_, then last_error_). Only route_lock_ is held across waits; nothing is
/// emitted under a lock but the status emitter's own, which is taken before any of the others.
class SharingShared : public std::enable_shared_from_this<SharingShared> {
 public:
  explicit SharingShared(SharingDeps deps);
  /// Wakes the background tasks, which then find the state gone and end.
  ~SharingShared();

  // Status and primitives.
  SharingStatus status() const;
  SharingStatus status_answer() const;
  void emit_status() const;
  void set_phase(SharingPhase phase);
  std::expected<void, std::string> select_target(const transport::TransportSessionView& view);
  bool target_matches(const RouteTarget& target) const;
  void fail_route(const std::string& reason);
  void abort_route(const std::string& reason);
  void clear_error();
  void reconcile_topology(const std::vector<topology::DisplayMonitor>& monitors);
  std::optional<RouteTarget> current_target() const;
  void set_last_error(std::optional<std::string> error);

  // Capture side (drain and tap threads); never wait.
  std::expected<void, std::string> observe_pointer(std::int32_t dx, std::int32_t dy);
  std::expected<void, std::string> forward(const protocol::InputPayload& payload);
  std::expected<void, std::string> forward_lock_state(protocol::LockState locks);
  std::expected<void, std::string> forward_pointer(std::int32_t dx, std::int32_t dy);

  // Route tasks.
  asio::awaitable<void> enter_remote(transport::TransportSessionView view, std::uint64_t generation,
                                     EntryCandidate candidate);
  bool should_leave_remote(const std::string& session_id);
  void handle_leave_remote();
  asio::awaitable<void> return_to_local(std::optional<ArmedEdge> armed);
  /// Call with route_lock_ held.
  asio::awaitable<std::expected<void, std::string>> release_route();
  asio::awaitable<void> release_aborted_route(std::optional<std::uint64_t> aborted_epoch);
  /// One pass of the leave-remote watcher.
  void watch_tick();

  // Commands.
  asio::awaitable<std::expected<SharingStatus, std::string>> start_remote_control(
      std::string session_id, input::CaptureService& capture,
      permissions::PermissionService& permissions);
  asio::awaitable<std::expected<SharingStatus, std::string>> stop_remote_control(
      input::CaptureService& capture);
  asio::awaitable<std::expected<SharingStatus, std::string>> arm_edge(
      std::string session_id, EdgeDirection side, std::vector<topology::DisplayMonitor> displays);
  asio::awaitable<std::expected<SharingStatus, std::string>> configure_layout(
      EdgeLayout layout, std::vector<topology::DisplayMonitor> displays);

  /// Starts a route task on the service's executor; it holds the state until it ends.
  void spawn(asio::awaitable<void> task);
  /// Starts a task that holds only what `make` captured (the background loops).
  template <class F>
  void spawn_detached(F make);
  std::chrono::steady_clock::time_point now() const { return clock_->now(); }
  bool any_mouse_button_down() const;
  void set_remote_control_mode(bool on);
  /// Sets remote_active_ and wakes the leave-remote watcher.
  void mark_remote_active();
  /// Wakes the leave-remote watcher when it sleeps (remote mode began, or the service stops).
  void wake_watcher() { watcher_wake_->notify_one(); }

  const SharingDeps& deps() const { return deps_; }
  CommandQueue& queue() { return *reliable_tx_; }
  const std::shared_ptr<CommandQueue>& queue_handle() const { return reliable_tx_; }

  // State (see the class comment for the lock order).
  std::shared_ptr<CommandQueue> reliable_tx_;
  mutable std::mutex target_mutex_;
  std::optional<RouteTarget> target_;
  mutable std::shared_mutex pointer_route_mutex_;
  std::optional<PointerRoute> pointer_route_;
  std::atomic<std::uint64_t> route_epoch_counter_{0};
  std::atomic<std::uint64_t> reliable_events_sent_{0};
  std::atomic<std::uint64_t> pointer_events_sent_{0};
  mutable std::mutex layout_mutex_;
  SharingLayoutState layout_;
  mutable std::mutex armed_edge_mutex_;
  std::optional<ArmedEdge> armed_edge_;
  runtime::AsyncMutex route_lock_;
  std::atomic<std::uint64_t> route_generation_{0};
  mutable std::mutex phase_mutex_;
  SharingPhase phase_ = SharingPhase::local;
  mutable std::mutex last_error_mutex_;
  std::optional<std::string> last_error_;
  mutable util::ChangedViewEmitter status_events_;
  std::atomic<bool> remote_active_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stopping_{false};
  /// What the leave-remote watcher sleeps on outside remote mode; shared, so that the wait
  /// does not keep this state alive.
  const std::shared_ptr<runtime::Notify> watcher_wake_ = std::make_shared<runtime::Notify>();

 private:
  SharingDeps deps_;
  util::Clock* clock_;
};

/// Owned by the forwarder task: turns queued commands into sequenced reliable input and sends
/// a state sync of the route every second. Sequence numbers run for the task's whole life.
class ReliableForwarder {
 public:
  ReliableForwarder(std::weak_ptr<SharingShared> shared, std::shared_ptr<CommandQueue> rx,
                    util::Clock& clock);

  /// Serves the queue and the timer until the queue closes or the service is gone.
  asio::awaitable<void> run();
  /// Handles one command to the end (the send included).
  asio::awaitable<void> handle(ReliableCommand command);
  /// Handles every command queued now (tests).
  asio::awaitable<std::size_t> drain();
  /// The timer: once its instant has passed, sends the route's state sync (when there is a
  /// route); missed ticks are skipped.
  asio::awaitable<void> tick();
  /// Moves the tick instant past `now` when it is due; false when it was not.
  bool advance_tick(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point next_deadline() const { return next_tick_; }
  /// When run() must wake up for the timer: the next tick while a route is live (its state
  /// syncs are due), none otherwise (a tick would send nothing, so it waits for the queue).
  std::optional<std::chrono::steady_clock::time_point> next_wake() const;
  std::uint64_t sequence() const { return sequence_; }

 private:
  std::weak_ptr<SharingShared> shared_;
  std::shared_ptr<CommandQueue> rx_;
  util::Clock& clock_;
  protocol::InputState state_;
  std::uint64_t sequence_ = 0;
  std::optional<RouteTarget> current_;
  bool locks_known_ = false;
  std::chrono::steady_clock::time_point next_tick_;
};

/// The forwarder the capture service holds; a weak reference only.
class SharingForwarder final : public input::CaptureForwarder {
 public:
  explicit SharingForwarder(std::weak_ptr<SharingShared> shared) : shared_(std::move(shared)) {}
  std::expected<void, std::string> forward(const protocol::InputPayload& payload) override;
  std::expected<void, std::string> forward_lock_state(protocol::LockState locks) override;
  std::expected<void, std::string> forward_pointer(std::int32_t dx, std::int32_t dy) override;
  std::expected<void, std::string> observe_pointer(std::int32_t x, std::int32_t y, std::int32_t dx,
                                                   std::int32_t dy) override;
  std::expected<void, std::string> abort(const std::string& reason) override;

 private:
  std::weak_ptr<SharingShared> shared_;
};

/// The leave-remote watcher: one pass every 100 ms while remote mode lasts, until the service is
/// gone or stopped. Outside remote mode a pass has nothing to look at, so it sleeps until
/// remote mode begins and then goes on with the passes of its 100 ms grid.
asio::awaitable<void> watch_leave_remote(std::weak_ptr<SharingShared> weak, util::Clock& clock);

void log_task_end(std::exception_ptr error);

template <class F>
void SharingShared::spawn_detached(F make) {
  asio::co_spawn(asio::make_strand(deps_.executor), std::move(make), log_task_end);
}

/// Identity tests of the command bodies.
bool target_left_layout(const std::optional<std::string>& target_device,
                        const std::vector<EdgePlacement>& placements);
bool ids_loosely_match(const std::optional<std::string>& a, std::string_view b);
bool optional_id_equals(const std::optional<std::string>& a, std::string_view b);

/// Same length and every coordinate exactly equal.
bool same_rects(const std::vector<Rect>& a, const std::vector<Rect>& b);

}  // namespace sharing
