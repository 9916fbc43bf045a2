#include "sharing/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace sharing {
namespace {

using D = EdgeDirection;

EdgePlacement at(std::string id, D side, std::uint64_t order) {
  return {std::move(id), side, order};
}

TEST(LayoutValidation, FirstFailureInCheckOrder) {
  std::vector<EdgePlacement> many;
  for (int i = 0; i < 33; ++i) many.push_back(at("", D::Left, 7));  // bad ids and orders too
  std::vector<EdgePlacement> five_on_top;
  for (std::uint64_t i = 0; i < 5; ++i) five_on_top.push_back(at(fmt::format("d{}", i), D::Top, i));
  struct Case {
    const char* name;
    EdgeLayout layout;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"revision 0", {0, {}}, "ERR_LAYOUT_INVALID_REVISION"},
      {"largest revision", {MAX_LAYOUT_REVISION, {}}, nullptr},
      {"past the largest revision", {MAX_LAYOUT_REVISION + 1, {}}, "ERR_LAYOUT_INVALID_REVISION"},
      {"bad revision before too many", {0, many}, "ERR_LAYOUT_INVALID_REVISION"},
      {"33 placements before their ids", {1, many}, "ERR_LAYOUT_MAX_DEVICES_EXCEEDED"},
      {"empty id", {1, {at("", D::Left, 0)}}, "ERR_LAYOUT_DEVICE_IDENTITY_INVALID"},
      {"one device on two sides",
       {1, {at("mq-a", D::Left, 0), at("mq-a", D::Right, 0)}},
       "ERR_LAYOUT_DEVICE_IDENTITY_INVALID"},
      {"ids differing in case are two devices",
       {1, {at("mq-a", D::Left, 0), at("MQ-A", D::Left, 1)}},
       nullptr},
      {"an id fault before a side fault",
       {1, {at("mq-a", D::Left, 3), at("mq-a", D::Right, 0)}},
       "ERR_LAYOUT_DEVICE_IDENTITY_INVALID"},
      {"five on the top side", {1, five_on_top}, "ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED"},
      {"orders 0 and 2",
       {1, {at("a", D::Bottom, 0), at("b", D::Bottom, 2)}},
       "ERR_LAYOUT_ORDER_DISCONTINUOUS"},
      {"orders listed 1 then 0", {1, {at("a", D::Right, 1), at("b", D::Right, 0)}}, nullptr},
      {"one peer not at slot 0", {1, {at("a", D::Right, 1)}}, "ERR_LAYOUT_ORDER_DISCONTINUOUS"},
      {"twice the same order",
       {1, {at("a", D::Right, 0), at("b", D::Right, 0)}},
       "ERR_LAYOUT_ORDER_DISCONTINUOUS"},
      // Sides are taken in turn: the gap on the left comes before the over-full top.
      {"left gap before a full top",
       [&] {
         EdgeLayout l{1, five_on_top};
         l.placements.push_back(at("x", D::Left, 1));
         return l;
       }(),
       "ERR_LAYOUT_ORDER_DISCONTINUOUS"},
      {"full top before a bottom gap",
       [&] {
         EdgeLayout l{1, five_on_top};
         l.placements.push_back(at("x", D::Bottom, 1));
         return l;
       }(),
       "ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED"},
      {"empty layout", {1, {}}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = c.layout.validate_with_limits(MAX_LAYOUT_DEVICES, MAX_DEVICES_PER_SIDE);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(LayoutReader, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    EdgeLayout expected;
  };
  const Case cases[] = {
      {R"({"revision":3,"placements":[{"deviceId":"mq-a","direction":"left","order":1}]})",
       {3, {at("mq-a", D::Left, 1)}}},
      {R"([18446744073709551615,[["mq-b","bottom",0],{"order":2,"direction":{"top":null},"deviceId":""}]])",
       {18446744073709551615ULL, {at("mq-b", D::Bottom, 0), at("", D::Top, 2)}}},
      {R"({"placements":[],"revision":0})", {0, {}}},
  };
  for (const auto& c : cases) {
    auto got = read_edge_layout(*util::parse_json_strict(c.json));
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.json;
  }
}

TEST(LayoutReader, RefusalsNameWhatWasWrong) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"revision":1,"placements":[],"extra":0})",
       "unknown field `extra`, expected `revision` or `placements`"},
      {R"({"revision":1})", "missing field `placements`"},
      {R"({"placements":[]})", "missing field `revision`"},
      {R"({"revision":-1,"placements":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"revision":1.0,"placements":[]})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"revision":"1","placements":[]})", R"(invalid type: string "1", expected u64)"},
      {R"({"revision":1,"placements":{}})", "invalid type: map, expected a sequence"},
      {R"([1])", "invalid length 1, expected struct EdgeLayout with 2 elements"},
      {R"("layout")", R"(invalid type: string "layout", expected struct EdgeLayout)"},
      {R"(null)", "invalid type: null, expected struct EdgeLayout"},
      {R"({"revision":1,"placements":[{"deviceId":"a","direction":"Left","order":0}]})",
       "unknown variant `Left`, expected one of `left`, `right`, `top`, `bottom`"},
      {R"({"revision":1,"placements":[{"deviceId":"a","direction":"left","order":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"revision":1,"placements":[{"deviceId":"a","direction":"left","order":1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"revision":1,"placements":[{"deviceId":"a","direction":"left"}]})",
       "missing field `order`"},
      {R"({"revision":1,"placements":[{"deviceId":"a","direction":"left","order":0,"x":1}]})",
       "unknown field `x`, expected one of `deviceId`, `direction`, `order`"},
      {R"({"revision":1,"placements":[{"deviceId":7,"direction":"left","order":0}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"revision":1,"placements":[["a","left"]]})",
       "invalid length 2, expected struct EdgePlacement with 3 elements"},
      {R"({"revision":1,"placements":[5]})",
       "invalid type: integer `5`, expected struct EdgePlacement"},
  };
  for (const auto& c : cases) {
    auto got = read_edge_layout(*util::parse_json_strict(c.json));
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  }
}

TEST(DirectionReader, NamesAndUnitVariantObjects) {
  struct Case {
    const char* json;
    std::optional<D> expected;
    const char* error;
  };
  const Case cases[] = {
      {R"("left")", D::Left, ""},
      {R"("right")", D::Right, ""},
      {R"({"top":null})", D::Top, ""},
      {R"({"bottom":null})", D::Bottom, ""},
      {R"("Right")", std::nullopt,
       "unknown variant `Right`, expected one of `left`, `right`, `top`, `bottom`"},
      {R"({"up":null})", std::nullopt,
       "unknown variant `up`, expected one of `left`, `right`, `top`, `bottom`"},
      {R"({"left":0})", std::nullopt, "invalid type: integer `0`, expected unit variant"},
      {R"({"left":null,"top":null})", std::nullopt,
       "invalid length 2, expected map with a single key"},
      {R"(1)", std::nullopt, "invalid type: integer `1`, expected enum EdgeDirection"},
  };
  for (const auto& c : cases) {
    auto got = read_edge_direction(*util::parse_json_strict(c.json));
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.json;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error(), c.error) << c.json;
    }
  }
  EXPECT_EQ(protocol::edge_debug_name(D::Left), "Left");
  EXPECT_EQ(protocol::edge_debug_name(D::Bottom), "Bottom");
}

// Right side of two staggered displays: 12..488 on one, 512..1568 on the other.
const std::vector<EdgeSegment> TWO_SEGMENTS = {{D::Right, 1919, 12, 488, 0},
                                               {D::Right, 3839, 512, 1568, 1}};
const std::vector<EdgeSegment> ONE_SEGMENT = {{D::Right, 3839, 12, 1068, 1}};

std::array<SideSegments, 4> sides_with_right(const std::vector<EdgeSegment>& right) {
  return {SideSegments{D::Left, {{D::Left, 0, 12, 1068, 0}}}, SideSegments{D::Right, right},
          SideSegments{D::Top, {}}, SideSegments{D::Bottom, {}}};
}

TEST(LayoutPreview, SlotsCutAlongTheSegments) {
  const EdgeLayout two_right{1, {at("mq-b", D::Right, 1), at("mq-a", D::Right, 0)}};
  EXPECT_EQ(two_right.preview_segments(sides_with_right(ONE_SEGMENT)),
            (std::vector<EdgeSegmentView>{{D::Right, 3839, 540, 1068, 1, 1, "mq-b"},
                                          {D::Right, 3839, 12, 540, 1, 0, "mq-a"}}));
  const EdgeLayout one_right{1, {at("mq-a", D::Right, 0)}};
  EXPECT_EQ(one_right.preview_segments(sides_with_right(TWO_SEGMENTS)),
            (std::vector<EdgeSegmentView>{{D::Right, 1919, 12, 488, 0, 0, "mq-a"},
                                          {D::Right, 3839, 512, 1568, 1, 0, "mq-a"}}));
  // Slot 1 of two spans the end of A's piece and most of B's edge: 766 along the side.
  const EdgeLayout split{1, {at("p", D::Right, 0), at("q", D::Right, 1), at("l", D::Left, 0)}};
  EXPECT_EQ(split.preview_segments(sides_with_right(TWO_SEGMENTS)),
            (std::vector<EdgeSegmentView>{{D::Left, 0, 12, 1068, 0, 0, "l"},
                                          {D::Right, 1919, 12, 488, 0, 0, "p"},
                                          {D::Right, 3839, 512, 802, 1, 0, "p"},
                                          {D::Right, 3839, 802, 1568, 1, 1, "q"}}));
  // A side with peers but without segments, and an empty layout, give nothing.
  const EdgeLayout on_top{1, {at("t", D::Top, 0)}};
  EXPECT_TRUE(on_top.preview_segments(sides_with_right(ONE_SEGMENT)).empty());
  const EdgeLayout empty{1, {}};
  EXPECT_TRUE(empty.preview_segments(sides_with_right(ONE_SEGMENT)).empty());
}

TEST(LayoutPreview, ViewJsonKeysInOrder) {
  const EdgeSegmentView view{D::Top, 0, 12.5, std::nan(""), 2, 1, "mq-a"};
  EXPECT_EQ(util::dump_lossy(view.to_json()),
            R"({"direction":"top","normal":0.0,"start":12.5,"end":null,"monitorIndex":2,)"
            R"("order":1,"deviceId":"mq-a"})");
}

TEST(Slots, RatioAlongTheSideToSlotAndBack) {
  for (std::size_t n = 1; n <= 4; ++n) {
    const double dn = static_cast<double>(n);
    EXPECT_EQ(slot_at_ratio(0, n), (SlotHit{0, 0})) << n;
    EXPECT_EQ(slot_at_ratio(1, n).slot, n - 1) << n;
    EXPECT_DOUBLE_EQ(slot_at_ratio(1, n).slot_ratio, 1.0) << n;
    const auto last = slot_at_ratio(1 - 1e-9, n);
    EXPECT_EQ(last.slot, n - 1) << n;
    EXPECT_NEAR(last.slot_ratio, 1, 1e-8) << n;
    for (std::size_t k = 1; k < n; ++k) {
      const double boundary = static_cast<double>(k) / dn;
      const auto on = slot_at_ratio(boundary, n);
      EXPECT_EQ(on.slot, k) << n << " " << k;
      EXPECT_NEAR(on.slot_ratio, 0, 1e-12) << n << " " << k;
      const auto under = slot_at_ratio(boundary - 1e-9, n);
      EXPECT_EQ(under.slot, k - 1) << n << " " << k;
      EXPECT_NEAR(under.slot_ratio, 1, 1e-8) << n << " " << k;
      EXPECT_NEAR(side_ratio(on.slot, n, on.slot_ratio), boundary, 1e-12);
    }
  }
  EXPECT_EQ(slot_at_ratio(-0.5, 3).slot, 0u);
  EXPECT_EQ(slot_at_ratio(std::nan(""), 3).slot, 0u);
  EXPECT_DOUBLE_EQ(side_ratio(0, 2, 0.5), 0.25);
  EXPECT_DOUBLE_EQ(side_ratio(1, 3, 0.5), 0.5);
}

TEST(Slots, CrossingJustInsideEachViewEntersItsPlacement) {
  // For one to four peers on the two-segment right side, a push out just inside either end of
  // every preview view must select that view's slot.
  const auto sides = sides_with_right(TWO_SEGMENTS);
  for (std::uint64_t n = 1; n <= 4; ++n) {
    EdgeLayout layout{1, {}};
    for (std::uint64_t k = 0; k < n; ++k)
      layout.placements.push_back(at(std::to_string(k), D::Right, n - 1 - k));
    for (const EdgeSegmentView& view : layout.preview_segments(sides)) {
      for (double along : {view.start + 1e-6, view.end - 1e-6}) {
        auto hit = crossing_ratio(TWO_SEGMENTS, view.normal, along, 1, 0, 6.0);
        ASSERT_TRUE(hit.has_value()) << n << " " << along;
        EXPECT_EQ(slot_at_ratio(hit->ratio, n).slot, view.order) << n << " " << along;
      }
    }
  }
}

TEST(Slots, ReturnOnTheLastSlotLandsAtTheEnd) {
  // A report at 1.0 on the last of three slots is the end of the side, one point short of end.
  const double ratio = side_ratio(2, 3, 1.0);
  EXPECT_DOUBLE_EQ(ratio, 1.0);
  auto point = position_at_ratio(TWO_SEGMENTS, ratio, return_inset(1920));
  ASSERT_TRUE(point.has_value());
  EXPECT_DOUBLE_EQ(point->y, 1567);
  EXPECT_DOUBLE_EQ(point->x, 3839 - 24);
  struct Case {
    double extent, inset;
  };
  for (const Case& c : {Case{10, 9}, Case{25, 24}, Case{1920, 24}, Case{1, 0}, Case{0.5, 0}}) {
    EXPECT_DOUBLE_EQ(return_inset(c.extent), c.inset) << c.extent;
  }
}

TEST(LayoutEditing, RemoveAndRenumber) {
  EdgeLayout layout{4,
                    {at("a", D::Right, 2), at("mq-x", D::Left, 0), at("b", D::Right, 0),
                     at("MQ-X", D::Top, 5), at("c", D::Right, 2), at("mq-x", D::Bottom, 1)}};
  layout.remove_device("mq-x");
  layout.renumber_sides();
  // Equal orders keep their list order; only the orders change.
  EXPECT_EQ(layout.placements,
            (std::vector<EdgePlacement>{at("a", D::Right, 1), at("b", D::Right, 0),
                                        at("MQ-X", D::Top, 0), at("c", D::Right, 2)}));
  EXPECT_TRUE(layout.validate_with_limits(MAX_LAYOUT_DEVICES, MAX_DEVICES_PER_SIDE).has_value());
}

}  // namespace
}  // namespace sharing
