#pragma once
// Discovery's side of the multicast DNS daemon: the daemon interface, the advertised record
// and the loops that read the daemon's channels. Inside the discovery folder and its tests;
// the folder's face (discovery/discovery.hpp) names none of the platform's mDNS types.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.hpp"
#include "platform/mdns/mdns.hpp"

namespace discovery {

/// What discovery asks of the multicast DNS daemon.
class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;
  virtual std::expected<mdns::Receiver<mdns::DaemonEvent>, std::string> monitor() = 0;
  virtual std::expected<mdns::Receiver<mdns::BrowseEvent>, std::string> browse(
      std::string_view service_type) = 0;
  virtual std::expected<void, std::string> register_service(const mdns::ServiceInfo& info) = 0;
  virtual std::expected<void, std::string> verify(std::string_view full_name,
                                                  std::chrono::milliseconds timeout) = 0;
  virtual std::expected<void, std::string> shutdown() = 0;
};

/// The advertised record, or "ERR_DISCOVERY_ANNOUNCE: {}".
std::expected<mdns::ServiceInfo, std::string> build_service_info(
    const std::string& discovery_id, const std::string& device_name, const std::string& device_id,
    const std::string& device_code, bool pairing_ready, bool allow_flash);
/// Checks one resolved announcement, then stores or refuses it.
void handle_resolved(DiscoveryState& state, const std::string& own_id,
                     const mdns::ResolvedService& service, util::EventSink* app);
/// Endpoint texts of the local-network addresses, IPv4 first, each group by text.
std::vector<std::string> format_endpoint(const std::vector<mdns::ScopedAddress>& addresses,
                                         std::uint16_t port);
/// The real daemon on UDP port 5353.
std::expected<std::unique_ptr<MdnsDaemon>, std::string> create_system_daemon();

/// The browser loop: until the channel closes.
void browser_loop(mdns::Receiver<mdns::BrowseEvent> events, std::shared_ptr<DiscoveryState> state,
                  std::string discovery_id, util::EventSink* app);
/// The monitor loop: until the channel closes.
void monitor_loop(mdns::Receiver<mdns::DaemonEvent> events, std::shared_ptr<DiscoveryState> state);
/// The browser and monitor loops as detached threads; the thread-creation error otherwise.
std::expected<void, std::string> spawn_browser(mdns::Receiver<mdns::BrowseEvent> events,
                                               std::shared_ptr<DiscoveryState> state,
                                               std::string discovery_id, util::EventSink* app);
std::expected<void, std::string> spawn_monitor(mdns::Receiver<mdns::DaemonEvent> events,
                                               std::shared_ptr<DiscoveryState> state);

}  // namespace discovery
