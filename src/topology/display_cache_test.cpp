#include "topology/display_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/sim/sim_desktop.hpp"

namespace topology {
namespace {

using platform::SimDisplay;
using platform::SimWorld;

// Two displays: a 1440x900-point Retina main display and a 1920x1080 one to its right.
struct TwoDisplays : ::testing::Test {
  std::shared_ptr<SimWorld> world = SimWorld::create();
  DisplayCache cache{std::make_shared<platform::SimDesktop>(world)};
  void SetUp() override {
    world->set_displays({SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800, 0, {}},
                         SimDisplay{2, {1440, 0, 1920, 1080}, 1920, 1080, 0, {}}});
  }
};

TEST_F(TwoDisplays, LogicalPointsMapThroughTheirDisplay) {
  struct Case {
    double x, y;
    std::pair<std::int32_t, std::int32_t> physical;
  };
  const Case cases[] = {
      {720.25, 450, {1441, 900}},   // main display, 2 pixels per point
      {1442, -1, {1442, 0}},        // one point of slack above the second display
      {2000.4, 10, {2000, 10}},     // second display, 1:1
      {1440, 900.5, {2880, 1800}},  // right on the main display's edge: first match wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache.display_for_logical_point(c.x, c.y), c.physical) << c.x << "," << c.y;
  }
  // Filled on the first miss, then read without asking the system again.
  EXPECT_EQ(world->display_queries(), 1u);
  EXPECT_EQ(cache.geometry().size(), 2u);
}

TEST_F(TwoDisplays, AMissRefreshesAndFallsBackToTheFirstDisplay) {
  cache.replace({DisplayGeometry{0, 0, 100, 100, 1, 0, 0, 100, 100}});
  // Outside the stale entry: the fresh list is taken and replaces the cache.
  EXPECT_EQ(cache.display_for_logical_point(1500, 20), (std::pair{1500, 20}));
  EXPECT_EQ(cache.rects().size(), 2u);
  // Outside every display: the first fresh entry, with the point clamped into it.
  EXPECT_EQ(cache.display_for_logical_point(-500, 5000), (std::pair{0, 1800}));
  // The system cannot answer: the first cached entry.
  world->fail_display_list(-1);
  EXPECT_EQ(cache.display_for_logical_point(-500, 0), (std::pair{0, 0}));
}

TEST_F(TwoDisplays, NoDisplayAtAllGivesTheRoundedPoint) {
  world->set_displays({});
  EXPECT_EQ(cache.display_for_logical_point(10.4, 20.6), (std::pair{10, 21}));
  EXPECT_EQ(cache.display_for_logical_point(-0.5, 1e300),
            (std::pair{-1, std::numeric_limits<std::int32_t>::max()}));
}

TEST_F(TwoDisplays, ClampToDisplays) {
  struct Case {
    double x, y;
    std::pair<double, double> clamped;
  };
  const Case cases[] = {
      {100.5, 200.25, {100.5, 200.25}},  // on a display: unchanged, fractions kept
      {-30, 450, {0, 450}},
      {1000, 1000, {1000, 899}},   // below the main display
      {1500, 1200, {1500, 1079}},  // below the taller second display
      {4000, -10, {3359, 0}},      // beyond the right edge
  };
  for (const auto& c : cases) {
    auto r = cache.clamp_to_displays(c.x, c.y);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.clamped) << c.x << "," << c.y;
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = cache.clamp_to_displays(bad, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid pointer coordinates");
  }
}

TEST(DisplayCache, ClampWithoutDisplaysKeepsThePoint) {
  auto world = SimWorld::create();
  world->set_displays({SimDisplay{1, {0, 0, 1440, 900}, 1440, 900, 0, {}}});
  DisplayCache cache(std::make_shared<platform::SimDesktop>(world));
  EXPECT_EQ(*cache.clamp_to_displays(1500, 10), (std::pair{1439.0, 10.0}));
  cache.replace({});
  world->set_displays({});
  EXPECT_EQ(*cache.clamp_to_displays(1500, 10), (std::pair{1500.0, 10.0}));
  auto bounds = cache.active_display_bounds();
  ASSERT_TRUE(bounds);
  EXPECT_TRUE(bounds->empty());
  world->fail_display_list(-7);
  EXPECT_EQ(cache.active_display_bounds().error(),
            "Quartz active display enumeration failed with code -7");
}

}  // namespace
}  // namespace topology
