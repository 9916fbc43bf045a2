#pragma once
// What the X11 desktop's connections share: the server's name, its XTEST devices and core
// masters, the permission answers fixed at opening, a lost server, and the diversion the
// capture wants, which the taps' threads carry out.

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/x11/desktop_x11.hpp"

namespace platform::x11 {

// What every connection of the backend shares; lives as long as the desktop or a tap.
struct X11State {
  std::string display_name;
  X11KeyCodes codes;
  std::atomic<bool> lost{false};
  PrivacyProbe probe;  // fixed at opening
  // Told when the probe's answer changes, which is only when the server is lost.
  std::mutex probe_mutex;
  std::function<void()> probe_changed;
  void tell_probe_changed() {
    std::function<void()> changed;
    {
      std::lock_guard lock(probe_mutex);
      changed = probe_changed;
    }
    if (changed) changed();
  }
  // A connection's hook for its lost server (see watch_connection).
  static std::function<void()> lost_hook(const std::shared_ptr<X11State>& state) {
    return [weak = std::weak_ptr<X11State>(state)] {
      if (auto s = weak.lock()) s->tell_probe_changed();
    };
  }
  std::vector<int> own_devices;  // the core XTEST slaves
  int core_pointer = 2;
  int core_keyboard = 3;

  // The diversion the capture wants; the taps' threads carry it out.
  std::atomic<bool> diverted{false};
  // The cursor is detached from the mouse (capture holds it still), and a count of the
  // desktop's warps: while both the cursor and the diversion hold it, the pointer stays where
  // it was last read, unless a warp moved it.
  std::atomic<bool> cursor_detached{false};
  std::atomic<std::uint64_t> cursor_warps{0};
  std::mutex taps_mutex;
  std::vector<int> tap_signals;  // eventfds of the live taps

  void signal_taps() {
    std::lock_guard lock(taps_mutex);
    const std::uint64_t one = 1;
    for (int fd : tap_signals) (void)!::write(fd, &one, sizeof one);
  }
};

/// Closes one of the backend's connections.
void close_connection(Display* display);

/// The server's XInput version, announcing 2.2 for this client; 0.0 without the extension.
std::pair<int, int> xi_version(Display* display, int* opcode);

/// The physical slave devices of the core masters (the XTEST ones excluded).
std::vector<int> physical_slaves(Display* display, const X11State& state);

/// A tap on its own connection `display` (XInput 2.2 announced), woken by `signal` (an
/// eventfd it then owns).
std::unique_ptr<EventTap> make_x11_tap(std::shared_ptr<X11State> state, Display* display,
                                       int opcode, int signal, TapCallback callback);

}  // namespace platform::x11
