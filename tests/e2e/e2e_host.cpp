// The headless shell with test commands, for browser tests: prints the start URL, then serves
// until SIGTERM. --frontend serves the real front end instead of the small fixture page.
//   ping {n}   -> {"pong": n}
//   burst {n, pad} -> emits n "test-event" {i} (with {pad} bytes of padding, when given) from
//                 a worker thread, then answers n
//   fail       -> rejects with "ERR_TEST_FAILURE: asked to fail"
// --updater <manifest url> <public key> answers the updater's shell calls, installing over this
// program file.
// --tampered changes one character of the fixture page's inline script after its hash was
// taken, as a page edited without rebuilding the table would be.
#include <pthread.h>
#include <unistd.h>
#include <csignal>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "appconfig/app_config.hpp"
#include "appconfig/frontend_assets.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/updater/updater.hpp"

namespace platform {
AssetTable shell_test_asset_table();
}

namespace {

class TestBridge final : public platform::BridgeHandler {
 public:
  bool handle(platform::AppHandle& app, const platform::BridgeRequest& request,
              platform::BridgeReply& reply) override {
    if (request.command == "ping") {
      reply.resolve({{"pong", request.args.value("n", 0)}});
    } else if (request.command == "burst") {
      int n = request.args.value("n", 1);
      std::size_t pad = request.args.value("pad", std::size_t(0));
      std::thread([&app, n, pad, r = std::move(reply)]() mutable {
        for (int i = 0; i < n; ++i) {
          util::OrderedJson payload{{"i", i}};
          if (pad > 0) payload["pad"] = std::string(pad, 'p');
          app.emit("test-event", payload);
        }
        r.resolve(n);
      }).detach();
    } else if (request.command == "fail") {
      reply.reject("ERR_TEST_FAILURE: asked to fail");
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  bool frontend = mode == "--frontend";
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  platform::AssetTable assets =
      frontend ? platform::frontend_asset_table() : platform::shell_test_asset_table();
  if (mode == "--tampered") {
    std::string page = platform::brotli_decompress(*assets.find("/index.html")).value();
    page.replace(page.find("\"ran\""), 5, "\"rna\"");
    assets.add("/index.html", platform::brotli_compress(page).value());
  }
  platform::ShellConfig config;
  config.argv = std::vector<std::string>(argv, argv + argc);
  config.context =
      std::make_shared<platform::AppContext>(appconfig::build_app_context(std::move(assets)));
  // Test-only: an updater on the given manifest address and key, replacing this very file.
  std::shared_ptr<updater::Updater> self_updater;
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::string(argv[i]) != "--updater") continue;
    char program[4096];
    ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
    config.program_path = n > 0 ? std::string(program, std::size_t(n)) : std::string();
    updater::UpdaterSettings settings =
        updater::settings_from_context(*config.context, config.program_path);
    settings.endpoint = argv[i + 1];
    settings.pubkey = argv[i + 2];
    self_updater = std::make_shared<updater::Updater>(std::move(settings));
    config.plugin_commands = updater::plugin_commands(self_updater);
    config.on_stop = [self_updater](platform::AppHandle&) { self_updater->stop(); };
  }
  config.bridge = std::make_shared<TestBridge>();
  config.setup = [](platform::AppHandle& app) -> std::expected<void, std::string> {
    platform::WindowConfig window;
    window.title = "Marlune";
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
  std::_Exit(result ? *result : 101);
}
