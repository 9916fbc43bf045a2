// An application handle for tests of code that reaches services through the state registry and
// sends events: no windows, no trays, events recorded, the asked-for exit code kept.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/shell.hpp"
#include "util/event_sink.hpp"

namespace platform::testing {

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
