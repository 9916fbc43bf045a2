#include "platform/mdns/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "util/io.hpp"

namespace mdns {

bool NetworkInterface::usable() const {
  if (!up || !multicast || loopback) return false;
  return std::any_of(addresses.begin(), addresses.end(),
                     [](const asio::ip::address& a) { return a.is_v4(); });
}

bool from_link(const asio::ip::address_v4& source, bool to_group, unsigned interface_index,
               const std::vector<NetworkInterface>& interfaces) {
  if (to_group) return true;
  for (const auto& i : interfaces) {
    if (i.index != interface_index) continue;
    for (const auto& net : i.ipv4_networks)
      if (asio::ip::network_v4(source, net.prefix_length()).network() == net.network()) return true;
  }
  return false;
}

std::expected<std::vector<NetworkInterface>, std::string> SystemInterfaceProvider::list() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::unexpected(util::io_error_text(errno));
  std::map<unsigned, NetworkInterface> by_index;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    const unsigned index = if_nametoindex(it->ifa_name);
    if (index == 0) continue;
    auto& entry = by_index[index];
    entry.name = it->ifa_name;
    entry.index = index;
    entry.up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
    entry.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      const asio::ip::address_v4 a(b);
      entry.addresses.emplace_back(a);
      unsigned prefix = 32;
      if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
        prefix = static_cast<unsigned>(__builtin_popcount(mask->sin_addr.s_addr));
      }
      entry.ipv4_networks.emplace_back(a, prefix);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      if (a.is_link_local()) a.scope_id(index);
      entry.addresses.emplace_back(a);
    }
  }
  freeifaddrs(head);
  std::vector<NetworkInterface> out;
  for (auto& [index, entry] : by_index) out.push_back(std::move(entry));
  return out;
}

}  // namespace mdns
