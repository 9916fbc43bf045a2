#include "platform/x11/x11_state.hpp"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
// clang-format on

#include <algorithm>

#include "platform/x11/x11_errors.hpp"

namespace platform::x11 {

void close_connection(Display* display) {
  if (!display) return;
  // Closed while still watched: a lost server's last flush must not reach the default
  // handler, which would end the process.
  XCloseDisplay(display);
  x11::forget_connection(display);
}

// The server's XInput version, announcing 2.2 for this client; 0.0 without the extension.
std::pair<int, int> xi_version(Display* display, int* opcode) {
  int event = 0;
  int error = 0;
  int op = 0;
  if (!XQueryExtension(display, "XInputExtension", &op, &event, &error)) return {0, 0};
  if (opcode) *opcode = op;
  int major = 2;
  int minor = 2;
  // The answer is the lower of 2.2 and the server's own version.
  (void)XIQueryVersion(display, &major, &minor);
  return {major, minor};
}

// The physical slave devices of the core masters (the XTEST ones excluded).
std::vector<int> physical_slaves(Display* display, const X11State& state) {
  std::vector<int> out;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  if (!info) return out;
  for (int i = 0; i < count; ++i) {
    const auto& d = info[i];
    // A slave another client has grabbed shows as floating while the grab lasts; it is tried
    // too, so that the grab it already holds is noticed.
    const bool floating = d.use == XIFloatingSlave;
    const bool attached =
        (d.use == XISlavePointer || d.use == XISlaveKeyboard) &&
        (d.attachment == state.core_pointer || d.attachment == state.core_keyboard);
    if (!floating && !attached) continue;
    if (std::ranges::find(state.own_devices, d.deviceid) != state.own_devices.end()) continue;
    out.push_back(d.deviceid);
  }
  XIFreeDeviceInfo(info);
  return out;
}

}  // namespace platform::x11
