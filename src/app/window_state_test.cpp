#include "app/window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/window_test_support.hpp"
#include "util/io.hpp"

namespace {

namespace fs = std::filesystem;
using app::testing::FakeApp;
using platform::WindowEvent;
using platform::WindowEventKind;

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("marlune-window-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / app::kWindowStateFile;
    store_ = std::make_shared<app::WindowStateStore>(path_, clock_);
    app_.registry.manage(store_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string file() { return util::read_file(path_).value_or("<missing>"); }
  void resize(std::uint32_t w, std::uint32_t h) {
    WindowEvent e;
    e.kind = WindowEventKind::resized;
    e.size = {w, h};
    app::handle_window_event(app_, app_.main_window, e);
  }
  WindowEvent close() {
    WindowEvent e;
    e.kind = WindowEventKind::close_requested;
    app::handle_window_event(app_, app_.main_window, e);
    return e;
  }

  fs::path dir_, path_;
  util::FakeClock clock_;
  FakeApp app_;
  std::shared_ptr<app::WindowStateStore> store_;
};

TEST_F(WindowStateTest, LoadAcceptsTheTwoFormsAndNothingElse) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* text;
    Size loaded;
  };
  const Case cases[] = {
      {R"({"schema_version":7,"width":900,"height":600})", Size{{900, 600}}},
      {R"({"height":600,"extra":true,"width":900,"schema_version":1})", Size{{900, 600}}},
      {R"([1,900,600])", Size{{900, 600}}},
      {R"({"schema_version":1,"width":500,"height":400})", Size{{500, 400}}},
      {R"({"width":900,"height":600})", std::nullopt},
      {R"({"schema_version":1,"width":0,"height":600})", std::nullopt},
      {R"({"schema_version":1,"width":900,"height":0})", std::nullopt},
      {R"({"schema_version":1,"width":900,"width":901,"height":600})", std::nullopt},
      {R"([1,900])", std::nullopt},
      {R"([1,900,600,4])", std::nullopt},
      {R"({"schema_version":1,"width":900.0,"height":600})", std::nullopt},
      {R"({"schema_version":1,"width":-900,"height":600})", std::nullopt},
      {R"({"schema_version":1,"width":4294967296,"height":600})", std::nullopt},
      {R"({"schema_version":"1","width":900,"height":600})", std::nullopt},
      {R"(not json)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(store_->load(), c.loaded) << c.text;
  }
  fs::remove(path_);
  EXPECT_EQ(store_->load(), std::nullopt);
}

TEST_F(WindowStateTest, InitialSizeIsRaisedToTheMinimumAndKeptOnTheLargestScreen) {
  auto size = [](std::optional<std::pair<std::uint32_t, std::uint32_t>> loaded,
                 std::vector<platform::MonitorInfo> monitors = {}) {
    auto s = app::initial_window_size(loaded, monitors);
    return std::pair{s.width, s.height};
  };
  EXPECT_EQ(size(std::nullopt), (std::pair{1180.0, 700.0}));
  EXPECT_EQ(size(std::pair{900u, 600u}), (std::pair{900.0, 600.0}));
  EXPECT_EQ(size(std::pair{500u, 400u}), (std::pair{820.0, 560.0}));
  platform::MonitorInfo small{"a", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};
  platform::MonitorInfo retina{"b", {1920, 0}, {5120, 2880}, {1920, 0}, {5120, 2800}, 2.0};
  EXPECT_EQ(size(std::pair{4000u, 3000u}, {small}), (std::pair{1920.0, 1040.0}));
  EXPECT_EQ(size(std::pair{4000u, 3000u}, {small, retina}), (std::pair{2560.0, 1400.0}));
  EXPECT_EQ(size(std::pair{900u, 600u}, {small}), (std::pair{900.0, 600.0}));
}

TEST_F(WindowStateTest, LogicalSizeRoundsHalvesAwayFromZero) {
  struct Case {
    std::uint32_t physical;
    double scale;
    std::uint32_t logical;
  };
  const Case cases[] = {
      {2001, 2.0, 1001}, {1401, 2.0, 701},  {2000, 2.0, 1000},  {1000, 1.5, 667},
      {1180, 1.0, 1180}, {1180, 0.0, 1180}, {1180, -2.0, 1180}, {4294967295u, 0.5, 4294967295u}};
  for (const auto& c : cases)
    EXPECT_EQ(app::logical_length(c.physical, c.scale), c.logical) << c.physical << "/" << c.scale;
}

TEST_F(WindowStateTest, ResizeSavesTheLogicalSizeAsCompactJson) {
  app_.main_window.scale = 2.0;
  resize(2001, 1401);
  EXPECT_EQ(file(), R"({"schema_version":1,"width":1001,"height":701})");
  EXPECT_EQ(store_->load(), (std::pair{1001u, 701u}));
}

TEST_F(WindowStateTest, ResizingForASecondWritesAtMostEvery300ms) {
  int writes = 0;
  std::string last = file();
  for (int ms = 0; ms <= 1000; ms += 10) {
    resize(1000 + ms, 700);
    if (file() != last) {
      ++writes;
      last = file();
    }
    clock_.advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(writes, 4);  // at 0, 300, 600 and 900 ms
  EXPECT_EQ(last, R"({"schema_version":1,"width":1900,"height":700})");
}

TEST_F(WindowStateTest, ResizesThatAreNotSaved) {
  struct Case {
    const char* why;
    std::function<void(app::testing::FakeWindow&)> setup;
    platform::PhysicalSize size;
  };
  const Case cases[] = {
      {"zero width", [](auto&) {}, {0, 700}},
      {"zero height", [](auto&) {}, {900, 0}},
      {"full screen", [](auto& w) { w.fullscreen = true; }, {1920, 1080}},
      {"maximised", [](auto& w) { w.maximized = true; }, {1920, 1040}},
  };
  for (const auto& c : cases) {
    app_.main_window = {};
    c.setup(app_.main_window);
    resize(c.size.width, c.size.height);
    EXPECT_EQ(file(), "<missing>") << c.why;
  }
  // Failed queries count as "not full screen", "not maximised" and scale 1.0.
  app_.main_window = {};
  app_.main_window.fullscreen = std::unexpected(std::string("gone"));
  app_.main_window.maximized = std::unexpected(std::string("gone"));
  app_.main_window.scale = std::unexpected(std::string("gone"));
  resize(1300, 800);
  EXPECT_EQ(file(), R"({"schema_version":1,"width":1300,"height":800})");
}

TEST_F(WindowStateTest, CloseSavesAtOnceStaysOpenAndAsksThePage) {
  resize(1300, 800);
  clock_.advance(std::chrono::milliseconds(10));  // inside the throttle window: close still saves
  app_.main_window.size = platform::PhysicalSize{1320, 810};
  auto e = close();
  EXPECT_TRUE(e.close_prevented);
  EXPECT_EQ(file(), R"({"schema_version":1,"width":1320,"height":810})");
  ASSERT_EQ(app_.events.named("window-close-requested").size(), 1u);
  EXPECT_TRUE(app_.events.named("window-close-requested")[0].is_null());
  EXPECT_TRUE(app_.exits.empty());
}

TEST_F(WindowStateTest, CloseInFullScreenLeavesTheFileButIsStillPrevented) {
  resize(1300, 800);
  for (auto setup :
       {+[](app::testing::FakeWindow& w) { w.fullscreen = true; },
        +[](app::testing::FakeWindow& w) { w.maximized = true; },
        +[](app::testing::FakeWindow& w) {
          w.size = platform::PhysicalSize{0, 0};
        },
        +[](app::testing::FakeWindow& w) { w.size = std::unexpected(std::string("gone")); }}) {
    app_.main_window = {};
    app_.main_window.size = platform::PhysicalSize{1920, 1080};
    setup(app_.main_window);
    app_.events.clear();
    auto e = close();
    EXPECT_TRUE(e.close_prevented);
    EXPECT_EQ(app_.events.named("window-close-requested").size(), 1u);
    EXPECT_EQ(file(), R"({"schema_version":1,"width":1300,"height":800})");
  }
}

TEST_F(WindowStateTest, AFailedWriteKeepsTheOldFileAndTheNextResizeTriesAgain) {
  resize(1300, 800);
  clock_.advance(std::chrono::milliseconds(300));
  util::set_atomic_write_fault_for_tests(ENOSPC);
  resize(1400, 850);
  util::set_atomic_write_fault_for_tests(0);
  EXPECT_EQ(file(), R"({"schema_version":1,"width":1300,"height":800})");
  clock_.advance(std::chrono::milliseconds(300));
  resize(1500, 900);
  EXPECT_EQ(file(), R"({"schema_version":1,"width":1500,"height":900})");
}

TEST_F(WindowStateTest, ResizeWritesGoToTheWriterAndTheNewestSizeWins) {
  std::vector<std::function<void()>> queued;  // the blocking pool, run by hand
  store_->set_writer([&](std::function<void()> job) { queued.push_back(std::move(job)); });
  auto run_queued = [&] {
    auto jobs = std::move(queued);
    queued.clear();
    for (auto& job : jobs) job();
  };
  resize(1300, 800);
  clock_.advance(std::chrono::milliseconds(300));
  resize(1400, 850);
  EXPECT_EQ(file(), "<missing>") << "nothing is written on the calling thread";
  ASSERT_EQ(queued.size(), 1u) << "a queued write takes the newer size too";
  run_queued();
  EXPECT_EQ(file(), R"({"schema_version":1,"width":1400,"height":850})");

  // A close request saves at once; the resize still queued must not overwrite it.
  clock_.advance(std::chrono::milliseconds(300));
  resize(1500, 900);
  app_.main_window.size = platform::PhysicalSize{1600, 950};
  close();
  EXPECT_EQ(file(), R"({"schema_version":1,"width":1600,"height":950})");
  run_queued();
  EXPECT_EQ(file(), R"({"schema_version":1,"width":1600,"height":950})");

  // After the queue ran dry, the next resize queues a write again.
  clock_.advance(std::chrono::milliseconds(300));
  resize(1700, 1000);
  ASSERT_EQ(queued.size(), 1u);
  run_queued();
  EXPECT_EQ(file(), R"({"schema_version":1,"width":1700,"height":1000})");
}

TEST_F(WindowStateTest, ShowMainWindowRunsEveryStepEvenWhenOneFails) {
  app_.main_window.fail_actions = true;
  app::show_main_window(app_);
  EXPECT_EQ(app_.main_window.actions,
            (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  app_.has_window = false;
  app::show_main_window(app_);  // no window: nothing happens
  EXPECT_EQ(app_.main_window.actions.size(), 3u);
}

}  // namespace
