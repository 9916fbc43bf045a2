#pragma once
// The peers discovery has accepted, their instance names, and the views the page receives.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace discovery {

/// One accepted peer.
struct DiscoveredDevice {
  std::string id;  // the peer's discovery id
  std::string name;
  std::string address;                 // always addresses.front()
  std::vector<std::string> addresses;  // endpoint texts, never empty
  std::uint16_t port = 0;
  std::string protocol_version;  // "1.<minor>"
  std::string platform;          // "macos", "windows" or "unknown"
  bool pairing_ready = false;
  bool paired = false;
  std::int64_t last_seen_millis = 0;  // ms since the Unix epoch
  std::optional<std::string> device_id;
  std::optional<std::string> device_code;
  bool allow_flash = true;

  util::OrderedJson to_json() const;
};

struct ScanReport {
  std::vector<DiscoveredDevice> devices;
  std::int64_t scanned_at_millis = 0;  // ms since the Unix epoch
  bool discovery_ready = false;
  std::optional<std::string> last_error;
  std::uint64_t ignored_announcements = 0;

  util::OrderedJson to_json() const;
};

/// Addresses kept per peer: the most recently announced ones.
inline constexpr std::size_t MAX_PEER_ADDRESSES = 8;

/// Invariants: an id is in devices exactly when its set in instances is non-empty, and every
/// name in a set maps back to that id in names.
class PeerCache {
 public:
  /// Stores the device under the instance full name; addresses seen earlier are kept, up to
  /// the MAX_PEER_ADDRESSES most recently announced.
  void upsert(DiscoveredDevice device, const std::string& full_name);
  void remove_instance(const std::string& full_name);
  void detach_instance(const std::string& discovery_id, const std::string& lower_name);

  const std::map<std::string, DiscoveredDevice>& devices() const { return devices_; }
  const std::map<std::string, std::set<std::string>>& instances() const { return instances_; }
  const std::map<std::string, std::string>& names() const { return names_; }

 private:
  std::map<std::string, DiscoveredDevice> devices_;
  std::map<std::string, std::set<std::string>> instances_;
  std::map<std::string, std::string> names_;
  std::map<std::string, std::vector<std::string>> recent_;  // per id, most recently seen first
};

/// True for "[v6]:port" and "[v6%digits]:port" texts.
bool is_ipv6_socket_literal(const std::string& text);

/// Newest first; a device is dropped when it shares an address with one kept before it.
std::vector<DiscoveredDevice> deduplicated_devices(
    const std::map<std::string, DiscoveredDevice>& devices);

}  // namespace discovery
