// Learning about peers: the checks on each announcement, the browser loop, the scan report
// and the endpoint lookups.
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
#include "util/wire.hpp"

namespace discovery {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds PAIRING_WAIT{1500};

std::string txt_text(const mdns::TxtProperties& txt, std::string_view key) {
  const auto* p = txt.get(key);
  if (p == nullptr || !p->value || !util::is_valid_utf8(*p->value)) return {};
  return *p->value;
}

// An optional "+", then one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

bool is_discovery_id(std::string_view id) {
  if (id.size() != 37 || id.substr(0, 5) != "disc-") return false;
  return std::all_of(id.begin() + 5, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool in_v4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

bool is_link_local_v6(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool is_local_network(const asio::ip::address& a) {
  if (a.is_v4()) return util::is_local_network_ip(a.to_v4().to_bytes());
  return util::is_local_network_ip(a.to_v6().to_bytes());
}

bool same_ip(const asio::ip::address& a, const asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();  // the scope is not compared
}

bool is_ipv4_socket_address(const std::string& text) {
  auto parts = util::split_host_port(text);
  if (!parts || parts->bracketed) return false;
  in_addr a;
  return inet_pton(AF_INET, std::string(parts->host).c_str(), &a) == 1;
}

bool is_link_local_literal(const std::string& text) {
  const auto close = text.find(']');
  std::string inside = text.substr(1, close - 1);
  if (const auto pct = inside.find('%'); pct != std::string::npos) inside.resize(pct);
  std::error_code ec;
  const auto a = asio::ip::make_address_v6(inside, ec);
  return !ec && is_link_local_v6(a);
}

ScanReport report_locked(DiscoveryState& state) {
  ScanReport r;
  r.devices = deduplicated_devices(state.peer_cache.devices());
  std::sort(r.devices.begin(), r.devices.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  r.discovery_ready = state.discovery_ready;
  r.last_error = state.last_error;
  r.ignored_announcements = state.ignored_announcements;
  return r;
}

// The checks an announcement must pass, in order; the device it gives, or none.
std::optional<DiscoveredDevice> check(const DiscoveryState& state, const std::string& own_id,
                                      const mdns::ResolvedService& s) {
  const std::string id = txt_text(s.txt, "discovery_id");
  if (id.empty()) return std::nullopt;
  const std::string major = txt_text(s.txt, "protocol_major");
  if (major.empty()) return std::nullopt;
  if (!is_discovery_id(id)) return std::nullopt;
  if (id == own_id) return std::nullopt;
  if (parse_u16(major) != std::optional<std::uint16_t>(1)) return std::nullopt;
  std::vector<asio::ip::address> own;
  if (auto list = state.env->interfaces->list())
    for (const auto& i : *list) own.insert(own.end(), i.addresses.begin(), i.addresses.end());
  for (const auto& sa : s.addresses) {
    const auto& a = sa.address;
    if (a.is_v4() && in_v4(a.to_v4(), v4(127, 0, 0, 0), 8)) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_loopback()) return std::nullopt;
    for (const auto& mine : own)
      if (same_ip(a, mine)) return std::nullopt;
  }
  const std::string minor_text = txt_text(s.txt, "protocol_minor");
  const auto minor = minor_text.empty() ? std::nullopt : parse_u16(minor_text);
  if (!minor) return std::nullopt;
  const std::string platform_text = txt_text(s.txt, "platform");
  const std::string platform =
      platform_text == "macos" || platform_text == "windows" ? platform_text : "unknown";
  if (s.port == 0) return std::nullopt;
  auto endpoints = format_endpoint(s.addresses, s.port);
  if (endpoints.empty()) return std::nullopt;

  DiscoveredDevice d;
  d.id = id;
  const std::string ready = txt_text(s.txt, "pairing_ready");
  d.pairing_ready = ready == "true" || ready == "1";
  const std::string name(util::trim_unicode_whitespace(txt_text(s.txt, "device_name")));
  d.name = name.empty() ? fallback_device_name(id, state.env->english()) : name;
  const std::string flash = txt_text(s.txt, "allow_flash");
  d.allow_flash = !(flash == "false" || flash == "0");
  for (auto [key, field] :
       {std::pair{"device_id", &d.device_id}, std::pair{"device_code", &d.device_code}}) {
    const std::string v(util::trim_unicode_whitespace(txt_text(s.txt, key)));
    if (!v.empty()) *field = v;
  }
  d.protocol_version = fmt::format("1.{}", *minor);
  d.platform = platform;
  d.last_seen_millis = now_millis(*state.env->clock);
  d.paired = false;
  d.port = s.port;
  d.addresses = std::move(endpoints);
  d.address = d.addresses.front();
  return d;
}

}  // namespace

std::int64_t now_millis(const util::Clock& clock) {
  return std::max<std::int64_t>(0, clock.wall_millis());
}

std::string fallback_device_name(const std::string& discovery_id, bool english) {
  const std::string rest =
      discovery_id.rfind("disc-", 0) == 0 ? discovery_id.substr(5) : discovery_id;
  const std::string tail = rest.size() > 4 ? rest.substr(rest.size() - 4) : rest;
  return fmt::format("{} {}", english ? "Marlune Device" : "Marlune 设备", tail);
}

std::vector<std::string> format_endpoint(const std::vector<mdns::ScopedAddress>& addresses,
                                         std::uint16_t port) {
  std::vector<std::pair<int, std::string>> keyed;
  for (const auto& sa : addresses) {
    if (!is_local_network(sa.address)) continue;
    if (sa.address.is_v4()) {
      keyed.emplace_back(0, fmt::format("{}:{}", sa.address.to_v4().to_string(), port));
      continue;
    }
    const asio::ip::address_v6 plain(sa.address.to_v6().to_bytes());
    std::string text = plain.to_string();
    if (is_link_local_v6(plain) && sa.interface_index != 0)
      text += "%" +
              (sa.interface_name.empty() ? std::to_string(sa.interface_index) : sa.interface_name);
    keyed.emplace_back(1, fmt::format("[{}]:{}", text, port));
  }
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  std::vector<std::string> out;
  for (auto& [k, t] : keyed) out.push_back(std::move(t));
  return out;
}

void handle_resolved(DiscoveryState& state, const std::string& own_id,
                     const mdns::ResolvedService& service, util::EventSink* app) {
  auto device = check(state, own_id, service);
  {
    std::lock_guard lock(state.mutex);
    if (!device) {
      // An instance that turns invalid takes its peer out of the list.
      state.peer_cache.remove_instance(service.full_name);
      if (state.ignored_announcements != UINT64_MAX) ++state.ignored_announcements;
      return;
    }
    state.peer_cache.upsert(std::move(*device), service.full_name);
  }
  emit_scan_report(state, app);
}

void emit_scan_report(DiscoveryState& state, util::EventSink* app) {
  if (app == nullptr) return;
  std::lock_guard lock(state.mutex);
  ScanReport r = report_locked(state);
  r.scanned_at_millis = now_millis(*state.env->clock);
  // Emitted under the lock, so reports reach the page in the order the cache changed.
  app->emit("scan-report-changed", r.to_json());
}

void browser_loop(mdns::Receiver<mdns::BrowseEvent> events, std::shared_ptr<DiscoveryState> state,
                  std::string discovery_id, util::EventSink* app) {
  while (auto e = events.recv()) {
    using K = mdns::BrowseEvent::Kind;
    switch (e->kind) {
      case K::search_started: {
        std::lock_guard lock(state->mutex);
        state->discovery_ready = true;
        break;
      }
      case K::found:
        break;
      case K::resolved:
        if (e->service) handle_resolved(*state, discovery_id, *e->service, app);
        break;
      case K::removed: {
        {
          std::lock_guard lock(state->mutex);
          state->peer_cache.remove_instance(e->full_name);
        }
        emit_scan_report(*state, app);
        break;
      }
      case K::search_stopped: {
        std::lock_guard lock(state->mutex);
        state->discovery_ready = false;
        break;
      }
    }
    state->changed.notify_all();  // an endpoint lookup may be waiting for this peer
  }
}

ScanReport DiscoveryService::scan_report() const {
  const std::int64_t now = now_millis(*state_->env->clock);
  std::lock_guard lock(state_->mutex);
  ScanReport r = report_locked(*state_);
  r.scanned_at_millis = now;
  return r;
}

std::expected<std::vector<std::string>, std::string> DiscoveryService::pairing_endpoints(
    const std::string& discovery_id) const {
  const auto& env = *state_->env;
  const auto deadline = env.clock->now() + PAIRING_WAIT;
  std::unique_lock lock(state_->mutex);
  for (;;) {
    const auto& devices = state_->peer_cache.devices();
    auto it = devices.find(discovery_id);
    if (it == devices.end()) return std::unexpected(std::string("ERR_DISCOVERY_DEVICE_OFFLINE"));
    if (!it->second.pairing_ready)
      return std::unexpected(std::string("ERR_DISCOVERY_PAIRING_NOT_READY"));
    std::vector<std::string> v4;
    for (const auto& a : it->second.addresses)
      if (is_ipv4_socket_address(a)) v4.push_back(a);
    if (!v4.empty()) return v4;
    if (env.clock->now() >= deadline) {
      std::vector<std::string> other;
      for (const auto& a : it->second.addresses)
        if (is_ipv6_socket_literal(a) && !is_link_local_literal(a)) other.push_back(a);
      if (!other.empty()) return other;
      return std::unexpected(std::string("ERR_DISCOVERY_NO_IPV4"));
    }
    // Each browse event wakes the wait; an IPv4 address is taken as soon as it is heard.
    env.wait_for_change(lock, state_->changed, deadline);
  }
}

std::expected<std::string, std::string> DiscoveryService::transport_endpoint(
    const std::string& discovery_id) const {
  std::lock_guard lock(state_->mutex);
  const auto& devices = state_->peer_cache.devices();
  auto it = devices.find(discovery_id);
  if (it == devices.end()) return std::unexpected(std::string("ERR_DISCOVERY_DEVICE_OFFLINE"));
  for (const auto& a : it->second.addresses)
    if (is_ipv4_socket_address(a)) return a;
  return it->second.address;
}

}  // namespace discovery
