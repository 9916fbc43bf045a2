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
      entry.addresses.emplace_back(asio::ip::address_v4(b));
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
