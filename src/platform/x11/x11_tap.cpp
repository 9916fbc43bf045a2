#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "platform/x11/x11_convert.hpp"
#include "platform/x11/x11_errors.hpp"
#include "platform/x11/x11_state.hpp"
#include "util/thread_alarm.hpp"

namespace platform::x11 {
namespace {

namespace et = event_type;

void set_mask_bit(unsigned char* mask, int event) { XISetMask(mask, event); }

constexpr int RAW_EVENTS[] = {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress,
                              XI_RawButtonRelease, XI_RawMotion};

// The tap: its own connection, used only by the thread that owns the tap.
class X11Tap final : public EventTap {
 public:
  X11Tap(std::shared_ptr<X11State> state, Display* display, int opcode, int signal,
         TapCallback callback)
      : state_(std::move(state)),
        display_(display),
        opcode_(opcode),
        signal_(signal),
        callback_(std::move(callback)) {
    root_ = DefaultRootWindow(display_);
    context_.own_devices = state_->own_devices;
    context_.from_evdev = state_->codes.from_evdev;
    // Work set on this thread's alarm runs at its instant, give or take a microsecond, not
    // the 50 microseconds by which the kernel may defer a wait's end by default.
    (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    alarm_.emplace();
    std::lock_guard lock(state_->taps_mutex);
    state_->tap_signals.push_back(signal_);
  }

  ~X11Tap() override { invalidate(); }

  void enable() override {
    if (invalid_ || state_->lost.load()) return;
    if (!selected_) {
      unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
      for (int event : RAW_EVENTS) set_mask_bit(raw, event);
      unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
      set_mask_bit(hierarchy, XI_HierarchyChanged);
      // Raw events of the masters only: a selection on the slaves too would double each one.
      XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw, raw},
                              {XIAllDevices, sizeof hierarchy, hierarchy}};
      XISelectEvents(display_, root_, masks, 2);
      XSync(display_, False);
      if (take_error(display_) != 0 || state_->lost.load()) return;
      selected_ = true;
    }
    enabled_ = true;
    grabbed_wanted_ = false;  // a failed diversion is tried again
    apply_diversion();
  }

  bool is_enabled() const override { return enabled_ && !invalid_ && !state_->lost.load(); }

  void run_slice(std::chrono::milliseconds slice) override {
    if (invalid_) return;
    // The alarm's work runs once the slice's events are handled, whichever way it ends.
    struct RunAlarm {
      std::optional<util::ThreadAlarm>& alarm;
      ~RunAlarm() {
        if (alarm) alarm->run_due(util::ThreadAlarm::Clock::now());
      }
    } run_alarm{alarm_};
    bool signalled = true;
    bool timed_out = false;
    // No wait when the connection is lost or events are queued already.
    bool no_wait = state_->lost.load() || XEventsQueued(display_, QueuedAlready) != 0;
    if (!no_wait && NextRequest(display_) != flushed_at_) {
      // The flush sends the requests made since the last one and takes into the queue the
      // events that their round trips left on the connection; Xlib then asks the socket
      // again, twice, whatever was sent. With no request made since, there is nothing to send
      // and nothing left behind: a diverted tap skips it for every move it reads.
      XFlush(display_);
      flushed_at_ = NextRequest(display_);
      no_wait = XEventsQueued(display_, QueuedAlready) != 0;
    }
    if (!no_wait) {
      // Woken by the server's events, by a change of the wanted diversion or by the alarm.
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {signal_, POLLIN, 0}};
      const timespec wait = wait_for(slice);
      const int ready = ::ppoll(fds, 2, &wait, nullptr);
      signalled = ready < 0 || (fds[1].revents & POLLIN) != 0;
      timed_out = ready == 0;
    }
    if (signalled) {
      std::uint64_t count = 0;
      (void)!::read(signal_, &count, sizeof count);
    }
    if (state_->lost.load()) {
      enabled_ = false;
      return;
    }
    if (enabled_) apply_diversion();
    // A wait that ran out (at the alarm's instant, mostly) found nothing to read: the flush
    // before it queued what the connection had taken in already.
    if (!timed_out || XEventsQueued(display_, QueuedAlready) != 0) handle_pending();
    if (state_->lost.load()) enabled_ = false;
  }

  void invalidate() override {
    if (invalid_) return;
    invalid_ = true;
    enabled_ = false;
    alarm_.reset();
    {
      std::lock_guard lock(state_->taps_mutex);
      std::erase(state_->tap_signals, signal_);
    }
    if (!state_->lost.load()) ungrab_all();
    close_connection(display_);
    display_ = nullptr;
    ::close(signal_);
  }

 private:
  // The slice, cut short where the alarm's work comes due first.
  timespec wait_for(std::chrono::milliseconds slice) const {
    std::chrono::nanoseconds wait = slice;
    if (const auto at = alarm_ ? alarm_->deadline() : std::nullopt) {
      wait = std::clamp<std::chrono::nanoseconds>(*at - util::ThreadAlarm::Clock::now(),
                                                  std::chrono::nanoseconds::zero(), wait);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return {static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
  }

  void apply_diversion() {
    const bool wanted = state_->diverted.load();
    if (wanted == grabbed_wanted_) return;
    grabbed_wanted_ = wanted;
    if (!wanted) {
      ungrab_all();
      return;
    }
    if (!grab_new_slaves()) {
      ungrab_all();
      enabled_ = false;
      PlatformEvent disabled;
      disabled.type = et::TAP_DISABLED_BY_USER_INPUT;
      callback_(disabled);
      return;
    }
    release_held();
  }

  // Grabs every physical slave not grabbed yet; false when one refused.
  bool grab_new_slaves() {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int event : RAW_EVENTS) set_mask_bit(bits, event);
    XIEventMask mask{XIAllDevices, sizeof bits, bits};
    bool ok = true;
    for (int slave : physical_slaves(display_, *state_)) {
      if (grabbed_.contains(slave)) continue;
      mask.deviceid = slave;
      const Status status = XIGrabDevice(display_, slave, root_, CurrentTime, None, XIGrabModeAsync,
                                         XIGrabModeAsync, False, &mask);
      if (status == GrabSuccess) {
        grabbed_.insert(slave);
      } else {
        ok = false;
      }
    }
    XSync(display_, False);
    if (take_error(display_) != 0) ok = false;
    return ok && !state_->lost.load();
  }

  void ungrab_all() {
    for (int id : grabbed_) XIUngrabDevice(display_, id, CurrentTime);
    grabbed_.clear();
    XSync(display_, False);
    (void)take_error(display_);
  }

  // What the core devices hold as the grab begins stays down there for good unless it is
  // released there: the physical releases now come to the grab. The server's own key and
  // button state is read, since the raw presses this thread has seen may lag behind it.
  void release_held() {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
      if (keys[keycode / 8] & (1 << (keycode % 8))) {
        XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
      }
    }
    Window root = 0, child = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (XIQueryPointer(display_, state_->core_pointer, root_, &root, &child, &rx, &ry, &wx, &wy,
                       &buttons, &mods, &group)) {
      for (int button = 1; button < buttons.mask_len * 8; ++button) {
        const bool wheel = button >= 4 && button <= 7;  // clicks, never held
        if (!wheel && XIMaskIsSet(buttons.mask, button)) {
          XTestFakeButtonEvent(display_, static_cast<unsigned>(button), False, CurrentTime);
        }
      }
      XFree(buttons.mask);
    }
    XSync(display_, False);
    (void)take_error(display_);
  }

  static std::optional<x11::RawInput> read_raw(const XIRawEvent& e) {
    x11::RawInput raw;
    raw.source_id = e.sourceid;
    raw.detail = static_cast<std::uint32_t>(e.detail);
    switch (e.evtype) {
      case XI_RawKeyPress:
        raw.kind = x11::RawKind::key_press;
        break;
      case XI_RawKeyRelease:
        raw.kind = x11::RawKind::key_release;
        break;
      case XI_RawButtonPress:
        raw.kind = x11::RawKind::button_press;
        break;
      case XI_RawButtonRelease:
        raw.kind = x11::RawKind::button_release;
        break;
      case XI_RawMotion: {
        raw.kind = x11::RawKind::motion;
        // Values are packed for the bits set in the mask, in order.
        const double* value = e.valuators.values;
        for (int i = 0; i < e.valuators.mask_len * 8; ++i) {
          if (!XIMaskIsSet(e.valuators.mask, i)) continue;
          if (i == 0) raw.dx = *value;
          if (i == 1) raw.dy = *value;
          ++value;
        }
        break;
      }
      default:
        return std::nullopt;
    }
    return raw;
  }

  void handle_pending() {
    std::vector<x11::RawInput> batch;
    bool hierarchy_changed = false;
    // One read takes what the server has sent; its events are then taken from the queue
    // without asking the socket again (what comes meanwhile wakes the next slice's poll).
    if (!state_->lost.load()) (void)XEventsQueued(display_, QueuedAfterReading);
    while (!state_->lost.load() && XEventsQueued(display_, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode_) continue;
      if (!XGetEventData(display_, cookie)) continue;
      if (cookie->evtype == XI_HierarchyChanged) {
        hierarchy_changed = true;
      } else if (auto raw = read_raw(*static_cast<XIRawEvent*>(cookie->data))) {
        batch.push_back(*raw);
      }
      XFreeEventData(display_, cookie);
    }
    if (hierarchy_changed && grabbed_wanted_ && enabled_) {
      // Devices that appear while diverted are diverted too.
      if (!grab_new_slaves()) {
        enabled_ = false;
        PlatformEvent disabled;
        disabled.type = et::TAP_DISABLED_BY_USER_INPUT;
        callback_(disabled);
      }
    }
    if (batch.empty() || state_->lost.load()) return;
    context_.location = pointer_location();
    const bool has_caps = std::ranges::any_of(batch, [](const x11::RawInput& r) {
      return (r.kind == x11::RawKind::key_press || r.kind == x11::RawKind::key_release) &&
             r.detail == x11::CAPS_LOCK_KEYCODE;
    });
    if (has_caps) {
      XkbStateRec xkb{};
      if (XkbGetState(display_, XkbUseCoreKbd, &xkb) == Success)
        context_.caps_locked = (xkb.locked_mods & LockMask) != 0;
    }
    for (const x11::RawInput& raw : batch) {
      if (!enabled_) continue;
      if (auto converted = x11::convert_raw(raw, context_)) (void)callback_(*converted);
    }
  }

  // Where the pointer is. While this tap diverts the devices and the cursor is detached, the
  // pointer cannot move but by a warp, so the last answer stands and no round trip is made.
  Point pointer_location() {
    const auto warps = state_->cursor_warps.load();
    const bool held = grabbed_wanted_ && !grabbed_.empty() && state_->cursor_detached.load();
    if (held && location_known_ && warps == location_warps_) return context_.location;
    location_known_ = false;
    location_warps_ = warps;
    const auto at = query_pointer();
    if (at) location_known_ = true;
    return at.value_or(Point{});
  }

  std::optional<Point> query_pointer() {
    Window root = 0;
    Window child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, root_, &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      return std::nullopt;
    }
    return Point{static_cast<double>(rx), static_cast<double>(ry)};
  }

  std::shared_ptr<X11State> state_;
  Display* display_;
  Window root_ = 0;
  int opcode_;
  int signal_;
  TapCallback callback_;
  x11::ConvertContext context_;
  bool selected_ = false;
  bool enabled_ = false;
  bool invalid_ = false;
  bool grabbed_wanted_ = false;
  std::set<int> grabbed_;
  std::optional<util::ThreadAlarm> alarm_;  // offered on the owning thread until invalidated
  bool location_known_ = false;
  std::uint64_t location_warps_ = 0;
  // The sequence number of the next request at the last flush.
  unsigned long flushed_at_ = 0;
};

}  // namespace

std::unique_ptr<EventTap> make_x11_tap(std::shared_ptr<X11State> state, Display* display,
                                       int opcode, int signal, TapCallback callback) {
  return std::make_unique<X11Tap>(std::move(state), display, opcode, signal, std::move(callback));
}

}  // namespace platform::x11
