// The GTK shell's front with a backend of the test's own: when the backend opens relative to
// the start-up hook, what an opening that fails does, and what is asked before it exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/shell/shell_base.hpp"
#include "platform/shell/test_app.hpp"

namespace {

using platform::GtkBackend;

using FakeWindow = platform::testing::StillWindow;

/// Records what the front asks of it, in one journal shared with the test's hooks. Its loop
/// runs the tasks it was given, then ends.
class FakeBackend final : public GtkBackend {
 public:
  explicit FakeBackend(std::vector<std::string>& journal) : journal_(journal) {}
  platform::Window* window(std::string_view label) override {
    return made_window_ && label == "main" ? &window_ : nullptr;
  }
  std::expected<platform::Window*, std::string> create_window(platform::WindowConfig) override {
    journal_.push_back("backend: window");
    made_window_ = true;
    return &window_;
  }
  platform::Tray* tray(std::string_view) override { return nullptr; }
  std::expected<platform::Tray*, std::string> create_tray(platform::TrayConfig) override {
    return std::unexpected(std::string("no tray"));
  }
  std::vector<platform::MonitorInfo> monitors() const override {
    journal_.push_back("backend: monitors");
    return {{"DP-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0}};
  }
  void run_on_main(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  void run_loop() override {
    journal_.push_back("backend: loop");
    for (std::size_t i = 0; i < tasks_.size(); ++i) tasks_[i]();
  }
  void stop_loop() override { journal_.push_back("backend: stop"); }
  void deliver_event(std::string envelope) override {
    journal_.push_back("backend: event " + envelope);
  }
  platform::GtkTestHooks* test_hooks() override { return nullptr; }

 private:
  std::vector<std::string>& journal_;
  FakeWindow window_;
  bool made_window_ = false;
  std::vector<std::function<void()>> tasks_;
};

struct Rig {
  std::vector<std::string> journal;
  int opened = 0;
  std::string open_failure;  // non-empty: the opener fails with it

  std::unique_ptr<platform::Shell> shell(
      std::function<std::expected<void, std::string>(platform::AppHandle&)> setup) {
    platform::ShellConfig config;
    config.context = std::make_shared<platform::AppContext>();
    config.setup = std::move(setup);
    return platform::make_deferred_gtk_shell(
        std::move(config),
        [this](platform::ShellBase&, platform::GtkWindowEvents)
            -> std::expected<std::unique_ptr<GtkBackend>, std::string> {
          ++opened;
          journal.push_back("open");
          if (!open_failure.empty()) return std::unexpected(open_failure);
          return std::make_unique<FakeBackend>(journal);
        },
        [this] { journal.push_back("prepare"); });
  }
};

TEST(GtkFront, SetupBeginsBeforeTheBackendWhichOpensOnceAtTheFirstNeed) {
  Rig rig;
  auto shell = rig.shell([&](platform::AppHandle& app) -> std::expected<void, std::string> {
    rig.journal.push_back("setup");
    // Asked before any backend: nothing exists yet, and nothing is opened for it.
    EXPECT_EQ(app.window("main"), nullptr);
    EXPECT_EQ(app.tray("main-tray"), nullptr);
    app.emit("early", nullptr);
    app.run_on_main([&] { rig.journal.push_back("task 1"); });
    EXPECT_EQ(app.monitors().size(), 1u);
    app.run_on_main([&] { rig.journal.push_back("task 2"); });
    EXPECT_TRUE(app.create_window({}).has_value());
    EXPECT_NE(app.window("main"), nullptr);
    app.emit("late", nullptr);
    return {};
  });
  ASSERT_EQ(shell->run(), 0);
  EXPECT_EQ(rig.opened, 1);
  // The task asked for before the backend reaches it first, ahead of one asked for after.
  EXPECT_EQ(rig.journal, (std::vector<std::string>{
                             "prepare", "setup", "open", "backend: monitors", "backend: window",
                             R"(backend: event {"event":"late","payload":null})", "backend: loop",
                             "task 1", "task 2"}));
}

TEST(GtkFront, AnOpeningThatFailsFailsEveryCallThatNeedsItAndTheRun) {
  struct Case {
    const char* name;
    bool setup_needs_gtk;
  };
  for (const Case& c : {Case{"setup makes a window", true}, Case{"setup needs no GTK", false}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.open_failure = "cannot open a display";
    auto shell = rig.shell([&](platform::AppHandle& app) -> std::expected<void, std::string> {
      if (!c.setup_needs_gtk) return {};
      EXPECT_TRUE(app.monitors().empty());
      auto made = app.create_window({});
      if (!made) return std::unexpected(made.error());
      return {};
    });
    auto result = shell->run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "cannot open a display");
    // Tried once; the failure is kept.
    EXPECT_EQ(rig.opened, 1);
  }
}

TEST(GtkFront, AnExitAskedDuringSetupEndsTheRunWithoutTheLoop) {
  Rig rig;
  auto shell = rig.shell([&](platform::AppHandle& app) -> std::expected<void, std::string> {
    app.exit(7);  // before the backend: nothing to stop yet
    (void)app.create_window({});
    return {};
  });
  ASSERT_EQ(shell->run(), 7);
  EXPECT_EQ(rig.journal, (std::vector<std::string>{"prepare", "open", "backend: window"}));
}

}  // namespace
