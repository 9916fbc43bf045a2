#pragma once
// The sharing service: which peer session receives this machine's keyboard and mouse, the
// edge layout and display geometry pointer motion is tested against, and the route's phase.
// It hands input to a peer through an edge or by command and takes it back.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/edge_direction.hpp"
#include "protocol/input_event.hpp"
#include "sharing/layout.hpp"
#include "topology/monitors.hpp"
#include "transport/views.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"

namespace input {
class CaptureForwarder;
class CaptureRuntime;
class CaptureService;
class MacOsInjector;
}  // namespace input

namespace permissions {
class PermissionService;
}

namespace topology {
class DisplayCache;
}

namespace sharing {

/// The route's phase; `blocked` is only reported, never stored.
enum class SharingPhase : std::uint8_t { local, entering, remote, returning, blocked };

/// "local", "entering", ... (JSON).
std::string_view phase_name(SharingPhase phase);
/// "Local", "Entering", ... (log lines).
std::string_view phase_log_name(SharingPhase phase);

/// The first 8 characters of a session or device id for log lines: the whole id when it is 8
/// bytes or shorter, or when its eighth byte does not end a character.
std::string short_id(std::string_view id);

/// The view of `sharing_status` and of "sharing-status-changed".
struct SharingStatus {
  SharingPhase phase = SharingPhase::local;
  bool active = false;
  std::optional<std::string> session_id;
  std::optional<std::string> remote_device_id;
  std::optional<std::string> remote_name;
  std::uint64_t reliable_events_sent = 0;
  std::uint64_t pointer_events_sent = 0;
  std::uint64_t route_epoch = 0;
  bool edge_armed = false;
  std::optional<EdgeDirection> edge_direction;
  std::optional<std::string> last_error;
  std::uint64_t layout_revision = 0;
  std::vector<std::string> configured_device_ids;
  std::vector<Rect> edge_monitors;
  std::vector<EdgeSegmentView> edge_segments;

  /// camelCase keys in the view's order; localMonitorId is always null.
  util::OrderedJson to_json() const;
};

/// The pointer sender of one session as sharing uses it.
class RoutePointer {
 public:
  virtual ~RoutePointer() = default;
  /// Adds motion for the next datagram when `epoch` is the sender's lease token; the error is
  /// the pointer error's display text.
  virtual std::expected<void, std::string> accumulate(std::uint64_t epoch, std::int32_t dx,
                                                      std::int32_t dy) = 0;
};

/// What sharing asks of the peer transport; the program's adapter forwards to the transport
/// service, tests script it.
class SharingTransport {
 public:
  virtual ~SharingTransport() = default;
  virtual bool has_active_sessions() const = 0;
  virtual std::optional<transport::TransportSessionView> authenticated_session(
      const std::string& session_id) const = 0;
  virtual std::optional<transport::TransportSessionView> authenticated_session_for_device(
      std::string_view device_id) const = 0;
  /// Whether the peer can take the pointer under a lease (it negotiated input_lease).
  virtual bool supports_pointer_edge_handoff(const std::string& session_id) const = 0;
  virtual std::shared_ptr<RoutePointer> pointer_sender(const std::string& session_id) const = 0;
  /// The peer's pending return report (edge, ratio along it), each returned once.
  virtual std::optional<std::pair<EdgeDirection, double>> take_return_edge(
      const std::string& session_id) const = 0;
  /// Whether the session's channel still holds the lease under `epoch`.
  virtual bool holds_input_lease(const std::string& session_id, std::uint64_t epoch) const = 0;
  /// Asks the peer to take the pointer at `entry_edge`, `ratio` along it, under `epoch`.
  virtual asio::awaitable<std::expected<void, std::string>> begin_pointer_edge_handoff(
      std::string session_id, std::uint64_t epoch, EdgeDirection entry_edge, double ratio) = 0;
  /// Frees the peer: the handoff cancel, or the wait until its grant surely expired.
  virtual asio::awaitable<std::expected<void, std::string>> cancel_pointer_edge_handoff(
      std::string session_id, std::uint64_t epoch) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> send_reliable_input(
      std::string session_id, std::uint64_t epoch, protocol::InputEvent event) = 0;
};

/// What the service runs on.
struct SharingDeps {
  std::shared_ptr<SharingTransport> transport;
  std::shared_ptr<util::EventSink> events;
  /// The capture's mode flags and its native remote-control switch.
  std::shared_ptr<input::CaptureRuntime> capture;
  /// Reads and warps the cursor.
  std::shared_ptr<input::MacOsInjector> injector;
  /// The display rectangles the geometry is built from.
  std::shared_ptr<topology::DisplayCache> displays;
  /// Where route tasks run.
  asio::any_io_executor executor;
  util::Clock* clock = &util::SystemClock::instance();
  /// False: the reliable forwarder and the leave-remote watcher are not started; the caller
  /// drives them (tests step a fake clock).
  bool background_tasks = true;
};

class SharingShared;
class ReliableForwarder;

/// The service handle the program keeps for its whole life. Dropping it ends the background
/// tasks and switches the tap's remote-control mode off.
class SharingService {
 public:
  /// Builds the state with the 4,096-slot command queue and starts the background tasks.
  /// Never fails.
  static SharingService start(SharingDeps deps);
  SharingService(SharingService&&) noexcept;
  SharingService& operator=(SharingService&&) = delete;
  ~SharingService();

  /// The forwarder the capture service is given.
  std::shared_ptr<input::CaptureForwarder> forwarder() const;

  SharingStatus status() const;
  /// The status a command answers with: taken in order with the status events, so that the
  /// event after it always shows the page the status as it then is.
  SharingStatus status_answer() const;
  /// Clears lastError and emits the status.
  SharingStatus clear_error();
  /// Re-checks the geometry after a display change; aborts a route the change broke.
  void reconcile_topology(const std::vector<topology::DisplayMonitor>& monitors);

  /// Hands input to the peer of this session at once (direct control).
  asio::awaitable<std::expected<SharingStatus, std::string>> start_remote_control(
      std::string session_id, input::CaptureService& capture,
      permissions::PermissionService& permissions);
  /// Gives input back to this machine.
  asio::awaitable<std::expected<SharingStatus, std::string>> stop_remote_control(
      input::CaptureService& capture);
  /// Places the session's device at the end of `side`, keeping every other placement.
  asio::awaitable<std::expected<SharingStatus, std::string>> arm_edge(
      std::string session_id, EdgeDirection side, std::vector<topology::DisplayMonitor> displays);
  /// Validates, builds the geometry, checks the revision and stores the layout with the display
  /// list it was arranged against.
  asio::awaitable<std::expected<SharingStatus, std::string>> configure_layout(
      EdgeLayout layout, std::vector<topology::DisplayMonitor> displays);

  const std::shared_ptr<SharingShared>& shared() const { return shared_; }
  /// The reliable forwarder when the background tasks were not started (tests).
  ReliableForwarder* reliable_forwarder() const { return forwarder_task_.get(); }

 private:
  SharingService(std::shared_ptr<SharingShared> shared,
                 std::shared_ptr<ReliableForwarder> forwarder_task)
      : shared_(std::move(shared)), forwarder_task_(std::move(forwarder_task)) {}
  std::shared_ptr<SharingShared> shared_;
  std::shared_ptr<ReliableForwarder> forwarder_task_;
};

/// "ERR_CAPTURE_START_FAILED:" and the capture's text, without a blank.
std::string capture_start_failed(std::string_view error);
/// "ERR_CAPTURE_PERMISSION_REQUIRED:" and the permission's text, without a blank.
std::string capture_permission_required(std::string_view error);

}  // namespace sharing
