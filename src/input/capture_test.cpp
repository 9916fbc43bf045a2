#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "input/capture_service.hpp"
#include "input/test_support.hpp"
#include "util/thread.hpp"

namespace input {
namespace {

using platform::PlatformEvent;
using platform::TapVerdict;
using protocol::InputPayload;
using protocol::KeyboardKey;
using protocol::LockState;
using protocol::PointerButton;
namespace et = platform::event_type;
namespace fld = platform::field;
using namespace std::chrono_literals;

// Records every call; each operation can be told to fail.
class RecordingForwarder final : public CaptureForwarder {
 public:
  std::expected<void, std::string> forward(const InputPayload& p) override {
    std::lock_guard lock(mutex);
    forwarded.push_back(p);
    return result(forward_error);
  }
  std::expected<void, std::string> forward_lock_state(LockState locks) override {
    std::lock_guard lock(mutex);
    lock_states.push_back(locks);
    return {};
  }
  std::expected<void, std::string> forward_pointer(std::int32_t dx, std::int32_t dy) override {
    std::lock_guard lock(mutex);
    pointer.emplace_back(dx, dy);
    pointer_threads.push_back(util::current_thread_name());
    return result(pointer_error);
  }
  std::expected<void, std::string> observe_pointer(std::int32_t x, std::int32_t y, std::int32_t dx,
                                                   std::int32_t dy) override {
    std::lock_guard lock(mutex);
    observed.push_back({x, y, dx, dy});
    return {};
  }
  std::expected<void, std::string> abort(const std::string& reason) override {
    std::lock_guard lock(mutex);
    aborts.push_back(reason);
    return {};
  }
  static std::expected<void, std::string> result(const std::optional<std::string>& e) {
    if (e) return std::unexpected(*e);
    return {};
  }
  std::mutex mutex;
  std::vector<InputPayload> forwarded;
  std::vector<LockState> lock_states;
  std::vector<std::pair<int, int>> pointer;
  std::vector<std::string> pointer_threads;
  std::vector<std::array<int, 4>> observed;
  std::vector<std::string> aborts;
  std::optional<std::string> forward_error;
  std::optional<std::string> pointer_error;
};

PlatformEvent event(std::uint32_t type,
                    std::initializer_list<std::pair<std::uint32_t, std::int64_t>> fields = {}) {
  PlatformEvent e;
  e.type = type;
  for (auto [f, v] : fields) e.set_integer_field(f, v);
  return e;
}

InputPayload key(std::uint16_t page, std::uint16_t usage, bool pressed) {
  return {InputPayload::Key{KeyboardKey::hid(page, usage), pressed}};
}

// The callback driven on the test thread, with a queue it fills.
struct CallbackFixture : InjectorFixture {
  std::shared_ptr<CaptureRuntime> runtime =
      std::make_shared<CaptureRuntime>(desktop, injector, clock);
  std::shared_ptr<PayloadQueue> queue = std::make_shared<PayloadQueue>(CAPTURE_QUEUE_CAPACITY);
  std::shared_ptr<RecordingForwarder> forwarder = std::make_shared<RecordingForwarder>();
  CallbackFixture() {
    runtime->set_queue(queue);
    runtime->set_forwarder(forwarder);
  }
  std::vector<InputPayload> drain() {
    std::vector<InputPayload> out;
    while (queue->size() > 0) out.push_back(queue->pop().value());
    return out;
  }
  void enter_remote() {
    runtime->set_tap_ready(true);
    ASSERT_TRUE(runtime->macos_set_remote_control(true));
    drain();  // the initial state sync
  }
};

TEST_F(CallbackFixture, ConvertsEveryEventKind) {
  auto scroll = [](double fixed_v, double fixed_h, std::int64_t lines_v, std::int64_t lines_h) {
    PlatformEvent e = event(et::SCROLL_WHEEL,
                            {{fld::WHEEL_DELTA_AXIS1, lines_v}, {fld::WHEEL_DELTA_AXIS2, lines_h}});
    e.set_double_field(fld::WHEEL_FIXED_DELTA_AXIS1, fixed_v);
    e.set_double_field(fld::WHEEL_FIXED_DELTA_AXIS2, fixed_h);
    return e;
  };
  auto system = [](std::int16_t subtype, std::int64_t data1) {
    PlatformEvent e = event(et::SYSTEM_DEFINED);
    e.subtype = subtype;
    e.data1 = data1;
    return e;
  };
  // A backend that names its keys (X11): its name wins over the key code, but a key no peer
  // could post (no macOS code: PrintScreen, Pause, F21, F24, Browser Back) is not captured.
  auto named = [&](std::uint16_t page, std::uint16_t usage, std::uint32_t type = et::KEY_DOWN) {
    PlatformEvent e = event(type, {{fld::KEY_CODE, 0}});
    e.hid = platform::HidUsage{page, usage};
    return e;
  };
  world->set_key_down(56, true);
  using Button = InputPayload::PointerButton;
  struct Case {
    const char* what;
    PlatformEvent in;
    std::vector<InputPayload> out;
  };
  const std::vector<Case> cases = {
      {"left down", event(et::LEFT_MOUSE_DOWN), {{Button{PointerButton::Left, true}}}},
      {"right up", event(et::RIGHT_MOUSE_UP), {{Button{PointerButton::Right, false}}}},
      {"back",
       event(et::OTHER_MOUSE_DOWN, {{fld::BUTTON_NUMBER, 3}}),
       {{Button{PointerButton::Back, true}}}},
      {"forward up",
       event(et::OTHER_MOUSE_UP, {{fld::BUTTON_NUMBER, 4}}),
       {{Button{PointerButton::Forward, false}}}},
      {"button 5", event(et::OTHER_MOUSE_DOWN, {{fld::BUTTON_NUMBER, 5}}), {}},
      {"drag",
       event(et::OTHER_MOUSE_DRAGGED, {{fld::DELTA_X, -4}, {fld::DELTA_Y, 1LL << 40}}),
       {{InputPayload::PointerMove{-4, INT32_MAX}}}},
      {"key A", event(et::KEY_DOWN, {{fld::KEY_CODE, 0}}), {key(7, 0x04, true)}},
      {"named key first", named(7, 0x05), {key(7, 0x05, true)}},
      {"named Scroll Lock", named(7, 0x47, et::KEY_UP), {key(7, 0x47, false)}},
      {"named PrintScreen", named(7, 0x46), {}},
      {"named Pause", named(7, 0x48), {}},
      {"named F21", named(7, 0x70, et::KEY_UP), {}},
      {"named F24", named(7, 0x73), {}},
      {"named Browser Back", named(12, 0x224), {}},
      {"named Mute", named(12, 0xE2), {key(12, 0xE2, true)}},
      {"unknown code", event(et::KEY_UP, {{fld::KEY_CODE, 0x7F}}), {}},
      {"shift flags", event(et::FLAGS_CHANGED, {{fld::KEY_CODE, 56}}), {key(7, 0xE1, true)}},
      {"volume up", system(8, 0x0A00), {key(12, 0xE9, true)}},
      {"play up", system(8, (16 << 16) | 0x0B00), {key(12, 0xCD, false)}},
      {"mute repeat", system(8, (7 << 16) | 0x0C00), {key(12, 0xE2, true)}},
      {"other subtype", system(7, 0x0A00), {}},
      {"bad state", system(8, 0x0D00), {}},
      {"bad type", system(8, (2 << 16) | 0x0A00), {}},
      {"wheel 0.5", scroll(0.5, 0, 0, 0), {{InputPayload::Wheel{0, 60}}}},
      {"integer 3", scroll(0, 0, 3, 0), {{InputPayload::Wheel{0, 360}}}},
      {"400 lines", scroll(0, 400, 0, 0), {{InputPayload::Wheel{32767, 0}}}},
      {"zero", scroll(0, 0, 0, 0), {}},
  };
  for (const auto& c : cases) {
    runtime->event_tap_callback(c.in);
    EXPECT_EQ(drain(), c.out) << c.what;
  }
  EXPECT_EQ(runtime->raw_input_batches.load(), cases.size());
}

TEST_F(CallbackFixture, CapsLockGivesPressReleaseAndSyncOncePerChange) {
  auto caps = [](std::uint64_t flags) {
    PlatformEvent e = event(et::FLAGS_CHANGED, {{fld::KEY_CODE, 57}});
    e.flags = flags;
    return e;
  };
  const std::vector<InputPayload> on = {
      key(7, 0x39, true),
      key(7, 0x39, false),
      {InputPayload::StateSync{{}, {}, LockState{true, false, false}}}};
  runtime->event_tap_callback(caps(platform::event_flag::CAPS_LOCK));
  EXPECT_EQ(drain(), on);
  runtime->event_tap_callback(caps(platform::event_flag::CAPS_LOCK));
  EXPECT_TRUE(drain().empty());
  runtime->event_tap_callback(caps(0));
  EXPECT_EQ(drain().back(), (InputPayload{InputPayload::StateSync{{}, {}, LockState{}}}));
}

TEST_F(CallbackFixture, MarkedEventsPassInEveryMode) {
  PlatformEvent marked =
      event(et::KEY_DOWN, {{fld::KEY_CODE, 0}, {fld::SOURCE_USER_DATA, LOOPBACK_MARKER}});
  PlatformEvent plain = event(et::OTHER_MOUSE_DOWN, {{fld::BUTTON_NUMBER, 5}});
  runtime->set_tap_ready(true);
  struct Mode {
    const char* name;
    std::function<void()> enter;
    TapVerdict plain_verdict;
  };
  const Mode modes[] = {
      {"local", [] {}, TapVerdict::pass},
      {"loopback", [&] { runtime->enter_loopback(); }, TapVerdict::swallow},
      {"remote", [&] { runtime->macos_set_remote_control(true); }, TapVerdict::swallow},
  };
  for (const auto& m : modes) {
    m.enter();
    drain();
    EXPECT_EQ(runtime->event_tap_callback(marked), TapVerdict::pass) << m.name;
    // Button 5 gives no payload but is swallowed like everything else under suppression.
    EXPECT_EQ(runtime->event_tap_callback(plain), m.plain_verdict) << m.name;
    EXPECT_TRUE(drain().empty()) << m.name;
  }
  EXPECT_EQ(world->diversions(), (std::vector<bool>{true}));  // loopback to remote stays diverted
}

TEST_F(CallbackFixture, EscapeThreeTimesEndsRemoteControl) {
  enter_remote();
  auto esc = [&](bool down) {
    return runtime->event_tap_callback(
        event(down ? et::KEY_DOWN : et::KEY_UP, {{fld::KEY_CODE, 53}}));
  };
  // A 1.3 s gap restarts the count; a held key (auto-repeat) counts once.
  for (auto gap : {0ms, 500ms, 1300ms, 500ms}) {
    clock.advance(gap);
    EXPECT_EQ(esc(true), TapVerdict::swallow);
    EXPECT_EQ(esc(true), TapVerdict::swallow);
    EXPECT_EQ(esc(false), TapVerdict::swallow);
  }
  EXPECT_TRUE(forwarder->aborts.empty());
  clock.advance(500ms);
  EXPECT_EQ(esc(true), TapVerdict::pass);  // the third press reaches the local system
  EXPECT_EQ(forwarder->aborts, (std::vector<std::string>{"ERR_USER_EMERGENCY_STOP"}));
  EXPECT_EQ(runtime->emergency_releases.load(), 1u);
  EXPECT_FALSE(runtime->remote_control.load());
  EXPECT_TRUE(world->associated());
  // Queued after remote control ended: the drain drops it in local mode, nothing forwards it.
  EXPECT_EQ(drain().back(), key(7, 0x29, true));
  esc(false);

  // In local mode the rule only counts.
  for (int i = 0; i < 3; ++i) {
    esc(true);
    esc(false);
  }
  EXPECT_EQ(runtime->emergency_releases.load(), 2u);
  EXPECT_EQ(forwarder->aborts.size(), 1u);
}

TEST_F(CallbackFixture, RemoteMotionGoesToTheForwarderNeverTheQueue) {
  world->set_cursor({300, 200});
  runtime->event_tap_callback(event(et::MOUSE_MOVED, {{fld::DELTA_X, 1}}));  // location known
  enter_remote();
  EXPECT_FALSE(world->associated());
  EXPECT_TRUE(world->diverted());
  runtime->event_tap_callback(event(et::MOUSE_MOVED, {{fld::DELTA_X, 5}, {fld::DELTA_Y, -2}}));
  EXPECT_EQ(forwarder->pointer, (std::vector<std::pair<int, int>>{{5, -2}}));
  EXPECT_TRUE(drain().empty());

  // A forwarding error leaves remote control without telling the forwarder.
  forwarder->pointer_error = "session gone";
  EXPECT_EQ(runtime->event_tap_callback(event(et::MOUSE_MOVED, {{fld::DELTA_X, 1}})),
            TapVerdict::pass);
  EXPECT_FALSE(runtime->remote_control.load());
  EXPECT_FALSE(runtime->suppression.load());
  EXPECT_TRUE(world->associated());
  EXPECT_TRUE(forwarder->aborts.empty());
}

TEST_F(CallbackFixture, FullQueueCountsMotionAndEndsRemoteControlOnAKey) {
  queue = std::make_shared<PayloadQueue>(1);
  runtime->set_queue(queue);
  enter_remote();
  ASSERT_TRUE(queue->try_push({InputPayload::Wheel{0, 1}}));  // full
  runtime->event_tap_callback(event(et::SCROLL_WHEEL, {{fld::WHEEL_DELTA_AXIS1, 1}}));
  EXPECT_EQ(runtime->dropped_events.load(), 1u);
  EXPECT_TRUE(runtime->remote_control.load());
  runtime->event_tap_callback(event(et::KEY_DOWN, {{fld::KEY_CODE, 0}}));
  EXPECT_EQ(runtime->dropped_events.load(), 2u);
  EXPECT_FALSE(runtime->remote_control.load());
  EXPECT_EQ(forwarder->aborts, (std::vector<std::string>{"ERR_CAPTURE_QUEUE_DESYNC"}));
}

TEST_F(CallbackFixture, TapDisabledAndTapNotReady) {
  LogTail log;
  enter_remote();
  runtime->event_tap_callback(event(et::TAP_DISABLED_BY_TIMEOUT));
  EXPECT_EQ(forwarder->aborts, (std::vector<std::string>{"ERR_CAPTURE_TAP_DISABLED"}));
  EXPECT_FALSE(runtime->tap_ready.load());
  EXPECT_TRUE(runtime->tap_disabled.load());
  EXPECT_EQ(runtime->raw_input_batches.load(), 0u);

  // With the tap not ready, remote control is refused and the cursor stays free.
  EXPECT_FALSE(runtime->macos_set_remote_control(true));
  EXPECT_FALSE(runtime->remote_control.load());
  EXPECT_FALSE(runtime->suppression.load());
  EXPECT_TRUE(world->associated());
  const std::string text = log.read();
  EXPECT_THAT(
      text, ::testing::HasSubstr("event=macos_event_tap_disabled reason=CGEventType(4294967294)"));
  EXPECT_THAT(text, ::testing::HasSubstr("event=macos_set_remote_control refused=tap_not_ready"));
}

// The service with its two threads on the simulated desktop.
struct ServiceFixture : InjectorFixture {
  std::shared_ptr<RecordingForwarder> forwarder = std::make_shared<RecordingForwarder>();
  std::unique_ptr<CaptureService> service =
      std::make_unique<CaptureService>(CaptureDeps{desktop, injector, displays, &clock});

  // Waits (bounded) until the condition holds.
  template <class F>
  static bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  CaptureStatus status() { return *service->status(); }
};

TEST_F(ServiceFixture, StartStopAndPreconditions) {
  auto stopped = service->stop();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(stopped->to_json()["startedAtMillis"], nullptr);
  EXPECT_EQ(service->set_loopback(true).error(),
            "start input capture before enabling local loopback");
  EXPECT_EQ(service->set_remote_control(true).error(),
            "start input capture before enabling remote control");
  EXPECT_TRUE(service->set_remote_control(false));

  auto started = service->start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->running);
  EXPECT_TRUE(started->raw_input_active);
  EXPECT_EQ(started->started_at_millis, static_cast<std::uint64_t>(clock.wall_millis()));
  world->push_key(0, true);
  ASSERT_TRUE(eventually([&] { return status().captured_events == 1; }));
  auto again = service->start();  // the running capture keeps its counters
  EXPECT_EQ(again->captured_events, 1u);
  EXPECT_EQ(service->set_remote_control(true).error(), "remote input forwarder is unavailable");

  ASSERT_TRUE(service->set_forwarder(forwarder));
  ASSERT_TRUE(service->set_remote_control(true));
  world->push_key(0, false);
  ASSERT_TRUE(eventually([&] { return status().forwarded_events == 2; }));  // sync and key
  EXPECT_EQ(forwarder->lock_states.size(), 1u);
  EXPECT_EQ(forwarder->forwarded, (std::vector<InputPayload>{key(7, 0x04, false)}));
  world->push_move(3, 4);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(forwarder->mutex);
    return !forwarder->pointer.empty();
  }));
  EXPECT_EQ(forwarder->pointer_threads.front(), "marlune-macos-event-tap");

  // Loopback while remote control is on ends it without an abort.
  ASSERT_TRUE(service->set_loopback(true));
  EXPECT_TRUE(forwarder->aborts.empty());
  ASSERT_TRUE(service->set_remote_control(true));
  auto done = service->stop();
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->running);
  EXPECT_FALSE(done->remote_control_active);
  EXPECT_EQ(forwarder->aborts, (std::vector<std::string>{"ERR_CAPTURE_STOPPED"}));
  EXPECT_TRUE(world->associated());

  // A fresh start zeroes every counter.
  auto fresh = service->start();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->captured_events + fresh->forwarded_events + fresh->raw_input_batches, 0u);
}

// Capture keeps running while the user works locally after a crossing: with nothing typed or
// moved, its two threads sleep (they woke every 50 and every 20 ms), and a stop still ends
// them at once.
TEST_F(ServiceFixture, IdleCaptureThreadsSleepUntilInputOrStop) {
  ASSERT_TRUE(service->set_forwarder(forwarder));
  ASSERT_TRUE(service->start());
  world->push_move(1, 0);  // both threads have run their first pass
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(forwarder->mutex);
    return !forwarder->observed.empty();
  }));
  const auto tap_before = util::thread_wakeups("marlune-macos-event-tap");
  const auto drain_before = util::thread_wakeups("marlune-macos-input-drain");
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(util::thread_wakeups("marlune-macos-event-tap") - tap_before, 1u);
  EXPECT_LE(util::thread_wakeups("marlune-macos-input-drain") - drain_before, 1u);

  // Input still wakes them.
  world->push_move(1, 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(forwarder->mutex);
    return forwarder->observed.size() == 2;
  }));
  const auto before = std::chrono::steady_clock::now();
  auto stopped = service->stop();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->running);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // not the tap's hour-long wait
}

TEST_F(ServiceFixture, EachTapStepFailureIsTheResultAndTheLastError) {
  struct Case {
    platform::TapStep step;
    std::string text;
  };
  const Case cases[] = {
      {platform::TapStep::create,
       "failed to create macOS session CGEventTap; verify Input Monitoring and Accessibility "
       "permissions"},
      {platform::TapStep::source, "failed to create macOS CGEventTap run loop source"},
      {platform::TapStep::run_loop, "failed to access the macOS capture thread run loop"},
      {platform::TapStep::enable, "macOS CGEventTap was created but could not be enabled"},
  };
  for (const auto& c : cases) {
    world->fail_tap_step(c.step);
    auto r = service->start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_FALSE(status().running);
    EXPECT_EQ(status().last_error, c.text);
  }
}

TEST_F(ServiceFixture, StartGivesUpWhenTheTapIsNotReadyInTime) {
  service = std::make_unique<CaptureService>(
      CaptureDeps{desktop, injector, displays, &clock, std::chrono::milliseconds(100)});
  world->hold_tap_creation(true);
  // The tap thread is stuck in creation until this releases it; start waits for its end.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    world->hold_tap_creation(false);
  });
  auto r = service->start();
  release.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "macOS event tap startup timed out: timed out waiting on channel");
  EXPECT_FALSE(status().running);
  EXPECT_EQ(status().last_error, "capture service dropped the macOS startup channel");
  EXPECT_FALSE(world->tap_enabled());
  EXPECT_TRUE(service->start());  // nothing of the failed start stays behind
}

TEST_F(ServiceFixture, TheTapGivesUpAfterThreeFailedReEnables) {
  ASSERT_TRUE(service->set_forwarder(forwarder));
  ASSERT_TRUE(service->start());
  ASSERT_TRUE(service->set_remote_control(true));
  world->fail_enables(2);  // two failures, then the third attempt works
  world->disable_tap(et::TAP_DISABLED_BY_USER_INPUT);
  ASSERT_TRUE(eventually([&] { return world->tap_enabled(); }));
  EXPECT_TRUE(status().running);
  EXPECT_FALSE(status().remote_control_active);
  EXPECT_EQ(forwarder->aborts, (std::vector<std::string>{"ERR_CAPTURE_TAP_DISABLED"}));

  world->fail_enables(3);
  world->disable_tap(et::TAP_DISABLED_BY_TIMEOUT);
  ASSERT_TRUE(eventually([&] { return !status().running; }));
  EXPECT_EQ(status().last_error,
            "macOS CGEventTap repeatedly failed to re-enable; input control was stopped safely");
  EXPECT_FALSE(status().raw_input_active);
  EXPECT_TRUE(service->start());  // cleans up the ended threads and starts afresh
  EXPECT_TRUE(status().running);
}

TEST_F(ServiceFixture, LoopbackReplaysAndReleasesWithinOnePass) {
  LogTail log;
  ASSERT_TRUE(service->start());
  ASSERT_TRUE(service->set_loopback(true));
  // Input seen while the injector posts counts as its own echo: push only once loopback's
  // initial state sync has been replayed.
  ASSERT_TRUE(eventually([&] { return status().injected_events == 1; }));
  world->push_key(0, true);  // A held down
  // The same holds for the key's own replay: the button comes once it was posted.
  ASSERT_TRUE(eventually([&] { return status().injected_events == 2; }));
  world->push_button(et::LEFT_MOUSE_DOWN);
  ASSERT_TRUE(eventually([&] { return status().injected_events == 3; }));  // sync, key, button
  auto posts = world->posts();
  EXPECT_EQ(posts[posts.size() - 2].event.type, et::KEY_DOWN);
  EXPECT_EQ(posts.back().event.type, et::LEFT_MOUSE_DOWN);
  EXPECT_EQ(posts.back().tag, 0);  // annotations are off: see the echo test for tags

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(service->set_loopback(false));
  ASSERT_TRUE(eventually([&] { return status().injected_events == 5; }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // one 20 ms pass, with CI margin
  posts = world->posts();
  EXPECT_EQ(posts[posts.size() - 2].event.type, et::KEY_UP);
  EXPECT_EQ(posts.back().event.type, et::LEFT_MOUSE_UP);
  // Typed keys went through capture, the drain and the injector without leaving a trace.
  EXPECT_THAT(log.read(), ::testing::Not(::testing::HasSubstr("key_code")));

  // A key nothing could post (Pause, named by the backend) is not captured: loopback goes on
  // and replays the next key.
  ASSERT_TRUE(service->set_loopback(true));
  ASSERT_TRUE(eventually([&] { return status().injected_events == 6; }));  // the sync again
  const auto captured = status().captured_events;
  PlatformEvent pause = event(et::KEY_DOWN, {{fld::KEY_CODE, 0}});
  pause.hid = platform::HidUsage{7, 0x48};
  world->push(pause);
  world->push_key(1, true);  // S
  ASSERT_TRUE(eventually([&] { return status().injected_events == 7; }));
  EXPECT_EQ(status().captured_events, captured + 1);
  EXPECT_TRUE(status().loopback_active);
  EXPECT_EQ(status().last_error, std::nullopt);
  EXPECT_EQ(world->posts().back().event.integer_field(fld::KEY_CODE), 1);
}

TEST_F(ServiceFixture, LocalMotionIsObservedInPhysicalPixels) {
  world->set_displays({platform::SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800, 0, {}}});
  displays->replace({});
  ASSERT_TRUE(service->set_forwarder(forwarder));
  ASSERT_TRUE(service->start());
  world->set_cursor({100, 50});
  world->push_move(10, 5);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(forwarder->mutex);
    return !forwarder->observed.empty();
  }));
  EXPECT_EQ(forwarder->observed.front(), (std::array<int, 4>{220, 110, 10, 5}));
}

TEST_F(ServiceFixture, EchoesOfConcurrentInjectionAreNeverConverted) {
  ASSERT_TRUE(service->start());
  world->set_echo(platform::SimEcho::unmarked);
  world->set_post_annotator(
      [] { return static_cast<std::uint8_t>(protocol::current_controller_platform()); });
  auto inject_moves = [&](protocol::RuntimePlatform platform) {
    protocol::ControllerPlatformScope scope(platform);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(injector->inject({InputPayload::PointerMove{1, 0}}));
  };
  std::thread a(inject_moves, protocol::RuntimePlatform::Windows);
  std::thread b(inject_moves, protocol::RuntimePlatform::Macos);
  a.join();
  b.join();
  ASSERT_TRUE(eventually([&] { return status().raw_input_batches == 100; }));
  EXPECT_EQ(status().captured_events, 0u);
  for (const auto& v : world->verdicts()) EXPECT_EQ(v.verdict, TapVerdict::pass);
  std::size_t windows = 0;
  for (const auto& p : world->posts()) {
    windows += p.tag == static_cast<std::uint8_t>(protocol::RuntimePlatform::Windows);
  }
  EXPECT_EQ(windows, 50u);
}

TEST(CaptureStatus, GoldenView) {
  CaptureStatus s;
  s.running = true;
  s.captured_events = 3;
  s.started_at_millis = 1700000000123;
  s.last_error = "boom";
  EXPECT_EQ(s.to_json().dump(),
            R"({"supported":true,"running":true,"rawInputActive":false,"loopbackActive":false,)"
            R"("remoteControlActive":false,"suppressionActive":false,"capturedEvents":3,)"
            R"("injectedEvents":0,"forwardedEvents":0,"rawInputBatches":0,"droppedEvents":0,)"
            R"("emergencyReleases":0,"startedAtMillis":1700000000123,"lastError":"boom",)"
            R"("emergencyHotkey":"Esc × 3"})");
}

}  // namespace
}  // namespace input
