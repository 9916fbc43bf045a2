#include "platform/sim/sim_desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {

constexpr std::uint64_t ALL_MOUSE_AND_KEYS = event_mask_bit(event_type::MOUSE_MOVED) |
                                             event_mask_bit(event_type::KEY_DOWN) |
                                             event_mask_bit(event_type::KEY_UP);

TEST(SimDesktop, MotionMovesTheCursorOnlyWhileAssociated) {
  auto world = SimWorld::create();
  SimDesktop desktop(world);
  std::vector<PlatformEvent> seen;
  auto tap = desktop.create_tap(ALL_MOUSE_AND_KEYS, [&](const PlatformEvent& e) {
    seen.push_back(e);
    return TapVerdict::swallow;
  });
  ASSERT_TRUE(tap);
  (*tap)->enable();
  ASSERT_TRUE((*tap)->is_enabled());

  world->set_cursor({100, 100});
  world->push_move(5, -3);
  desktop.associate_mouse_and_cursor(false);
  world->push_move(7, 7);
  (*tap)->run_slice(std::chrono::milliseconds(50));

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].location, (Point{105, 97}));
  EXPECT_EQ(seen[1].location, (Point{105, 97}));  // frozen, deltas still arrive
  EXPECT_EQ(seen[1].integer_field(field::DELTA_X), 7);
  EXPECT_EQ(world->cursor(), (Point{105, 97}));
  ASSERT_EQ(world->verdicts().size(), 2u);
  EXPECT_EQ(world->verdicts()[0].verdict, TapVerdict::swallow);
}

TEST(SimDesktop, TapStepsFailAsTold) {
  auto world = SimWorld::create();
  SimDesktop desktop(world);
  auto pass = [](const PlatformEvent&) { return TapVerdict::pass; };
  for (TapStep step : {TapStep::create, TapStep::source, TapStep::run_loop}) {
    world->fail_tap_step(step);
    auto tap = desktop.create_tap(ALL_MOUSE_AND_KEYS, pass);
    ASSERT_FALSE(tap);
    EXPECT_EQ(tap.error().step, step);
    EXPECT_FALSE(tap.error().reason.empty());
  }
  world->fail_tap_step(std::nullopt);
  world->fail_enables(2);
  auto tap = desktop.create_tap(ALL_MOUSE_AND_KEYS, pass);
  ASSERT_TRUE(tap);
  (*tap)->enable();
  (*tap)->enable();
  EXPECT_FALSE((*tap)->is_enabled());
  (*tap)->enable();
  EXPECT_TRUE((*tap)->is_enabled());

  // Events outside the mask reach nobody; a disabled tap gets only the notification.
  world->push_scroll(1, 0);
  world->disable_tap(event_type::TAP_DISABLED_BY_TIMEOUT);
  world->push_key(0, true);
  (*tap)->run_slice(std::chrono::milliseconds(10));
  ASSERT_EQ(world->verdicts().size(), 1u);
  EXPECT_EQ(world->verdicts()[0].event.type, event_type::TAP_DISABLED_BY_TIMEOUT);
  EXPECT_FALSE((*tap)->is_enabled());
}

TEST(SimDesktop, UnmarkedEchoReachesTheTapWhileThePostRuns) {
  auto world = SimWorld::create();
  SimDesktop desktop(world);
  std::atomic<bool> posting{false};
  std::vector<std::pair<std::int64_t, bool>> seen;  // (field 42, post still running)
  auto tap = desktop.create_tap(ALL_MOUSE_AND_KEYS, [&](const PlatformEvent& e) {
    seen.emplace_back(e.integer_field(field::SOURCE_USER_DATA), posting.load());
    return TapVerdict::pass;
  });
  ASSERT_TRUE(tap);
  (*tap)->enable();
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    while (!stop) (*tap)->run_slice(std::chrono::milliseconds(5));
  });

  world->set_echo(SimEcho::unmarked);
  world->set_post_annotator([] { return std::uint8_t{7}; });
  PlatformEvent e;
  e.type = event_type::KEY_DOWN;
  e.set_integer_field(field::KEY_CODE, 0);
  e.set_integer_field(field::SOURCE_USER_DATA, 0x4D514154);
  posting = true;
  EXPECT_TRUE(desktop.post(e));
  posting = false;
  stop = true;
  runner.join();

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::int64_t{0}, true));
  ASSERT_EQ(world->posts().size(), 1u);
  EXPECT_EQ(world->posts()[0].tag, 7);
  EXPECT_TRUE(desktop.key_down(0));

  world->fail_posts(1);
  EXPECT_FALSE(desktop.post(e));
  EXPECT_TRUE(desktop.post(e));
}

TEST(UnavailableDesktop, RefusesEverythingWithItsReason) {
  auto desktop = unavailable_desktop("no X server");
  EXPECT_EQ(desktop->privacy_probe().reason, "no X server");
  EXPECT_FALSE(desktop->privacy_probe().listen);
  auto tap = desktop->create_tap(ALL_MOUSE_AND_KEYS,
                                 [](const PlatformEvent&) { return TapVerdict::pass; });
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().step, TapStep::create);
  EXPECT_EQ(tap.error().reason, "no X server");
  EXPECT_FALSE(desktop->post(PlatformEvent{}));
  auto displays = desktop->active_displays(32);
  ASSERT_TRUE(displays);
  EXPECT_TRUE(displays->empty());
}

}  // namespace
}  // namespace platform
