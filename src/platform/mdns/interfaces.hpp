#pragma once
// Network interfaces and their addresses, behind an interface so tests can supply their own.

#include <asio/ip/address.hpp>
#include <asio/ip/network_v4.hpp>

#include <expected>
#include <string>
#include <vector>

namespace mdns {

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool multicast = false;
  bool loopback = false;
  std::vector<asio::ip::address> addresses;         // IPv6 link-local ones carry the index as scope
  std::vector<asio::ip::network_v4> ipv4_networks;  // address and prefix of each IPv4 address
  bool operator==(const NetworkInterface&) const = default;

  /// Up, multicast-capable, not loopback and holding an IPv4 address: where the daemon listens.
  bool usable() const;
};

/// Whether a datagram may be multicast DNS from this link: anything sent to the group (routers
/// never forward 224.0.0.251), and unicast only from a subnet of the interface it arrived on.
bool from_link(const asio::ip::address_v4& source, bool to_group, unsigned interface_index,
               const std::vector<NetworkInterface>& interfaces);

class InterfaceProvider {
 public:
  virtual ~InterfaceProvider() = default;
  /// Every interface with its addresses, ordered by index.
  virtual std::expected<std::vector<NetworkInterface>, std::string> list() = 0;
};

/// getifaddrs and if_nametoindex.
class SystemInterfaceProvider final : public InterfaceProvider {
 public:
  std::expected<std::vector<NetworkInterface>, std::string> list() override;
};

/// Returns a fixed list, for tests.
class FixedInterfaceProvider final : public InterfaceProvider {
 public:
  explicit FixedInterfaceProvider(std::vector<NetworkInterface> list) : list_(std::move(list)) {}
  std::expected<std::vector<NetworkInterface>, std::string> list() override { return list_; }

 private:
  std::vector<NetworkInterface> list_;
};

}  // namespace mdns
