#include "input/remote_input.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "input/sim_held.hpp"
#include "input/test_support.hpp"

namespace input {
namespace {

using protocol::ControllerPlatformScope;
using protocol::EdgeDirection;
using protocol::InputError;
using protocol::InputEvent;
using protocol::InputPayload;
using protocol::KeyboardKey;
using protocol::RuntimePlatform;

InputEvent key_event(std::uint64_t sequence, std::uint16_t usage, bool pressed) {
  return {sequence, 0, {InputPayload::Key{KeyboardKey::hid(7, usage), pressed}}};
}

InputEvent move_event(std::uint64_t sequence) {
  return {sequence, 0, {InputPayload::PointerMove{1, 1}}};
}

InputEvent sync_event(std::uint64_t sequence, KeyboardKey key) {
  return {sequence, 0, {InputPayload::StateSync{{key}, {}, std::nullopt}}};
}

InputEvent button_event(std::uint64_t sequence, bool pressed) {
  return {sequence, 0, {InputPayload::PointerButton{protocol::PointerButton::Left, pressed}}};
}

/// Passes every call to the real injector except the injections it is told to fail.
class FailingInjector final : public protocol::InputInjector {
 public:
  explicit FailingInjector(protocol::InputInjector& inner) : inner_(inner) {}
  /// Injections number `from` to `to` (1-based, inclusive) fail.
  void fail(int from, int to) { from_ = from, to_ = to; }
  std::expected<void, InputError> inject(const InputPayload& p) override {
    ++calls_;
    if (calls_ >= from_ && calls_ <= to_)
      return std::unexpected(InputError::event_creation("test"));
    return inner_.inject(p);
  }
  std::expected<void, InputError> reset_keyboard_state() override {
    return inner_.reset_keyboard_state();
  }
  void bump_pointer_generation() override { inner_.bump_pointer_generation(); }

 private:
  protocol::InputInjector& inner_;
  int calls_ = 0, from_ = 0, to_ = -1;
};

using RemoteInputFixture = InjectorFixture;

TEST_F(RemoteInputFixture, RefusedEventsLeaveStateAndDesktopAlone) {
  struct Case {
    const char* name;
    RuntimePlatform platform;
    std::function<InputEvent()> event;  // built per case: a table of variants trips g++ 12
    std::string error;
  };
  const Case cases[] = {
      {"pointer move", RuntimePlatform::Macos, [] { return move_event(5); },
       "ERR_TRANSPORT_CONTROL_FRAME: 可靠控制流不接受鼠标位移"},
      {"stale sequence", RuntimePlatform::Macos, [] { return key_event(3, 0x04, true); },
       "ERR_TRANSPORT_CONTROL_FRAME: input sequence 3 is not newer than 3"},
      {"key, unknown controller", RuntimePlatform::Unset, [] { return key_event(4, 0x04, true); },
       "ERR_TRANSPORT_INJECTION: input payload is not supported by this backend"},
      {"key, Linux controller", RuntimePlatform::Linux, [] { return key_event(4, 0x04, true); },
       "ERR_TRANSPORT_INJECTION: input payload is not supported by this backend"},
      {"sync with keys, unknown controller", RuntimePlatform::Unset,
       [] { return sync_event(4, KeyboardKey::hid(7, 0x04)); },
       "ERR_TRANSPORT_INJECTION: input payload is not supported by this backend"},
  };
  for (const auto& c : cases) {
    protocol::InputState state;
    state.last_sequence = 3;
    state.pressed_buttons = {protocol::PointerButton::Left};
    const auto before = state;
    world->clear_posts();
    ControllerPlatformScope scope(c.platform);
    auto r = apply_reliable_input(state, c.event(), *injector);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_EQ(state, before) << c.name;
    EXPECT_TRUE(world->posts().empty()) << c.name;
  }
  // Buttons need no keyboard platform.
  protocol::InputState state;
  ControllerPlatformScope scope(RuntimePlatform::Unset);
  EXPECT_TRUE(apply_reliable_input(state, button_event(1, true), *injector));
  EXPECT_EQ(state.pressed_buttons.size(), 1u);
}

// PrintScreen, Pause, F21 and a browser key have no macOS code: a peer whose keyboard has
// them must not lose its session over them, nor leave one held.
TEST_F(RemoteInputFixture, KeysWithoutALocalCodeAreRefusedHarmlesslyAndLoggedOnceEach) {
  LogTail log;
  RefusedKeys refused;
  ControllerPlatformScope scope(RuntimePlatform::Windows);
  protocol::InputState state;
  world->clear_posts();
  const InputEvent refused_events[] = {
      key_event(1, 0x46, true),                                                  // PrintScreen
      {2, 0, {InputPayload::Key{KeyboardKey::windows_scan(0x37, true), true}}},  // PrintScreen
      key_event(3, 0x48, true),                                                  // Pause
      key_event(4, 0x70, true),                                                  // F21
      {5, 0, {InputPayload::Key{KeyboardKey::hid(12, 0x224), true}}},            // Browser Back
      key_event(6, 0x46, false),
  };
  for (const auto& e : refused_events) {
    auto r = apply_reliable_input(state, e, *injector, &refused);
    ASSERT_TRUE(r) << e.sequence << ": " << r.error().display();
    EXPECT_FALSE(*r) << e.sequence;
  }
  EXPECT_EQ(state, protocol::InputState{}) << "nothing recorded, not even a sequence";
  EXPECT_TRUE(world->posts().empty());

  // A state sync keeps the keys it can post.
  const InputEvent sync{
      7,
      0,
      {InputPayload::StateSync{
          {KeyboardKey::hid(7, 0x04), KeyboardKey::hid(7, 0x73)}, {}, std::nullopt}}};  // A, F24
  auto synced = apply_reliable_input(state, sync, *injector, &refused);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_TRUE(*synced);
  EXPECT_EQ(state.pressed_keys, (std::set<KeyboardKey>{KeyboardKey::hid(7, 0x04)}));
  EXPECT_EQ(testing::held_after(world->posts()).count(), 1u);
  // The next key after them goes out as usual.
  auto next = apply_reliable_input(state, key_event(8, 0x05, true), *injector, &refused);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(state.last_sequence, 8u);

  // PrintScreen both ways is one key; Pause, F21, Browser Back and F24 the others.
  EXPECT_EQ(refused.count(), 5u);
  const auto text = log.read();
  for (int n = 1; n <= 5; ++n) {
    EXPECT_NE(text.find(fmt::format("event=remote_key_refused reason=no_local_code "
                                    "distinct_keys={}\n",
                                    n)),
              std::string::npos)
        << n;
  }
  EXPECT_EQ(text.find("distinct_keys=6"), std::string::npos);
}

TEST_F(RemoteInputFixture, AppliedEventsReachTheDesktopAndAReleaseEmptiesIt) {
  ControllerPlatformScope scope(RuntimePlatform::Macos);
  protocol::InputState state;
  world->clear_posts();
  ASSERT_TRUE(apply_reliable_input(state, key_event(1, 0xE1, true), *injector));  // Shift
  ASSERT_TRUE(apply_reliable_input(state, key_event(2, 0x04, true), *injector));  // A
  ASSERT_TRUE(apply_reliable_input(state, button_event(3, true), *injector));
  auto held = testing::held_after(world->posts());
  EXPECT_EQ(held.count(), 3u);
  EXPECT_EQ(state.pressed_keys.size(), 2u);

  ASSERT_TRUE(release_remote_input(state, *injector));
  EXPECT_TRUE(testing::held_after(world->posts()).empty());
  EXPECT_TRUE(state.pressed_keys.empty());
  EXPECT_TRUE(state.pressed_buttons.empty());
  EXPECT_EQ(state.last_sequence, 3u);
  EXPECT_EQ(injector->modifier_flags() & ~platform::event_flag::CAPS_LOCK, 0u);
}

TEST_F(RemoteInputFixture, AFailedInjectionReleasesWhatMightBeDown) {
  ControllerPlatformScope scope(RuntimePlatform::Macos);
  // A state sync pressing two keys: the first goes out, the second fails.
  const InputEvent sync{
      1,
      0,
      {InputPayload::StateSync{
          {KeyboardKey::hid(7, 0x04), KeyboardKey::hid(7, 0x05)}, {}, std::nullopt}}};
  {
    protocol::InputState state;
    FailingInjector failing(*injector);
    failing.fail(2, 2);
    world->clear_posts();
    auto r = apply_reliable_input(state, sync, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "ERR_TRANSPORT_INJECTION: native input event creation failed: test");
    EXPECT_TRUE(state.pressed_keys.empty()) << "both keys released";
    EXPECT_TRUE(testing::held_after(world->posts()).empty());
    EXPECT_EQ(state.last_sequence, std::nullopt) << "the refused event is not recorded";
  }
  {
    protocol::InputState state;
    FailingInjector failing(*injector);
    failing.fail(2, 3);  // the transition's second key and the first release
    auto r = apply_reliable_input(state, sync, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "ERR_TRANSPORT_INJECTION: native input event creation failed: test"
              "；安全释放同时失败：native input event creation failed: test");
    EXPECT_EQ(state.pressed_keys.size(), 2u) << "kept for the next release";
  }
}

struct Placement {
  const char* name;
  std::vector<platform::DisplayBounds> displays;
  EdgeDirection edge;
  double ratio;
  platform::Point at;
};

TEST_F(RemoteInputFixture, HandoffPlacesTheCursorInsideTheEntryEdge) {
  // Left edge of 0..900 with a 12-point margin: 12..888.
  const Placement cases[] = {
      {"middle of the left edge", {{0, 0, 1440, 900}}, EdgeDirection::Left, 0.5, {32, 450}},
      {"ratio 1 stops short of the end", {{0, 0, 1440, 900}}, EdgeDirection::Left, 1.0, {32, 887}},
      {"ratio 0", {{0, 0, 1440, 900}}, EdgeDirection::Top, 0.0, {12, 32}},
      {"right edge", {{0, 0, 1440, 900}}, EdgeDirection::Right, 0.5, {1439 - 32, 450}},
      {"bottom edge", {{0, 0, 1440, 900}}, EdgeDirection::Bottom, 0.5, {720, 899 - 32}},
      {"narrow display", {{0, 0, 20, 900}}, EdgeDirection::Left, 0.5, {19, 450}},
      {"one point wide", {{0, 0, 1, 900}}, EdgeDirection::Left, 0.5, {0, 450}},
      // Two displays stacked: the left edges 12..888 and 912..1788; a quarter of 1752 is 438.
      {"second segment",
       {{0, 0, 1440, 900}, {0, 900, 1440, 900}},
       EdgeDirection::Left,
       0.75,
       {32, 912 + 438}},
  };
  for (const auto& c : cases) {
    std::vector<platform::SimDisplay> displays;
    std::uint32_t id = 1;
    for (const auto& b : c.displays)
      displays.push_back({id++,
                          b,
                          static_cast<std::uint64_t>(b.width),
                          static_cast<std::uint64_t>(b.height),
                          0,
                          {}});
    world->set_displays(displays);
    auto handoff = PointerHandoff::begin_at(*injector, c.edge, c.ratio);
    ASSERT_TRUE(handoff) << c.name << ": " << handoff.error().display();
    EXPECT_EQ(world->cursor(), c.at) << c.name;
    EXPECT_EQ(injector->cached_pointer(), c.at) << c.name << ": motion continues from there";
    EXPECT_FALSE((*handoff)->displays_changed()) << c.name;
  }
}

TEST_F(RemoteInputFixture, HandoffRefusalsMoveNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    double ratio;
    std::string error;
  };
  const Case cases[] = {
      {"NaN", [] {}, std::nan(""), "native input event creation failed: invalid edge position"},
      {"above 1", [] {}, 1.5, "native input event creation failed: invalid edge position"},
      {"below 0", [] {}, -0.1, "native input event creation failed: invalid edge position"},
      {"no display list", [&] { world->fail_display_list(3); }, 0.5,
       "native input event creation failed: pointer display geometry"},
      {"warp refused", [&] { world->set_warp_fails(true); }, 0.5,
       "native input event creation failed: pointer handoff warp"},
  };
  for (const auto& c : cases) {
    world->fail_display_list(std::nullopt);
    world->set_warp_fails(false);
    c.arrange();
    const auto warps = world->warps();
    const auto cursor = world->cursor();
    auto handoff = PointerHandoff::begin_at(*injector, EdgeDirection::Left, c.ratio);
    ASSERT_FALSE(handoff) << c.name;
    EXPECT_EQ(handoff.error().display(), c.error) << c.name;
    EXPECT_EQ(world->cursor(), cursor) << c.name;
    if (std::string(c.name) != "warp refused") {
      EXPECT_EQ(world->warps(), warps) << c.name;
    }
  }
}

TEST_F(RemoteInputFixture, ReturnEdgeCountsOnlyTheChosenSegment) {
  world->set_displays(
      {{1, {0, 0, 1440, 900}, 1440, 900, 0, {}}, {2, {0, 900, 1440, 900}, 1440, 900, 0, {}}});
  auto handoff = PointerHandoff::begin_at(*injector, EdgeDirection::Left, 0.25);
  ASSERT_TRUE(handoff);
  auto& h = **handoff;
  EXPECT_FALSE(h.reached_return_edge(-1, 0).reached) << "32 points inside the edge";
  ASSERT_TRUE(injector->warp_pointer(0, 450));
  EXPECT_FALSE(h.reached_return_edge(1, 0).reached) << "moving inward";
  auto hit = h.reached_return_edge(-3, 0);
  ASSERT_TRUE(hit.reached);
  EXPECT_DOUBLE_EQ(hit.ratio, (450.0 - 12.0) / 1752.0);
  ASSERT_TRUE(injector->warp_pointer(0, 1200));
  EXPECT_FALSE(h.reached_return_edge(-3, 0).reached) << "the other display's segment";

  // The cursor is read when the cache is stale.
  injector->bump_pointer_generation();
  world->set_cursor({0, 450});
  EXPECT_TRUE(h.reached_return_edge(-3, 0).reached);
  world->set_cursor_readable(false);
  EXPECT_FALSE(h.reached_return_edge(-3, 0).reached);

  EXPECT_FALSE(h.displays_changed());
  world->set_displays(
      {{1, {0, 0, 1440, 900}, 1440, 900, 0, {}}, {2, {0, 900, 1280, 900}, 1280, 900, 0, {}}});
  EXPECT_TRUE(h.displays_changed());
  world->fail_display_list(3);
  EXPECT_TRUE(h.displays_changed());
}

}  // namespace
}  // namespace input
