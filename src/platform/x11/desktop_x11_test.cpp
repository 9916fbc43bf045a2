// The X11 desktop against private Xvfb servers: what an application sees of posted input,
// what the tap sees of "physical" input, diversion, displays, probes and a lost server.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
// After gtest: Xlib defines macros (None, Bool) that clash with gtest names.
#include "platform/x11/x11_test_server.hpp"
// clang-format off
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/desktop_x11.hpp"
#include "platform/x11/x11_convert.hpp"
#include "util/thread_alarm.hpp"

namespace platform::testing_reads {
// The recvmsg calls of each thread: the X library reads its connections with it.
thread_local int of_this_thread = 0;
}  // namespace platform::testing_reads

// Every recvmsg of the process passes here (the test is linked to export it), and is counted.
extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  using Real = ssize_t (*)(int, msghdr*, int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "recvmsg"));
  ++platform::testing_reads::of_this_thread;
  return real(fd, message, flags);
}

namespace platform {
namespace {

using namespace std::chrono_literals;
using x11::testing::PhysicalInput;
using x11::testing::ProbeClient;
using x11::testing::XvfbServer;
namespace et = event_type;

// The few keys these tests use: evdev code, HID key, macOS virtual key code.
struct TestKey {
  std::uint16_t evdev;
  HidUsage hid;
  std::uint16_t mac;
};
constexpr TestKey KEYS[] = {
    {1, {7, 0x29}, 53},   // Escape
    {30, {7, 0x04}, 0},   // A
    {48, {7, 0x05}, 11},  // B
    {42, {7, 0xE1}, 56},  // left Shift
    {58, {7, 0x39}, 57},  // Caps Lock
};
constexpr unsigned KEYCODE_ESC = 9;
constexpr unsigned KEYCODE_A = 38;
constexpr unsigned KEYCODE_B = 56;
constexpr unsigned KEYCODE_SHIFT = 50;

X11KeyCodes test_codes() {
  X11KeyCodes codes;
  codes.from_evdev = [](std::uint16_t evdev) -> std::optional<HidUsage> {
    for (const auto& k : KEYS)
      if (k.evdev == evdev) return k.hid;
    return std::nullopt;
  };
  codes.to_evdev = [](HidUsage hid) -> std::optional<std::uint16_t> {
    for (const auto& k : KEYS)
      if (k.hid == hid) return k.evdev;
    return std::nullopt;
  };
  codes.from_mac = [](std::uint16_t mac) -> std::optional<HidUsage> {
    for (const auto& k : KEYS)
      if (k.mac == mac) return k.hid;
    return std::nullopt;
  };
  return codes;
}

std::shared_ptr<Desktop> open_on(const XvfbServer& server) {
  ::setenv("DISPLAY", server.name().c_str(), 1);
  auto desktop = open_x11_desktop(test_codes());
  EXPECT_TRUE(desktop) << desktop.error().reason;
  return desktop ? *desktop : nullptr;
}

PlatformEvent key_event(std::uint32_t type, HidUsage hid) {
  PlatformEvent e;
  e.type = type;
  e.key_down = type == et::KEY_DOWN;
  e.hid = hid;
  e.set_integer_field(field::SOURCE_USER_DATA, x11::OWN_EVENT_MARKER);
  return e;
}

PlatformEvent move_event(std::int64_t dx, std::int64_t dy) {
  PlatformEvent e;
  e.type = et::MOUSE_MOVED;
  e.set_integer_field(field::DELTA_X, dx);
  e.set_integer_field(field::DELTA_Y, dy);
  return e;
}

TEST(X11DesktopProbe, ReasonsWithoutAServer) {
  struct Case {
    const char* display;
    const char* wayland;
    std::string reason;
    DesktopLack lack;
  };
  const Case cases[] = {
      {nullptr, nullptr, "DISPLAY is not set", DesktopLack::no_x_server},
      {"", nullptr, "DISPLAY is not set", DesktopLack::no_x_server},
      {nullptr, "wayland-0", "Wayland session without an X server: DISPLAY is not set",
       DesktopLack::wayland},
      {":4711", nullptr, "cannot open X display :4711", DesktopLack::no_x_server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.display) {
      ::setenv("DISPLAY", c.display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    if (c.wayland) {
      ::setenv("WAYLAND_DISPLAY", c.wayland, 1);
    } else {
      ::unsetenv("WAYLAND_DISPLAY");
    }
    auto desktop = open_x11_desktop(test_codes());
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error().reason, c.reason);
    EXPECT_EQ(desktop.error().lack, c.lack);
  }
  ::unsetenv("WAYLAND_DISPLAY");
}

TEST(X11DesktopProbe, ServerWithoutXtestMayListenButNotPost) {
  XvfbServer server("320x240", {"-extension", "XTEST"});
  ASSERT_TRUE(server.started());
  auto desktop = open_on(server);
  ASSERT_TRUE(desktop);
  const PrivacyProbe probe = desktop->privacy_probe();
  EXPECT_TRUE(probe.listen);
  EXPECT_FALSE(probe.post);
  EXPECT_FALSE(probe.accessibility);
  EXPECT_EQ(probe.reason, "X server " + server.name() + " lacks XTEST");
  EXPECT_FALSE(desktop->post(move_event(1, 0)));
}

TEST(X11DesktopProbe, FullServerGrantsEverything) {
  XvfbServer server("320x240");
  ASSERT_TRUE(server.started());
  auto desktop = open_on(server);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->name(), "x11");
  const PrivacyProbe probe = desktop->privacy_probe();
  EXPECT_TRUE(probe.listen && probe.post && probe.accessibility) << probe.reason;
}

TEST(X11DesktopDisplays, OneScreenIsOneMainDisplay) {
  XvfbServer server("1600x900");
  ASSERT_TRUE(server.started());
  auto desktop = open_on(server);
  ASSERT_TRUE(desktop);
  auto ids = desktop->active_displays(32);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  const auto id = ids->front();
  EXPECT_EQ(desktop->display_bounds(id), (DisplayBounds{0, 0, 1600, 900}));
  EXPECT_EQ(desktop->display_pixels_wide(id), 1600u);
  EXPECT_EQ(desktop->display_pixels_high(id), 900u);
  EXPECT_EQ(desktop->display_rotation(id), 0);
  EXPECT_EQ(desktop->main_display(), id);
  EXPECT_TRUE(desktop->display_uuid(id));
  EXPECT_TRUE(desktop->active_displays(0)->empty());
}

// Two monitors set by hand: L with the server's one output, marked primary, and R without
// any output.
void set_two_monitors(XvfbServer& server) {
  Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_TRUE(display);
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  ASSERT_TRUE(resources && resources->noutput > 0);
  // One half of the 1920x1080 screen, 250 x 280 mm.
  auto half = [&](const char* name, int x, int outputs) {
    XRRMonitorInfo* m = XRRAllocateMonitor(display, outputs);
    m->name = XInternAtom(display, name, False);
    m->x = x;
    m->y = 0;
    m->width = 960;
    m->height = 1080;
    m->mwidth = 250;
    m->mheight = 280;
    return m;
  };
  XRRMonitorInfo* left = half("L", 0, 1);
  left->primary = True;
  left->outputs[0] = resources->outputs[0];
  XRRMonitorInfo* right = half("R", 960, 0);
  XRRSetMonitor(display, root, left);
  XRRSetMonitor(display, root, right);
  XSync(display, False);
  XRRFreeMonitors(left);
  XRRFreeMonitors(right);
  XRRFreeScreenResources(resources);
  XCloseDisplay(display);
}

TEST(X11DesktopDisplays, MonitorsSetByHandAreTheDisplays) {
  XvfbServer server("1920x1080");
  ASSERT_TRUE(server.started());
  set_two_monitors(server);
  std::vector<std::uint32_t> first_ids;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto desktop = open_on(server);
    ASSERT_TRUE(desktop);
    auto ids = desktop->active_displays(32);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2u);
    std::optional<std::uint32_t> left, right;
    for (auto id : *ids) {
      if (desktop->display_bounds(id).x == 0) left = id;
      if (desktop->display_bounds(id).x == 960) right = id;
    }
    ASSERT_TRUE(left && right);
    EXPECT_EQ(desktop->display_bounds(*left), (DisplayBounds{0, 0, 960, 1080}));
    EXPECT_EQ(desktop->display_bounds(*right), (DisplayBounds{960, 0, 960, 1080}));
    EXPECT_EQ(desktop->display_rotation(*right), 0);
    EXPECT_EQ(desktop->main_display(), *left);
    EXPECT_NE(desktop->display_uuid(*left), desktop->display_uuid(*right));
    // The same monitors are the shell's list, one pixel per point, L being primary.
    auto shell = desktop->shell_monitors();
    ASSERT_TRUE(shell) << shell.error();
    ASSERT_EQ(shell->size(), 2u);
    auto primary = desktop->primary_monitor();
    ASSERT_TRUE(primary && *primary);
    EXPECT_EQ(**primary, (ShellMonitor{"L", 0, 0, 960, 1080, 0, 0, 960, 1080, 1.0}));
    EXPECT_NE(std::find(shell->begin(), shell->end(),
                        ShellMonitor{"R", 960, 0, 960, 1080, 960, 0, 960, 1080, 1.0}),
              shell->end());
    // The ids stay the same for a new connection, as after a restart of the program.
    if (round == 0) first_ids = *ids;
    EXPECT_EQ(*ids, first_ids);
  }
}

// Repeated queries answer from what the last one read while the server's monitors stay as
// they were; any change is seen at the next query, or, under a display hold, at the first query
// after the hold (a pass of queries reads the server once).
TEST(X11DesktopDisplays, MonitorsChangedWhileOpenAreSeenAtTheNextQuery) {
  XvfbServer server("1920x1080");
  ASSERT_TRUE(server.started());
  auto desktop = open_on(server);
  ASSERT_TRUE(desktop);
  auto bounds = [&] {
    std::vector<DisplayBounds> out;
    for (auto id : desktop->active_displays(32).value_or(std::vector<std::uint32_t>{}))
      out.push_back(desktop->display_bounds(id));
    std::ranges::sort(out, {}, &DisplayBounds::x);
    return out;
  };
  EXPECT_EQ(bounds(), (std::vector<DisplayBounds>{{0, 0, 1920, 1080}}));
  {
    const auto hold = desktop->hold_displays();
    ASSERT_TRUE(hold);
    EXPECT_EQ(bounds(), (std::vector<DisplayBounds>{{0, 0, 1920, 1080}}));
    set_two_monitors(server);
    EXPECT_EQ(bounds(), (std::vector<DisplayBounds>{{0, 0, 1920, 1080}}));
    auto shell = desktop->shell_monitors();
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_EQ(shell->size(), 1u);
  }
  EXPECT_EQ(bounds(), (std::vector<DisplayBounds>{{0, 0, 960, 1080}, {960, 0, 960, 1080}}));
  auto primary = desktop->primary_monitor();
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ((*primary)->name, "L");
  {
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_TRUE(display);
    XRRDeleteMonitor(display, DefaultRootWindow(display), XInternAtom(display, "R", False));
    XSync(display, False);
    XCloseDisplay(display);
  }
  EXPECT_EQ(bounds(), (std::vector<DisplayBounds>{{0, 0, 960, 1080}}));
  EXPECT_EQ(bounds(), (std::vector<DisplayBounds>{{0, 0, 960, 1080}}));
}

class X11DesktopInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    desktop_ = open_on(server_);
    ASSERT_TRUE(desktop_);
    ASSERT_TRUE(probe_.ready());
  }

  XvfbServer server_{"1920x1080"};
  std::shared_ptr<Desktop> desktop_;
  ProbeClient probe_{server_.name()};
};

TEST_F(X11DesktopInjection, ShiftChordArrivesAsKeycodesEachPressOnce) {
  const HidUsage shift{7, 0xE1};
  const HidUsage a{7, 0x04};
  for (const PlatformEvent& e : {key_event(et::KEY_DOWN, shift), key_event(et::KEY_DOWN, a),
                                 key_event(et::KEY_DOWN, a),  // held: the server repeats it
                                 key_event(et::KEY_UP, a), key_event(et::KEY_UP, shift)}) {
    ASSERT_TRUE(desktop_->post(e));
  }
  ASSERT_TRUE(probe_.wait([](const auto& events) { return events.size() >= 4; }));
  probe_.settle();
  std::vector<std::pair<int, unsigned>> seen;
  for (const XEvent& e : probe_.events())
    if (e.type == KeyPress || e.type == KeyRelease) seen.emplace_back(e.type, e.xkey.keycode);
  const std::vector<std::pair<int, unsigned>> expected = {{KeyPress, KEYCODE_SHIFT},
                                                          {KeyPress, KEYCODE_A},
                                                          {KeyRelease, KEYCODE_A},
                                                          {KeyRelease, KEYCODE_SHIFT}};
  EXPECT_EQ(seen, expected);
  // The letter came with Shift down.
  EXPECT_TRUE(probe_.of_type(KeyPress).at(1).xkey.state & ShiftMask);
}

TEST_F(X11DesktopInjection, KeysWithoutAnXKeycodeFail) {
  EXPECT_FALSE(desktop_->post(key_event(et::KEY_DOWN, HidUsage{7, 0x68})));
  PlatformEvent no_key;
  no_key.type = et::KEY_DOWN;
  EXPECT_FALSE(desktop_->post(no_key));
}

TEST_F(X11DesktopInjection, RelativeMovesLandExactlyAndStopAtTheEdge) {
  ASSERT_TRUE(desktop_->warp_cursor({100.4, 200.6}));
  EXPECT_EQ(desktop_->cursor_location(), (Point{100, 201}));
  ASSERT_TRUE(desktop_->post(move_event(37, -11)));
  EXPECT_EQ(desktop_->cursor_location(), (Point{137, 190}));
  ASSERT_TRUE(desktop_->post(move_event(5000, 0)));
  EXPECT_EQ(desktop_->cursor_location(), (Point{1919, 190}));
  // A zero move sends nothing and succeeds.
  EXPECT_TRUE(desktop_->post(move_event(0, 0)));
}

TEST_F(X11DesktopInjection, AMoveReachesTheServerWithoutAnotherRequestAfterIt) {
  // Moves are not answered by the server, so nothing on the injecting connection ever reads
  // one back: each must leave the connection's buffer by itself. Watched from another client.
  // Nor is the connection read for the move (XFlush read it twice after each).
  ASSERT_TRUE(desktop_->warp_cursor({300, 400}));
  const int reads_before = testing_reads::of_this_thread;
  ASSERT_TRUE(desktop_->post(move_event(5, 0)));
  ASSERT_TRUE(desktop_->post(move_event(-5, 0)));
  EXPECT_EQ(testing_reads::of_this_thread - reads_before, 0) << "reads for two moves";
  Display* other = XOpenDisplay(server_.name().c_str());
  ASSERT_TRUE(other);
  auto pointer_x = [&] {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(other, DefaultRootWindow(other), &root, &child, &x, &y, &wx, &wy, &mask);
    return x;
  };
  ASSERT_TRUE(desktop_->post(move_event(25, 0)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pointer_x() != 325 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pointer_x(), 325);
  XCloseDisplay(other);
}

TEST_F(X11DesktopInjection, ButtonsAndWheelClicks) {
  struct Case {
    std::uint32_t down;
    std::uint32_t up;
    std::int64_t number;
    unsigned x_button;
  };
  const Case cases[] = {{et::LEFT_MOUSE_DOWN, et::LEFT_MOUSE_UP, 0, 1},
                        {et::RIGHT_MOUSE_DOWN, et::RIGHT_MOUSE_UP, 1, 3},
                        {et::OTHER_MOUSE_DOWN, et::OTHER_MOUSE_UP, 2, 2}};
  for (const Case& c : cases) {
    PlatformEvent e;
    e.type = c.down;
    e.set_integer_field(field::BUTTON_NUMBER, c.number);
    ASSERT_TRUE(desktop_->post(e));
    EXPECT_TRUE(desktop_->button_down(static_cast<std::uint8_t>(c.number)));
    e.type = c.up;
    ASSERT_TRUE(desktop_->post(e));
    EXPECT_FALSE(desktop_->button_down(static_cast<std::uint8_t>(c.number)));
  }
  PlatformEvent wheel;
  wheel.type = et::SCROLL_WHEEL;
  wheel.set_integer_field(field::WHEEL_DELTA_AXIS1, 2);
  wheel.set_integer_field(field::WHEEL_DELTA_AXIS2, -1);
  ASSERT_TRUE(desktop_->post(wheel));
  ASSERT_TRUE(probe_.wait([](const auto& events) {
    int presses = 0;
    for (const XEvent& e : events) presses += e.type == ButtonPress;
    return presses >= 6;
  }));
  probe_.settle();
  std::vector<unsigned> pressed;
  for (const XEvent& e : probe_.of_type(ButtonPress)) pressed.push_back(e.xbutton.button);
  EXPECT_EQ(pressed, (std::vector<unsigned>{1, 3, 2, 4, 4, 7}));
}

TEST_F(X11DesktopInjection, CapsLatchAndKeyState) {
  ASSERT_EQ(desktop_->read_caps_latch(), false);
  ASSERT_TRUE(desktop_->set_caps_latch(true));
  EXPECT_EQ(desktop_->read_caps_latch(), true);
  EXPECT_EQ(desktop_->event_flags() & event_flag::CAPS_LOCK, event_flag::CAPS_LOCK);
  ASSERT_TRUE(desktop_->set_caps_latch(false));
  EXPECT_EQ(desktop_->read_caps_latch(), false);

  ASSERT_TRUE(desktop_->post(key_event(et::KEY_DOWN, HidUsage{7, 0x05})));
  EXPECT_TRUE(desktop_->key_down(11));  // B
  EXPECT_FALSE(desktop_->key_down(0));  // A
  ASSERT_TRUE(desktop_->post(key_event(et::KEY_UP, HidUsage{7, 0x05})));
  EXPECT_FALSE(desktop_->key_down(11));
}

TEST_F(X11DesktopInjection, KeyboardGroupsAreTheInputSources) {
  auto one = desktop_->input_sources();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  ASSERT_EQ(server_.run("setxkbmap -layout us,de"), 0);
  auto two = desktop_->input_sources();
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_NE((*two)[0].id, (*two)[1].id);
  EXPECT_EQ(desktop_->current_input_source(), (*two)[0].id);
  ASSERT_TRUE(desktop_->select_input_source((*two)[1].id));
  EXPECT_EQ(desktop_->current_input_source(), (*two)[1].id);
  EXPECT_FALSE(desktop_->select_input_source("no such layout"));
}

TEST_F(X11DesktopInjection, CursorHidingAnswersTrue) {
  EXPECT_TRUE(desktop_->associate_mouse_and_cursor(false));
  EXPECT_TRUE(desktop_->associate_mouse_and_cursor(false));
  EXPECT_TRUE(desktop_->associate_mouse_and_cursor(true));
}

// A tap on the test thread, fed by the server's own devices.
class X11DesktopCapture : public X11DesktopInjection {
 protected:
  void SetUp() override {
    X11DesktopInjection::SetUp();
    ASSERT_TRUE(physical_.ready());
    auto tap = desktop_->create_tap(~std::uint64_t{0}, [this](const PlatformEvent& e) {
      seen_.push_back(e);
      return TapVerdict::pass;
    });
    ASSERT_TRUE(tap) << tap.error().reason;
    tap_ = std::move(*tap);
    tap_->enable();
    ASSERT_TRUE(tap_->is_enabled());
  }

  // Runs the tap until `done` holds on what it saw.
  bool run_until(const std::function<bool(const std::vector<PlatformEvent>&)>& done,
                 std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(seen_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      tap_->run_slice(50ms);
    }
    return true;
  }
  void drain(std::chrono::milliseconds quiet = 300ms) {
    const auto until = std::chrono::steady_clock::now() + quiet;
    while (std::chrono::steady_clock::now() < until) tap_->run_slice(50ms);
  }
  static std::size_t count_of(const std::vector<PlatformEvent>& events, std::uint32_t type) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.type == type;
    return n;
  }
  static bool ours(const PlatformEvent& e) {
    return e.integer_field(field::SOURCE_USER_DATA) == x11::OWN_EVENT_MARKER;
  }

  PhysicalInput physical_{server_.name()};
  std::unique_ptr<EventTap> tap_;
  std::vector<PlatformEvent> seen_;
};

// The tap's thread offers an alarm: work set on it runs at its instant within a slice, which
// ends early for it instead of waiting for the slice's whole 50 ms.
TEST_F(X11DesktopCapture, WorkSetOnTheTapThreadsAlarmRunsAtItsInstant) {
  auto* alarm = util::ThreadAlarm::current();
  ASSERT_NE(alarm, nullptr);
  drain(100ms);
  struct Ran {
    int times = 0;
    std::chrono::steady_clock::time_point at;
  };
  auto ran = std::make_shared<Ran>();
  const auto at = std::chrono::steady_clock::now() + 5ms;
  ASSERT_TRUE(alarm->set(ran, at, [](const std::shared_ptr<void>& owner) {
    auto& r = *static_cast<Ran*>(owner.get());
    ++r.times;
    r.at = std::chrono::steady_clock::now();
  }));
  const auto start = std::chrono::steady_clock::now();
  while (ran->times == 0 && std::chrono::steady_clock::now() - start < 200ms) tap_->run_slice(50ms);
  ASSERT_EQ(ran->times, 1);
  EXPECT_GE(ran->at, at);
  EXPECT_LT(ran->at - at, 30ms) << "the slice ran out before the work";
  EXPECT_FALSE(alarm->deadline());
}

// A diverted tap that has made no request since it last flushed waits without asking its
// connection for anything: Xlib's flush before each wait read the socket twice, nothing to
// send or not, two reads for every wait and so four for every move while driving a peer.
// What arrives is still read.
TEST_F(X11DesktopCapture, ADivertedTapWaitsWithoutReadingItsConnection) {
  desktop_->set_input_diverted(true);
  drain(200ms);
  ASSERT_TRUE(tap_->is_enabled());
  const int before = testing_reads::of_this_thread;
  for (int i = 0; i < 5; ++i) tap_->run_slice(5ms);
  EXPECT_EQ(testing_reads::of_this_thread - before, 0) << "reads in five slices with nothing sent";
  seen_.clear();
  physical_.move(7, 0);
  ASSERT_TRUE(run_until([](const auto& s) { return count_of(s, et::MOUSE_MOVED) > 0; }));
  desktop_->set_input_diverted(false);
  drain(100ms);
}

TEST_F(X11DesktopCapture, PhysicalMotionAtTheEdgeCarriesTheRawDelta) {
  ASSERT_TRUE(desktop_->warp_cursor({1919, 500}));
  drain(100ms);
  seen_.clear();
  physical_.move(25, 0);
  ASSERT_TRUE(run_until([](const auto& s) { return count_of(s, et::MOUSE_MOVED) > 0; }));
  const PlatformEvent& move = seen_.front();
  EXPECT_EQ(move.type, et::MOUSE_MOVED);
  EXPECT_EQ(move.location, (Point{1919, 500}));
  EXPECT_GT(move.integer_field(field::DELTA_X), 0);
  EXPECT_FALSE(ours(move));
}

TEST_F(X11DesktopCapture, AHeldCursorIsReportedWhereItStandsOrWhereAWarpPutIt) {
  ASSERT_TRUE(desktop_->warp_cursor({700, 300}));
  desktop_->set_input_diverted(true);
  ASSERT_TRUE(desktop_->associate_mouse_and_cursor(false));
  drain(200ms);
  auto next_move = [&] {
    seen_.clear();
    physical_.move(30, 0);
    EXPECT_TRUE(run_until([](const auto& s) { return count_of(s, et::MOUSE_MOVED) > 0; }));
    for (const auto& e : seen_)
      if (e.type == et::MOUSE_MOVED) return e.location;
    return Point{-1, -1};
  };
  EXPECT_EQ(next_move(), (Point{700, 300}));
  EXPECT_EQ(next_move(), (Point{700, 300})) << "the diverted mouse does not move the pointer";
  ASSERT_TRUE(desktop_->warp_cursor({100, 200}));
  EXPECT_EQ(next_move(), (Point{100, 200}));
  ASSERT_TRUE(desktop_->associate_mouse_and_cursor(true));
  desktop_->set_input_diverted(false);
  drain(200ms);
  EXPECT_EQ(next_move(), (Point{130, 200})) << "the mouse moves the pointer again";
}

TEST_F(X11DesktopCapture, PhysicalKeysAndButtonsAreSeenAndPostedOnesMarked) {
  physical_.key(KEYCODE_B, true);
  physical_.key(KEYCODE_B, false);
  physical_.button(1, true);
  physical_.button(1, false);
  ASSERT_TRUE(run_until([](const auto& s) { return count_of(s, et::LEFT_MOUSE_UP) > 0; }));
  ASSERT_GE(seen_.size(), 4u);
  EXPECT_EQ(seen_[0].type, et::KEY_DOWN);
  EXPECT_EQ(seen_[0].hid, (HidUsage{7, 0x05}));
  EXPECT_EQ(seen_[1].type, et::KEY_UP);
  EXPECT_EQ(seen_[2].type, et::LEFT_MOUSE_DOWN);
  for (const auto& e : seen_) EXPECT_FALSE(ours(e));

  seen_.clear();
  ASSERT_TRUE(desktop_->post(key_event(et::KEY_DOWN, HidUsage{7, 0x04})));
  ASSERT_TRUE(desktop_->post(key_event(et::KEY_UP, HidUsage{7, 0x04})));
  ASSERT_TRUE(desktop_->post(move_event(3, 3)));
  ASSERT_TRUE(run_until([](const auto& s) { return count_of(s, et::MOUSE_MOVED) > 0; }));
  ASSERT_EQ(count_of(seen_, et::KEY_DOWN), 1u);
  for (const auto& e : seen_) EXPECT_TRUE(ours(e)) << e.type;
  // Another XTest client's input counts as ours as well.
  seen_.clear();
  ASSERT_EQ(server_.run("xdotool mousemove_relative 4 4"), 0);
  ASSERT_TRUE(run_until([](const auto& s) { return !s.empty(); }));
  for (const auto& e : seen_) EXPECT_TRUE(ours(e)) << e.type;
}

TEST_F(X11DesktopCapture, CapsLockReportsTheLatch) {
  physical_.key(66, true);
  physical_.key(66, false);
  ASSERT_TRUE(run_until([](const auto& s) { return count_of(s, et::FLAGS_CHANGED) >= 2; }));
  for (const auto& e : seen_) {
    if (e.type != et::FLAGS_CHANGED) continue;
    EXPECT_EQ(e.integer_field(field::KEY_CODE), 57);
    EXPECT_EQ(e.flags, event_flag::CAPS_LOCK);
  }
}

TEST_F(X11DesktopCapture, DiversionKeepsPhysicalInputFromApplications) {
  ASSERT_TRUE(desktop_->warp_cursor({500, 500}));
  // A key held as the diversion starts is released for the application.
  physical_.key(KEYCODE_A, true);
  ASSERT_TRUE(run_until([](const auto& s) { return count_of(s, et::KEY_DOWN) > 0; }));
  desktop_->set_input_diverted(true);
  drain(200ms);
  ASSERT_TRUE(tap_->is_enabled());
  ASSERT_TRUE(probe_.wait([](const auto& events) {
    for (const XEvent& e : events)
      if (e.type == KeyRelease && e.xkey.keycode == KEYCODE_A) return true;
    return false;
  }));
  probe_.events().clear();
  seen_.clear();

  physical_.key(KEYCODE_A, false);
  physical_.key(KEYCODE_B, true);
  physical_.key(KEYCODE_B, false);
  physical_.button(3, true);
  physical_.button(3, false);
  physical_.move(40, 0);
  ASSERT_TRUE(run_until([](const auto& s) {
    return count_of(s, et::RIGHT_MOUSE_UP) > 0 && count_of(s, et::MOUSE_MOVED) > 0;
  }));
  EXPECT_EQ(count_of(seen_, et::KEY_DOWN), 1u);
  EXPECT_EQ(count_of(seen_, et::KEY_UP), 2u);
  for (const auto& e : seen_) EXPECT_FALSE(ours(e));
  probe_.settle();
  EXPECT_TRUE(probe_.events().empty()) << probe_.events().size() << " events reached the client";
  EXPECT_EQ(desktop_->cursor_location(), (Point{500, 500}));

  // Posted input still reaches the application.
  ASSERT_TRUE(desktop_->post(key_event(et::KEY_DOWN, HidUsage{7, 0x29})));
  ASSERT_TRUE(desktop_->post(key_event(et::KEY_UP, HidUsage{7, 0x29})));
  ASSERT_TRUE(probe_.wait([](const auto& events) {
    for (const XEvent& e : events)
      if (e.type == KeyRelease && e.xkey.keycode == KEYCODE_ESC) return true;
    return false;
  }));

  desktop_->set_input_diverted(false);
  drain(200ms);
  probe_.events().clear();
  physical_.key(KEYCODE_B, true);
  physical_.key(KEYCODE_B, false);
  ASSERT_TRUE(probe_.wait([](const auto& events) {
    for (const XEvent& e : events)
      if (e.type == KeyRelease && e.xkey.keycode == KEYCODE_B) return true;
    return false;
  }));
}

// The tap has not read the presses yet when the diversion starts: the server's own state says
// what to release.
TEST_F(X11DesktopCapture, InputPressedJustBeforeTheDiversionIsReleasedToo) {
  XAutoRepeatOff(probe_.display());  // no release of the server's own making
  XSync(probe_.display(), False);
  // The probe client has seen key A and button 1 both reach the given state.
  auto both = [](int key_type, int button_type) {
    return [=](const auto& events) {
      bool key = false, button = false;
      for (const XEvent& e : events) {
        key |= e.type == key_type && e.xkey.keycode == KEYCODE_A;
        button |= e.type == button_type && e.xbutton.button == 1;
      }
      return key && button;
    };
  };
  physical_.key(KEYCODE_A, true);
  physical_.button(1, true);
  ASSERT_TRUE(probe_.wait(both(KeyPress, ButtonPress)));
  desktop_->set_input_diverted(true);
  drain(200ms);
  ASSERT_TRUE(probe_.wait(both(KeyRelease, ButtonRelease)));
  EXPECT_FALSE(desktop_->key_down(0));
  EXPECT_FALSE(desktop_->button_down(0));
  physical_.key(KEYCODE_A, false);
  physical_.button(1, false);
  desktop_->set_input_diverted(false);
  drain(100ms);
}

TEST_F(X11DesktopCapture, AGrabTakenElsewhereDisablesTheTap) {
  // Another client holds the physical keyboard; our diversion cannot take it.
  Display* other = XOpenDisplay(server_.name().c_str());
  ASSERT_TRUE(other);
  int major = 2, minor = 2;
  ASSERT_EQ(XIQueryVersion(other, &major, &minor), Success);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(other, XIAllDevices, &count);
  int keyboard = -1;
  for (int i = 0; i < count; ++i)
    if (std::string(devices[i].name) == "Xvfb keyboard") keyboard = devices[i].deviceid;
  XIFreeDeviceInfo(devices);
  ASSERT_GT(keyboard, 0);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{keyboard, sizeof bits, bits};
  ASSERT_EQ(XIGrabDevice(other, keyboard, DefaultRootWindow(other), CurrentTime, None,
                         XIGrabModeAsync, XIGrabModeAsync, False, &mask),
            GrabSuccess);
  XSync(other, False);
  desktop_->set_input_diverted(true);
  ASSERT_TRUE(
      run_until([](const auto& s) { return count_of(s, et::TAP_DISABLED_BY_USER_INPUT) > 0; }));
  EXPECT_FALSE(tap_->is_enabled());
  XIUngrabDevice(other, keyboard, CurrentTime);
  XCloseDisplay(other);
  tap_->enable();
  EXPECT_TRUE(tap_->is_enabled());
  desktop_->set_input_diverted(false);
}

// Only the backend's own connections here: any other client would end the process with
// Xlib's default handler once the server is gone.
TEST(X11DesktopLost, ALostServerEndsTheTapAndFailsEverything) {
  XvfbServer server("320x240");
  ASSERT_TRUE(server.started());
  auto desktop = open_on(server);
  ASSERT_TRUE(desktop);
  auto tap = desktop->create_tap(0, [](const PlatformEvent&) { return TapVerdict::pass; });
  ASSERT_TRUE(tap);
  (*tap)->enable();
  ASSERT_TRUE((*tap)->is_enabled());
  server.stop();
  for (int i = 0; i < 10 && (*tap)->is_enabled(); ++i) (*tap)->run_slice(50ms);
  EXPECT_FALSE((*tap)->is_enabled());
  (*tap)->enable();
  EXPECT_FALSE((*tap)->is_enabled());
  EXPECT_FALSE(desktop->post(move_event(1, 1)));
  EXPECT_FALSE(desktop->cursor_location());
  const PrivacyProbe probe = desktop->privacy_probe();
  EXPECT_FALSE(probe.listen || probe.post || probe.accessibility);
  EXPECT_EQ(probe.reason, "X server connection lost");
  EXPECT_FALSE(desktop->create_tap(0, [](const PlatformEvent&) { return TapVerdict::pass; }));
  (*tap)->invalidate();
}

}  // namespace
}  // namespace platform
