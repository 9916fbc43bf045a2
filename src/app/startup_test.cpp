#include "app/startup.hpp"

#include "app/startup_test_support.hpp"
#include "app/window_state.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "clipboard/clipboard.hpp"
#include "commands/services.hpp"
#include "diagnostics/diagnostics.hpp"
#include "discovery/daemon.hpp"
#include "identity/identity.hpp"
#include "input/capture_service.hpp"
#include "permissions/permissions.hpp"
#include "protocol/injector.hpp"
#include "settings/i18n.hpp"
#include "transfer/cache.hpp"
#include "util/io.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::isolated_state;
using testing::StartupDir;

TEST_F(StartupDir, SetupRegistersTheServicesItBuilds) {
  FakeApp app(dir_ / "data");
  StartupState state = isolated_state();
  ASSERT_TRUE(setup_app(app, state));
  EXPECT_EQ(app.config.label, "main");
  EXPECT_EQ(app.config.url, "index.html");
  EXPECT_EQ(app.config.inner_size.width, 1180);
  EXPECT_TRUE(app.state().get<identity::DeviceIdentityService>());
  EXPECT_TRUE(app.state().get<transfer::TransferCacheService>());
  ASSERT_TRUE(app.state().get<pairing::PairingService>());
  ASSERT_TRUE(app.state().get<transport::TransportService>());
  EXPECT_TRUE(app.state().get<clipboard::ClipboardService>());
  auto discovery = app.state().get<discovery::DiscoveryService>();
  ASSERT_TRUE(discovery);
  EXPECT_FALSE(discovery->running());
  EXPECT_TRUE(fs::exists(dir_ / "data" / "identity.key"));
  EXPECT_TRUE(app.state().get<WindowStateStore>());
  EXPECT_EQ(app.trays, (std::vector<std::string>{"main-tray"}));
}

TEST_F(StartupDir, TheDesktopBackendIsSimOnlyWhenAskedFor) {
  struct Case {
    const char* env;
    const char* line;
    bool ready;
    const char* capture_backend;
  };
  const Case cases[] = {
      // Without an X server the unavailable desktop carries the x11 backend's reason.
      {nullptr, "skipping desktop backend sim: MARLUNE_DESKTOP is not sim", false,
       "unavailable: DISPLAY is not set"},
      {"sim", "using desktop backend: sim", true, "simulated desktop"},
  };
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("MARLUNE_DESKTOP", c.env, 1);
    } else {
      ::unsetenv("MARLUNE_DESKTOP");
    }
    (void)diagnostics::init();
    const std::size_t start = util::read_file(diagnostics::app_log_path()).value_or("").size();
    FakeApp app(dir_ / (c.env ? "sim" : "none"));
    StartupState state = isolated_state();
    ASSERT_TRUE(setup_app(app, state));
    const std::string log = util::read_file(diagnostics::app_log_path()).value_or("").substr(start);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    ASSERT_TRUE(app.state().get<input::CaptureService>());
    auto permissions = app.state().get<permissions::PermissionService>();
    ASSERT_TRUE(permissions);
    EXPECT_EQ(permissions->refresh().injection_ready, c.ready);
    EXPECT_EQ(protocol::capture_ready(), c.ready);
    EXPECT_EQ(protocol::injection_ready(), c.ready);
    auto hooks = app.state().get<commands::AppHooks>();
    ASSERT_TRUE(hooks);
    EXPECT_EQ(hooks->runtime_status()["captureBackend"], c.capture_backend);
  }
  ::unsetenv("MARLUNE_DESKTOP");
}

// The page names what is missing from the permission view's details: the code of the x11
// backend's refusal reaches the desktop that stands in for it.
TEST_F(StartupDir, WithoutAnXServerThePermissionViewSaysWhy) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* detail;
  };
  const Case cases[] = {
      {nullptr, nullptr, "ERR_DESKTOP_NO_X_SERVER: DISPLAY is not set"},
      {nullptr, "wayland-0",
       "ERR_DESKTOP_WAYLAND: Wayland session without an X server: DISPLAY is not set"},
      {":4711", nullptr, "ERR_DESKTOP_NO_X_SERVER: cannot open X display :4711"},
  };
  ::unsetenv("MARLUNE_DESKTOP");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    for (const auto& [name, value] :
         {std::pair{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.wayland}}) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    FakeApp app(dir_ / std::to_string(n++));
    StartupState state = isolated_state();
    ASSERT_TRUE(setup_app(app, state));
    auto permissions = app.state().get<permissions::PermissionService>();
    ASSERT_TRUE(permissions);
    const permissions::PermissionStatus status = permissions->refresh();
    EXPECT_EQ(status.input_monitoring.detail, c.detail);
    EXPECT_EQ(status.accessibility.detail, c.detail);
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

TEST_F(StartupDir, SavedWindowSizeOpensTheWindowAndATrayFailureStopsTheStart) {
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "window_state.json")
      << R"({"schema_version":1,"width":900,"height":600})";
  {
    FakeApp app(dir_ / "data");
    StartupState state = isolated_state();
    ASSERT_TRUE(setup_app(app, state));
    EXPECT_EQ(app.config.inner_size.width, 900);
    EXPECT_EQ(app.config.inner_size.height, 600);
  }
  FakeApp app(dir_ / "data");
  app.tray_error = "indicator unavailable";
  StartupState state = isolated_state();
  auto r = setup_app(app, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "indicator unavailable");
  EXPECT_FALSE(app.state().get<identity::DeviceIdentityService>());
}

// A crash between writing a replacement and renaming it leaves the temporary file; the next
// start removes those of its own folders, and only those.
TEST_F(StartupDir, TemporariesOfInterruptedWritesGoAtTheNextStart) {
  using namespace std::chrono_literals;
  const fs::path data = dir_ / "data";
  const fs::path cache = data / "transfers" / "cache";
  fs::create_directories(cache);
  const fs::path leftovers[] = {data / ".identity.json.0123456789ab.tmp",
                                data / ".trusted_devices.json.a1b2c3d4e5f6.tmp",
                                data / "transfers" / ".manifest.json.00ff00ff00ff.tmp",
                                cache / ".0badc0de_photo.png.123456abcdef.tmp"};
  const fs::path kept[] = {cache / "0badc0de_photo.png", data / "notes.tmp",
                           data / "webview" / ".cookies.0123456789ab.tmp"};
  fs::create_directories(data / "webview");
  const auto earlier = fs::file_time_type::clock::now() - 1h;
  for (const auto& p : leftovers) std::ofstream(p) << "partial";
  for (const auto& p : kept) std::ofstream(p) << "keep";
  for (const auto& p : leftovers) fs::last_write_time(p, earlier);
  for (const auto& p : kept) fs::last_write_time(p, earlier);

  FakeApp app(data);
  StartupState state = isolated_state();
  ASSERT_TRUE(setup_app(app, state));
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(data / "identity.json"));
}

TEST_F(StartupDir, IdentityFailureStopsTheStartAndReleasesNothingRegistered) {
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "identity.key")
      << std::string("MQID\x01\0\0\0", 8) << std::string(32, 'k');
  std::ofstream(dir_ / "data" / "identity.json")
      << R"({"schema_version":2,"display_name":"Desk","created_at_millis":1})";
  FakeApp app(dir_ / "data");
  StartupState state = isolated_state();
  auto r = setup_app(app, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "device identity metadata is invalid: unsupported identity schema version 2");
  EXPECT_TRUE(state.created.empty());
  EXPECT_FALSE(app.state().get<identity::DeviceIdentityService>());
  EXPECT_FALSE(app.state().get<transfer::TransferCacheService>());
}

// A multicast DNS daemon that sends nothing and keeps the records it is asked to advertise.
struct AdvertisedRecords {
  std::mutex mutex;
  std::vector<mdns::ServiceInfo> registered;
};

class RecordingDaemon final : public discovery::MdnsDaemon {
 public:
  explicit RecordingDaemon(std::shared_ptr<AdvertisedRecords> records)
      : records_(std::move(records)) {}
  std::expected<mdns::Receiver<mdns::DaemonEvent>, std::string> monitor() override {
    return mdns::Receiver(events_);
  }
  std::expected<mdns::Receiver<mdns::BrowseEvent>, std::string> browse(std::string_view) override {
    return mdns::Receiver(browse_);
  }
  std::expected<void, std::string> register_service(const mdns::ServiceInfo& info) override {
    std::lock_guard lock(records_->mutex);
    records_->registered.push_back(info);
    return {};
  }
  std::expected<void, std::string> verify(std::string_view, std::chrono::milliseconds) override {
    return {};
  }
  std::expected<void, std::string> shutdown() override {
    events_->close();
    browse_->close();
    return {};
  }

 private:
  std::shared_ptr<AdvertisedRecords> records_;
  std::shared_ptr<mdns::Channel<mdns::DaemonEvent>> events_ =
      std::make_shared<mdns::Channel<mdns::DaemonEvent>>();
  std::shared_ptr<mdns::Channel<mdns::BrowseEvent>> browse_ =
      std::make_shared<mdns::Channel<mdns::BrowseEvent>>();
};

TEST_F(StartupDir, TheAdvertisedRecordSaysWhetherThePairingListenerServes) {
  struct Case {
    const char* name;
    std::string bind_address;
    bool serving;
  };
  const Case cases[] = {
      {"listener bound", "127.0.0.1", true},
      // An address the listener cannot bind leaves it with an error instead.
      {"listener failed", "256.1.1.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app(dir_ / c.name);
    StartupState state = isolated_state();
    state.pairing_bind_address = c.bind_address;
    auto records = std::make_shared<AdvertisedRecords>();
    state.discovery_env.create_daemon =
        [records]() -> std::expected<std::unique_ptr<discovery::MdnsDaemon>, std::string> {
      return std::make_unique<RecordingDaemon>(records);
    };
    ASSERT_TRUE(setup_app(app, state));
    auto pairing = app.state().get<pairing::PairingService>();
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->listener_ready(), c.serving);
    std::lock_guard lock(records->mutex);
    ASSERT_EQ(records->registered.size(), 1u);
    const auto& txt = records->registered[0].txt();
    ASSERT_TRUE(txt.contains("pairing_ready"));
    EXPECT_EQ(txt.at("pairing_ready"), c.serving ? "true" : "false");
    pairing->stop();
  }
}

// The sim clipboard only when asked for; without a usable display the unavailable one.
TEST(StartupPasteboard, BackendTableChoosesByEnvironment) {
  struct Case {
    const char* desktop;  // MARLUNE_DESKTOP, null: unset
    const char* display;  // DISPLAY, null: unset
    const char* chosen;
  };
  const Case cases[] = {
      {"sim", nullptr, "sim"},
      {nullptr, nullptr, "unavailable"},
      {"x11", ":59999", "unavailable"},
  };
  const char* saved_desktop = std::getenv("MARLUNE_DESKTOP");
  const char* saved_display = std::getenv("DISPLAY");
  const std::string desktop_before = saved_desktop ? saved_desktop : "";
  const std::string display_before = saved_display ? saved_display : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    c.desktop ? ::setenv("MARLUNE_DESKTOP", c.desktop, 1) : ::unsetenv("MARLUNE_DESKTOP");
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    auto chosen = choose_pasteboard();
    EXPECT_EQ(chosen.name, c.chosen);
    ASSERT_TRUE(chosen.pasteboard);
    if (chosen.name == "unavailable") {
      EXPECT_EQ(chosen.pasteboard->obtain().error(), "no X display");
      EXPECT_EQ(chosen.pasteboard->change_count(), 1);
    }
  }
  saved_desktop ? ::setenv("MARLUNE_DESKTOP", desktop_before.c_str(), 1)
                : ::unsetenv("MARLUNE_DESKTOP");
  saved_display ? ::setenv("DISPLAY", display_before.c_str(), 1) : ::unsetenv("DISPLAY");
}

TEST(StartupTexts, AContextThreadThatCannotBeCreatedStopsTheStart) {
  auto context = build_context_on_thread(std::size_t{1} << 62);
  ASSERT_FALSE(context);
  EXPECT_TRUE(context.error().starts_with("unable to create thread with 8MiB stack: "))
      << context.error();
  EXPECT_NE(context.error().find(" (os error "), std::string::npos) << context.error();
}

TEST(StartupTexts, RuntimeStartFailureFollowsTheDesktopLanguage) {
  i18n::store_desktop_language(i18n::DesktopLanguage::en);
  EXPECT_EQ(runtime_start_failure("x"), "Failed to initialize Marlune runtime: x");
  i18n::store_desktop_language(i18n::DesktopLanguage::zh);
  EXPECT_EQ(runtime_start_failure("x"), "Marlune 运行时启动失败: x");
}

TEST_F(StartupDir, WatchdogLogsOnlyAPageThatNeverLoaded) {
  ASSERT_TRUE(diagnostics::init());
  // Only what this test logs counts (other tests share the process's log file).
  const std::size_t start = util::read_file(diagnostics::app_log_path()).value_or("").size();
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  page_load_watchdog(loaded, std::chrono::milliseconds(5));
  handle_page_load(*loaded, {platform::PageLoadPhase::started, "marlune://localhost/"});
  handle_page_load(*loaded, {platform::PageLoadPhase::finished, "marlune://localhost/"});
  page_load_watchdog(loaded, std::chrono::milliseconds(5));
  std::string log = util::read_file(diagnostics::app_log_path()).value_or("").substr(start);
  std::size_t count = 0;
  for (auto pos = log.find("event=page_load_timeout"); pos != std::string::npos;
       pos = log.find("event=page_load_timeout", pos + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_NE(log.find("event=page_load_finished url=marlune://localhost/"), std::string::npos);
  EXPECT_TRUE(loaded->load());
}

}  // namespace
}  // namespace app
