// The GTK shell's main thread under what a flood of offers asks of it, in a real window and
// page. Run it on a display (build/bench/gtk_delivery under xvfb-run). Prints, for
//   events:  10,000 events of a file record each, emitted by a worker as fast as it can, until
//            the page has counted them all;
//   listing: one answer of 10,000 records (about 5 MB of JSON), from the command's reply until
//            the page holds the parsed list (20 times: the median and the least);
// the main thread's CPU time, the wall time and the page's web process CPU time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "appconfig/app_config.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "shell/listing_fixture.hpp"

namespace platform {
AssetTable gtk_test_asset_table();
}

namespace {

constexpr int kEvents = 10'000;
constexpr int kRecords = 10'000;

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of this program's web processes (its children named WebKitWebProcess).
double web_process_cpu_ms() {
  double total = 0;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) continue;
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) != 0) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // After the name: state, ppid, ..., utime and stime are fields 14 and 15 of the line.
    if (fields.size() < 13 || std::stol(fields[1]) != ::getpid()) continue;
    total += double(std::stoull(fields[11]) + std::stoull(fields[12])) * 1e3 / double(ticks);
  }
  return total;
}

constexpr const char* kPage = R"((function () {
  var shell = window.__MARLUNE__;
  var seen = 0, all;
  var got = new Promise(function (done) { all = done; });
  shell.listen("bench-event", function () { if (++seen === 10000) all(); }).then(function () {
    return shell.invoke("events", {});
  }).then(function () { return got; }).then(function () {
    return shell.invoke("events_done", {});
  }).then(async function () {
    var trips = [];
    for (var k = 0; k < 20; k++) {
      var t = performance.now();
      var list = await shell.invoke("listing", {});
      trips.push(performance.now() - t);
      if (list.length !== 10000) throw new Error("a short listing");
    }
    return shell.invoke("listing_done", { trips: trips });
  });
  return "started";
})())";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double least(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

struct Mark {
  double cpu = 0, wall = 0, web = 0;
  static Mark now() { return {thread_cpu_ms(), wall_ms(), web_process_cpu_ms()}; }
};

class BenchBridge final : public platform::BridgeHandler {
 public:
  platform::Shell* shell = nullptr;
  util::OrderedJson listing = bench_shell::listing_json(kRecords);
  Mark events_start;
  std::vector<double> reply_cpu;
  Mark listing_start;

  bool handle(platform::AppHandle& app, const platform::BridgeRequest& request,
              platform::BridgeReply& reply) override {
    const std::string& command = request.command;
    if (command == "events") {
      events_start = Mark::now();
      reply.resolve(nullptr);
      std::thread([&app] {
        for (int i = 0; i < kEvents; ++i) app.emit("bench-event", bench_shell::record_json(i));
      }).detach();
    } else if (command == "events_done") {
      Mark end = Mark::now();
      std::printf(
          "events: %d events, main thread %.1f ms CPU, %.1f ms wall, web process %.0f ms CPU, "
          "%zu scripts\n",
          kEvents, end.cpu - events_start.cpu, end.wall - events_start.wall,
          end.web - events_start.web, platform::gtk_test_hooks(*shell)->event_scripts_for_tests());
      listing_start = Mark::now();
      reply.resolve(nullptr);
    } else if (command == "listing") {
      util::OrderedJson answer = listing;  // stands in for the command building its answer
      const double before = thread_cpu_ms();
      reply.resolve(std::move(answer));
      reply_cpu.push_back(thread_cpu_ms() - before);
    } else if (command == "listing_done") {
      Mark end = Mark::now();
      std::vector<double> trips;
      for (const auto& t : request.args["trips"]) trips.push_back(t.get<double>());
      std::printf("listing: %d records, %zu bytes, %zu answers\n", kRecords,
                  util::dump_lossy(listing).size(), trips.size());
      std::printf("listing: reply on the main thread: median %.1f ms CPU, least %.1f\n",
                  median(reply_cpu), least(reply_cpu));
      std::printf("listing: page round trip: median %.1f ms, least %.1f\n", median(trips),
                  least(trips));
      std::printf("listing: per answer, web process %.0f ms CPU, main thread %.1f ms CPU\n",
                  (end.web - listing_start.web) / double(trips.size()),
                  (end.cpu - listing_start.cpu) / double(trips.size()));
      reply.resolve(nullptr);
      app.exit(0);
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

int main() {
  auto bridge = std::make_shared<BenchBridge>();
  std::string data_home =
      (std::filesystem::temp_directory_path() / fmt::format("marlune-gtk-bench-{}", ::getpid()))
          .string();
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  platform::ShellConfig config;
  config.context = std::make_shared<platform::AppContext>(
      appconfig::build_app_context(platform::gtk_test_asset_table()));
  config.bridge = bridge;
  config.setup = [&](platform::AppHandle& app) -> std::expected<void, std::string> {
    platform::WindowConfig window;
    window.title = "Marlune";
    window.on_page_load = [&](platform::Window&, const platform::PageLoadEvent& e) {
      if (e.phase != platform::PageLoadPhase::finished) return;
      platform::gtk_test_hooks(*bridge->shell)
          ->evaluate_for_tests(kPage, [](std::expected<std::string, std::string>) {});
    };
    auto created = app.create_window(std::move(window));
    if (!created) return std::unexpected(created.error());
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::minutes(3));
      std::puts("timed out");
      app.exit(3);
    }).detach();
    return {};
  };
  platform::GtkOptions options;
  options.unsandboxed_test_run = true;
  auto shell = platform::make_gtk_shell(std::move(config), options);
  if (!shell) {
    std::printf("error: %s\n", shell.error().c_str());
    return 2;
  }
  bridge->shell = shell->get();
  auto result = (*shell)->run();
  std::filesystem::remove_all(data_home);
  if (!result) {
    std::printf("error: %s\n", result.error().c_str());
    return 2;
  }
  return *result;
}
