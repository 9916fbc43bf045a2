// Entry point. Until the full start-up sequence is wired, this starts the shell with the
// embedded page so that the application can be opened and looked at.
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "appconfig/app_config.hpp"
#include "appconfig/frontend_assets.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/headless/headless_shell.hpp"

namespace {

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

/// The window on a desktop; the loopback page with --headless or when no display can be opened.
std::unique_ptr<platform::Shell> make_shell(platform::ShellConfig config, bool headless) {
  if (!headless && has_display()) {
    auto gtk = platform::make_gtk_shell(config);
    if (gtk) {
      diagnostics::log_info("shell", "using shell backend: gtk");
      return std::move(*gtk);
    }
    diagnostics::log_info("shell", "skipping shell backend gtk: " + gtk.error());
  }
  diagnostics::log_info("shell", "using shell backend: headless");
  return platform::make_headless_shell(std::move(config));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Ctrl-C and SIGTERM end the event loop like an exit request; a thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  platform::ShellConfig config;
  config.context = std::make_shared<platform::AppContext>(
      appconfig::build_app_context(platform::frontend_asset_table()));
  config.argv = args;
  config.setup = [](platform::AppHandle& app) -> std::expected<void, std::string> {
    platform::WindowConfig window;
    window.label = std::string(appconfig::kMainWindow);
    window.title = std::string(appconfig::kProductName);
    auto created = app.create_window(std::move(window));
    if (!created) return std::unexpected(created.error());
    return {};
  };
  bool headless = false;
  for (const auto& arg : args) headless = headless || arg == "--headless";
  auto shell = make_shell(std::move(config), headless);
  std::thread([&shell, signals] {
    int received = 0;
    sigwait(&signals, &received);
    shell->app().exit(0);
  }).detach();
  auto result = shell->run();
  if (!result) {
    std::fprintf(stderr, "Failed to initialize Marlune runtime: %s\n", result.error().c_str());
    return 101;
  }
  std::fflush(stdout);
  std::_Exit(*result);
}
