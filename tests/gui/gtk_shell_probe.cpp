// One run of the GTK shell for the gui tests; prints what it saw as "key=value" lines.
//   gtk_shell_probe page [screenshot.png]  load the probe page; its inline script listens, asks
//                                          for a worker-thread event and reports it with what
//                                          localStorage held; then exit 0
//   gtk_shell_probe foreign                 as page, then try to leave the app's origin and to
//                                          call the bridge from a page of another origin
//   gtk_shell_probe close-early             ask to close before the page has loaded
//   gtk_shell_probe close-late              ask to close once the page has loaded; exits 5 when
//                                          the window is still open a second later
//   gtk_shell_probe tray                    build the application's tray, list the menu the
//                                          indicator shows and click its first item
//   gtk_shell_probe flood                   as page, then a worker emits 3,000 events while the
//                                          main thread is busy; the page checks each payload
//                                          and the answer, and the probe says how many scripts
//                                          carried them
//   gtk_shell_probe trickle                 as page, then a worker emits 2,000 events one by one
//                                          while the main thread is idle; the page checks them
//                                          and the probe says how many scripts carried them
//                                          and over how long they were emitted
//   gtk_shell_probe held                    as page, then the page asks for large listings,
//                                          equal and changed ones, one after another and two
//                                          at once, and says whether each arrived whole and
//                                          which ones were the very value it already held
//   gtk_shell_probe order                   as page, then a worker emits an event, answers the
//                                          page and emits another while the main thread is
//                                          busy; the page says in which order it got the three
// The data folder comes from XDG_DATA_HOME, so two runs can share localStorage.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "appconfig/app_config.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace platform {
AssetTable gtk_test_asset_table();
}

namespace {

void say(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

// The payload text of flood event i: sizes that vary, quotes, a backslash and Chinese.
std::string flood_text(int i) { return std::string(std::size_t(i % 300), 'x') + "\"\\文件"; }

constexpr const char* kFloodPage = R"((function () {
  var shell = window.__MARLUNE__;
  var n = 3000, seen = 0, wrong = -1, answer = null;
  function text(i) { return "x".repeat(i % 300) + "\"\\文件"; }
  shell.listen("flood-event", function (event) {
    if (wrong < 0 && (event.payload.i !== seen || event.payload.text !== text(seen))) wrong = seen;
    seen++;
  }).then(function () {
    return shell.invoke("flood", { n: n });
  }).then(function (got) {
    answer = got;
    return new Promise(function (done) {
      (function wait() { if (seen >= n) done(); else setTimeout(wait, 10); })();
    });
  }).then(function () {
    var whole = answer && answer.text === "文件 😀 \u2028 \"\\";
    return shell.invoke("flood_done", { seen: seen, wrong: wrong, answer: whole });
  });
  return "started";
})())";

constexpr const char* kTricklePage = R"((function () {
  var shell = window.__MARLUNE__;
  var n = 2000, seen = 0, wrong = -1;
  shell.listen("trickle-event", function (event) {
    if (wrong < 0 && event.payload.i !== seen) wrong = seen;
    seen++;
    if (seen === n) shell.invoke("trickle_done", { seen: seen, wrong: wrong });
  }).then(function () {
    return shell.invoke("trickle", { n: n });
  });
  return "started";
})())";

// A listing of version v with n records, built alike here and in the page (keys in the order
// they are written).
util::Json held_listing(int v, int n) {
  util::Json list = util::Json::array();
  for (int i = 0; i < n; ++i) {
    std::string id = "f", name = "文件 😀 ";
    id += std::to_string(i);
    name += std::to_string(i);
    list.push_back({{"fileId", id}, {"v", v}, {"name", name}});
  }
  return list;
}

constexpr const char* kHeldPage = R"((function () {
  var shell = window.__MARLUNE__;
  function listing(v, n) {
    var list = [];
    for (var i = 0; i < n; i++) list.push({ fileId: "f" + i, name: "文件 😀 " + i, v: v });
    return JSON.stringify(list);
  }
  var asks = [[1, 3000], [1, 3000], [2, 3000], [2, 3], [2, 3000], [2, 3000]];
  var got = [], wrong = [];
  function ask(k) {
    return shell.invoke("listing", { v: asks[k][0], n: asks[k][1] }).then(function (answer) {
      if (JSON.stringify(answer) !== listing(asks[k][0], asks[k][1])) wrong.push(k);
      got[k] = answer;
    });
  }
  var chain = Promise.resolve();
  asks.forEach(function (_, k) { chain = chain.then(function () { return ask(k); }); });
  chain.then(function () {
    // Two at once, equal to what the page holds.
    asks.push([2, 3000], [2, 3000]);
    return Promise.all([ask(6), ask(7)]);
  }).then(function () {
    var same = [];
    for (var k = 1; k < got.length; k++) same.push(got[k] === got[k - 1] ? 1 : 0);
    return shell.invoke("held_done", { wrong: wrong.join(","), same: same.join("") });
  }, function (error) {
    return shell.invoke("held_done", { wrong: "failed: " + error, same: "" });
  });
  return "started";
})())";

constexpr const char* kOrderPage = R"((function () {
  var shell = window.__MARLUNE__;
  var seen = [];
  function saw(what) {
    seen.push(what);
    if (seen.length === 3) shell.invoke("order_done", { seen: seen.join(",") });
  }
  shell.listen("order-event", function (event) { saw(event.payload.i); }).then(function () {
    return shell.invoke("order");
  }).then(saw);
  return "started";
})())";

class ProbeBridge final : public platform::BridgeHandler {
 public:
  std::function<void(platform::AppHandle&, const util::Json&)> on_report;
  std::function<void(platform::AppHandle&, const util::Json&)> on_flood_done;
  std::function<void(platform::AppHandle&, const util::Json&)> on_held_done;
  std::function<void(platform::AppHandle&, const util::Json&)> on_trickle_done;
  std::function<void(platform::AppHandle&, const util::Json&)> on_order_done;
  std::atomic<long> trickle_ms{-1};
  std::atomic<int> forbidden_calls{0};

  bool handle(platform::AppHandle& app, const platform::BridgeRequest& request,
              platform::BridgeReply& reply) override {
    if (request.command == "start_worker") {
      int n = request.args.value("n", 0);
      // Emitted from another thread, as the services do.
      std::thread([&app, n, r = std::move(reply)]() mutable {
        app.emit("worker-event", {{"n", n}});
        r.resolve(nullptr);
      }).detach();
      return true;
    }
    if (request.command == "flood") {
      int n = request.args.value("n", 0);
      // An answer beyond ASCII and beyond the 16-bit characters.
      reply.resolve({{"text", "文件 😀 \u2028 \"\\"}});
      // The events pile up while the main thread is busy, as under a flood from a peer.
      std::thread worker([&app, n] {
        for (int i = 0; i < n; ++i) app.emit("flood-event", {{"i", i}, {"text", flood_text(i)}});
      });
      worker.join();
      return true;
    }
    if (request.command == "listing") {
      // Answered from another thread, as a task's answer is.
      std::thread([v = request.args.value("v", 0), n = request.args.value("n", 0),
                   r = std::move(reply)]() mutable {
        r.resolve(held_listing(v, n));
      }).detach();
      return true;
    }
    if (request.command == "trickle") {
      reply.resolve(nullptr);
      // One at a time, as a peer's stream of messages arrives, with the main thread idle.
      std::thread([&app, this, n = request.args.value("n", 0)] {
        auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
          app.emit("trickle-event", {{"i", i}});
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        trickle_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - began)
                              .count());
      }).detach();
      return true;
    }
    if (request.command == "order") {
      // Both events are queued before the answer reaches the main thread, which is busy
      // meanwhile: the answer is held there while the second event is emitted.
      std::thread worker([&app, r = std::move(reply)]() mutable {
        app.emit("order-event", {{"i", 1}});
        r.resolve("reply");
        app.emit("order-event", {{"i", 2}});
      });
      worker.join();
      return true;
    }
    if (request.command == "order_done") {
      reply.resolve(nullptr);
      if (on_order_done) on_order_done(app, request.args);
      return true;
    }
    if (request.command == "trickle_done") {
      reply.resolve(nullptr);
      if (on_trickle_done) on_trickle_done(app, request.args);
      return true;
    }
    if (request.command == "held_done") {
      reply.resolve(nullptr);
      if (on_held_done) on_held_done(app, request.args);
      return true;
    }
    if (request.command == "flood_done") {
      reply.resolve(nullptr);
      if (on_flood_done) on_flood_done(app, request.args);
      return true;
    }
    if (request.command == "report") {
      reply.resolve(nullptr);
      if (on_report) on_report(app, request.args);
      return true;
    }
    if (request.command == "forbidden") {
      ++forbidden_calls;
      reply.resolve("reached");
      return true;
    }
    return false;
  }
};

constexpr const char* kForeignPage = R"(<!doctype html><title>foreign</title><script>
  window.webkit.messageHandlers.marlune.postMessage(JSON.stringify({ cmd: "forbidden", args: {} }))
    .then(function (text) { document.title = "answer:" + text; },
          function (error) { document.title = "refused:" + error; });
</script>)";

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "page";
  std::string screenshot = argc > 2 ? argv[2] : "";
  auto bridge = std::make_shared<ProbeBridge>();
  platform::ShellConfig config;
  config.context = std::make_shared<platform::AppContext>(
      appconfig::build_app_context(platform::gtk_test_asset_table()));
  config.bridge = bridge;
  // Like the application's hook: every close request is kept from closing the window.
  config.on_window_event = [](platform::AppHandle&, platform::Window&, platform::WindowEvent& e) {
    if (e.kind != platform::WindowEventKind::close_requested) return;
    say("close_requested", "prevented");
    e.prevent_close();
  };
  platform::Shell* shell_ptr = nullptr;
  config.setup = [&](platform::AppHandle& app) -> std::expected<void, std::string> {
    platform::WindowConfig window;
    window.title = "Marlune";
    window.on_page_load = [](platform::Window&, const platform::PageLoadEvent& e) {
      say(e.phase == platform::PageLoadPhase::started ? "load_started" : "load_finished", e.url);
    };
    auto created = app.create_window(std::move(window));
    if (!created) return std::unexpected(created.error());
    if (mode == "close-early")
      app.run_on_main([&] { platform::gtk_test_hooks(*shell_ptr)->request_close_for_tests(); });
    if (mode == "tray") {
      platform::TrayConfig tray;
      tray.id = "main-tray";
      tray.icon = {2, 2, std::vector<std::uint8_t>(16, 0xff)};
      tray.tooltip = "Marlune";
      tray.menu = {{"tray-open", "Open Marlune", true}, {"tray-quit", "Quit", true}};
      tray.on_menu_event = [](std::string_view id) { say("menu_event", std::string(id)); };
      auto made = app.create_tray(std::move(tray));
      if (!made) return std::unexpected(made.error());
      app.run_on_main([&] {
        auto* hooks = platform::gtk_test_hooks(*shell_ptr);
        std::string labels;
        for (const auto& label : hooks->tray_menu_labels_for_tests())
          labels += (labels.empty() ? "" : "|") + label;
        say("tray_menu", labels);
        say("clicked", hooks->activate_tray_item_for_tests(0) ? "first" : "none");
        app.exit(0);
      });
    }
    // A stuck page ends the run instead of hanging the test.
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::seconds(40));
      say("timeout", "true");
      app.exit(3);
    }).detach();
    return {};
  };
  bridge->on_report = [&](platform::AppHandle& app, const util::Json& args) {
    say("report", args.dump());
    auto* hooks = platform::gtk_test_hooks(*shell_ptr);
    if (mode == "close-late") {
      hooks->request_close_for_tests();
      std::thread([&app] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        say("still_open", "true");
        app.exit(5);
      }).detach();
      return;
    }
    if (mode == "flood" || mode == "held" || mode == "trickle" || mode == "order") {
      const char* page = mode == "flood"   ? kFloodPage
                         : mode == "held"  ? kHeldPage
                         : mode == "order" ? kOrderPage
                                           : kTricklePage;
      hooks->evaluate_for_tests(page, [](std::expected<std::string, std::string>) {});
      return;
    }
    if (mode != "foreign") {
      if (screenshot.empty()) return app.exit(0);
      // Give the page a moment to paint the event it just showed.
      std::thread([&app, hooks, screenshot] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        app.run_on_main([&app, hooks, screenshot] {
          hooks->save_screenshot(screenshot, [&app](std::expected<void, std::string> saved) {
            say("screenshot", saved ? "saved" : saved.error());
            app.exit(0);
          });
        });
      }).detach();
      return;
    }
    // Leaving the origin: the navigation must be refused and the page stay.
    hooks->evaluate_for_tests("location.href = 'https://example.invalid/'; 'asked'",
                              [](std::expected<std::string, std::string>) {});
    std::thread([&app, hooks, bridge] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      app.run_on_main([&app, hooks, bridge] {
        say("uri_after_navigation", hooks->current_uri());
        hooks->load_foreign_html_for_tests(kForeignPage, "https://example.invalid/");
        std::thread([&app, hooks, bridge] {
          for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::atomic<bool> done{false};
            std::string title;
            app.run_on_main([&] {
              hooks->evaluate_for_tests("document.title",
                                        [&](std::expected<std::string, std::string> t) {
                                          title = t.value_or("");
                                          done = true;
                                        });
            });
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (title.find("answer:") != std::string::npos ||
                title.find("refused:") != std::string::npos) {
              say("foreign_title", title);
              break;
            }
          }
          say("forbidden_calls", std::to_string(bridge->forbidden_calls.load()));
          app.exit(0);
        }).detach();
      });
    }).detach();
  };

  bridge->on_flood_done = [&](platform::AppHandle& app, const util::Json& args) {
    say("flood_seen", std::to_string(args.value("seen", -1)));
    say("flood_wrong", std::to_string(args.value("wrong", -2)));
    say("flood_answer", args.value("answer", false) ? "whole" : "changed");
    say("flood_scripts",
        std::to_string(platform::gtk_test_hooks(*shell_ptr)->event_scripts_for_tests()));
    app.exit(0);
  };

  bridge->on_trickle_done = [&](platform::AppHandle& app, const util::Json& args) {
    say("trickle_seen", std::to_string(args.value("seen", -1)));
    say("trickle_wrong", std::to_string(args.value("wrong", -2)));
    // The last event reached the page after the worker emitted it, and so after its clock.
    while (bridge->trickle_ms.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say("trickle_ms", std::to_string(bridge->trickle_ms.load()));
    say("trickle_scripts",
        std::to_string(platform::gtk_test_hooks(*shell_ptr)->event_scripts_for_tests()));
    app.exit(0);
  };
  bridge->on_order_done = [&](platform::AppHandle& app, const util::Json& args) {
    say("order_seen", args.value("seen", std::string("?")));
    app.exit(0);
  };
  bridge->on_held_done = [&](platform::AppHandle& app, const util::Json& args) {
    say("held_wrong", args.value("wrong", std::string("?")));
    say("held_same", args.value("same", std::string("?")));
    app.exit(0);
  };

  platform::GtkOptions options;
  options.unsandboxed_test_run = true;
  auto shell = platform::make_gtk_shell(std::move(config), options);
  if (!shell) {
    say("error", shell.error());
    return 2;
  }
  shell_ptr = shell->get();
  auto result = (*shell)->run();
  if (!result) {
    say("error", result.error());
    return 2;
  }
  return *result;
}
