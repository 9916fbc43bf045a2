// Capture as the program runs it, on private Xvfb servers: the capture service over the X11
// desktop, "physical" input through each server's own devices, a probe application that
// records what reaches it, and forwarders that record or inject on a second server.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with gtest names.
#include "platform/x11/x11_test_server.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "input/capture_service.hpp"
#include "input/injector.hpp"
#include "input/physical_key.hpp"
#include "platform/x11/desktop_x11.hpp"
#include "protocol/injector.hpp"
#include "protocol/keyboard_key.hpp"

namespace input {
namespace {

using namespace std::chrono_literals;
using platform::x11::testing::PhysicalInput;
using platform::x11::testing::ProbeClient;
using platform::x11::testing::XvfbServer;
using protocol::InputPayload;
using protocol::KeyboardKey;
using Clock = std::chrono::steady_clock;

constexpr unsigned KEYCODE_ESC = 9;
constexpr unsigned KEYCODE_A = 38;
constexpr unsigned KEYCODE_B = 56;

bool wait_until(const std::function<bool()>& done, Clock::duration limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::optional<platform::HidUsage> hid_of(const std::optional<KeyboardKey>& key) {
  if (!key) return std::nullopt;
  auto hid = protocol::hid_usage_of(*key);
  if (!hid) return std::nullopt;
  return platform::HidUsage{hid->usage_page, hid->usage};
}

// The key conversions the program hands the backend.
platform::X11KeyCodes key_codes() {
  platform::X11KeyCodes codes;
  codes.from_evdev = [](std::uint16_t evdev) { return hid_of(from_evdev_code(evdev)); };
  codes.to_evdev = [](platform::HidUsage hid) {
    return to_evdev_code(KeyboardKey::hid(hid.page, hid.usage));
  };
  codes.from_mac = [](std::uint16_t mac) { return hid_of(from_macos_key_code(mac)); };
  return codes;
}

// One server with what the program builds on it: its desktop, display cache and injector.
struct Machine {
  explicit Machine(const char* geometry) : server(geometry) {
    if (!server.started()) return;
    ::setenv("DISPLAY", server.name().c_str(), 1);
    auto opened = platform::open_x11_desktop(key_codes());
    if (!opened) return;
    desktop = *opened;
    displays = std::make_shared<topology::DisplayCache>(desktop);
    injector = std::make_shared<MacOsInjector>(desktop, displays);
    injector->swap_authorized(true);
  }
  bool ready() const { return desktop != nullptr; }

  XvfbServer server;
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<topology::DisplayCache> displays;
  std::shared_ptr<MacOsInjector> injector;
};

// Records every call.
class RecordingForwarder final : public CaptureForwarder {
 public:
  std::expected<void, std::string> forward(const InputPayload& p) override {
    std::lock_guard lock(mutex_);
    forwarded_.push_back(p);
    return {};
  }
  std::expected<void, std::string> forward_lock_state(protocol::LockState) override { return {}; }
  std::expected<void, std::string> forward_pointer(std::int32_t dx, std::int32_t dy) override {
    std::lock_guard lock(mutex_);
    pointer_.emplace_back(dx, dy);
    return {};
  }
  std::expected<void, std::string> observe_pointer(std::int32_t x, std::int32_t y, std::int32_t dx,
                                                   std::int32_t dy) override {
    std::lock_guard lock(mutex_);
    observed_.push_back({x, y, dx, dy});
    return {};
  }
  std::expected<void, std::string> abort(const std::string& reason) override {
    std::lock_guard lock(mutex_);
    aborts_.push_back(reason);
    return {};
  }

  std::vector<InputPayload> forwarded() const {
    std::lock_guard lock(mutex_);
    return forwarded_;
  }
  std::vector<std::pair<int, int>> pointer() const {
    std::lock_guard lock(mutex_);
    return pointer_;
  }
  std::vector<std::array<int, 4>> observed() const {
    std::lock_guard lock(mutex_);
    return observed_;
  }
  std::vector<std::string> aborts() const {
    std::lock_guard lock(mutex_);
    return aborts_;
  }
  // How often a key (HID page 7) was forwarded pressed or released.
  std::size_t keys(std::uint16_t usage, bool pressed) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(forwarded_.begin(), forwarded_.end(), [&](const InputPayload& p) {
          const auto* k = std::get_if<InputPayload::Key>(&p.value);
          return k && k->key == KeyboardKey::hid(7, usage) && k->pressed == pressed;
        }));
  }
  std::size_t buttons(protocol::PointerButton button, bool pressed) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(forwarded_.begin(), forwarded_.end(), [&](const InputPayload& p) {
          const auto* b = std::get_if<InputPayload::PointerButton>(&p.value);
          return b && b->button == button && b->pressed == pressed;
        }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<InputPayload> forwarded_;
  std::vector<std::pair<int, int>> pointer_;
  std::vector<std::array<int, 4>> observed_;
  std::vector<std::string> aborts_;
};

// Injects what it is handed on another machine, as a controlled peer running macOS' rules
// would.
class InjectingForwarder final : public CaptureForwarder {
 public:
  explicit InjectingForwarder(std::shared_ptr<MacOsInjector> injector)
      : injector_(std::move(injector)) {}
  std::expected<void, std::string> forward(const InputPayload& p) override { return inject(p); }
  std::expected<void, std::string> forward_lock_state(protocol::LockState) override { return {}; }
  std::expected<void, std::string> forward_pointer(std::int32_t dx, std::int32_t dy) override {
    return inject(InputPayload{InputPayload::PointerMove{dx, dy}});
  }
  std::expected<void, std::string> observe_pointer(std::int32_t, std::int32_t, std::int32_t,
                                                   std::int32_t) override {
    return {};
  }
  std::expected<void, std::string> abort(const std::string&) override { return {}; }

 private:
  std::expected<void, std::string> inject(const InputPayload& p) {
    protocol::ControllerPlatformScope scope(protocol::RuntimePlatform::Macos);
    auto done = injector_->inject(p);
    if (!done) return std::unexpected(done.error().display());
    return {};
  }
  std::shared_ptr<MacOsInjector> injector_;
};

// "KeyPress 38, MotionNotify, ..." for failure messages.
std::string describe(const std::vector<XEvent>& events) {
  std::string out;
  for (const XEvent& e : events) {
    if (!out.empty()) out += ", ";
    switch (e.type) {
      case KeyPress:
        out += "KeyPress " + std::to_string(e.xkey.keycode);
        break;
      case KeyRelease:
        out += "KeyRelease " + std::to_string(e.xkey.keycode);
        break;
      case ButtonPress:
        out += "ButtonPress " + std::to_string(e.xbutton.button);
        break;
      case ButtonRelease:
        out += "ButtonRelease " + std::to_string(e.xbutton.button);
        break;
      default:
        out += "MotionNotify";
    }
  }
  return out;
}

bool has_key(const std::vector<XEvent>& events, int type, unsigned keycode) {
  return std::any_of(events.begin(), events.end(),
                     [&](const XEvent& e) { return e.type == type && e.xkey.keycode == keycode; });
}

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.ready());
    ASSERT_TRUE(physical_.ready());
    ASSERT_TRUE(probe_.ready());
    // Without auto-repeat a held key gives the application no release of its own: the one
    // it sees when remote control starts is the diversion's.
    XAutoRepeatOff(probe_.display());
    XSync(probe_.display(), False);
  }
  void TearDown() override {
    if (capture_) (void)capture_->stop();
  }

  void start_capture(std::shared_ptr<CaptureForwarder> forwarder) {
    capture_.emplace(CaptureDeps{a_.desktop, a_.injector, a_.displays});
    ASSERT_TRUE(capture_->set_forwarder(std::move(forwarder)));
    auto started = capture_->start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->raw_input_active);
  }
  bool remote_control() const { return capture_->runtime()->remote_control.load(); }

  Machine a_{"1920x1080"};
  PhysicalInput physical_{a_.server.name()};
  ProbeClient probe_{a_.server.name()};
  std::optional<CaptureService> capture_;
};

TEST_F(X11Capture, LocalMotionAtTheEdgeIsObservedAndOtherXtestInputIsNot) {
  auto recorder = std::make_shared<RecordingForwarder>();
  ASSERT_NO_FATAL_FAILURE(start_capture(recorder));
  ASSERT_TRUE(a_.desktop->warp_cursor({1919, 500}));
  physical_.move(25, 0);
  ASSERT_TRUE(wait_until([&] { return !recorder->observed().empty(); }));
  const auto first = recorder->observed().front();
  EXPECT_EQ(first[0], 1919);
  EXPECT_EQ(first[1], 500);
  EXPECT_GE(first[2], 25) << "the raw delta, not the clamped one";
  EXPECT_EQ(first[3], 0);

  // Another XTest client (xdotool) counts as the system's own input: never converted.
  const std::size_t before = recorder->observed().size();
  const auto captured = capture_->status()->captured_events;
  ASSERT_EQ(a_.server.run("xdotool mousemove_relative 40 10"), 0);
  ASSERT_EQ(a_.server.run("xdotool key b"), 0);
  probe_.settle();
  EXPECT_EQ(recorder->observed().size(), before);
  EXPECT_EQ(capture_->status()->captured_events, captured);
}

TEST_F(X11Capture, RemoteControlTakesInputFromApplicationsUntilEscapeThreeTimes) {
  auto recorder = std::make_shared<RecordingForwarder>();
  ASSERT_NO_FATAL_FAILURE(start_capture(recorder));
  ASSERT_TRUE(a_.desktop->warp_cursor({500, 500}));
  // A key held as remote control starts...
  physical_.key(KEYCODE_A, true);
  ASSERT_TRUE(probe_.wait([](const auto& e) { return has_key(e, KeyPress, KEYCODE_A); }));
  auto on = capture_->set_remote_control(true);
  ASSERT_TRUE(on) << on.error();
  // ... is released for the application.
  ASSERT_TRUE(probe_.wait([](const auto& e) { return has_key(e, KeyRelease, KEYCODE_A); }));
  probe_.settle();
  probe_.events().clear();

  physical_.key(KEYCODE_A, false);
  physical_.key(KEYCODE_B, true);
  physical_.key(KEYCODE_B, false);
  physical_.button(3, true);
  physical_.button(3, false);
  physical_.move(40, 0);
  ASSERT_TRUE(wait_until([&] {
    return recorder->keys(0x05, false) == 1 &&
           recorder->buttons(protocol::PointerButton::Right, false) == 1 &&
           !recorder->pointer().empty();
  }));
  EXPECT_EQ(recorder->keys(0x05, true), 1u);
  EXPECT_EQ(recorder->keys(0x04, false), 1u) << "the held key's own release goes to the peer";
  EXPECT_EQ(recorder->buttons(protocol::PointerButton::Right, true), 1u);
  int dx = 0;
  for (auto [x, y] : recorder->pointer()) dx += x;
  EXPECT_GE(dx, 40);
  probe_.settle();
  EXPECT_TRUE(probe_.events().empty()) << "reached the client: " << describe(probe_.events());
  EXPECT_EQ(a_.desktop->cursor_location(), (platform::Point{500, 500})) << "the pointer stays";
  EXPECT_TRUE(capture_->status()->remote_control_active);

  // Esc three times: the first two are forwarded, the third ends remote control. (The drain
  // forwards behind the tap: presses it has not taken when remote control ends stay local.)
  for (int i = 0; i < 2; ++i) {
    physical_.key(KEYCODE_ESC, true);
    physical_.key(KEYCODE_ESC, false);
  }
  ASSERT_TRUE(wait_until([&] { return recorder->keys(0x29, false) == 2; }));
  EXPECT_TRUE(remote_control());
  physical_.key(KEYCODE_ESC, true);
  physical_.key(KEYCODE_ESC, false);
  // The tap counts the stop, then tells the forwarder: wait for both.
  ASSERT_TRUE(wait_until(
      [&] { return capture_->status()->emergency_releases == 1 && !recorder->aborts().empty(); }));
  EXPECT_FALSE(remote_control());
  EXPECT_EQ(recorder->aborts(), (std::vector<std::string>{"ERR_USER_EMERGENCY_STOP"}));
  EXPECT_EQ(recorder->keys(0x29, true), 2u);

  // Physical input reaches the application again, and moves the pointer.
  probe_.events().clear();
  ASSERT_TRUE(wait_until([&] {
    physical_.key(KEYCODE_B, true);
    physical_.key(KEYCODE_B, false);
    probe_.settle(100ms);
    return has_key(probe_.events(), KeyRelease, KEYCODE_B);
  }));
  physical_.move(30, 0);
  ASSERT_TRUE(probe_.wait([](const auto& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const XEvent& e) { return e.type == MotionNotify; });
  }));
  EXPECT_GT(a_.desktop->cursor_location()->x, 500);
}

// Capture on A in remote control, its forwarder injecting on B.
TEST_F(X11Capture, RemoteControlOfASecondServerTypesAndMovesThere) {
  Machine b("1920x1080");
  ASSERT_TRUE(b.ready());
  ProbeClient probe_b(b.server.name());
  ASSERT_TRUE(probe_b.ready());
  ASSERT_NO_FATAL_FAILURE(start_capture(std::make_shared<InjectingForwarder>(b.injector)));
  ASSERT_TRUE(b.desktop->warp_cursor({960, 540}));
  probe_b.settle();
  probe_b.events().clear();
  // A key held as remote control starts comes back released once A's devices are diverted.
  physical_.key(KEYCODE_A, true);
  ASSERT_TRUE(probe_.wait([](const auto& e) { return has_key(e, KeyPress, KEYCODE_A); }));
  auto on = capture_->set_remote_control(true);
  ASSERT_TRUE(on) << on.error();
  ASSERT_TRUE(probe_.wait([](const auto& e) { return has_key(e, KeyRelease, KEYCODE_A); }));
  physical_.key(KEYCODE_A, false);
  probe_.settle();
  probe_.events().clear();

  physical_.key(KEYCODE_B, true);
  physical_.key(KEYCODE_B, false);
  physical_.move(30, 0);
  ASSERT_TRUE(probe_b.wait([](const auto& events) {
    return has_key(events, KeyRelease, KEYCODE_B) &&
           std::any_of(events.begin(), events.end(),
                       [](const XEvent& e) { return e.type == MotionNotify; });
  }));
  EXPECT_TRUE(has_key(probe_b.events(), KeyPress, KEYCODE_B));
  EXPECT_GE(b.desktop->cursor_location()->x, 990);
  probe_.settle();
  EXPECT_TRUE(probe_.events().empty()) << "reached A's client: " << describe(probe_.events());
  EXPECT_TRUE(remote_control());
  // Capture ends before B's server goes.
  EXPECT_TRUE(capture_->stop());
}

// What the injector posts reaches the application and never the local capture.
TEST_F(X11Capture, InjectedInputReachesTheApplicationAndIsNeverCaptured) {
  auto recorder = std::make_shared<RecordingForwarder>();
  ASSERT_NO_FATAL_FAILURE(start_capture(recorder));
  ASSERT_TRUE(a_.desktop->warp_cursor({700, 400}));
  probe_.settle();
  probe_.events().clear();
  {
    protocol::ControllerPlatformScope scope(protocol::RuntimePlatform::Macos);
    const InputPayload payloads[] = {
        {InputPayload::Wheel{-120, 240}},  // two lines up, one to the right
        {InputPayload::Key{KeyboardKey::hid(7, 0x05), true}},
        {InputPayload::Key{KeyboardKey::hid(7, 0x05), false}},
        {InputPayload::PointerMove{15, 0}},
    };
    for (const InputPayload& p : payloads) {
      auto done = a_.injector->inject(p);
      ASSERT_TRUE(done) << done.error().display();
    }
  }
  ASSERT_TRUE(probe_.wait([](const auto& events) {
    return has_key(events, KeyRelease, KEYCODE_B) &&
           std::any_of(events.begin(), events.end(),
                       [](const XEvent& e) { return e.type == MotionNotify; });
  }));
  std::vector<unsigned> wheel;
  for (const XEvent& e : probe_.of_type(ButtonPress)) wheel.push_back(e.xbutton.button);
  EXPECT_EQ(wheel, (std::vector<unsigned>{4, 4, 7}));
  EXPECT_EQ(a_.desktop->cursor_location(), (platform::Point{715, 400}));
  probe_.settle();
  EXPECT_EQ(capture_->status()->captured_events, 0u);
  EXPECT_TRUE(recorder->observed().empty());
}

// A Windows controller's layout switch (Control + Space) takes the next keyboard group.
TEST_F(X11Capture, TheLayoutSwitchNeedsASecondKeyboardGroup) {
  protocol::ControllerPlatformScope scope(protocol::RuntimePlatform::Windows);
  auto one = a_.injector->switch_input_source();
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().display(),
            "native input event creation failed: no alternative keyboard input source");

  ASSERT_EQ(a_.server.run("setxkbmap -layout us,de"), 0);
  const auto first = a_.desktop->current_input_source();
  ASSERT_TRUE(first);
  ASSERT_TRUE(a_.injector->switch_input_source());
  const auto second = a_.desktop->current_input_source();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  ASSERT_TRUE(a_.injector->switch_input_source());
  EXPECT_EQ(a_.desktop->current_input_source(), first) << "past the last group comes the first";
}

// Only the backend's own connections here: any other client would end the process with
// Xlib's default handler once the server is gone.
TEST(X11CaptureLost, AKilledServerEndsCaptureWithItsErrorAndTheProcessGoesOn) {
  Machine a("320x240");
  ASSERT_TRUE(a.ready());
  CaptureService capture(CaptureDeps{a.desktop, a.injector, a.displays});
  ASSERT_TRUE(capture.set_forwarder(std::make_shared<RecordingForwarder>()));
  ASSERT_TRUE(capture.start());
  a.server.stop();
  ASSERT_TRUE(wait_until([&] { return !capture.status()->running; }));
  const CaptureStatus status = *capture.status();
  EXPECT_FALSE(status.raw_input_active);
  EXPECT_EQ(status.last_error,
            "macOS CGEventTap repeatedly failed to re-enable; input control "
            "was stopped safely");
  // A new start fails at once at the tap's creation, and stopping is still allowed.
  auto again = capture.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "failed to create macOS session CGEventTap; verify Input Monitoring and "
            "Accessibility permissions");
  EXPECT_TRUE(capture.stop());
}

}  // namespace
}  // namespace input
