#include "platform/shell/shell_base.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/json_text.hpp"

namespace {

using platform::BridgeReply;
using platform::BridgeRequest;
using platform::BridgeResult;

class FakeWindow final : public platform::Window {
 public:
  const std::string& label() const override { return label_; }
  std::expected<bool, std::string> is_fullscreen() const override { return false; }
  std::expected<bool, std::string> is_maximized() const override { return false; }
  std::expected<double, std::string> scale_factor() const override { return 2.0; }
  std::expected<platform::PhysicalSize, std::string> inner_size() const override {
    return platform::PhysicalSize{2360, 1400};
  }
  std::expected<void, std::string> unminimize() override { return {}; }
  std::expected<void, std::string> show() override { return {}; }
  std::expected<void, std::string> set_focus() override { return {}; }
  std::expected<void, std::string> minimize() override { return {}; }
  std::expected<platform::WindowInfo, std::string> info() const override {
    platform::WindowInfo info;
    info.title = "Marlune";
    info.inner_size = {2360, 1400};
    info.scale_factor = 2.0;
    info.monitors.push_back({"DP-1", {0, 0}, {3840, 2160}, {0, 0}, {3840, 2100}, 2.0});
    info.primary_monitor = 0;
    return info;
  }

 private:
  std::string label_ = "main";
};

/// A backend whose loop is a queue the test drives, and whose page is a list of envelopes.
class FakeShell final : public platform::ShellBase {
 public:
  using ShellBase::ShellBase;
  platform::Window* window(std::string_view label) override {
    return label == "main" ? &window_ : nullptr;
  }
  std::expected<platform::Window*, std::string> create_window(platform::WindowConfig) override {
    return &window_;
  }
  platform::Tray* tray(std::string_view) override { return nullptr; }
  std::expected<platform::Tray*, std::string> create_tray(platform::TrayConfig) override {
    return std::unexpected(std::string("no tray"));
  }
  void run_on_main(std::function<void()> task) override { queue_.post(std::move(task)); }

  std::vector<std::string> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  bool backend_stopped = false;

 protected:
  std::expected<void, std::string> start_backend() override { return {}; }
  void run_loop() override { queue_.run(); }
  void stop_loop() override { queue_.stop(); }
  void stop_backend() override { backend_stopped = true; }
  void deliver_event(std::string envelope) override {
    std::lock_guard lock(mutex_);
    delivered_.push_back(std::move(envelope));
  }

 private:
  FakeWindow window_;
  platform::MainQueue queue_;
  std::mutex mutex_;
  std::vector<std::string> delivered_;
};

/// Knows one synchronous command and one that answers later from another thread.
class TestBridge final : public platform::BridgeHandler {
 public:
  bool handle(platform::AppHandle&, const BridgeRequest& request, BridgeReply& reply) override {
    seen.push_back(request.command);
    if (request.command == "echo") {
      reply.resolve(util::OrderedJson::parse(request.args.dump()));
      return true;
    }
    if (request.command == "later") {
      worker =
          std::thread([r = std::move(reply)]() mutable { r.reject("ERR_LATER: from a task"); });
      return true;
    }
    if (request.command == "forgets") return true;  // a handler fault: never answers
    return false;
  }
  std::vector<std::string> seen;
  std::thread worker;
};

platform::AppContext test_context() {
  platform::AppContext ctx;
  ctx.config.identifier = "com.example.test";
  ctx.package.name = "Marlune";
  ctx.package.version = platform::parse_semantic_version("2.10.1").value();
  for (const char* cmd :
       {"plugin:app|version", "plugin:app|name", "plugin:app|identifier", "plugin:event|listen",
        "plugin:event|unlisten", "plugin:event|emit", "plugin:window|title",
        "plugin:window|inner_size", "plugin:window|primary_monitor",
        "plugin:window|scene_identifier", "plugin:process|exit", "plugin:updater|check"})
    ctx.access.grants[cmd] = platform::Grant{{"main"}, {}, true};
  return ctx;
}

struct Harness {
  std::shared_ptr<TestBridge> bridge = std::make_shared<TestBridge>();
  std::unique_ptr<FakeShell> shell;
  Harness() {
    platform::ShellConfig config;
    config.context = std::make_shared<platform::AppContext>(test_context());
    config.bridge = bridge;
    shell = std::make_unique<FakeShell>(std::move(config));
  }
  ~Harness() {
    if (bridge->worker.joinable()) bridge->worker.join();
  }
  /// Every answer the page got for one call (exactly one is expected).
  std::vector<BridgeResult> call(std::string command, util::Json args = util::Json::object(),
                                 std::string window = "main", bool local = true) {
    auto answers = std::make_shared<std::vector<BridgeResult>>();
    auto mutex = std::make_shared<std::mutex>();
    BridgeRequest request{command, std::move(args), std::move(window)};
    shell->dispatch(std::move(request),
                    BridgeReply(command,
                                [answers, mutex](BridgeResult r) {
                                  std::lock_guard lock(*mutex);
                                  answers->push_back(std::move(r));
                                }),
                    local);
    if (bridge->worker.joinable()) bridge->worker.join();
    return *answers;
  }
};

TEST(ShellDispatch, RoutesAndAnswersEveryCallExactlyOnce) {
  Harness h;
  struct Case {
    std::string command;
    util::Json args;
    std::string window;
    bool local;
    std::optional<util::OrderedJson> ok;
    std::string err;
  };
  const Case cases[] = {
      {"echo", {{"a", 1}}, "main", true, util::OrderedJson{{"a", 1}}, ""},
      {"echo", util::Json::array({1}), "main", true, util::OrderedJson::object(), ""},
      {"later", {}, "main", true, std::nullopt, "ERR_LATER: from a task"},
      {"forgets", {}, "main", true, std::nullopt, "command forgets was not answered"},
      {"Echo", {}, "main", true, std::nullopt, "Command Echo not found"},
      {"echo", {}, "main", false, std::nullopt, "echo not allowed by ACL"},
      {"plugin:app|version", {}, "main", true, util::OrderedJson("2.10.1"), ""},
      {"plugin:app|name", {}, "main", true, util::OrderedJson("Marlune"), ""},
      {"plugin:app|identifier", {}, "main", true, util::OrderedJson("com.example.test"), ""},
      {"plugin:window|title", {}, "main", true, util::OrderedJson("Marlune"), ""},
      {"plugin:window|inner_size",
       {},
       "main",
       true,
       util::OrderedJson{{"width", 2360}, {"height", 1400}},
       ""},
      {"plugin:window|scene_identifier",
       {},
       "main",
       true,
       std::nullopt,
       "plugin:window|scene_identifier is not available on this platform"},
      {"plugin:window|set_title",
       {},
       "main",
       true,
       std::nullopt,
       "plugin:window|set_title not allowed by ACL"},
      {"plugin:window|minimize",
       {},
       "main",
       true,
       std::nullopt,
       "plugin:window|minimize not allowed by ACL"},
      {"plugin:app|version",
       {},
       "other",
       true,
       std::nullopt,
       "plugin:app|version not allowed by ACL"},
      {"plugin:app|version",
       {},
       "main",
       false,
       std::nullopt,
       "plugin:app|version not allowed by ACL"},
      {"plugin:updater|check",
       {},
       "main",
       true,
       std::nullopt,
       "ERR_UPDATER_UNAVAILABLE: updates are not available in this build"},
  };
  for (const auto& c : cases) {
    auto answers = h.call(c.command, c.args, c.window, c.local);
    ASSERT_EQ(answers.size(), 1u) << c.command;
    if (c.ok) {
      ASSERT_TRUE(answers[0]) << c.command << ": " << answers[0].error();
      EXPECT_EQ(*answers[0], *c.ok) << c.command;
    } else {
      ASSERT_FALSE(answers[0]) << c.command;
      EXPECT_EQ(answers[0].error(), c.err) << c.command;
    }
  }
  // Refused calls never reached the application's handler.
  EXPECT_EQ(std::count(h.bridge->seen.begin(), h.bridge->seen.end(), "echo"), 2);
}

TEST(ShellDispatch, ListenerIdsAreDistinctAndEmitReachesThePage) {
  Harness h;
  auto a = h.call("plugin:event|listen", {{"event", "x"}});
  auto b = h.call("plugin:event|listen", {{"event", "x"}});
  ASSERT_TRUE(a[0] && b[0]);
  EXPECT_NE(*a[0], *b[0]);
  EXPECT_FALSE(h.call("plugin:event|listen", util::Json::object())[0]);
  EXPECT_TRUE(h.call("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}})[0]);
  h.shell->emit("window-close-requested", nullptr);
  EXPECT_EQ(h.shell->delivered(),
            (std::vector<std::string>{R"({"event":"ping","payload":{"n":1}})",
                                      R"({"event":"window-close-requested","payload":null})"}));
}

// The reply text is written around the value's own text; it must be what writing the whole
// reply as one value writes, for every kind of value a command answers.
TEST(ShellAnswer, AReplyIsWrittenAsTheWholeReplyValueWouldBe) {
  util::OrderedJson big;
  util::set_u128(big, "v", *util::u128_from_decimal("18446744073709551616"));
  const util::OrderedJson values[] = {
      nullptr,
      true,
      "中文 \"quote\" \xff cut",
      util::OrderedJson::array({1, 2.5, "x"}),
      {{"zeta", 1}, {"alpha", {{"nested", "文件"}}}},
      big,
      util::verbatim_json(R"([{"fileName":"项目资料.pdf"},{"a":"big-integer-0-1"}])"),
  };
  for (const auto& value : values) {
    util::OrderedJson whole;
    whole["ok"] = value;
    EXPECT_EQ(platform::ShellBase::answer_text(value), util::dump_lossy(whole));
  }
  EXPECT_EQ(platform::ShellBase::answer_text(std::unexpected(std::string("ERR_X: \"why\""))),
            R"({"err":"ERR_X: \"why\""})");
}

TEST(ShellRun, SetupErrorStopsTheStartAndExitEndsTheLoopWithItsCode) {
  {
    platform::ShellConfig config;
    config.context = std::make_shared<platform::AppContext>(test_context());
    config.setup = [](platform::AppHandle&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("identity broken"));
    };
    FakeShell shell(std::move(config));
    auto result = shell.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "identity broken");
    EXPECT_TRUE(shell.backend_stopped);
  }
  {
    int flushed = 0;
    std::thread poster;
    std::expected<int, std::string> result;
    {
      platform::ShellConfig config;
      config.context = std::make_shared<platform::AppContext>(test_context());
      config.flush_logs = [&] { ++flushed; };
      config.setup = [&poster](platform::AppHandle& app) -> std::expected<void, std::string> {
        // From another thread, as a task of the runtime would.
        poster = std::thread([&app] { app.run_on_main([&app] { app.exit(3); }); });
        return {};
      };
      FakeShell shell(std::move(config));
      result = shell.run();
    }
    // Joined only once the shell is gone: the poster may still be on its way out of the post
    // when its task has ended the loop, and what it touches then must not be the queue.
    poster.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 3);
    EXPECT_EQ(flushed, 1);
  }
}

TEST(ShellRun, ProcessExitCallEndsWithTheGivenCode) {
  platform::ShellConfig config;
  config.context = std::make_shared<platform::AppContext>(test_context());
  FakeShell* shell = nullptr;
  config.setup = [&](platform::AppHandle& app) -> std::expected<void, std::string> {
    app.run_on_main([&] {
      shell->dispatch({"plugin:process|exit", {{"code", 7}}, "main"},
                      BridgeReply("plugin:process|exit", [](BridgeResult) {}), true);
    });
    return {};
  };
  FakeShell s(std::move(config));
  shell = &s;
  EXPECT_EQ(s.run().value_or(-1), 7);
}

TEST(StateRegistry, RegistersOncePerTypeAndFetchesByType) {
  struct Alpha {
    int v;
  };
  struct Beta {};
  platform::StateRegistry registry;
  EXPECT_EQ(registry.get<Alpha>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<Alpha>(Alpha{1})));
  EXPECT_FALSE(registry.manage(std::make_shared<Alpha>(Alpha{2})));
  EXPECT_TRUE(registry.manage(std::make_shared<Beta>()));
  ASSERT_NE(registry.get<Alpha>(), nullptr);
  EXPECT_EQ(registry.get<Alpha>()->v, 1);
}

// Released newest first, and a value going away may still look others up: the task runtime is
// registered before the services whose strands and timers belong to it.
TEST(StateRegistry, ReleasesNewestFirstAndStaysReadableMeanwhile) {
  std::vector<std::string> released;
  struct Tracked {
    Tracked(std::string n, std::vector<std::string>& l) : name(std::move(n)), log(l) {}
    ~Tracked() {
      if (on_release) on_release();
      log.push_back(name);
    }
    std::string name;
    std::vector<std::string>& log;
    std::function<void()> on_release;
  };
  struct First : Tracked {
    using Tracked::Tracked;
  };
  struct Second : Tracked {
    using Tracked::Tracked;
  };
  struct Third : Tracked {
    using Tracked::Tracked;
  };
  {
    platform::StateRegistry registry;
    registry.manage(std::make_shared<First>("first", released));
    registry.manage(std::make_shared<Second>("second", released));
    auto third = std::make_shared<Third>("third", released);
    third->on_release = [&registry, &released] {
      if (registry.get<First>()) released.push_back("first still there");
    };
    registry.manage(std::move(third));
  }
  EXPECT_EQ(released, (std::vector<std::string>{"first still there", "third", "second", "first"}));
}

TEST(AppDataDir, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;  // empty: an error
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/com.radoviruvu.marlune"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.radoviruvu.marlune"},
      {"", "/home/u", "/home/u/.local/share/com.radoviruvu.marlune"},
      {"relative/dir", "/home/u", "/home/u/.local/share/com.radoviruvu.marlune"},
      {"/data", std::nullopt, "/data/com.radoviruvu.marlune"},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto dir = platform::resolve_app_data_dir("com.radoviruvu.marlune",
                                              [&](const char* name) -> std::optional<std::string> {
                                                return std::string(name) == "HOME" ? c.home : c.xdg;
                                              });
    if (c.expected.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_NE(dir.error().find("HOME"), std::string::npos);
    } else {
      ASSERT_TRUE(dir) << c.expected;
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

TEST(SemanticVersion, ParsesStrictly) {
  auto v = platform::parse_semantic_version("2.10.1").value();
  EXPECT_EQ(v.major, 2u);
  EXPECT_EQ(v.minor, 10u);
  EXPECT_EQ(v.patch, 1u);
  EXPECT_TRUE(v.pre_release.empty() && v.build.empty());
  EXPECT_EQ(v.text(), "2.10.1");
  EXPECT_EQ(platform::parse_semantic_version("1.0.0-beta.1+b7").value().text(), "1.0.0-beta.1+b7");
  for (const char* bad : {"", "2.10", "2.10.1.0", "02.1.1", "a.b.c", "1.0.0-", "1.0.0+", "1..1"})
    EXPECT_FALSE(platform::parse_semantic_version(bad)) << bad;
}

TEST(SemanticVersion, PrecedenceIgnoresBuildAndRanksPreReleasesBelowReleases) {
  auto order = [](const char* a, const char* b) {
    return platform::compare_precedence(platform::parse_semantic_version(a).value(),
                                        platform::parse_semantic_version(b).value());
  };
  using std::strong_ordering;
  struct Case {
    const char* other;
    strong_ordering against_2_10_1;  // other <=> 2.10.1
  };
  for (const Case& c :
       {Case{"2.10.1", strong_ordering::equal}, Case{"2.10.0", strong_ordering::less},
        Case{"2.10.2", strong_ordering::greater}, Case{"2.11.0-beta.1", strong_ordering::greater},
        Case{"2.10.1-rc.1", strong_ordering::less}, Case{"2.10.1+b", strong_ordering::equal},
        Case{"3.0.0", strong_ordering::greater}}) {
    EXPECT_EQ(order(c.other, "2.10.1"), c.against_2_10_1) << c.other;
    EXPECT_EQ(order("2.10.1", c.other), 0 <=> (c.against_2_10_1 <=> 0)) << c.other;
  }
  // The ascending chain of the Semantic Versioning document, and numbers past 64 bits of digits.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i)
    EXPECT_EQ(order(chain[i], chain[i + 1]), strong_ordering::less) << chain[i];
  EXPECT_EQ(order("1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"),
            strong_ordering::less);
}

}  // namespace
