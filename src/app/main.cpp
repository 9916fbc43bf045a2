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
#include "platform/headless/headless_shell.hpp"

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
  auto shell = platform::make_headless_shell(std::move(config));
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
