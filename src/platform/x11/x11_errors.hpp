#pragma once
// One X error handler and one I/O error handler for the process: errors of the desktop
// backend's own connections are kept for the call that caused them, and their lost server
// only marks them lost; every other connection's go to the handlers that were installed
// before (the toolkit's).

#include <X11/Xlib.h>

#include <atomic>
#include <functional>

namespace platform::x11 {

/// Routes this connection's errors to `take_error`, and a lost server to `lost` (the process
/// goes on; every later request on the connection fails at once), then to `lost_hook` when
/// given, on the thread whose request found the loss; it must not use this connection.
void watch_connection(Display* display, std::atomic<bool>* lost,
                      std::function<void()> lost_hook = {});
void forget_connection(Display* display);

/// The first error code this connection got since the last call, 0 for none. Call after an
/// XSync so that the requests in question have been answered.
unsigned char take_error(Display* display);

}  // namespace platform::x11
