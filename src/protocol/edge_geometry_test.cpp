#include "protocol/edge_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace protocol {
namespace {

using D = EdgeDirection;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A = (0, 0, 1920, 1080) with B beside it on the right, level or moved down by 500.
const std::vector<Rect> SIDE_BY_SIDE = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
const std::vector<Rect> STAGGERED = {{0, 0, 1920, 1080}, {1920, 500, 1920, 1080}};

std::vector<EdgeSegment> segments_of(const std::vector<Rect>& rects, D side, double margin = 12) {
  auto s = exposed_segments(rects, side, margin);
  EXPECT_TRUE(s.has_value()) << s.error();
  return s.value_or(std::vector<EdgeSegment>{});
}

TEST(ExposedSegments, SidesOfTouchingDisplays) {
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    D side;
    std::vector<EdgeSegment> expected;
  };
  const Case cases[] = {
      {"level: A's right edge is covered", SIDE_BY_SIDE, D::Right, {{D::Right, 3839, 12, 1068, 1}}},
      {"level: top holds both",
       SIDE_BY_SIDE,
       D::Top,
       {{D::Top, 0, 12, 1908, 0}, {D::Top, 0, 1932, 3828, 1}}},
      {"level: bottom edge line is y + height - 1",
       SIDE_BY_SIDE,
       D::Bottom,
       {{D::Bottom, 1079, 12, 1908, 0}, {D::Bottom, 1079, 1932, 3828, 1}}},
      {"staggered: right sorted by start",
       STAGGERED,
       D::Right,
       {{D::Right, 1919, 12, 488, 0}, {D::Right, 3839, 512, 1568, 1}}},
      {"staggered: left keeps B's uncovered piece",
       STAGGERED,
       D::Left,
       {{D::Left, 0, 12, 1068, 0}, {D::Left, 1920, 1092, 1568, 1}}},
      // A leftover of exactly twice the margin is dropped, 24.5 leaves a segment of 0.5.
      {"leftover of 24 dropped",
       {{0, 0, 100, 100}, {100, 24, 100, 100}},
       D::Right,
       {{D::Right, 199, 36, 112, 1}}},
      {"leftover of 24.5 kept",
       {{0, 0, 100, 100}, {100, 24.5, 100, 100}},
       D::Right,
       {{D::Right, 99, 12, 12.5, 0}, {D::Right, 199, 36.5, 112.5, 1}}},
      // Borders closer than 0.01 face each other.
      {"gap of 0.005 faces",
       {{0, 0, 100, 100}, {100.005, 0, 100, 100}},
       D::Right,
       {{D::Right, 100.005 + 100 - 1, 12, 88, 1}}},
      {"gap of 0.02 does not",
       {{0, 0, 100, 100}, {100.02, 0, 100, 100}},
       D::Right,
       {{D::Right, 99, 12, 88, 0}, {D::Right, 100.02 + 100 - 1, 12, 88, 1}}},
      // A display on each side of A's middle splits its edge into three pieces.
      {"split in the middle",
       {{0, 0, 100, 300}, {100, 50, 50, 50}, {100, 150, 50, 50}},
       D::Right,
       {{D::Right, 99, 12, 38, 0},
        {D::Right, 149, 62, 88, 1},
        {D::Right, 99, 112, 138, 0},
        {D::Right, 149, 162, 188, 2},
        {D::Right, 99, 212, 288, 0}}},
  };
  for (const auto& c : cases) {
    auto got = exposed_segments(c.rects, c.side, 12);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  EXPECT_EQ(segments_of({{0, 0, 10, 10}}, D::Left, 0),
            (std::vector<EdgeSegment>{{D::Left, 0, 0, 10, 0}}));
}

TEST(ExposedSegments, RefusesBadGeometry) {
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    double margin;
    const char* error;
  };
  const Case cases[] = {
      {"no display", {}, 12, "invalid or empty display geometry"},
      {"negative margin", SIDE_BY_SIDE, -1, "invalid or empty display geometry"},
      {"NaN margin", SIDE_BY_SIDE, NaN, "invalid or empty display geometry"},
      {"zero width", {{0, 0, 0, 100}}, 12, "invalid display rectangle"},
      {"negative height", {{0, 0, 100, -5}}, 12, "invalid display rectangle"},
      {"infinite x", {{INF, 0, 100, 100}}, 12, "invalid display rectangle"},
      {"x + width overflows", {{1.7e308, 0, 1.7e308, 100}}, 12, "invalid display rectangle"},
      {"contained",
       {{0, 0, 100, 100}, {10, 10, 20, 20}},
       12,
       "overlapping or mirrored displays are not supported"},
      {"mirrored",
       {{0, 0, 100, 100}, {0, 0, 100, 100}},
       12,
       "overlapping or mirrored displays are not supported"},
      // Rectangles are checked in order: the earlier fault is the one reported.
      {"overlap before a bad rectangle",
       {{0, 0, 100, 100}, {50, 50, 100, 100}, {0, 0, 0, 0}},
       12,
       "overlapping or mirrored displays are not supported"},
      {"bad rectangle before an overlap",
       {{0, 0, 100, 100}, {0, 0, 0, 0}, {50, 50, 100, 100}},
       12,
       "invalid display rectangle"},
      {"too small for the margin", {{0, 0, 24, 24}}, 12, "no usable exposed display edge"},
  };
  for (const auto& c : cases) {
    auto got = exposed_segments(c.rects, D::Right, c.margin);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST(ExposedSegments, TouchingCornersAreNotOverlaps) {
  // Diagonal neighbours share one corner only; each keeps its whole edges.
  const std::vector<Rect> rects = {{0, 0, 100, 100}, {100, 100, 100, 100}};
  EXPECT_EQ(segments_of(rects, D::Right),
            (std::vector<EdgeSegment>{{D::Right, 99, 12, 88, 0}, {D::Right, 199, 112, 188, 1}}));
}

TEST(CrossingRatio, PushesOutThroughOneSide) {
  const auto right = segments_of(SIDE_BY_SIDE, D::Right);    // 3839, 12..1068
  const auto staggered = segments_of(STAGGERED, D::Right);   // 1919, 12..488; 3839, 512..1568
  const auto left = segments_of(STAGGERED, D::Left);         // 0, 12..1068; 1920, 1092..1568
  const auto top = segments_of(SIDE_BY_SIDE, D::Top);        // 0, 12..1908; 0, 1932..3828
  const auto bottom = segments_of(SIDE_BY_SIDE, D::Bottom);  // 1079, same extents
  struct Case {
    const char* name;
    const std::vector<EdgeSegment>* side;
    double x, y, dx, dy, tolerance;
    std::optional<EdgeCrossing> expected;
  };
  const Case cases[] = {
      {"on the line moving out", &right, 3839, 540, 1, 0, 6, EdgeCrossing{0, 0.5}},
      {"moving back in", &right, 3839, 540, -1, 0, 6, std::nullopt},
      {"not moving across", &right, 3839, 540, 0, 5, 6, std::nullopt},
      {"at start", &right, 3839, 12, 1, 0, 6, EdgeCrossing{0, 0}},
      {"at end (half-open)", &right, 3839, 1068, 1, 0, 6, std::nullopt},
      {"just before end", &right, 3839, 1067.5, 1, 0, 6, EdgeCrossing{0, 1055.5 / 1056}},
      {"6 points inside", &right, 3833, 540, 1, 0, 6, EdgeCrossing{0, 0.5}},
      {"beyond the tolerance", &right, 3832.9, 540, 1, 0, 6, std::nullopt},
      {"within the last pixel", &right, 3839.5, 540, 1, 0, 6, EdgeCrossing{0, 0.5}},
      {"outside the display", &right, 3840, 540, 1, 0, 6, std::nullopt},
      {"second segment counts the first", &staggered, 3839, 512, 1, 0, 6,
       EdgeCrossing{1, 476.0 / 1532}},
      {"first segment of two", &staggered, 1919, 250, 3, 0, 6, EdgeCrossing{0, 238.0 / 1532}},
      {"left side", &left, 0, 1068 - 0.5, -2, 0, 6, EdgeCrossing{0, 1055.5 / 1532}},
      {"left of the line", &left, -0.5, 500, -1, 0, 6, std::nullopt},
      {"left moving right", &left, 0, 500, 1, 0, 6, std::nullopt},
      {"top side", &top, 1932, 0, 0, -1, 6, EdgeCrossing{1, 1896.0 / 3792}},
      {"bottom side", &bottom, 12, 1079, 0, 1, 6, EdgeCrossing{0, 0}},
      {"bottom moving up", &bottom, 12, 1079, 0, -1, 6, std::nullopt},
      {"NaN position", &right, NaN, 540, 1, 0, 6, std::nullopt},
      {"infinite motion", &right, 3839, 540, INF, 0, 6, std::nullopt},
      {"negative tolerance", &right, 3839, 540, 1, 0, -1, std::nullopt},
      {"NaN tolerance", &right, 3839, 540, 1, 0, NaN, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = crossing_ratio(*c.side, c.x, c.y, c.dx, c.dy, c.tolerance);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->index, c.expected->index) << c.name;
    EXPECT_DOUBLE_EQ(got->ratio, c.expected->ratio) << c.name;
  }
  EXPECT_FALSE(crossing_ratio({}, 0, 0, 1, 1, 6).has_value());
}

TEST(CrossingRatio, ZeroLengthSegmentsNeverHit) {
  // Nothing lies in [start, start), so the zero total never divides anything.
  const std::vector<EdgeSegment> empty_extent = {{D::Right, 99, 50, 50, 0}};
  EXPECT_FALSE(crossing_ratio(empty_extent, 99, 50, 1, 0, 6).has_value());
}

}  // namespace
}  // namespace protocol
