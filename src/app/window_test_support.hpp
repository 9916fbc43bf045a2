#pragma once
// A scripted window, tray and application handle for the window and tray tests.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "util/event_sink.hpp"

namespace app::testing {

class FakeWindow final : public platform::Window {
 public:
  std::expected<bool, std::string> fullscreen = false;
  std::expected<bool, std::string> maximized = false;
  std::expected<double, std::string> scale = 1.0;
  std::expected<platform::PhysicalSize, std::string> size = platform::PhysicalSize{1180, 700};
  bool fail_actions = false;
  std::vector<std::string> actions;

  const std::string& label() const override { return label_; }
  std::expected<bool, std::string> is_fullscreen() const override { return fullscreen; }
  std::expected<bool, std::string> is_maximized() const override { return maximized; }
  std::expected<double, std::string> scale_factor() const override { return scale; }
  std::expected<platform::PhysicalSize, std::string> inner_size() const override { return size; }
  std::expected<void, std::string> unminimize() override { return act("unminimize"); }
  std::expected<void, std::string> show() override { return act("show"); }
  std::expected<void, std::string> set_focus() override { return act("set_focus"); }
  std::expected<void, std::string> minimize() override { return act("minimize"); }
  std::expected<platform::WindowInfo, std::string> info() const override {
    return platform::WindowInfo{};
  }

 private:
  std::expected<void, std::string> act(std::string name) {
    actions.push_back(std::move(name));
    if (fail_actions) return std::unexpected(std::string("window gone"));
    return {};
  }
  std::string label_ = "main";
};

class FakeTray final : public platform::Tray {
 public:
  explicit FakeTray(platform::TrayConfig c) : config(std::move(c)) {}
  platform::TrayConfig config;
  std::string fail_menu;  // when set, set_menu fails with it

  const std::string& id() const override { return config.id; }
  std::expected<void, std::string> set_menu(std::vector<platform::MenuItem> items) override {
    if (!fail_menu.empty()) return std::unexpected(fail_menu);
    config.menu = std::move(items);
    return {};
  }
  std::expected<void, std::string> set_tooltip(std::string text) override {
    config.tooltip = std::move(text);
    return {};
  }
};

class FakeApp final : public platform::AppHandle {
 public:
  FakeWindow main_window;
  bool has_window = true;
  std::unique_ptr<FakeTray> tray_;
  std::string fail_tray;
  std::vector<int> exits;
  util::RecordingEventSink events;
  platform::StateRegistry registry;

  platform::StateRegistry& state() override { return registry; }
  const platform::AppContext& context() const override { return context_; }
  platform::Window* window(std::string_view label) override {
    return has_window && label == "main" ? &main_window : nullptr;
  }
  std::expected<platform::Window*, std::string> create_window(platform::WindowConfig) override {
    return &main_window;
  }
  platform::Tray* tray(std::string_view id) override {
    return tray_ && tray_->id() == id ? tray_.get() : nullptr;
  }
  std::expected<platform::Tray*, std::string> create_tray(platform::TrayConfig config) override {
    if (!fail_tray.empty()) return std::unexpected(fail_tray);
    tray_ = std::make_unique<FakeTray>(std::move(config));
    return tray_.get();
  }
  void exit(int code) override { exits.push_back(code); }
  void restart() override {}
  void run_on_main(std::function<void()> task) override { task(); }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::filesystem::path("/nonexistent");
  }
  void emit(std::string_view name, const util::OrderedJson& payload) override {
    events.emit(name, payload);
  }

 private:
  platform::AppContext context_;
};

}  // namespace app::testing
