#include "platform/mdns/service.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace mdns {
namespace {

bool iequal(std::string_view a, std::string_view b) { return util::ascii_iequals(a, b); }

}  // namespace

std::expected<ServiceInfo, std::string> ServiceInfo::create(
    std::string_view service_type, std::string_view instance_name, std::string_view host_name,
    std::vector<asio::ip::address> addresses, std::uint16_t port,
    std::map<std::string, std::string> txt) {
  ServiceInfo info;
  auto type = Name::parse(service_type);
  if (!type) return std::unexpected(fmt::format("bad service type: {}", type.error()));
  const auto& tl = type->labels;
  if (tl.size() != 3 || tl[0].size() < 2 || tl[0][0] != '_' ||
      !(iequal(tl[1], "_udp") || iequal(tl[1], "_tcp")) || !iequal(tl[2], "local"))
    return std::unexpected(
        fmt::format("service type {} is not of the form _name._udp.local.", service_type));
  if (instance_name.empty() || instance_name.size() > MAX_LABEL)
    return std::unexpected(
        fmt::format("instance name must have 1 to 63 bytes, not {}", instance_name.size()));
  auto host = Name::parse(host_name);
  if (!host) return std::unexpected(fmt::format("bad host name: {}", host.error()));
  if (host->labels.size() < 2 || !iequal(host->labels.back(), "local"))
    return std::unexpected(fmt::format("host name {} is not under local.", host_name));
  for (const auto& [key, value] : txt) {
    if (key.empty()) return std::unexpected(std::string("empty TXT key"));
    for (char c : key)
      if (c < 0x20 || c > 0x7E || c == '=')
        return std::unexpected(fmt::format("TXT key {:?} holds a character not allowed", key));
    if (key.size() + 1 + value.size() > 255)
      return std::unexpected(fmt::format("TXT entry {} is longer than 255 bytes", key));
  }
  info.type_ = std::move(*type);
  info.instance_ = std::string(instance_name);
  info.host_ = std::move(*host);
  info.addresses_ = std::move(addresses);
  info.port_ = port;
  info.txt_ = std::move(txt);
  return info;
}

TxtProperties TxtProperties::from_strings(const std::vector<std::string>& strings) {
  TxtProperties out;
  for (const auto& s : strings) {
    if (s.empty() || s[0] == '=') continue;
    TxtProperty p;
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
      p.key = s;
    } else {
      p.key = s.substr(0, eq);
      p.value = s.substr(eq + 1);
    }
    if (out.get(p.key) == nullptr) out.entries_.push_back(std::move(p));
  }
  return out;
}

const TxtProperty* TxtProperties::get(std::string_view key) const {
  for (const auto& e : entries_)
    if (iequal(e.key, key)) return &e;
  return nullptr;
}

}  // namespace mdns
