#pragma once
// Discovery: advertises this machine over multicast DNS and keeps the peers it hears about.
// Two detached threads ("marlune-mdns-browser", "marlune-mdns-monitor") read the daemon's
// channels; commands read the shared state under its one mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/peer_cache.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"

namespace mdns {
class InterfaceProvider;
}

namespace discovery {

inline constexpr const char* SERVICE_TYPE = "_marlune._udp.local.";
inline constexpr std::uint16_t SERVICE_PORT = 24816;

/// What discovery asks of the multicast DNS daemon (discovery/daemon.hpp).
class MdnsDaemon;

/// The world around discovery, replaceable in tests. Every empty member takes the real thing.
struct Environment {
  /// Creates the daemon; the real one binds UDP port 5353.
  std::function<std::expected<std::unique_ptr<MdnsDaemon>, std::string>()> create_daemon;
  /// This host's interfaces, for refusing announcements that carry our own addresses.
  std::shared_ptr<mdns::InterfaceProvider> interfaces;
  /// The flash-connect "disallow" switch, read once at start.
  std::function<bool()> disallow_flash;
  /// True when the desktop language is English (the fallback names follow it).
  std::function<bool()> english;
  /// Fills the bytes from the system's entropy source.
  std::function<std::expected<void, std::string>(std::span<std::uint8_t>)> entropy;
  const util::Clock* clock = nullptr;
  /// Waits on `changed` with `lock` (the state's mutex) held until it is notified or the clock
  /// passes `deadline` (the endpoint lookup's wait for an IPv4 address).
  std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                     std::chrono::steady_clock::time_point deadline)>
      wait_for_change;
};

/// The state the service and both threads share; `mutex` guards every field but `env`.
struct DiscoveryState {
  std::mutex mutex;
  std::condition_variable changed;  // notified after each browse event
  std::string discovery_id;         // "disc-" + 32 lower-case hex digits; empty when drawing failed
  std::string device_name;
  std::string device_id;
  std::string device_code;
  std::optional<std::string> last_error;
  PeerCache peer_cache;
  std::uint64_t ignored_announcements = 0;
  bool discovery_ready = false;
  bool pairing_ready = false;
  bool allow_flash = true;
  /// Raised by every change of an advertised field: a registration that finds it moved on
  /// registers again, so the record registered last is always the newest.
  std::uint64_t advert_revision = 0;
  std::shared_ptr<const Environment> env;  // fixed at start
};

class DiscoveryService {
 public:
  /// Never fails: a failed step leaves a service without daemon whose last error names it.
  static DiscoveryService start(std::string device_name, std::string device_id,
                                std::string device_code, bool pairing_ready, util::EventSink* app,
                                Environment env = {});
  DiscoveryService(DiscoveryService&&) noexcept;
  DiscoveryService& operator=(DiscoveryService&&) noexcept;
  /// Asks the daemon to shut down; its channels close and both threads end.
  ~DiscoveryService();

  std::expected<void, std::string> update_allow_flash(bool allow);
  std::expected<void, std::string> update_device_name(std::string name);
  ScanReport scan_report() const;
  /// Verifies every known instance with the timeout and announces this machine again.
  std::expected<void, std::string> refresh(std::chrono::milliseconds timeout);
  /// The peer's endpoints for pairing; waits up to 1.5 s for an IPv4 one.
  std::expected<std::vector<std::string>, std::string> pairing_endpoints(
      const std::string& discovery_id) const;
  std::expected<std::string, std::string> transport_endpoint(const std::string& discovery_id) const;

  bool running() const { return daemon_ != nullptr; }
  const std::shared_ptr<DiscoveryState>& state() const { return state_; }

  static DiscoveryService without_daemon(util::EventSink* app,
                                         std::shared_ptr<DiscoveryState> state,
                                         const std::string& text);

 private:
  DiscoveryService(util::EventSink* app, std::unique_ptr<MdnsDaemon> daemon,
                   std::shared_ptr<DiscoveryState> state);
  util::EventSink* app_ = nullptr;
  std::unique_ptr<MdnsDaemon> daemon_;
  std::shared_ptr<DiscoveryState> state_;
};

/// The discovery id without "disc-", cut to 12 characters.
std::string short_id(const std::string& discovery_id);
void record_error(DiscoveryState& state, const std::string& text);
/// "Marlune Device " (or "Marlune 设备 ") and the last 4 characters of the id.
std::string fallback_device_name(const std::string& discovery_id, bool english);
/// Builds the scan report and emits "scan-report-changed"; nothing without an app handle.
void emit_scan_report(DiscoveryState& state, util::EventSink* app);
std::int64_t now_millis(const util::Clock& clock);

}  // namespace discovery
