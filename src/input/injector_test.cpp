#include "input/injector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input/remote_input.hpp"
#include "input/test_support.hpp"

namespace input {
namespace {

using platform::PlatformEvent;
using protocol::ControllerPlatformScope;
using protocol::InputPayload;
using protocol::KeyboardKey;
using protocol::PointerButton;
using protocol::RuntimePlatform;
namespace et = platform::event_type;
namespace fld = platform::field;
using namespace std::chrono_literals;

InputPayload key(std::uint16_t usage, bool pressed) {
  return {InputPayload::Key{KeyboardKey::hid(7, usage), pressed}};
}
InputPayload press(PointerButton b, bool pressed = true) {
  return {InputPayload::PointerButton{b, pressed}};
}

TEST_F(InjectorFixture, ClickCountsFollowTimeDistanceAndButton) {
  struct Step {
    std::chrono::milliseconds after;
    platform::Point at;
    PointerButton button;
    std::int64_t click_state;
  };
  const Step steps[] = {
      {0ms, {100, 100}, PointerButton::Left, 1},
      {400ms, {100, 100}, PointerButton::Left, 2},
      {500ms, {103, 104}, PointerButton::Left, 3},  // 500 ms and 5 points still count
      {100ms, {103, 104}, PointerButton::Left, 1},  // wraps after 3
      {600ms, {103, 104}, PointerButton::Left, 1},
      {100ms, {109, 104}, PointerButton::Left, 1},  // 6 points away
      {100ms, {109, 104}, PointerButton::Right, 1},
  };
  for (const auto& s : steps) {
    clock.advance(s.after);
    world->set_cursor(s.at);
    world->clear_posts();
    ASSERT_TRUE(injector->inject(press(s.button)));
    ASSERT_TRUE(injector->inject(press(s.button, false)));
    auto posts = world->posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].event.integer_field(fld::CLICK_STATE), s.click_state);
    EXPECT_EQ(posts[1].event.integer_field(fld::CLICK_STATE), s.click_state);  // release keeps it
    EXPECT_EQ(posts[0].event.integer_field(fld::SOURCE_USER_DATA), LOOPBACK_MARKER);
  }
  // Button kinds, their types and numbers.
  world->clear_posts();
  ASSERT_TRUE(injector->inject(press(PointerButton::Forward)));
  ASSERT_TRUE(injector->inject({InputPayload::PointerMove{1, 0}}));
  auto posts = world->posts();
  EXPECT_EQ(posts[0].event.type, et::OTHER_MOUSE_DOWN);
  EXPECT_EQ(posts[0].event.integer_field(fld::BUTTON_NUMBER), 4);
  EXPECT_EQ(posts[1].event.type, et::OTHER_MOUSE_DRAGGED);  // motion with a held button drags
  EXPECT_EQ(posts[1].event.integer_field(fld::BUTTON_NUMBER), 4);
}

TEST_F(InjectorFixture, WheelFields) {
  struct Case {
    std::int16_t h, v;
    std::int64_t lines_v, lines_h, point_v, point_h;
    double fixed_v;
  };
  const Case cases[] = {
      {0, 30, 1, 0, 3, 0, 0.25},  // a fraction of a notch still scrolls one line
      {0, -30, -1, 0, -3, 0, -0.25},
      {0, 240, 2, 0, 24, 0, 2.0},
      {-180, 0, 0, -2, 0, -18, 0.0},  // -1.5 lines round away from zero
  };
  for (const auto& c : cases) {
    world->clear_posts();
    ASSERT_TRUE(injector->inject({InputPayload::Wheel{c.h, c.v}}));
    auto posts = world->posts();
    ASSERT_EQ(posts.size(), 1u);
    const auto& e = posts[0].event;
    EXPECT_EQ(e.type, et::SCROLL_WHEEL);
    EXPECT_EQ(e.integer_field(fld::WHEEL_DELTA_AXIS1), c.lines_v) << c.v;
    EXPECT_EQ(e.integer_field(fld::WHEEL_DELTA_AXIS2), c.lines_h) << c.h;
    EXPECT_EQ(e.integer_field(fld::WHEEL_POINT_DELTA_AXIS1), c.point_v);
    EXPECT_EQ(e.integer_field(fld::WHEEL_POINT_DELTA_AXIS2), c.point_h);
    EXPECT_DOUBLE_EQ(e.double_field(fld::WHEEL_FIXED_DELTA_AXIS1), c.fixed_v);
    EXPECT_EQ(e.flags, 0u);
  }
  world->clear_posts();
  ASSERT_TRUE(injector->inject({InputPayload::Wheel{0, 0}}));
  EXPECT_TRUE(world->posts().empty());
}

TEST_F(InjectorFixture, ModifiersPostAsFlagsChangedAndKeepTheOtherSide) {
  ControllerPlatformScope mac(RuntimePlatform::Macos);
  ASSERT_TRUE(injector->inject(key(0xE1, true)));  // left Shift
  ASSERT_TRUE(injector->inject(key(0xE5, true)));  // right Shift
  ASSERT_TRUE(injector->inject(key(0xE1, false)));
  ASSERT_TRUE(injector->inject(key(0x04, true)));  // A
  auto posts = world->posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].event.type, et::FLAGS_CHANGED);
  EXPECT_EQ(posts[0].event.integer_field(fld::KEY_CODE), 56);
  EXPECT_EQ(posts[1].event.integer_field(fld::KEY_CODE), 60);
  EXPECT_EQ(posts[2].event.flags & platform::event_flag::SHIFT, platform::event_flag::SHIFT);
  EXPECT_EQ(posts[3].event.type, et::KEY_DOWN);
  EXPECT_EQ(posts[3].event.integer_field(fld::KEY_CODE), 0);
  EXPECT_EQ(posts[3].event.flags, platform::event_flag::SHIFT);
  EXPECT_EQ(posts[3].event.hid, (platform::HidUsage{7, 0x04}));

  // A Windows controller's Control arrives as Command.
  ControllerPlatformScope windows(RuntimePlatform::Windows);
  ASSERT_TRUE(injector->inject(key(0xE0, true)));
  EXPECT_EQ(world->posts().back().event.integer_field(fld::KEY_CODE), 55);
  EXPECT_NE(injector->modifier_flags() & platform::event_flag::COMMAND, 0u);
}

TEST_F(InjectorFixture, SpaceWithControlFromWindowsSwitchesTheInputSource) {
  ControllerPlatformScope windows(RuntimePlatform::Windows);
  ASSERT_TRUE(injector->inject(key(0xE0, true)));  // Ctrl, Command after the swap
  world->clear_posts();
  for (bool pressed : {true, true, true, false}) ASSERT_TRUE(injector->inject(key(0x2C, pressed)));
  EXPECT_TRUE(world->posts().empty());
  EXPECT_EQ(world->current_source(), "com.apple.keylayout.German");  // switched once

  ASSERT_TRUE(injector->inject(key(0xE1, true)));  // with Shift too, Space is typed
  world->clear_posts();
  ASSERT_TRUE(injector->inject(key(0x2C, true)));
  ASSERT_TRUE(injector->inject(key(0x2C, false)));
  ASSERT_EQ(world->posts().size(), 2u);
  EXPECT_EQ(world->posts()[0].event.integer_field(fld::KEY_CODE), 49);
  EXPECT_EQ(world->current_source(), "com.apple.keylayout.German");
}

TEST_F(InjectorFixture, CapsLockTapAndHoldFromWindows) {
  ControllerPlatformScope windows(RuntimePlatform::Windows);
  ASSERT_TRUE(injector->inject(key(0x39, true)));
  clock.advance(299ms);
  ASSERT_TRUE(injector->inject(key(0x39, false)));
  EXPECT_EQ(world->current_source(), "com.apple.keylayout.German");
  EXPECT_FALSE(world->caps_latch());

  ASSERT_TRUE(injector->inject(key(0x39, true)));
  clock.advance(150ms);
  ASSERT_TRUE(injector->inject(key(0x39, true)));  // repeat keeps the first instant
  clock.advance(150ms);
  ASSERT_TRUE(injector->inject(key(0x39, false)));
  EXPECT_TRUE(world->caps_latch());
  EXPECT_NE(injector->modifier_flags() & platform::event_flag::CAPS_LOCK, 0u);
  EXPECT_EQ(world->current_source(), "com.apple.keylayout.German");

  auto r = injector->inject(key(0x39, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "native input event creation failed: caps release without press");
  EXPECT_TRUE(world->posts().empty());  // Caps Lock is never posted as a key
}

TEST_F(InjectorFixture, CapsLockFromMacosTogglesOncePerCycle) {
  ControllerPlatformScope mac(RuntimePlatform::Macos);
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (bool pressed : {true, true, true, false}) {
      ASSERT_TRUE(injector->inject(key(0x39, pressed)));
    }
    EXPECT_EQ(world->caps_latch(), cycle == 0);
  }
  // A release without a press is harmless for a macOS controller.
  EXPECT_TRUE(injector->inject(key(0x39, false)));
}

TEST_F(InjectorFixture, LatchFailures) {
  ControllerPlatformScope mac(RuntimePlatform::Macos);
  world->set_latch_stuck(true);
  auto r = injector->inject(key(0x39, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "native input event creation failed: native Caps Lock latch did not update");
  EXPECT_GE(clock_steps, 50);  // polled every 2 ms for the whole 100 ms
  // The failed press was dropped, so the next one tries again.
  world->set_latch_stuck(false);
  ASSERT_TRUE(injector->inject(key(0x39, true)));
  EXPECT_TRUE(world->caps_latch());

  struct Case {
    platform::LatchStep step;
    const char* text;
  };
  const Case cases[] = {{platform::LatchStep::matching, "IOHIDSystem matching dictionary"},
                        {platform::LatchStep::connection, "IOHIDSystem parameter connection"},
                        {platform::LatchStep::read, "read native Caps Lock latch"}};
  for (const auto& c : cases) {
    world->fail_latch(c.step);
    auto reset = injector->reset_keyboard_state();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), InputError::event_creation(c.text));
  }
}

TEST_F(InjectorFixture, GateAndControllerChecks) {
  const InputPayload payloads[] = {{InputPayload::PointerMove{1, 1}},
                                   press(PointerButton::Left),
                                   {InputPayload::Wheel{0, 120}},
                                   key(0x04, true),
                                   {InputPayload::StateSync{}}};
  injector->swap_authorized(false);
  for (const auto& p : payloads) {
    auto r = injector->inject(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::permission_denied());
  }
  EXPECT_TRUE(world->posts().empty());
  injector->swap_authorized(true);

  // No controller known: keys and lock states are refused, motion and buttons are not.
  EXPECT_EQ(injector->inject(key(0x04, true)).error(), InputError::unsupported());
  EXPECT_EQ(injector->inject({InputPayload::StateSync{{}, {}, protocol::LockState{}}}).error(),
            InputError::unsupported());
  EXPECT_TRUE(injector->inject({InputPayload::StateSync{}}));
  EXPECT_TRUE(injector->inject({InputPayload::PointerMove{1, 1}}));
  ControllerPlatformScope linux_peer(RuntimePlatform::Linux);
  EXPECT_EQ(injector->inject({InputPayload::PointerMove{1, 1}}).error(), InputError::unsupported());
  ControllerPlatformScope mac(RuntimePlatform::Macos);
  EXPECT_EQ(injector->inject({InputPayload::Key{KeyboardKey::hid(7, 0x48), true}}).error(),
            InputError::unsupported());  // Pause has no macOS code
}

TEST_F(InjectorFixture, PointerCacheChainsFractionsAndYieldsToTheRealCursor) {
  world->set_cursor({100, 100});
  ASSERT_TRUE(injector->warp_pointer(200.25, 300.75));
  ASSERT_TRUE(injector->inject({InputPayload::PointerMove{3, -2}}));
  auto e = world->posts().back().event;
  EXPECT_EQ(e.location, (platform::Point{203.25, 298.75}));
  EXPECT_EQ(e.integer_field(fld::DELTA_X), 3);   // round(203.25) - round(200.25)
  EXPECT_EQ(e.integer_field(fld::DELTA_Y), -2);  // round(298.75) - round(300.75)

  // Within 30 ms the cache wins even though the cursor was moved by someone else.
  world->set_cursor({50.0, 298.0});
  clock.advance(29ms);
  ASSERT_TRUE(injector->inject({InputPayload::PointerMove{1, 0}}));
  EXPECT_EQ(world->posts().back().event.location, (platform::Point{204.25, 298.75}));

  // Older: the cursor wins, but an axis that still rounds alike keeps its fraction.
  clock.advance(31ms);
  world->set_cursor({50.0, 299.0});
  ASSERT_TRUE(injector->inject({InputPayload::PointerMove{1, 1}}));
  EXPECT_EQ(world->posts().back().event.location, (platform::Point{51.0, 299.75}));

  // A new generation forgets the cache at once.
  injector->bump_pointer_generation();
  world->set_cursor({10, 10});
  ASSERT_TRUE(injector->inject({InputPayload::PointerMove{0, 0}}));
  EXPECT_EQ(world->posts().back().event.location, (platform::Point{10, 10}));

  // Clamped to the display; the cursor cannot be read; warp refusals.
  ASSERT_TRUE(injector->inject({InputPayload::PointerMove{5000, 0}}));
  EXPECT_EQ(world->posts().back().event.location, (platform::Point{1439, 10}));
  injector->bump_pointer_generation();
  world->set_cursor_readable(false);
  EXPECT_EQ(injector->inject({InputPayload::PointerMove{1, 1}}).error(),
            InputError::event_creation("pointer location"));
  EXPECT_EQ(injector->warp_pointer(std::nan(""), 0).error(), "invalid pointer coordinates");
  world->set_warp_fails(true);
  EXPECT_EQ(injector->warp_pointer(1, 1).error(), "pointer warp failed");
}

TEST_F(InjectorFixture, MediaKeysPostSystemDefinedEvents) {
  ControllerPlatformScope mac(RuntimePlatform::Macos);
  ASSERT_TRUE(injector->inject({InputPayload::Key{KeyboardKey::hid(12, 0xE9), true}}));
  ASSERT_TRUE(injector->inject({InputPayload::Key{KeyboardKey::hid(12, 0xE9), false}}));
  auto posts = world->posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].event.type, et::SYSTEM_DEFINED);
  EXPECT_EQ(posts[0].event.subtype, 8);
  EXPECT_EQ(posts[0].event.data1, 0x0A00);  // volume up is key type 0
  EXPECT_EQ(posts[1].event.data1, 0x0B00);
  EXPECT_EQ(posts[0].event.data2, -1);
  EXPECT_EQ(posts[0].event.hid, (platform::HidUsage{12, 0xE9}));
  world->fail_posts(1);
  EXPECT_EQ(injector->inject({InputPayload::Key{KeyboardKey::hid(12, 0xCD), true}}).error(),
            InputError::event_creation("media key"));
}

TEST_F(InjectorFixture, TypedTextLeavesNoKeyCodeInTheLog) {
  LogTail log;
  ControllerPlatformScope mac(RuntimePlatform::Macos);
  // "hunter2" and Return, the way a remote password would arrive.
  for (std::uint16_t usage : {0x0B, 0x18, 0x11, 0x17, 0x08, 0x15, 0x1F, 0x28}) {
    ASSERT_TRUE(injector->inject(key(usage, true)));
    ASSERT_TRUE(injector->inject(key(usage, false)));
  }
  ASSERT_TRUE(injector->inject({InputPayload::Key{KeyboardKey::hid(12, 0xE2), true}}));
  const std::string text = log.read();
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("key_code")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("inject_key")));
  EXPECT_THAT(text, ::testing::HasSubstr("event=inject_media_macos key_type=0x7 pressed=true"));
}

TEST_F(InjectorFixture, ReleaseHeldInputReleasesAndResets) {
  ControllerPlatformScope mac(RuntimePlatform::Macos);
  protocol::InputState state;
  state.pressed_keys = {KeyboardKey::hid(7, 0xE1), KeyboardKey::hid(7, 0x04)};
  state.pressed_buttons = {PointerButton::Left};
  state.last_sequence = 9;
  ASSERT_TRUE(injector->inject(key(0xE1, true)));
  world->clear_posts();

  auto released = release_held_input(state, *injector);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, 3u);
  auto posts = world->posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].event.type, et::KEY_UP);         // ordinary keys first
  EXPECT_EQ(posts[1].event.type, et::LEFT_MOUSE_UP);  // then buttons
  EXPECT_EQ(posts[2].event.type, et::FLAGS_CHANGED);  // modifiers last
  EXPECT_TRUE(state.pressed_keys.empty());
  EXPECT_EQ(state.last_sequence, 9u);
  EXPECT_EQ(injector->modifier_flags(), 0u);

  // A failing release leaves the state for the next attempt.
  state.pressed_keys = {KeyboardKey::hid(7, 0x04)};
  world->fail_posts(1);
  auto failed = release_held_input(state, *injector);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), InputError::event_creation("keyboard"));
  EXPECT_EQ(state.pressed_keys.size(), 1u);
}

}  // namespace
}  // namespace input
