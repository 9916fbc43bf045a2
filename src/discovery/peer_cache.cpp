#include "discovery/peer_cache.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "util/text.hpp"
#include "util/wire.hpp"

namespace discovery {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

util::OrderedJson DiscoveredDevice::to_json() const {
  util::OrderedJson j;
  j["id"] = id;
  j["name"] = name;
  j["address"] = address;
  j["addresses"] = addresses;
  j["port"] = port;
  j["protocolVersion"] = protocol_version;
  j["platform"] = platform;
  j["pairingReady"] = pairing_ready;
  j["paired"] = paired;
  j["lastSeenMillis"] = last_seen_millis;
  if (device_id) j["deviceId"] = *device_id;
  if (device_code) j["deviceCode"] = *device_code;
  j["allowFlash"] = allow_flash;
  return j;
}

util::OrderedJson ScanReport::to_json() const {
  util::OrderedJson j;
  j["devices"] = util::OrderedJson::array();
  for (const auto& d : devices) j["devices"].push_back(d.to_json());
  j["scannedAtMillis"] = scanned_at_millis;
  j["discoveryReady"] = discovery_ready;
  j["lastError"] = last_error ? util::OrderedJson(*last_error) : util::OrderedJson(nullptr);
  j["ignoredAnnouncements"] = ignored_announcements;
  return j;
}

bool is_ipv6_socket_literal(const std::string& text) {
  auto parts = util::split_host_port(text);
  if (!parts || !parts->bracketed) return false;
  std::string inside(parts->host);
  if (const auto pct = inside.find('%'); pct != std::string::npos) {
    if (!all_digits(std::string_view(inside).substr(pct + 1))) return false;
    inside.resize(pct);
  }
  in6_addr a;
  return inet_pton(AF_INET6, inside.c_str(), &a) == 1;
}

void PeerCache::upsert(DiscoveredDevice device, const std::string& full_name) {
  const std::string lower = util::ascii_lower(full_name);
  if (auto it = names_.find(lower); it != names_.end() && it->second != device.id) {
    const std::string previous = it->second;
    detach_instance(previous, lower);
  }
  names_[lower] = device.id;
  instances_[device.id].insert(lower);
  // The addresses by recency: this announcement's, then those seen before, at most a few.
  auto& recent = recent_[device.id];
  std::vector<std::string> order;
  for (const auto* list : {&device.addresses, &recent})
    for (const auto& a : *list)
      if (order.size() < MAX_PEER_ADDRESSES &&
          std::find(order.begin(), order.end(), a) == order.end())
        order.push_back(a);
  recent = order;
  if (auto it = devices_.find(device.id); it != devices_.end()) {
    std::vector<std::string> merged = std::move(order);
    if (merged.size() >= 2) {
      std::stable_sort(merged.begin(), merged.end(),
                       [](const std::string& a, const std::string& b) {
                         return std::pair(is_ipv6_socket_literal(a), a) <
                                std::pair(is_ipv6_socket_literal(b), b);
                       });
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    }
    device.addresses = std::move(merged);
    device.address = device.addresses.front();
    it->second = std::move(device);
  } else {
    device.addresses = std::move(order);
    if (!device.addresses.empty()) device.address = device.addresses.front();
    const std::string id = device.id;
    devices_.emplace(id, std::move(device));
  }
}

void PeerCache::remove_instance(const std::string& full_name) {
  const std::string lower = util::ascii_lower(full_name);
  auto it = names_.find(lower);
  if (it == names_.end()) return;
  const std::string id = it->second;
  names_.erase(it);
  detach_instance(id, lower);
}

void PeerCache::detach_instance(const std::string& discovery_id, const std::string& lower_name) {
  auto it = instances_.find(discovery_id);
  if (it == instances_.end()) return;
  it->second.erase(lower_name);
  if (it->second.empty()) {
    instances_.erase(it);
    devices_.erase(discovery_id);
    recent_.erase(discovery_id);
  }
}

std::vector<DiscoveredDevice> deduplicated_devices(
    const std::map<std::string, DiscoveredDevice>& devices) {
  std::vector<DiscoveredDevice> all;
  for (const auto& [id, d] : devices) all.push_back(d);
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.last_seen_millis > b.last_seen_millis;
  });
  std::vector<DiscoveredDevice> kept;
  std::set<std::string> seen;
  for (auto& d : all) {
    const bool shared = std::any_of(d.addresses.begin(), d.addresses.end(),
                                    [&](const std::string& a) { return seen.count(a) > 0; });
    if (shared) continue;
    seen.insert(d.addresses.begin(), d.addresses.end());
    kept.push_back(std::move(d));
  }
  return kept;
}

}  // namespace discovery
