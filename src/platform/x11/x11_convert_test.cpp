// The translation of raw XInput2 events into desktop events, without a server.
#include "platform/x11/x11_convert.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform::x11 {
namespace {

namespace et = event_type;

constexpr int PHYSICAL = 6;
constexpr int XTEST_POINTER = 4;
constexpr int XTEST_KEYBOARD = 5;
const std::vector<int> OWN = {XTEST_POINTER, XTEST_KEYBOARD};

// A few evdev codes of the keyboard page; everything else has no HID key.
std::optional<HidUsage> small_table(std::uint16_t evdev) {
  switch (evdev) {
    case 30:
      return HidUsage{7, 0x04};  // A
    case 42:
      return HidUsage{7, 0xE1};  // left Shift
    case 58:
      return HidUsage{7, 0x39};  // Caps Lock
    default:
      return std::nullopt;
  }
}

ConvertContext context() {
  ConvertContext c;
  c.own_devices = OWN;
  c.from_evdev = small_table;
  c.location = {1919, 500};
  return c;
}

RawInput raw(RawKind kind, std::uint32_t detail, int source = PHYSICAL) {
  RawInput r;
  r.kind = kind;
  r.detail = detail;
  r.source_id = source;
  return r;
}

TEST(X11Convert, ButtonsMapToTheirDesktopTypesAndNumbers) {
  struct Case {
    std::uint32_t x_button;
    std::uint32_t down;
    std::uint32_t up;
    std::int64_t number;
  };
  const Case cases[] = {
      {1, et::LEFT_MOUSE_DOWN, et::LEFT_MOUSE_UP, 0},
      {3, et::RIGHT_MOUSE_DOWN, et::RIGHT_MOUSE_UP, 1},
      {2, et::OTHER_MOUSE_DOWN, et::OTHER_MOUSE_UP, 2},
      {8, et::OTHER_MOUSE_DOWN, et::OTHER_MOUSE_UP, 3},
      {9, et::OTHER_MOUSE_DOWN, et::OTHER_MOUSE_UP, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x_button);
    auto ctx = context();
    auto down = convert_raw(raw(RawKind::button_press, c.x_button), ctx);
    auto up = convert_raw(raw(RawKind::button_release, c.x_button), ctx);
    ASSERT_TRUE(down && up);
    EXPECT_EQ(down->type, c.down);
    EXPECT_EQ(up->type, c.up);
    EXPECT_EQ(down->integer_field(field::BUTTON_NUMBER), c.number);
    EXPECT_EQ(down->location, (Point{1919, 500}));
    EXPECT_EQ(down->integer_field(field::SOURCE_USER_DATA), 0);
    // Posting maps the event back to the same X button.
    EXPECT_EQ(x_button_of(*down), c.x_button);
    EXPECT_EQ(x_button_of(*up), c.x_button);
  }
  auto ctx = context();
  EXPECT_FALSE(convert_raw(raw(RawKind::button_press, 10), ctx));
}

TEST(X11Convert, WheelButtonPressesAreOneLineEachAndReleasesNothing) {
  struct Case {
    std::uint32_t x_button;
    std::int64_t vertical;
    std::int64_t horizontal;
  };
  const Case cases[] = {{4, 1, 0}, {5, -1, 0}, {6, 0, 1}, {7, 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x_button);
    auto ctx = context();
    auto press = convert_raw(raw(RawKind::button_press, c.x_button), ctx);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->type, et::SCROLL_WHEEL);
    EXPECT_EQ(press->integer_field(field::WHEEL_DELTA_AXIS1), c.vertical);
    EXPECT_EQ(press->integer_field(field::WHEEL_DELTA_AXIS2), c.horizontal);
    EXPECT_EQ(press->double_field(field::WHEEL_FIXED_DELTA_AXIS1), double(c.vertical));
    EXPECT_EQ(press->double_field(field::WHEEL_FIXED_DELTA_AXIS2), double(c.horizontal));
    EXPECT_FALSE(convert_raw(raw(RawKind::button_release, c.x_button), ctx));
  }
}

TEST(X11Convert, MotionCarriesFractionsAndIgnoresScrollValuators) {
  auto ctx = context();
  RawInput move = raw(RawKind::motion, 0);
  move.dx = 2.6;
  move.dy = -0.75;
  auto first = convert_raw(move, ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, et::MOUSE_MOVED);
  EXPECT_EQ(first->integer_field(field::DELTA_X), 2);
  EXPECT_EQ(first->integer_field(field::DELTA_Y), 0);
  // The fractions left over make whole points on the next event.
  move.dx = 0.5;
  move.dy = -0.25;
  auto second = convert_raw(move, ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->integer_field(field::DELTA_X), 1);
  EXPECT_EQ(second->integer_field(field::DELTA_Y), -1);

  // Only y moved: x is 0 and keeps its carry.
  RawInput vertical = raw(RawKind::motion, 0);
  vertical.dy = 3;
  auto third = convert_raw(vertical, ctx);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->integer_field(field::DELTA_X), 0);
  EXPECT_EQ(third->integer_field(field::DELTA_Y), 3);

  // Smooth scrolling moves valuators 2 and 3 only; the wheel's button presses count instead.
  EXPECT_FALSE(convert_raw(raw(RawKind::motion, 0), ctx));
}

TEST(X11Convert, KeysCarryTheirHidKeyModifiersIncluded) {
  auto ctx = context();
  auto shift = convert_raw(raw(RawKind::key_press, 42 + 8), ctx);
  ASSERT_TRUE(shift);
  EXPECT_EQ(shift->type, et::KEY_DOWN);
  EXPECT_EQ(shift->hid, (HidUsage{7, 0xE1}));
  auto a_up = convert_raw(raw(RawKind::key_release, 30 + 8), ctx);
  ASSERT_TRUE(a_up);
  EXPECT_EQ(a_up->type, et::KEY_UP);
  EXPECT_EQ(a_up->hid, (HidUsage{7, 0x04}));
  // A key without a HID key is dropped, never sent as some other key.
  EXPECT_FALSE(convert_raw(raw(RawKind::key_press, 200), ctx));
  EXPECT_FALSE(convert_raw(raw(RawKind::key_press, 3), ctx));
}

TEST(X11Convert, CapsLockReportsTheLatchOnPressAndRelease) {
  struct Case {
    RawKind kind;
    bool locked;
    std::uint64_t flags;
  };
  const Case cases[] = {{RawKind::key_press, true, event_flag::CAPS_LOCK},
                        {RawKind::key_release, true, event_flag::CAPS_LOCK},
                        {RawKind::key_press, false, 0},
                        {RawKind::key_release, false, 0}};
  for (const Case& c : cases) {
    auto ctx = context();
    ctx.caps_locked = c.locked;
    auto e = convert_raw(raw(c.kind, CAPS_LOCK_KEYCODE), ctx);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, et::FLAGS_CHANGED);
    EXPECT_EQ(e->integer_field(field::KEY_CODE), MAC_CAPS_LOCK);
    EXPECT_EQ(e->flags, c.flags);
  }
}

TEST(X11Convert, EventsOfTheXtestDevicesAreMarkedAsOurs) {
  auto ctx = context();
  RawInput move = raw(RawKind::motion, 0, XTEST_POINTER);
  move.dx = 1;
  auto moved = convert_raw(move, ctx);
  auto key = convert_raw(raw(RawKind::key_press, 30 + 8, XTEST_KEYBOARD), ctx);
  auto physical = convert_raw(raw(RawKind::key_press, 30 + 8, PHYSICAL), ctx);
  ASSERT_TRUE(moved && key && physical);
  EXPECT_EQ(moved->integer_field(field::SOURCE_USER_DATA), OWN_EVENT_MARKER);
  EXPECT_EQ(key->integer_field(field::SOURCE_USER_DATA), OWN_EVENT_MARKER);
  EXPECT_EQ(physical->integer_field(field::SOURCE_USER_DATA), 0);
}

TEST(X11Convert, PostedButtonsWithoutAnXButtonAreRefused) {
  PlatformEvent e;
  e.type = et::OTHER_MOUSE_DOWN;
  e.set_integer_field(field::BUTTON_NUMBER, 7);
  EXPECT_FALSE(x_button_of(e));
  e.type = et::KEY_DOWN;
  EXPECT_FALSE(x_button_of(e));
}

}  // namespace
}  // namespace platform::x11
