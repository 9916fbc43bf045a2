// Advertising this machine: start, the record and its updates, the monitor, refresh.
#include "discovery/daemon.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "util/hex.hpp"
#include "util/io.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

namespace discovery {
namespace {

using std::chrono::milliseconds;

class SystemDaemon final : public MdnsDaemon {
 public:
  explicit SystemDaemon(std::unique_ptr<mdns::Daemon> d) : d_(std::move(d)) {}
  std::expected<mdns::Receiver<mdns::DaemonEvent>, std::string> monitor() override {
    return d_->monitor();
  }
  std::expected<mdns::Receiver<mdns::BrowseEvent>, std::string> browse(
      std::string_view type) override {
    return d_->browse(type);
  }
  std::expected<void, std::string> register_service(const mdns::ServiceInfo& info) override {
    return d_->register_service(info);
  }
  std::expected<void, std::string> verify(std::string_view name, milliseconds timeout) override {
    return d_->verify(name, timeout);
  }
  std::expected<void, std::string> shutdown() override { return d_->shutdown(); }

 private:
  std::unique_ptr<mdns::Daemon> d_;
};

std::shared_ptr<const Environment> complete(Environment env) {
  if (!env.create_daemon) env.create_daemon = create_system_daemon;
  if (!env.interfaces) env.interfaces = std::make_shared<mdns::SystemInterfaceProvider>();
  if (!env.disallow_flash) env.disallow_flash = [] { return false; };
  if (!env.english) env.english = [] { return false; };
  if (!env.entropy)
    env.entropy = [](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
      if (getentropy(out.data(), out.size()) != 0)
        return std::unexpected(util::io_error_text(errno));
      return {};
    };
  if (!env.clock) env.clock = &util::SystemClock::instance();
  if (!env.wait_for_change)
    env.wait_for_change = [](std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                             std::chrono::steady_clock::time_point deadline) {
      changed.wait_until(lock, deadline);  // the system clock is the steady one
    };
  return std::make_shared<const Environment>(std::move(env));
}

// The text of a TXT entry: empty when missing, without a value, or not UTF-8.

std::string thread_error(const std::system_error& e) {
  return util::io_error_text(e.code().value());
}

}  // namespace

std::expected<std::unique_ptr<MdnsDaemon>, std::string> create_system_daemon() {
  auto d = mdns::Daemon::create();
  if (!d) return std::unexpected(d.error());
  return std::make_unique<SystemDaemon>(std::move(*d));
}

std::string short_id(const std::string& discovery_id) {
  std::string rest = discovery_id.rfind("disc-", 0) == 0 ? discovery_id.substr(5) : discovery_id;
  return rest.substr(0, std::min<std::size_t>(12, rest.size()));
}

std::expected<mdns::ServiceInfo, std::string> build_service_info(
    const std::string& discovery_id, const std::string& device_name, const std::string& device_id,
    const std::string& device_code, bool pairing_ready, bool allow_flash) {
  std::map<std::string, std::string> txt = {
      {"discovery_id", discovery_id},
      {"device_name", device_name},
      {"device_id", device_id},
      {"device_code", device_code},
      {"protocol_major", "1"},
      {"protocol_minor", "6"},
      {"pairing_ready", pairing_ready ? "true" : "false"},
      {"platform", "macos"},
      {"allow_flash", allow_flash ? "true" : "false"},
  };
  const std::string sid = short_id(discovery_id);
  auto info = mdns::ServiceInfo::create(SERVICE_TYPE, "Marlune-" + sid,
                                        fmt::format("marlune-{}.local.", sid), {}, SERVICE_PORT,
                                        std::move(txt));
  if (!info) return std::unexpected(fmt::format("ERR_DISCOVERY_ANNOUNCE: {}", info.error()));
  info->enable_automatic_addresses();
  return info;
}

void record_error(DiscoveryState& state, const std::string& text) {
  std::lock_guard lock(state.mutex);
  state.discovery_ready = false;
  state.last_error = text;
}

void monitor_loop(mdns::Receiver<mdns::DaemonEvent> events, std::shared_ptr<DiscoveryState> state) {
  while (auto e = events.recv()) {
    if (e->kind == mdns::DaemonEvent::Kind::announced) {
      std::lock_guard lock(state->mutex);
      state->discovery_ready = true;
      state->last_error.reset();
    } else if (e->kind == mdns::DaemonEvent::Kind::error) {
      record_error(*state, fmt::format("ERR_DISCOVERY_MDNS_BACKGROUND: {}", e->text));
    }
  }
}

std::expected<void, std::string> spawn_browser(mdns::Receiver<mdns::BrowseEvent> events,
                                               std::shared_ptr<DiscoveryState> state,
                                               std::string discovery_id, util::EventSink* app) {
  try {
    util::spawn_named_thread("marlune-mdns-browser", [events, state, discovery_id, app] {
      browser_loop(events, state, discovery_id, app);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(thread_error(e));
  }
  return {};
}

std::expected<void, std::string> spawn_monitor(mdns::Receiver<mdns::DaemonEvent> events,
                                               std::shared_ptr<DiscoveryState> state) {
  try {
    util::spawn_named_thread("marlune-mdns-monitor", [events, state] {
      monitor_loop(events, state);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(thread_error(e));
  }
  return {};
}

DiscoveryService DiscoveryService::without_daemon(util::EventSink* app,
                                                  std::shared_ptr<DiscoveryState> state,
                                                  const std::string& text) {
  record_error(*state, text);
  return DiscoveryService(app, nullptr, std::move(state));
}

DiscoveryService DiscoveryService::start(std::string device_name, std::string device_id,
                                         std::string device_code, bool pairing_ready,
                                         util::EventSink* app, Environment environment) {
  auto env = complete(std::move(environment));
  const bool allow_flash = !env->disallow_flash();
  auto state = std::make_shared<DiscoveryState>();
  state->device_name = std::move(device_name);
  state->device_id = std::move(device_id);
  state->device_code = std::move(device_code);
  state->pairing_ready = pairing_ready;
  state->allow_flash = allow_flash;
  state->env = env;

  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = env->entropy(bytes); !ok)
    return without_daemon(app, state, fmt::format("ERR_DISCOVERY_RANDOM_ID: {}", ok.error()));
  state->discovery_id = "disc-" + util::hex_encode(bytes);

  auto daemon = env->create_daemon();
  if (!daemon)
    return without_daemon(app, state, fmt::format("ERR_DISCOVERY_MDNS_START: {}", daemon.error()));
  auto fail = [&](std::string text) {
    (void)(*daemon)->shutdown();
    daemon->reset();
    return without_daemon(app, state, text);
  };
  auto monitor = (*daemon)->monitor();
  if (!monitor) return fail(fmt::format("ERR_DISCOVERY_MDNS_MONITOR: {}", monitor.error()));
  auto browse = (*daemon)->browse(SERVICE_TYPE);
  if (!browse) return fail(fmt::format("ERR_DISCOVERY_MDNS_BROWSE: {}", browse.error()));
  auto info = build_service_info(state->discovery_id, state->device_name, state->device_id,
                                 state->device_code, pairing_ready, allow_flash);
  if (!info) return fail(info.error());
  if (auto ok = (*daemon)->register_service(*info); !ok)
    return fail(fmt::format("ERR_DISCOVERY_MDNS_REGISTER: {}", ok.error()));
  if (auto ok = spawn_browser(*browse, state, state->discovery_id, app); !ok)
    return fail(fmt::format("ERR_DISCOVERY_BROWSER_SPAWN: {}", ok.error()));
  if (auto ok = spawn_monitor(*monitor, state); !ok)
    return fail(fmt::format("ERR_DISCOVERY_MONITOR_SPAWN: {}", ok.error()));
  {
    std::lock_guard lock(state->mutex);
    state->discovery_ready = true;
  }
  return DiscoveryService(app, std::move(*daemon), std::move(state));
}

DiscoveryService::DiscoveryService(util::EventSink* app, std::unique_ptr<MdnsDaemon> daemon,
                                   std::shared_ptr<DiscoveryState> state)
    : app_(app), daemon_(std::move(daemon)), state_(std::move(state)) {}
DiscoveryService::DiscoveryService(DiscoveryService&&) noexcept = default;
DiscoveryService& DiscoveryService::operator=(DiscoveryService&&) noexcept = default;

DiscoveryService::~DiscoveryService() {
  if (daemon_) (void)daemon_->shutdown();
}

namespace {

struct Advert {
  std::string id, name, device_id, code;
  bool pairing_ready, allow_flash;
  std::uint64_t revision;
};

Advert copy_advert(const DiscoveryState& s) {
  return {s.discovery_id,  s.device_name, s.device_id,      s.device_code,
          s.pairing_ready, s.allow_flash, s.advert_revision};
}

// Registers `a`, then again with the state's values for as long as they changed meanwhile.
// The commands that change the record run on different threads, and two registrations may
// reach the daemon in the opposite order of their copies; whichever comes last has then seen
// the newest values. No lock is held across the daemon's call.
std::expected<void, std::string> announce(DiscoveryState& state, MdnsDaemon& daemon, Advert a,
                                          const char* refused) {
  for (;;) {
    auto info =
        build_service_info(a.id, a.name, a.device_id, a.code, a.pairing_ready, a.allow_flash);
    if (!info) return std::unexpected(info.error());
    if (auto ok = daemon.register_service(*info); !ok)
      return std::unexpected(fmt::format("{}: {}", refused, ok.error()));
    std::lock_guard lock(state.mutex);
    if (state.advert_revision == a.revision) return {};
    a = copy_advert(state);
  }
}

}  // namespace

std::expected<void, std::string> DiscoveryService::update_allow_flash(bool allow) {
  if (!daemon_) return std::unexpected(std::string("ERR_DISCOVERY_NOT_STARTED"));
  Advert a;
  {
    std::lock_guard lock(state_->mutex);
    state_->allow_flash = allow;
    ++state_->advert_revision;
    a = copy_advert(*state_);
  }
  return announce(*state_, *daemon_, std::move(a), "ERR_DISCOVERY_UPDATE_FLASH");
}

std::expected<void, std::string> DiscoveryService::update_device_name(std::string name) {
  if (!daemon_) return std::unexpected(std::string("ERR_DISCOVERY_NOT_STARTED"));
  Advert a;
  {
    std::lock_guard lock(state_->mutex);
    state_->device_name = std::move(name);
    ++state_->advert_revision;
    a = copy_advert(*state_);
  }
  return announce(*state_, *daemon_, std::move(a), "ERR_DISCOVERY_UPDATE_NAME");
}

std::expected<void, std::string> DiscoveryService::refresh(milliseconds timeout) {
  if (!daemon_) return std::unexpected(std::string("ERR_DISCOVERY_NOT_STARTED"));
  std::vector<std::string> names;
  Advert a;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [name, id] : state_->peer_cache.names()) names.push_back(name);
    a = copy_advert(*state_);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) (void)daemon_->verify(n, timeout);
  if (!a.id.empty()) (void)announce(*state_, *daemon_, std::move(a), "");
  emit_scan_report(*state_, app_);
  return {};
}

}  // namespace discovery
