// An application handle for tests of code that reaches services through the state registry and
// sends events: no windows, no trays, events recorded, the asked-for exit code kept.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/shell.hpp"
#include "util/event_sink.hpp"

namespace platform::testing {

/// A window that stays as it is: 1180x700 at scale 1, neither fullscreen nor maximised, and
/// every request to it succeeds.
class StillWindow final : public Window {
 public:
  const std::string& label() const override { return label_; }
  std::expected<bool, std::string> is_fullscreen() const override { return false; }
  std::expected<bool, std::string> is_maximized() const override { return false; }
  std::expected<double, std::string> scale_factor() const override { return 1.0; }
  std::expected<PhysicalSize, std::string> inner_size() const override {
    return PhysicalSize{1180, 700};
  }
  std::expected<void, std::string> unminimize() override { return {}; }
  std::expected<void, std::string> show() override { return {}; }
  std::expected<void, std::string> set_focus() override { return {}; }
  std::expected<void, std::string> minimize() override { return {}; }
  std::expected<WindowInfo, std::string> info() const override { return {}; }

 private:
  std::string label_ = "main";
};

class TestApp final : public AppHandle {
 public:
  void emit(std::string_view name, const util::OrderedJson& payload) override {
    events.emit(name, payload);
  }
  StateRegistry& state() override { return registry_; }
  const AppContext& context() const override { std::abort(); }
  Window* window(std::string_view) override { return nullptr; }
  std::expected<Window*, std::string> create_window(WindowConfig) override {
    return std::unexpected(std::string("no"));
  }
  Tray* tray(std::string_view) override { return nullptr; }
  std::expected<Tray*, std::string> create_tray(TrayConfig) override {
    return std::unexpected(std::string("no"));
  }
  void exit(int code) override { exit_code = code; }
  void restart() override {}
  void run_on_main(std::function<void()> task) override { task(); }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::filesystem::path("/nonexistent");
  }

  util::RecordingEventSink events;
  int exit_code = -1;

 private:
  StateRegistry registry_;
};

}  // namespace platform::testing
