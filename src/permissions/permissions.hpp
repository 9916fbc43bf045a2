#pragma once
// The privacy permissions that capture and injection need: their state for the page, the two
// readiness flags, the injector's gate, and the reactions when a grant changes while running.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

#include "platform/desktop.hpp"
#include "platform/runtime/notify.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"

namespace permissions {

enum class PermissionKind : std::uint8_t { input_monitoring, accessibility };
enum class PermissionRole : std::uint8_t { control_remote, accept_control };
enum class PermissionState : std::uint8_t {
  not_applicable,
  not_requested,
  waiting_for_user,
  granted,
  denied,
  revoked,
  restart_required
};

/// "not_applicable", "not_requested", ... as the page knows them.
std::string_view state_name(PermissionState state);

/// One permission's view.
struct PermissionEntry {
  PermissionState state = PermissionState::not_requested;
  std::string detail;
  bool operator==(const PermissionEntry&) const = default;
};

/// The view of `permission_status` and of "permission-status-changed".
struct PermissionStatus {
  bool supported = true;
  PermissionEntry input_monitoring;
  PermissionEntry post_event;
  PermissionEntry accessibility;
  bool capture_ready = false;    // Input Monitoring and Accessibility granted
  bool injection_ready = false;  // Accessibility granted
  std::uint64_t last_checked_millis = 0;

  util::OrderedJson to_json() const;
  /// Equal in everything the page shows (the check time aside).
  bool same_view(const PermissionStatus& other) const;
};

/// What the service asks of its neighbours; each may be empty.
struct PermissionHooks {
  /// Sets the injector's gate and answers its previous value.
  std::function<bool(bool)> authorize_injection;
  /// Runs a reaction as a task of its own, so a refresh never waits for it.
  std::function<void(std::function<void()>)> spawn;
  /// Sharing's stop of remote control (capture lost while running).
  std::function<void()> stop_remote_control;
  /// The transport's refresh of its sessions' runtime summaries (injection gained).
  std::function<void()> refresh_runtime_summary;
};

/// Re-checks every 2 s.
inline constexpr std::chrono::seconds WATCH_PERIOD{2};

class PermissionService {
 public:
  PermissionService(std::shared_ptr<platform::Desktop> desktop,
                    std::shared_ptr<util::EventSink> events, PermissionHooks hooks,
                    util::Clock& clock = util::SystemClock::instance());
  ~PermissionService();

  /// Asks the desktop, derives the view, publishes the flags, emits on change and starts the
  /// reactions. Never fails.
  PermissionStatus refresh();
  /// Refreshes; "ERR_PERMISSION_INPUT_MONITORING" unless capture is ready.
  std::expected<void, std::string> ensure_capture_ready();
  /// Records the request times, asks the desktop to prompt, and refreshes.
  std::expected<PermissionStatus, std::string> request(PermissionRole role);
  /// Nothing to open on this desktop: success when the kind is granted, else
  /// "ERR_PERMISSION_OPEN_SETTINGS: " and the desktop's reason.
  std::expected<void, std::string> open_permission_settings(PermissionKind kind);

  /// The watcher: refreshes once the period since the last watched check has passed.
  void tick(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point next_deadline() const;
  /// True while the time alone can change the view (a request waits for the user's answer):
  /// then the watcher must tick even where the desktop tells of every change of its answers.
  bool time_can_change() const;
  /// Raised by request() and by the service's end: a watcher asleep must look again.
  const std::shared_ptr<runtime::Notify>& watcher_wake() const { return watcher_wake_; }

 private:
  struct Tracked {
    std::optional<std::uint64_t> requested_at;  // ms since the Unix epoch
    bool ever_granted = false;
  };

  std::shared_ptr<platform::Desktop> desktop_;
  std::shared_ptr<util::EventSink> events_;
  PermissionHooks hooks_;
  util::Clock& clock_;

  mutable std::mutex mutex_;  // released before flags, events and reactions
  Tracked input_monitoring_, post_event_, accessibility_;
  std::optional<PermissionStatus> last_;
  std::string last_reason_;
  std::chrono::steady_clock::time_point next_check_;
  std::shared_ptr<runtime::Notify> watcher_wake_ = std::make_shared<runtime::Notify>();
};

/// Creates the service, runs the first refresh and starts the watcher on `executor`. The watcher
/// refreshes every WATCH_PERIOD; where the desktop tells of every change of its answers it
/// refreshes on each such notice instead, and ticks only while time_can_change().
std::shared_ptr<PermissionService> start_permission_service(
    std::shared_ptr<platform::Desktop> desktop, std::shared_ptr<util::EventSink> events,
    PermissionHooks hooks, asio::any_io_executor executor);

}  // namespace permissions
