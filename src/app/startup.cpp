#include "app/startup.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/runtime_status.hpp"
#include "app/sharing_link.hpp"
#include "app/tray.hpp"
#include "app/window_state.hpp"
#include "appconfig/app_config.hpp"
#include "appconfig/frontend_assets.hpp"
#include "clipboard/clipboard.hpp"
#include "clipboard/relay.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/launch.hpp"
#include "discovery/discovery.hpp"
#include "identity/identity.hpp"
#include "input/capture_service.hpp"
#include "input/physical_key.hpp"
#include "input/remote_input.hpp"
#include "pairing/service.hpp"
#include "permissions/permissions.hpp"
#include "platform/dialogs.hpp"
#include "platform/gtk/gtk_module.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/pasteboard.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sim/pasteboard_sim.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/updater/updater.hpp"
#include "platform/x11/desktop_x11.hpp"
#include "platform/x11/pasteboard_x11.hpp"
#include "settings/flash_config.hpp"
#include "settings/i18n.hpp"
#include "sharing/sharing.hpp"
#include "topology/display_cache.hpp"
#include "topology/topology.hpp"
#include "transfer/cache.hpp"
#include "transfer/transfer.hpp"
#include "transport/transport.hpp"
#include "util/io.hpp"
#include "util/thread.hpp"
#include "validation/validation.hpp"

namespace app {
namespace {

std::uint64_t launch_ms() { return diagnostics::elapsed_millis_since_launch(); }

void set_process_name() { ::prctl(PR_SET_NAME, "Marlune", 0, 0, 0); }

// Ctrl-C and SIGTERM end the event loop like an exit request. The handler only writes the
// signal's number to a pipe (any thread may take the signal); a watcher thread asks the shell to
// exit. A shutdown that does not finish (a thread that never returns, a local client that keeps
// a request of the shell's server open) still ends the process: at a second signal at once, else
// once kExitSignalGrace has passed since the first, with status 128 + the signal's number.
constexpr std::chrono::milliseconds kExitSignalGrace{5000};
int g_signal_pipe[2] = {-1, -1};

void on_exit_signal(int signal) {
  char byte = static_cast<char>(signal);
  (void)!::write(g_signal_pipe[1], &byte, 1);
}

// The number of the next signal from the pipe; 0 when none came before the deadline.
int next_exit_signal(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    pollfd ready{g_signal_pipe[0], POLLIN, 0};
    const int n = ::poll(&ready, 1, wait_ms);
    if (n == 0) return 0;
    if (n > 0) {
      char byte;
      const ssize_t got = ::read(g_signal_pipe[0], &byte, 1);
      if (got == 1) return static_cast<unsigned char>(byte);
      if (got == 0) return 0;
    }
    if (errno != EINTR) return 0;
  }
}

void exit_on_signals(platform::AppHandle& app) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // A parent may have started the program with them blocked (the mask survives exec): they
  // would stay pending for good. The threads started from here on take the mask of this one.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &exit_signals, nullptr);
  std::thread([&app] {
    const int first = next_exit_signal(std::nullopt);
    app.exit(0);
    const int second = next_exit_signal(std::chrono::steady_clock::now() + kExitSignalGrace);
    std::_Exit(128 + (second != 0 ? second : first));
  }).detach();
}

// The displays the environment names, Wayland's first (GTK tries it first): ":0", or
// "wayland-0 or :0"; empty when there is none.
std::string display_names() {
  std::string names;
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    if (!names.empty()) names += " or ";
    names += v;
  }
  return names;
}

using ShellResult = std::expected<std::unique_ptr<platform::Shell>, std::string>;

// The backends, in priority order; the first that can start runs the application.
struct Backend {
  const char* name;
  bool opens_display;  // its main window needs the display of the environment
  std::function<ShellResult(const platform::ShellConfig&, bool headless_requested)> make;
};

const std::vector<Backend>& backends() {
  static const std::vector<Backend> table = {
      {"gtk", true,
       [](const platform::ShellConfig& c, bool headless) -> ShellResult {
         if (headless) return std::unexpected(std::string("--headless given"));
         if (display_names().empty()) return std::unexpected(std::string("no display"));
         // Only the display's socket is tried here, so only a display whose server is not
         // there leaves the headless shell. GTK opens the display itself when the start-up hook
         // builds the main window; a server that refuses the client then (a missing X
         // authority, a forwarded display that has gone) stops the start, as a main window that
         // cannot be built does, and the error names the display (setup_app).
         if (!platform::wayland_display_reachable() && !platform::x11_display_reachable())
           return std::unexpected(std::string("cannot open a display"));
         auto shell = platform::make_module_gtk_shell(c);
         platform::set_dialogs(platform::make_module_gtk_dialogs());
         return ShellResult(std::move(shell));
       }},
      {"headless", false,
       [](const platform::ShellConfig& c, bool) -> ShellResult {
         return platform::make_headless_shell(c);
       }},
  };
  return table;
}

using PasteboardResult = std::expected<std::shared_ptr<platform::Pasteboard>, std::string>;

// The clipboard backends, in priority order; the first that opens serves the clipboard sync.
struct PasteboardBackend {
  const char* name;
  std::function<PasteboardResult()> make;
};

const std::vector<PasteboardBackend>& pasteboard_backends() {
  static const std::vector<PasteboardBackend> table = {
      {"sim",
       []() -> PasteboardResult {
         const char* desktop = std::getenv("MARLUNE_DESKTOP");
         if (!desktop || std::string_view(desktop) != "sim") {
           return std::unexpected(std::string("MARLUNE_DESKTOP is not sim"));
         }
         return std::make_shared<platform::SimPasteboard>();
       }},
      {"x11", []() -> PasteboardResult { return platform::make_x11_pasteboard(); }},
      {"unavailable", []() -> PasteboardResult { return platform::make_unavailable_pasteboard(); }},
  };
  return table;
}

// What the transport's session table asks of its neighbours: pairing, the clipboard reset and
// the transfer code's push of this device's files to a new session.
class TransportNeighbours final : public transport::SessionHooks {
 public:
  explicit TransportNeighbours(std::shared_ptr<pairing::PairingService> pairing)
      : pairing_(std::move(pairing)) {}
  void reset_clipboard_sync() override { clipboard::reset_sync_state(); }
  void start_peer_file_sync(const std::shared_ptr<transport::LiveControl>& live) override {
    if (auto channel = live ? live->channel() : nullptr) transfer::start_peer_file_sync(channel);
  }
  void sync_files_with_peer(const std::shared_ptr<transport::LiveControl>&) override {}
  void mark_paired_by_device_id(std::string_view device_id) override {
    pairing_->mark_paired_by_device_id(std::string(device_id));
  }
  std::expected<void, std::string> delete_trusted(std::string_view device_id) override {
    auto r = pairing_->delete_trusted(std::string(device_id));
    if (!r) return std::unexpected(r.error().display());
    return {};
  }

 private:
  std::shared_ptr<pairing::PairingService> pairing_;
};

// What the control channels ask of the clipboard and the transfer code. The transfer cache is
// made after the transport; until it is installed, file messages find nothing to change.
class ControlNeighbours final : public control::ControlNeighbours {
 public:
  bool clipboard_sync_enabled() override { return clipboard::clipboard_sync_enabled(); }
  explicit ControlNeighbours(std::shared_ptr<clipboard::ClipboardService> clipboard)
      : clipboard_(std::move(clipboard)) {}
  // The result is logged by the service itself.
  void write_remote_text(const std::string& text) override {
    (void)clipboard_->write_remote_text(text);
  }
  void handle_remote_file_offer(const std::string& json,
                                const std::string& peer_device_id) override {
    transfer::handle_remote_file_offer(json, peer_device_id);
  }
  void handle_remote_file_delete(const std::string& file_id,
                                 const std::string& peer_device_id) override {
    transfer::handle_remote_file_delete(file_id, peer_device_id);
  }
  std::optional<std::vector<std::string>> list_local_files() override {
    auto cache = transfer::TRANSFER_CACHE();
    if (!cache) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& record : cache->list_local_files()) out.push_back(record.to_json());
    return out;
  }

 private:
  std::shared_ptr<clipboard::ClipboardService> clipboard_;
};

// Sharing re-checks its layout and routes against every new display list.
class SharingTopologyHook final : public topology::TopologyChangeHook {
 public:
  explicit SharingTopologyHook(std::shared_ptr<sharing::SharingService> sharing)
      : sharing_(std::move(sharing)) {}
  void reconcile_topology(const std::vector<topology::DisplayMonitor>& monitors) override {
    sharing_->reconcile_topology(monitors);
  }

 private:
  std::shared_ptr<sharing::SharingService> sharing_;
};

// The desktop the input path runs on, with what the views say about it.
struct DesktopChoice {
  std::shared_ptr<platform::Desktop> desktop;
  DesktopInputReport report;
};

using DesktopResult = std::expected<DesktopChoice, platform::DesktopRefusal>;

struct DesktopBackend {
  const char* name;
  std::function<DesktopResult()> make;
};

// The input permissions row of a running backend, from its own probe.
RuntimeCapability permissions_row(platform::Desktop& desktop) {
  const auto probe = desktop.privacy_probe();
  const bool all = probe.listen && probe.post && probe.accessibility;
  return {"input-permissions", "输入权限",
          all ? CapabilityState::available : CapabilityState::unavailable,
          all ? std::string("granted") : "not granted: " + probe.reason};
}

bool sim_desktop_wanted() {
  const char* chosen = std::getenv("MARLUNE_DESKTOP");
  return chosen && std::string_view(chosen) == "sim";
}

std::optional<platform::HidUsage> hid_of(const std::optional<protocol::KeyboardKey>& key) {
  if (!key) return std::nullopt;
  auto hid = protocol::hid_usage_of(*key);
  if (!hid) return std::nullopt;
  return platform::HidUsage{hid->usage_page, hid->usage};
}

// The X11 backend's key conversions, which live in the input layer above it.
platform::X11KeyCodes x11_key_codes() {
  platform::X11KeyCodes codes;
  codes.from_evdev = [](std::uint16_t evdev) { return hid_of(input::from_evdev_code(evdev)); };
  codes.to_evdev = [](platform::HidUsage hid) {
    return input::to_evdev_code(protocol::KeyboardKey::hid(hid.page, hid.usage));
  };
  codes.from_mac = [](std::uint16_t mac) { return hid_of(input::from_macos_key_code(mac)); };
  return codes;
}

// The desktop backends, in priority order; the first that can start serves input.
const std::vector<DesktopBackend>& desktop_backends() {
  static const std::vector<DesktopBackend> table = {
      {"x11",
       []() -> DesktopResult {
         if (sim_desktop_wanted()) {
           return std::unexpected(platform::DesktopRefusal{"MARLUNE_DESKTOP is sim"});
         }
         auto desktop = platform::open_x11_desktop(x11_key_codes());
         if (!desktop) return std::unexpected(desktop.error());
         const std::string name = platform::X11_BACKEND_TEXT;
         return DesktopChoice{*desktop,
                              {name,
                               name,
                               {"platform-input", "输入后端", CapabilityState::available, name},
                               permissions_row(**desktop)}};
       }},
      {"sim",
       []() -> DesktopResult {
         if (!sim_desktop_wanted()) {
           return std::unexpected(platform::DesktopRefusal{"MARLUNE_DESKTOP is not sim"});
         }
         auto desktop = std::make_shared<platform::SimDesktop>(platform::SimWorld::create());
         const std::string name = "simulated desktop";
         return DesktopChoice{desktop,
                              {name,
                               name,
                               {"platform-input", "输入后端", CapabilityState::available, name},
                               permissions_row(*desktop)}};
       }},
  };
  return table;
}

// Without a usable backend the desktop refuses everything: a silent stand-in would accept a
// peer's input into nothing. It carries the reason of the first backend (x11's).
DesktopChoice choose_desktop() {
  std::optional<platform::DesktopRefusal> first;
  for (const DesktopBackend& backend : desktop_backends()) {
    auto made = backend.make();
    if (made) {
      diagnostics::log_info("desktop", fmt::format("using desktop backend: {}", backend.name));
      return std::move(*made);
    }
    diagnostics::log_info("desktop", fmt::format("skipping desktop backend {}: {}", backend.name,
                                                 made.error().reason));
    if (!first) first = made.error();
  }
  const platform::DesktopRefusal refusal =
      first.value_or(platform::DesktopRefusal{"no desktop backend available"});
  return {platform::unavailable_desktop(refusal.reason, refusal.lack),
          unavailable_desktop_input(refusal.reason)};
}

}  // namespace

ChosenPasteboard choose_pasteboard() {
  for (const PasteboardBackend& backend : pasteboard_backends()) {
    auto made = backend.make();
    if (made) {
      diagnostics::log_info("clipboard", fmt::format("using pasteboard backend: {}", backend.name));
      return {backend.name, std::move(*made)};
    }
    diagnostics::log_info(
        "clipboard", fmt::format("skipping pasteboard backend {}: {}", backend.name, made.error()));
  }
  return {"unavailable", platform::make_unavailable_pasteboard()};
}

namespace {

// Temporary files of replacements that a crash interrupted (the rename never came) in the
// folders whose files are replaced whole: the data folder (identity, trust store, settings,
// window size) and the transfer cache with its manifest. Only those from before this start.
void remove_interrupted_writes(const std::filesystem::path& data_dir) {
  const auto started = std::chrono::file_clock::now() - diagnostics::elapsed_since_launch();
  for (const auto& dir : {data_dir, data_dir / "transfers", data_dir / "transfers" / "cache"}) {
    if (std::size_t removed = util::remove_stale_write_temporaries(dir, started); removed > 0) {
      diagnostics::log_info("app", fmt::format("event=interrupted_writes_removed dir={} count={}",
                                               dir.string(), removed));
    }
  }
}

}  // namespace

std::string runtime_start_failure(const std::string& error) {
  return fmt::format("{}: {}", i18n::native_text(i18n::NativeText::RuntimeStartFailed), error);
}

void handle_page_load(std::atomic<bool>& page_loaded, const platform::PageLoadEvent& event) {
  if (event.phase == platform::PageLoadPhase::finished) {
    page_loaded.exchange(true);
    diagnostics::log_info("webview", "event=page_load_finished url=" + event.url);
  } else {
    diagnostics::log_info("webview", "event=page_load_started url=" + event.url);
  }
}

void page_load_watchdog(std::shared_ptr<std::atomic<bool>> page_loaded,
                        std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);  // resumes after signals for the remaining time
  if (!page_loaded->load()) {
    diagnostics::log_info("webview",
                          "event=page_load_timeout message=窗口创建20秒后前端仍未完成页面加载，"
                          "疑似 devUrl 不可达或页面卡死（白屏僵住）");
  }
}

std::expected<void, std::string> setup_app(platform::AppHandle& app, StartupState& state) {
  const auto setup_start = std::chrono::steady_clock::now();
  diagnostics::log_perf(
      fmt::format("[PERF] 主进程 Setup 开始初始化 | 距主进程启动: {}ms", launch_ms()));
  // Services made so far are released newest first when a later step stops the start.
  auto stop = [&](std::string error) -> std::expected<void, std::string> {
    while (!state.created.empty()) state.created.pop_back();
    return std::unexpected(std::move(error));
  };

  auto data_dir = app.app_data_dir();
  if (!data_dir) return stop(data_dir.error());
  (void)diagnostics::init();
  remove_interrupted_writes(*data_dir);

  auto window_state = std::make_shared<WindowStateStore>(*data_dir / kWindowStateFile);
  const platform::LogicalSize size = initial_window_size(window_state->load(), app.monitors());
  const double width = size.width, height = size.height;
  state.page_loaded = std::make_shared<std::atomic<bool>>(false);
  platform::WindowConfig window;
  window.label = std::string(appconfig::kMainWindow);
  window.title = std::string(appconfig::kProductName);
  window.inner_size = {width, height};
  auto flag = state.page_loaded;
  window.on_page_load = [flag](platform::Window&, const platform::PageLoadEvent& e) {
    handle_page_load(*flag, e);
  };
  if (auto created = app.create_window(std::move(window)); !created) {
    if (state.window_display.empty()) return stop(created.error());
    return stop(fmt::format(
        "cannot show the window on the display {} ({}); --headless serves the window without a "
        "display",
        state.window_display, created.error()));
  }
  std::thread(page_load_watchdog, state.page_loaded, state.page_load_timeout).detach();
  diagnostics::log_perf(fmt::format(
      "[PERF] [2/3] 主窗口已打开 (Main Window Opened) | label: main | 尺寸: {}x{} | 距主进程启动: "
      "{}ms",
      static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), launch_ms()));

  app.state().manage(window_state);
  if (auto tray = build_tray(app); !tray) return stop(tray.error());

  clipboard::init(*data_dir);
  flash_config::init(*data_dir);
  auto clipboard_service = std::make_shared<clipboard::ClipboardService>(
      clipboard::process_state(), choose_pasteboard().pasteboard, util::SystemClock::instance());
  app.state().manage(clipboard_service);

  // The desktop serves capture, injection, permissions and the display cache; the views
  // report the backend in use.
  const DesktopChoice desktop = choose_desktop();
  const DesktopInputReport input_report = desktop.report;
  RuntimeStatus runtime = runtime_status(input_report);
  diagnostics::log_info(
      "runtime", fmt::format("event=app_started platform={} arch={} version={} device_name={} "
                             "capture_backend={} injection_backend={} is_debug={}",
                             runtime.platform, diagnostics::REPORTED_ARCH, runtime.app_version,
                             runtime.device_name, runtime.capture_backend,
                             runtime.injection_backend, runtime.is_debug ? "true" : "false"));

  auto identity = identity::DeviceIdentityService::load_or_create(*data_dir);
  if (!identity) return stop(identity.error().display());
  auto identity_service = std::make_shared<identity::DeviceIdentityService>(std::move(*identity));
  state.created.push_back(identity_service);

  // The task runtime serves the transport's loops and tasks for the life of the process.
  auto tasks = std::make_shared<runtime::Runtime>();
  state.created.push_back(tasks);
  // Command bodies that leave the main thread, and the window-size writes, run on its pool.
  if (state.command_pool) state.command_pool->attach(tasks);
  window_state->set_writer([tasks](std::function<void()> job) {
    asio::post(tasks->blocking_executor(), std::move(job));
  });

  // Events reach the page through the shell, which outlives every service.
  std::shared_ptr<util::EventSink> events(&app, [](util::EventSink*) {});
  pairing::PairingOptions pairing_options;
  pairing_options.flash_disallowed = [] { return flash_config::disallow_flash(); };
  pairing_options.bind_address = state.pairing_bind_address;
  pairing_options.port = state.pairing_port;
  auto pairing_service = std::make_shared<pairing::PairingService>(pairing::PairingService::start(
      *data_dir, *identity_service, events, std::move(pairing_options)));
  state.created.push_back(
      std::shared_ptr<void>(pairing_service.get(), [keep = pairing_service](void*) mutable {
        // Released on a stopped start: the listener stops with it.
        keep->stop();
      }));

  // One injector serves the peers' input and the capture's own replays; its gate stays shut
  // until the permissions allow injection.
  auto displays = std::make_shared<topology::DisplayCache>(desktop.desktop);
  auto injector = std::make_shared<input::MacOsInjector>(desktop.desktop, displays);

  auto control_neighbours = std::make_shared<ControlNeighbours>(clipboard_service);
  control::ChannelContext channel_context;
  channel_context.runtime = tasks.get();
  channel_context.owner = std::make_shared<control::InputOwner>();
  channel_context.input = input::make_remote_input(injector);
  channel_context.neighbours = control_neighbours;
  auto transport_service =
      std::make_shared<transport::TransportService>(transport::TransportService::start(
          transport::TransportSharedDeps{app, util::SystemClock::instance(), *identity_service,
                                         pairing_service->shared()->store(),
                                         std::make_shared<TransportNeighbours>(pairing_service)},
          tasks->executor(), state.transport_bind, std::move(channel_context),
          std::make_shared<clipboard::RelayNeighbours>(clipboard::process_state(),
                                                       clipboard_service)));
  state.created.push_back(transport_service);

  // Capture is created here and started on demand by the commands that need it.
  auto capture_service = std::make_shared<input::CaptureService>(
      input::CaptureDeps{desktop.desktop, injector, displays, &util::SystemClock::instance()});
  state.created.push_back(capture_service);

  // Sharing routes captured input to the peers; its forwarder is capture's only way out.
  auto sharing_service = std::make_shared<sharing::SharingService>(sharing::SharingService::start(
      sharing::SharingDeps{std::make_shared<SharingTransportLink>(*transport_service), events,
                           capture_service->runtime(), injector, displays, tasks->executor()}));
  state.created.push_back(sharing_service);

  auto validation_service =
      std::make_shared<validation::ValidationService>(validation::ValidationService::start(
          *transport_service,
          std::make_shared<ValidationNeighbours>(capture_service, sharing_service), events,
          tasks->executor()));
  state.created.push_back(validation_service);
  if (auto installed = capture_service->set_forwarder(sharing_service->forwarder()); !installed) {
    return stop(installed.error());
  }

  auto status = identity_service->status();
  if (!status) return stop(status.error().display());

  discovery::Environment discovery_env = state.discovery_env;
  discovery_env.disallow_flash = [] { return flash_config::disallow_flash(); };
  discovery_env.english = [] { return i18n::desktop_language() == i18n::DesktopLanguage::en; };
  // Peers pair only with a device whose record says its listener serves.
  auto discovery_service =
      std::make_shared<discovery::DiscoveryService>(discovery::DiscoveryService::start(
          status->display_name, status->device_id, status->device_code,
          pairing_service->listener_ready(), &app, std::move(discovery_env)));
  state.created.push_back(discovery_service);

  // The display list, re-read every 2.5 s; sharing re-checks its routes on every new list.
  auto topology_service = topology::TopologyService::start(
      topology::TopologyDeps{displays, events,
                             [hook = std::make_shared<SharingTopologyHook>(sharing_service)] {
                               return std::shared_ptr<topology::TopologyChangeHook>(hook);
                             },
                             &util::SystemClock::instance()},
      tasks->executor());
  state.created.push_back(topology_service);

  // Registered first among them, so the registry releases it last: the services' strands,
  // timers and sockets belong to its io_context.
  app.state().manage(tasks);
  app.state().manage(identity_service);
  app.state().manage(pairing_service);
  app.state().manage(transport_service);
  app.state().manage(capture_service);
  app.state().manage(sharing_service);
  app.state().manage(discovery_service);
  app.state().manage(validation_service);
  app.state().manage(topology_service);
  app.state().manage(std::make_shared<commands::AppHooks>(
      commands::AppHooks{[input_report] { return runtime_status(input_report).to_json(); }}));

  auto cache = transfer::TransferCacheService::create(*data_dir);
  if (!cache) return stop(cache.error());
  auto cache_service = std::make_shared<transfer::TransferCacheService>(std::move(*cache));
  app.state().manage(cache_service);
  transfer::init_transfer_service(cache_service, &app);
  auto transfer_endpoint =
      std::make_shared<transfer::TransferEndpointService>(transfer::TransferEndpointService::create(
          *tasks, transfer::installed_serve_context(*tasks), state.transfer_bind.port(),
          state.transfer_bind.address()));
  transfer_endpoint->start();
  app.state().manage(transfer_endpoint);

  // Last: the permissions, whose first refresh opens the injector's gate when allowed. A lost
  // capture permission stops remote control; a gained injection permission makes the peers
  // reconnect so that they learn it.
  permissions::PermissionHooks permission_hooks;
  permission_hooks.authorize_injection = [injector](bool on) {
    return injector->swap_authorized(on);
  };
  permission_hooks.spawn = [tasks](std::function<void()> reaction) {
    asio::post(tasks->executor(), std::move(reaction));
  };
  permission_hooks.stop_remote_control = [tasks, sharing_service, capture_service] {
    tasks->spawn([](std::shared_ptr<sharing::SharingService> sharing,
                    std::shared_ptr<input::CaptureService> capture) -> asio::awaitable<void> {
      (void)co_await sharing->stop_remote_control(*capture);
    }(sharing_service, capture_service));
  };
  permission_hooks.refresh_runtime_summary = [transport_service] {
    transport_service->refresh_runtime_summary();
  };
  auto permission_service = permissions::start_permission_service(
      desktop.desktop, events, std::move(permission_hooks), tasks->executor());
  state.created.push_back(permission_service);
  app.state().manage(permission_service);

  auto setup_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - setup_start)
                      .count();
  diagnostics::log_perf(fmt::format(
      "[PERF] 主进程 Setup 初始化完成 | 耗时: {}ms | 距主进程启动: {}ms", setup_ms, launch_ms()));
  return {};
}

namespace {
/// The program file this process runs, read once at start: after an update replaces it,
/// /proc/self/exe names the old, deleted file (" (deleted)" appended).
std::string program_file_at_start() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}
}  // namespace

std::expected<std::shared_ptr<const platform::AppContext>, std::string> build_context_on_thread(
    std::size_t stack_bytes) {
  std::shared_ptr<const platform::AppContext> context;
  std::string failed;
  try {
    util::spawn_named_thread(
        "app-context-builder",
        [&] {
          try {
            context = std::make_shared<platform::AppContext>(
                appconfig::build_app_context(platform::frontend_asset_table()));
          } catch (const std::exception& e) {
            failed = fmt::format("creating the generated application context failed: {}", e.what());
          }
        },
        stack_bytes)
        .join();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}",
                                       util::io_error_text(e.code().value())));
  }
  if (!failed.empty()) return std::unexpected(failed);
  if (!context)
    return std::unexpected(std::string("creating the generated application context failed"));
  return context;
}

int run(const std::vector<std::string>& argv) {
  diagnostics::mark_launch_instant();
  diagnostics::log_perf(
      fmt::format("[PERF] [1/3] 主进程已打开 (Main Process Started) | PID: {} | 启动基准耗时: {}ms",
                  ::getpid(), launch_ms()));
  set_process_name();
  i18n::init_from_system();

  auto state = std::make_shared<StartupState>();
  platform::ShellConfig config;
  config.argv = argv;
  config.setup = [state](platform::AppHandle& app) { return setup_app(app, *state); };
  // Asynchronous bodies and the synchronous ones that wait run on the runtime's blocking pool
  // once setup has made it.
  state->command_pool = std::make_shared<commands::CommandPool>();
  config.bridge = std::make_shared<commands::Dispatcher>(
      [pool = state->command_pool](const commands::Command& command, std::function<void()> task) {
        pool->run(command, std::move(task));
      });
  config.flush_logs = [] { std::fflush(stdout); };
  config.on_window_event = handle_window_event;
  config.program_path = program_file_at_start();

  auto built = build_context_on_thread();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 101;
  }
  std::shared_ptr<const platform::AppContext> context = *built;
  config.context = context;

  // Nothing is fetched until the page asks; the commands hand their work to the updater's thread.
  auto self_updater = std::make_shared<updater::Updater>(
      updater::settings_from_context(*context, config.program_path));
  config.plugin_commands = updater::plugin_commands(self_updater);
  // The exit path, also before a restart: close the transport's connections, end a download.
  config.on_stop = [self_updater](platform::AppHandle& app) {
    if (auto transport_service = app.state().get<transport::TransportService>()) {
      transport_service->shutdown();
    }
    self_updater->stop();
  };

  const bool want_headless = std::find(argv.begin(), argv.end(), "--headless") != argv.end();
  std::unique_ptr<platform::Shell> shell;
  for (const Backend& backend : backends()) {
    auto made = backend.make(config, want_headless);
    if (made) {
      diagnostics::log_info("shell", fmt::format("using shell backend: {}", backend.name));
      if (backend.opens_display) state->window_display = display_names();
      shell = std::move(*made);
      break;
    }
    diagnostics::log_info("shell",
                          fmt::format("skipping shell backend {}: {}", backend.name, made.error()));
  }
  if (!shell) {
    std::fprintf(stderr, "%s\n", runtime_start_failure("no shell backend available").c_str());
    return 101;
  }
  exit_on_signals(shell->app());

  auto result = shell->run();
  // The process ends right after this through main_entry's exit path; the shell's threads
  // may still be serving, so the shell is never torn down under them.
  (void)shell.release();
  if (!result) {
    std::string text = runtime_start_failure(result.error());
    std::fprintf(stderr, "%s\n", text.c_str());
    diagnostics::log_info("app", text);
    return 101;
  }
  return *result;
}

int main_entry(int argc, char** argv) {
  diagnostics::mark_launch_instant();
  (void)diagnostics::init();
  diagnostics::log_perf(
      fmt::format("[PERF] [1/3] 主进程已打开 (Main Process Started) | PID: {}", ::getpid()));
  set_process_name();
  int code = run(std::vector<std::string>(argv, argv + argc));
  // One exit path: flush what is buffered, then end without running static destructors
  // under service threads that may still be running.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace app
