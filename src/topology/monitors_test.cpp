#include "topology/monitors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace topology {
namespace {

using platform::ShellMonitor;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

ShellMonitor shell(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                   double scale = 1.0) {
  return {std::string("Screen"), x, y, w, h, x, y + 25, w, h - 25, scale};
}

QuartzDisplay display(std::uint32_t number, double x, double y, double w, double h,
                      std::uint64_t px_w, std::uint64_t px_h, std::uint16_t rotation = 0) {
  return {fmt::format("display-{}", number), x, y, w, h, px_w, px_h, number, rotation};
}

TEST(StableDisplayId, Blake3OfTheUuidBytes) {
  // Expected values from `b3sum` over the 16 raw bytes.
  const std::array<std::uint8_t, 16> counting = {0, 1, 2,  3,  4,  5,  6,  7,
                                                 8, 9, 10, 11, 12, 13, 14, 15};
  const std::array<std::uint8_t, 16> uuid = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(stable_display_id(counting), "display-a6a492965517a830");
  EXPECT_EQ(stable_display_id(uuid), "display-5f6d5c185e0b5bbc");
  EXPECT_EQ(stable_display_id(uuid).size(), 24u);
}

TEST(Rotation, SnapsToQuarterTurns) {
  const std::pair<double, std::uint16_t>
      cases[] =
          {
              {0, 0},     {44.4, 0},    {44.5, 90},   {-90, 270}, {314.5, 0},
              {180, 180}, {224.4, 180}, {224.5, 270}, {719.6, 0}, {-0.4, 0},
              {NaN, 0},   {1e300, 90},  // saturates to 2147483647, which is 127 past a whole turn
          };
  for (const auto& [degrees, snapped] : cases)
    EXPECT_EQ(snap_rotation(degrees), snapped) << degrees;
}

TEST(MatchMonitors, NearestFreeDisplayWithin32) {
  struct Case {
    const char* name;
    std::vector<QuartzDisplay> displays;
    std::vector<ShellMonitor> monitors;
    std::vector<std::string> ids;
    std::vector<std::uint16_t> rotations;
  };
  const Case cases[] = {
      {"scale 2: pixel size matches",
       {display(1, 0, 0, 1440, 900, 2880, 1800, 90)},
       {shell(0, 0, 2880, 1800, 2)},
       {"display-1"},
       {90}},
      {"scaled point size matches when pixels do not",
       {display(1, 0, 0, 1440, 900, 1440, 900)},
       {shell(0, 0, 2880, 1800, 2)},
       {"display-1"},
       {0}},
      {"a distance of exactly 32 matches",
       {display(1, 0, 0, 1920, 1080, 1920, 1080, 180)},
       {shell(32, 0, 1920, 1080)},
       {"display-1"},
       {180}},
      {"a distance of 32.01 does not",
       {display(1, -0.01, 0, 1920, 1080, 1920, 1080, 180)},
       {shell(32, 0, 1920, 1080)},
       {"monitor-32-0"},
       {0}},
      {"no display at all", {}, {shell(-1920, 0, 1920, 1080)}, {"monitor--1920-0"}, {0}},
      {"mirrors cannot share a display",
       {display(1, 0, 0, 1920, 1080, 1920, 1080)},
       {shell(0, 0, 1920, 1080), shell(0, 0, 1920, 1080)},
       {"display-1", "monitor-0-0"},
       {0, 0}},
      {"the second mirror takes the next nearest",
       {display(1, 0, 0, 1920, 1080, 1920, 1080), display(2, 0, 0, 1920, 1080, 1920, 1080, 270)},
       {shell(0, 0, 1920, 1080), shell(0, 0, 1920, 1080)},
       {"display-1", "display-2"},
       {0, 270}},
      {"equal distances: the earlier display",
       {display(1, 10, 0, 1920, 1080, 1920, 1080), display(2, -10, 0, 1920, 1080, 1920, 1080)},
       {shell(0, 0, 1920, 1080)},
       {"display-1"},
       {0}},
      {"a NaN distance is refused",
       {display(1, NaN, 0, 1920, 1080, 1920, 1080)},
       {shell(0, 0, 1920, 1080)},
       {"monitor-0-0"},
       {0}},
      {"a finite display beats an earlier NaN one",
       {display(1, NaN, 0, 1920, 1080, 1920, 1080), display(2, 0, 0, 1920, 1080, 1920, 1080)},
       {shell(0, 0, 1920, 1080)},
       {"display-2"},
       {0}},
  };
  for (const auto& c : cases) {
    const auto built = build_display_monitors(c.displays, c.monitors, std::nullopt);
    ASSERT_EQ(built.monitors.size(), c.ids.size()) << c.name;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(built.monitors[i].id, c.ids[i]) << c.name;
      EXPECT_EQ(built.monitors[i].rotation_degrees, c.rotations[i]) << c.name;
    }
  }
}

TEST(MatchMonitors, RecordsTheShellFactsAndTheMatchedGeometry) {
  const std::vector<QuartzDisplay> displays = {display(1, 0, 0, 1440, 900, 2880, 1800),
                                               display(2, 1440, 0, 1920, 1080, 1920, 1080)};
  auto main = shell(0, 0, 2880, 1800, 1.99951);
  auto side = shell(1440, 0, 1920, 1080, 1.0004);
  side.name.reset();
  auto far = shell(9000, 9000, 640, 480);
  const auto built = build_display_monitors(displays, std::vector{main, side, far}, main);
  ASSERT_EQ(built.monitors.size(), 3u);
  EXPECT_EQ(built.monitors[0], (DisplayMonitor{"display-1", "Screen", 0, 0, 2880, 1800, 0, 25, 2880,
                                               1775, 2.0, true, 0}));
  EXPECT_EQ(built.monitors[1], (DisplayMonitor{"display-2", std::nullopt, 1440, 0, 1920, 1080, 1440,
                                               25, 1920, 1055, 1.0, false, 0}));
  EXPECT_EQ(built.monitors[2].id, "monitor-9000-9000");
  // Only matched displays enter the cache: their bounds, the shell's scale (unrounded) and
  // the shell's rectangle.
  ASSERT_EQ(built.matched.size(), 2u);
  EXPECT_EQ(built.matched[0], (DisplayGeometry{0, 0, 1440, 900, 1.99951, 0, 0, 2880, 1800}));
  EXPECT_EQ(built.matched[1], (DisplayGeometry{1440, 0, 1920, 1080, 1.0004, 1440, 0, 1920, 1080}));

  // A display without a UUID is named after its monitor; mirrors of the main rectangle are
  // both primary.
  std::vector<QuartzDisplay> anonymous = {display(1, 0, 0, 1440, 900, 2880, 1800),
                                          display(2, 0, 0, 1440, 900, 2880, 1800)};
  anonymous[1].id.reset();
  const auto mirrored = build_display_monitors(
      anonymous, std::vector{shell(0, 0, 2880, 1800, 2), shell(0, 0, 2880, 1800, 2)},
      shell(0, 0, 2880, 1800));
  EXPECT_EQ(mirrored.monitors[0].id, "display-1");
  EXPECT_EQ(mirrored.monitors[1].id, "monitor-0-0");
  EXPECT_TRUE(mirrored.monitors[0].primary);
  EXPECT_TRUE(mirrored.monitors[1].primary);
  EXPECT_EQ(mirrored.matched.size(), 2u);
}

TEST(SortMonitors, PositionThenSizeThenId) {
  auto m = [](std::string id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    DisplayMonitor d;
    d.id = std::move(id);
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    return d;
  };
  std::vector<DisplayMonitor> list = {m("b", 0, 0, 100, 100), m("a", 0, 0, 100, 100),
                                      m("c", 0, 0, 100, 50),  m("d", 0, 0, 50, 900),
                                      m("e", 0, -5, 1, 1),    m("f", -1920, 0, 1920, 1080)};
  sort_monitors(list);
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "e", "d", "c", "a", "b"}));
}

TEST(MonitorJson, KeysInOrderAndTheLogLine) {
  const DisplayMonitor a{"display-0011223344556677",
                         "Built-in",
                         -1920,
                         0,
                         2880,
                         1800,
                         -1920,
                         25,
                         2880,
                         1775,
                         2.0,
                         true,
                         90};
  DisplayMonitor b{"monitor-0-0", std::nullopt, 0, 0, 1920, 1080, 0, 0, 1920, 1080, NaN, false, 0};
  EXPECT_EQ(util::dump_lossy(topology_json({a, b})),
            R"({"monitors":[{"id":"display-0011223344556677","name":"Built-in","x":-1920,"y":0,)"
            R"("width":2880,"height":1800,"workX":-1920,"workY":25,"workWidth":2880,)"
            R"("workHeight":1775,"scaleFactor":2.0,"primary":true,"rotationDegrees":90},)"
            R"({"id":"monitor-0-0","name":null,"x":0,"y":0,"width":1920,"height":1080,"workX":0,)"
            R"("workY":0,"workWidth":1920,"workHeight":1080,"scaleFactor":null,"primary":false,)"
            R"("rotationDegrees":0}]})");
  b.scale_factor = 1.5;
  EXPECT_EQ(topology_changed_line({a, b}),
            "event=topology_changed count=2 monitors=[id=display-0011223344556677 "
            "rect=(-1920,0 2880x1800) scale=2, id=monitor-0-0 rect=(0,0 1920x1080) scale=1.5]");
  EXPECT_EQ(topology_changed_line({}), "event=topology_changed count=0 monitors=[]");
}

}  // namespace
}  // namespace topology
