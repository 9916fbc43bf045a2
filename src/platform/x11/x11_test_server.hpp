#pragma once
// Test fixtures for the X11 desktop: a private Xvfb server, a probe client that records what
// an application sees, and "physical" input through the server's own devices.

#include <poll.h>

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/x11/xvfb_test_support.hpp"

namespace platform::x11::testing {

using namespace std::chrono_literals;

/// One Xvfb server of the calling test alone, on a display number it picks itself.
using XvfbServer = platform::testing_support::Xvfb;

/// Waits on a connection until `done` holds or `limit` passes, handing each event to `seen`.
inline bool pump(Display* display, const std::function<void(const XEvent&)>& seen,
                 const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (seen) seen(event);
    }
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

/// An application with a full-screen window that has the focus; records its input events.
class ProbeClient {
 public:
  explicit ProbeClient(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                            DisplayWidth(display_, screen), DisplayHeight(display_, screen), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWEventMask, &attributes);
    XMapWindow(display_, window_);
    bool mapped = false;
    pump(
        display_, [&](const XEvent& e) { mapped = mapped || e.type == MapNotify; },
        [&] { return mapped; });
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~ProbeClient() {
    if (display_) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }

  /// Waits until the recorded events satisfy `done`.
  bool wait(const std::function<bool(const std::vector<XEvent>&)>& done,
            std::chrono::milliseconds limit = 10s) {
    return pump(
        display_, [&](const XEvent& e) { record(e); }, [&] { return done(events_); }, limit);
  }
  /// Takes in what arrives within `quiet`, for checks that something did not arrive.
  void settle(std::chrono::milliseconds quiet = 300ms) {
    pump(
        display_, [&](const XEvent& e) { record(e); }, [] { return false; }, quiet);
  }
  std::vector<XEvent>& events() { return events_; }
  /// The recorded events of one type, in order.
  std::vector<XEvent> of_type(int type) const {
    std::vector<XEvent> out;
    for (const XEvent& e : events_)
      if (e.type == type) out.push_back(e);
    return out;
  }
  Display* display() { return display_; }

 private:
  void record(const XEvent& e) {
    if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress ||
        e.type == ButtonRelease || e.type == MotionNotify) {
      events_.push_back(e);
    }
  }
  Display* display_ = nullptr;
  Window window_ = 0;
  std::vector<XEvent> events_;
};

/// Input as if from the hardware: device XTest requests on the server's own devices.
class PhysicalInput {
 public:
  explicit PhysicalInput(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) return;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(display_, &count);
    for (int i = 0; i < count; ++i) {
      const std::string name = devices[i].name ? devices[i].name : "";
      if (name == "Xvfb mouse") mouse_ = XOpenDevice(display_, devices[i].id);
      if (name == "Xvfb keyboard") keyboard_ = XOpenDevice(display_, devices[i].id);
    }
    if (devices) XFreeDeviceList(devices);
  }
  ~PhysicalInput() {
    if (mouse_) XCloseDevice(display_, mouse_);
    if (keyboard_) XCloseDevice(display_, keyboard_);
    if (display_) XCloseDisplay(display_);
  }
  bool ready() const { return mouse_ && keyboard_; }

  void key(unsigned keycode, bool down) {
    XTestFakeDeviceKeyEvent(display_, keyboard_, keycode, down, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }
  void button(unsigned button, bool down) {
    XTestFakeDeviceButtonEvent(display_, mouse_, button, down, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }
  void move(int dx, int dy) {
    int axes[2] = {dx, dy};
    XTestFakeDeviceMotionEvent(display_, mouse_, True, 0, axes, 2, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
  XDevice* mouse_ = nullptr;
  XDevice* keyboard_ = nullptr;
};

}  // namespace platform::x11::testing
