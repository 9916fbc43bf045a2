#include "sharing/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/sim/sim_desktop.hpp"
#include "topology/display_cache.hpp"

namespace sharing {
namespace {

using D = EdgeDirection;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The right side of A = (0, 0, 1920, 1080) beside B = (1920, 500, 1920, 1080): A's uncovered
// piece (476 long) and B's whole edge (1056 long).
const std::vector<EdgeSegment> RIGHT = {{D::Right, 1919, 12, 488, 0},
                                        {D::Right, 3839, 512, 1568, 1}};

TEST(PositionAtRatio, WalksTheSegmentsAndStepsInward) {
  const std::vector<EdgeSegment> left = {{D::Left, 0, 12, 1068, 0}};
  const std::vector<EdgeSegment> top = {{D::Top, 0, 12, 1908, 0}};
  const std::vector<EdgeSegment> bottom = {{D::Bottom, 1079, 12, 1908, 0}};
  struct Case {
    const char* name;
    const std::vector<EdgeSegment>* side;
    double ratio, inset;
    std::size_t segment;  // index into *side
    double x, y;
  };
  const Case cases[] = {
      {"ratio 0 is the first start", &RIGHT, 0, 24, 0, 1919 - 24, 12},
      {"ratio 1 stops at end - 1", &RIGHT, 1, 24, 1, 3839 - 24, 1567},
      {"a whole first segment moves on", &RIGHT, 476.0 / 1532, 9, 1, 3839 - 9, 512},
      {"inside the first", &RIGHT, 100.0 / 1532, 0, 0, 1919, 112},
      {"left steps right", &left, 0.5, 9, 0, 9, 540},
      {"top steps down", &top, 0, 24, 0, 12, 24},
      {"bottom steps up", &bottom, 1, 24, 0, 1907, 1079 - 24},
  };
  for (const auto& c : cases) {
    auto got = position_at_ratio(*c.side, c.ratio, c.inset);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->segment, (*c.side)[c.segment]) << c.name;
    EXPECT_DOUBLE_EQ(got->x, c.x) << c.name;
    EXPECT_DOUBLE_EQ(got->y, c.y) << c.name;
  }
}

TEST(PositionAtRatio, RefusesWhatLiesOffTheSide) {
  struct Case {
    double ratio, inset;
    bool empty;
  };
  const Case cases[] = {{1.5, 0, false},  {-0.1, 0, false},  {NaN, 0, false},
                        {0.5, -1, false}, {0.5, NaN, false}, {0.5, 0, true}};
  for (const auto& c : cases) {
    auto got =
        position_at_ratio(c.empty ? std::span<const EdgeSegment>{} : RIGHT, c.ratio, c.inset);
    ASSERT_FALSE(got.has_value()) << c.ratio << " " << c.inset;
    EXPECT_EQ(got.error(), "invalid edge position");
  }
}

TEST(PointerAtEdge, ClosedExtentWithinSixPointsAcross) {
  const std::array<SideSegments, 2> sides = {SideSegments{D::Right, RIGHT},
                                             SideSegments{D::Top, {{D::Top, 0, 12, 1908, 0}}}};
  struct Case {
    double x, y;
    bool at_edge, near_right;
  };
  const Case cases[] = {
      {3839, 1568, true, true},      // the end counts, unlike a crossing
      {3839, 512, true, true},       // the start
      {3833, 1000, true, true},      // six points inside
      {3832.9, 1000, false, false},  // just beyond
      {3845, 1000, true, true},      // six points outside the line
      {3839, 1580, false, true},     // past the end: only near
      {3839, 1580.5, false, false},  // past the widened end
      {1919, 0, false, true},        // 12 before A's piece
      {500, 3, true, false},         // on the top side
      {NaN, 3, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pointer_at_exposed_edge(sides, c.x, c.y), c.at_edge) << c.x << "," << c.y;
    EXPECT_EQ(pointer_near_segment(RIGHT, c.x, c.y), c.near_right) << c.x << "," << c.y;
  }
  EXPECT_FALSE(pointer_at_exposed_edge({}, 0, 0));
}

TEST(LayoutGeometry, SortsTheRectanglesAndFailsOnTheFirstBadSide) {
  // Given out of order: B first, then A.
  auto geometry = layout_geometry({{1920, 500, 1920, 1080}, {0, 0, 1920, 1080}});
  ASSERT_TRUE(geometry.has_value()) << geometry.error();
  EXPECT_EQ(geometry->rects, (std::vector<Rect>{{0, 0, 1920, 1080}, {1920, 500, 1920, 1080}}));
  ASSERT_EQ(geometry->sides.size(), 4u);
  const D order[] = {D::Left, D::Right, D::Top, D::Bottom};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(geometry->sides[i].direction, order[i]);
  // Monitor indexes refer to the sorted list.
  EXPECT_EQ(geometry->sides[1].segments, RIGHT);

  auto bad = layout_geometry({{0, 0, 100, 100}, {50, 50, 100, 100}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "overlapping or mirrored displays are not supported");
  // A display too short for the margin on its left and right edges has no usable side.
  auto thin = layout_geometry({{0, 0, 1000, 20}});
  ASSERT_FALSE(thin.has_value());
  EXPECT_EQ(thin.error(), "no usable exposed display edge");
}

TEST(LayoutGeometry, SortIsStableOnEveryKey) {
  std::vector<Rect> rects = {
      {0, 10, 5, 5}, {0, 0, 6, 5}, {0, 0, 5, 6}, {-10, 99, 1, 1}, {0, 0, 5, 5}};
  sort_rectangles(rects);
  EXPECT_EQ(rects, (std::vector<Rect>{
                       {-10, 99, 1, 1}, {0, 0, 5, 5}, {0, 0, 5, 6}, {0, 0, 6, 5}, {0, 10, 5, 5}}));
}

TEST(LayoutGeometry, ReadsTheCurrentDisplays) {
  auto world = platform::SimWorld::create();
  topology::DisplayCache cache{std::make_shared<platform::SimDesktop>(world)};
  world->set_displays({platform::SimDisplay{7, {1920, 500, 1920, 1080}, 1920, 1080, 0, {}},
                       platform::SimDisplay{3, {0, 0, 1920, 1080}, 3840, 2160, 0, {}}});
  auto rects = current_rectangles(cache);
  ASSERT_TRUE(rects.has_value());
  EXPECT_EQ(*rects, (std::vector<Rect>{{0, 0, 1920, 1080}, {1920, 500, 1920, 1080}}));
  auto geometry = build_layout_geometry(cache);
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->sides[1].segments, RIGHT);

  world->fail_display_list(-7);
  for (const auto& error :
       {current_rectangles(cache).error(), build_layout_geometry(cache).error()}) {
    EXPECT_EQ(error, "Quartz active display enumeration failed with code -7");
  }
}

TEST(RemoteInjection, OnlyAReportedRefusalFails) {
  transport::RemoteRuntimeView ready;
  ready.injection_ready = true;
  transport::RemoteRuntimeView refused;
  EXPECT_TRUE(ensure_remote_injection_ready(std::nullopt).has_value());
  EXPECT_TRUE(ensure_remote_injection_ready(ready).has_value());
  auto r = ensure_remote_injection_ready(refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "ERR_PERMISSION_REMOTE_INJECTION");
}

TEST(RectJson, KeysInOrderAndNonFiniteAsNull) {
  EXPECT_EQ(util::dump_lossy(rect_json({1.5, -2, 1920, NaN})),
            R"({"x":1.5,"y":-2.0,"width":1920.0,"height":null})");
}

}  // namespace
}  // namespace sharing
