#pragma once
// The working half of capture: the tap callback that converts desktop events into payloads,
// routes them by mode and applies the Escape rule, and the mode switches (remote control,
// loopback). Shared by the capture service, its two threads and sharing.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "input/capture.hpp"
#include "input/injector.hpp"
#include "platform/desktop.hpp"
#include "platform/runtime/blocking_queue.hpp"
#include "util/clock.hpp"

namespace input {

/// The queue between the tap and the drain thread.
using PayloadQueue = runtime::BlockingQueue<protocol::InputPayload>;
inline constexpr std::size_t CAPTURE_QUEUE_CAPACITY = 4096;

/// Event types the tap listens to: buttons, motion, keys, flags, system-defined, scroll.
inline constexpr std::uint64_t TAP_EVENT_MASK = 0x0E405CFE;

/// One payload as the tap converts it (before routing); empty when the event gives nothing.
/// `caps` is the Caps Lock state capture saw last, updated by a Caps Lock flags change.
std::vector<protocol::InputPayload> convert_event(const platform::PlatformEvent& event,
                                                  platform::Desktop& desktop,
                                                  std::optional<bool>& caps);

/// The capture state of the process (one per capture service).
class CaptureRuntime {
 public:
  CaptureRuntime(std::shared_ptr<platform::Desktop> desktop,
                 std::shared_ptr<MacOsInjector> injector,
                 util::Clock& clock = util::SystemClock::instance());

  /// The tap's callback: convert, route, answer pass or swallow.
  platform::TapVerdict event_tap_callback(const platform::PlatformEvent& event);

  /// Turns remote control on (true) or off; on is refused while the tap is not ready.
  /// Returns whether the requested mode is in force.
  bool macos_set_remote_control(bool enabled);
  /// Enters loopback (ending remote control without telling the forwarder).
  void enter_loopback();
  /// Leaves loopback; the drain releases what it holds.
  void leave_loopback();
  /// Ends remote control and loopback from the capture side; tells the forwarder only when
  /// remote control was on.
  void abort_remote_control(const std::string& reason);
  /// Clears the anchor, re-associates the cursor and leaves every mode; nobody is told.
  void leave_modes();

  /// Installs the forwarder the tap thread uses (pointer forwarding and abort).
  void set_forwarder(std::shared_ptr<CaptureForwarder> forwarder);
  /// Installs or removes the tap side of the queue; removing it closes the queue.
  void set_queue(std::shared_ptr<PayloadQueue> queue);

  /// Back to the state of a fresh start: modes off, counters 0, no locations, Escape cleared.
  void reset_for_start();
  /// Marks the tap ready; cleared under the Caps-state lock so that remote control cannot be
  /// entered after the tap ended.
  void set_tap_ready(bool ready);

  /// Where the tap last saw the pointer, else the cursor.
  std::optional<platform::Point> pointer_position();
  const std::shared_ptr<platform::Desktop>& desktop() const { return desktop_; }
  const std::shared_ptr<MacOsInjector>& injector() const { return injector_; }

  std::atomic<bool> loopback{false};
  std::atomic<bool> remote_control{false};
  std::atomic<bool> suppression{false};
  std::atomic<bool> tap_ready{false};
  std::atomic<bool> tap_disabled{false};
  std::atomic<std::uint64_t> raw_input_batches{0};
  std::atomic<std::uint64_t> dropped_events{0};
  std::atomic<std::uint64_t> emergency_releases{0};

 private:
  struct EscapeTracker {
    std::optional<std::chrono::steady_clock::time_point> last_press;
    bool held = false;
    std::uint8_t count = 0;
  };

  // Aborts found while a lock the callback takes is held are told to the forwarder after it
  // is released.
  using Deferred = std::vector<const char*>;  // static reasons only
  void dispatch(const protocol::InputPayload& payload, Deferred& aborts);
  bool track_emergency_escape(bool pressed);
  bool end_remote_control();  // true when remote control was on
  void tell_forwarder_abort(const std::string& reason);
  void run_deferred(Deferred& aborts);
  void recompute_suppression();
  void clear_anchor_and_associate();
  void enter_capture_mode_locked(bool remote, Deferred& aborts);  // caps_mutex_ held

  std::shared_ptr<platform::Desktop> desktop_;
  std::shared_ptr<MacOsInjector> injector_;
  util::Clock& clock_;

  // Lock order: caps_mutex_, then queue_mutex_ or forwarder_mutex_; escape_mutex_ and
  // point_mutex_ are never held with another.
  std::mutex caps_mutex_;
  std::optional<bool> caps_state_;
  std::shared_mutex queue_mutex_;
  std::shared_ptr<PayloadQueue> queue_;
  std::shared_mutex forwarder_mutex_;
  std::shared_ptr<CaptureForwarder> forwarder_;
  std::mutex escape_mutex_;
  EscapeTracker escape_;
  std::mutex point_mutex_;
  std::optional<platform::Point> last_tap_location_;
  std::optional<platform::Point> anchor_;
  std::mutex diversion_mutex_;
  bool diverted_ = false;
};

}  // namespace input
