#pragma once
// What the start-up tests share: a shell application that opens nothing, start-up settings
// that keep every socket on loopback, and a scratch data folder per test.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "diagnostics/test_support.hpp"
#include "discovery/daemon.hpp"
#include "platform/shell/test_app.hpp"
#include "util/json.hpp"

namespace app::testing {

namespace fs = std::filesystem;

using FakeWindow = platform::testing::StillWindow;

class FakeApp final : public platform::AppHandle {
 public:
  explicit FakeApp(fs::path data) : data_(std::move(data)) {}
  void emit(std::string_view name, const util::OrderedJson&) override {
    std::lock_guard lock(emitted_mutex_);
    emitted_.emplace_back(name);
  }
  /// How many events of that name the services emitted so far.
  std::size_t emitted(std::string_view name) const {
    std::lock_guard lock(emitted_mutex_);
    return static_cast<std::size_t>(std::count(emitted_.begin(), emitted_.end(), name));
  }
  platform::StateRegistry& state() override { return registry_; }
  const platform::AppContext& context() const override { std::abort(); }
  platform::Window* window(std::string_view) override { return windows_ ? &window_ : nullptr; }
  std::expected<platform::Window*, std::string> create_window(platform::WindowConfig c) override {
    config = c;
    windows_ = true;
    return &window_;
  }
  platform::Tray* tray(std::string_view) override { return nullptr; }
  std::expected<platform::Tray*, std::string> create_tray(platform::TrayConfig c) override {
    trays.push_back(c.id);
    if (!tray_error.empty()) return std::unexpected(tray_error);
    return &tray_;
  }
  std::vector<std::string> trays;
  std::string tray_error;
  void exit(int) override {}
  void restart() override {}
  void run_on_main(std::function<void()> task) override { task(); }
  std::expected<fs::path, std::string> app_data_dir() const override { return data_; }
  platform::WindowConfig config;

 private:
  mutable std::mutex emitted_mutex_;
  std::vector<std::string> emitted_;
  fs::path data_;
  bool windows_ = false;
  FakeWindow window_;
  struct NoTray final : platform::Tray {
    std::string id_ = "main-tray";
    const std::string& id() const override { return id_; }
    std::expected<void, std::string> set_menu(std::vector<platform::MenuItem>) override {
      return {};
    }
    std::expected<void, std::string> set_tooltip(std::string) override { return {}; }
  } tray_;
  platform::StateRegistry registry_;
};

// Start-up as the tests run it: nothing is sent on a network and nothing binds the protocol's
// ports (other tests of the suite bind them on loopback addresses at the same time).
inline StartupState isolated_state() {
  StartupState state;
  state.page_load_timeout = std::chrono::hours(1);
  state.discovery_env.create_daemon =
      []() -> std::expected<std::unique_ptr<discovery::MdnsDaemon>, std::string> {
    return std::unexpected(std::string("no network in this test"));
  };
  state.pairing_bind_address = "127.0.0.1";
  state.pairing_port = 0;
  state.transport_bind = {asio::ip::make_address("127.0.0.1"), 0};
  state.transfer_bind = {asio::ip::make_address("127.0.0.1"), 0};
  return state;
}

class StartupDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-startup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The log folder is fixed by the first init of the process: one folder for the binary.
    (void)diagnostics::testing::process_log_dir();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace app::testing
