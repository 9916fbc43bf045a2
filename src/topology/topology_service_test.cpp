#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostics/diagnostics.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "topology/topology.hpp"

namespace topology {
namespace {

using namespace std::chrono_literals;
using platform::ShellMonitor;
using platform::SimDisplay;

std::uintmax_t log_size() {
  (void)diagnostics::init();
  std::error_code ec;
  auto size = std::filesystem::file_size(diagnostics::app_log_path(), ec);
  return ec ? 0 : size;
}

std::string log_since(std::uintmax_t start) {
  std::ifstream in(diagnostics::app_log_path(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

constexpr std::array<std::uint8_t, 16> UUID_A = {0, 1, 2,  3,  4,  5,  6,  7,
                                                 8, 9, 10, 11, 12, 13, 14, 15};
constexpr const char* ID_A = "display-a6a492965517a830";

class RecordingHook final : public TopologyChangeHook {
 public:
  void reconcile_topology(const std::vector<DisplayMonitor>& monitors) override {
    calls.push_back(monitors);
  }
  std::vector<std::vector<DisplayMonitor>> calls;
};

struct TopologyFixture : ::testing::Test {
  std::shared_ptr<platform::SimWorld> world = platform::SimWorld::create();
  std::shared_ptr<DisplayCache> cache =
      std::make_shared<DisplayCache>(std::make_shared<platform::SimDesktop>(world));
  std::shared_ptr<util::RecordingEventSink> events = std::make_shared<util::RecordingEventSink>();
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
  bool hook_registered = true;
  util::FakeClock clock;

  TopologyFixture() {
    // A Retina main display (2 pixels per point) and a plain one to its right.
    world->set_displays({SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800, 0, UUID_A},
                         SimDisplay{2, {1440, 0, 1920, 1080}, 1920, 1080, -90, {}}});
  }

  std::unique_ptr<TopologyService> make() {
    return std::make_unique<TopologyService>(
        TopologyDeps{cache, events,
                     [this]() -> std::shared_ptr<TopologyChangeHook> {
                       return hook_registered ? hook : nullptr;
                     },
                     &clock});
  }
};

TEST_F(TopologyFixture, QueryMatchesTheShellListAndFillsTheCache) {
  // The shell lists the second screen first, and a third one that no display backs.
  world->set_shell_monitors(
      std::vector<ShellMonitor>{{"DELL", 1440, 0, 1920, 1080, 1440, 0, 1920, 1040, 1.0},
                                {"Built-in", 0, 0, 2880, 1800, 0, 50, 2880, 1750, 2.0},
                                {std::nullopt, -640, 0, 640, 480, -640, 0, 640, 480, 1.0}},
      1);
  auto result = current_topology(*cache);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ((*result)[0].id, "monitor--640-0");
  EXPECT_EQ((*result)[1],
            (DisplayMonitor{ID_A, "Built-in", 0, 0, 2880, 1800, 0, 50, 2880, 1750, 2.0, true, 0}));
  // No UUID: the monitor's own position names it; the rotation comes from the display.
  EXPECT_EQ((*result)[2].id, "monitor-1440-0");
  EXPECT_EQ((*result)[2].rotation_degrees, 270);
  EXPECT_FALSE((*result)[2].primary);
  // The cache holds the matched displays in shell order, with the shell's rectangles.
  EXPECT_EQ(cache->geometry(),
            (std::vector<DisplayGeometry>{{1440, 0, 1920, 1080, 1.0, 1440, 0, 1920, 1080},
                                          {0, 0, 1440, 900, 2.0, 0, 0, 2880, 1800}}));
  EXPECT_EQ(cache->rects(),
            (std::vector<protocol::Rect>{{1440, 0, 1920, 1080}, {0, 0, 1440, 900}}));
}

TEST_F(TopologyFixture, UnmatchedShellKeepsTheSystemList) {
  world->set_shell_monitors(
      std::vector<ShellMonitor>{{"far", 9000, 0, 100, 100, 9000, 0, 100, 100, 1.0}});
  auto result = current_topology(*cache);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)[0].id, "monitor-9000-0");
  EXPECT_FALSE((*result)[0].primary);  // no primary monitor reported
  // The system's own scale: 2880 pixels over 1440 points.
  EXPECT_EQ(cache->geometry(),
            (std::vector<DisplayGeometry>{{0, 0, 1440, 900, 2.0, 0, 0, 2880, 1800},
                                          {1440, 0, 1920, 1080, 1.0, 1440, 0, 1920, 1080}}));
}

TEST_F(TopologyFixture, FailuresAndDegenerateDisplays) {
  world->fail_display_list(-3);
  EXPECT_EQ(current_topology(*cache).error(),
            "Quartz active display enumeration failed with code -3");
  world->fail_display_list(std::nullopt);
  world->fail_shell_monitors("monitor list unavailable");
  EXPECT_EQ(current_topology(*cache).error(), "monitor list unavailable");
  world->fail_shell_monitors(std::nullopt);

  // Zero-size bounds divide nothing by zero: scale falls back to the pixel count over 1.
  world->set_displays({SimDisplay{5, {0, 0, 0, 0}, 0, 0, 0, UUID_A}});
  world->set_shell_monitors(std::nullopt);
  auto degenerate = current_topology(*cache);
  ASSERT_TRUE(degenerate.has_value());
  ASSERT_EQ(degenerate->size(), 1u);
  EXPECT_EQ((*degenerate)[0].id, ID_A);
  EXPECT_EQ(cache->display_for_logical_point(0.4, 0.6),
            (std::pair<std::int32_t, std::int32_t>{0, 0}));

  world->set_displays({});
  auto none = current_topology(*cache);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(cache->geometry().empty());
}

TEST_F(TopologyFixture, WatcherReportsEachChangeOnce) {
  auto service = make();
  ASSERT_TRUE(service->status().has_value());
  EXPECT_EQ(service->status()->size(), 2u);
  EXPECT_TRUE(events->events().empty());  // the start reports nothing

  const auto start = log_size();
  // Not yet due; then due with nothing changed.
  EXPECT_EQ(service->next_deadline(), clock.now() + 2500ms);
  world->set_displays({SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800, 0, UUID_A}});
  clock.advance(2499ms);
  service->tick(clock.now());
  EXPECT_EQ(service->status()->size(), 2u);
  clock.advance(1ms);
  service->tick(clock.now());
  ASSERT_EQ(service->status()->size(), 1u);
  ASSERT_EQ(events->named("display-topology-changed").size(), 1u);
  EXPECT_EQ(events->named("display-topology-changed")[0], topology_json(*service->status()));
  ASSERT_EQ(hook->calls.size(), 1u);
  EXPECT_EQ(hook->calls[0], *service->status());
  EXPECT_NE(log_since(start).find("event=topology_changed count=1 monitors=[id=" +
                                  std::string(ID_A) + " rect=(0,0 2880x1800) scale=2]"),
            std::string::npos);

  // The same list again: nothing.
  clock.advance(2500ms);
  service->tick(clock.now());
  EXPECT_EQ(events->named("display-topology-changed").size(), 1u);

  // An error is reported once, then the recovery; the hook hears only about lists.
  world->fail_display_list(-1);
  hook_registered = false;
  for (int i = 0; i < 2; ++i) {
    clock.advance(2500ms);
    service->tick(clock.now());
  }
  auto changes = events->named("display-topology-changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1], util::OrderedJson("Quartz active display enumeration failed with code -1"));
  EXPECT_EQ(service->status().error(), "Quartz active display enumeration failed with code -1");
  world->fail_display_list(std::nullopt);
  clock.advance(2500ms);
  service->tick(clock.now());
  EXPECT_EQ(events->named("display-topology-changed").size(), 3u);
  EXPECT_EQ(hook->calls.size(), 1u);  // not registered any more
  EXPECT_NE(log_since(start).find(
                "event=topology_query_error error=Quartz active display enumeration failed with "
                "code -1"),
            std::string::npos);
}

TEST_F(TopologyFixture, StartedWatcherRunsOnTheRuntime) {
  // The real timer: the first re-query happens one period after the start.
  asio::io_context io;
  auto service = TopologyService::start(
      TopologyDeps{cache, events, nullptr, &util::SystemClock::instance()}, io.get_executor());
  world->set_displays({SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800, 0, UUID_A}});
  io.run_for(4s);
  EXPECT_EQ(events->named("display-topology-changed").size(), 1u);
  service.reset();  // stops the watcher at its next tick
  io.restart();
  io.run_for(3s);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace topology
