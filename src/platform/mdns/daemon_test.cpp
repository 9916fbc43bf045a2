#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "platform/mdns/mdns.hpp"

namespace mdns {
namespace {

using namespace std::chrono_literals;

// Multicast over the loopback interface: two daemons of one process reach each other without
// any real network. Each test uses its own service type so parallel runs do not mix.
std::shared_ptr<InterfaceProvider> loopback() {
  NetworkInterface lo;
  lo.name = "lo";
  lo.index = 1;
  lo.up = lo.multicast = true;
  lo.addresses.push_back(asio::ip::make_address("127.0.0.1"));
  lo.ipv4_networks.push_back(asio::ip::make_network_v4("127.0.0.1/8"));
  return std::make_shared<FixedInterfaceProvider>(std::vector<NetworkInterface>{lo});
}

std::string unique_type() {
  std::random_device rd;
  return "_t" + std::to_string(rd() % 1000000000) + "._udp.local.";
}

template <class T>
std::optional<T> next_of(Receiver<T>& rx, std::function<bool(const T&)> match,
                         std::chrono::milliseconds within = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto item = rx.recv_for(left);
    if (!item) return std::nullopt;
    if (match(*item)) return *item;
  }
}

TEST(MdnsDaemon, TwoDaemonsOnLoopbackSeeRegisterChangeAndGoodbye) {
  auto a = Daemon::create({.interfaces = loopback()});
  if (!a && a.error().find("in use") != std::string::npos)
    GTEST_SKIP() << "UDP port 5353 is held by another program: " << a.error();
  ASSERT_TRUE(a) << a.error();
  auto b = Daemon::create({.interfaces = loopback()});
  ASSERT_TRUE(b) << b.error();
  const std::string type = unique_type();
  auto monitor = (*a)->monitor();
  ASSERT_TRUE(monitor);
  auto rx = (*b)->browse(type);
  ASSERT_TRUE(rx) << rx.error();
  EXPECT_FALSE((*b)->browse(type)) << "one browse per type";

  auto info = ServiceInfo::create(type, "Unit Instance", "unit-host.local.", {}, 4242,
                                  {{"device_name", "First"}});
  ASSERT_TRUE(info);
  info->enable_automatic_addresses();
  ASSERT_TRUE((*a)->register_service(*info));

  auto announced = next_of<DaemonEvent>(
      *monitor, [](const DaemonEvent& e) { return e.kind == DaemonEvent::Kind::announced; });
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->interface_name, "lo");

  auto is_resolved = [](const BrowseEvent& e) { return e.kind == BrowseEvent::Kind::resolved; };
  auto resolved = next_of<BrowseEvent>(*rx, is_resolved);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->full_name, "Unit Instance." + type);
  EXPECT_EQ(resolved->service->port, 4242);
  EXPECT_EQ(*resolved->service->txt.get("device_name")->value, "First");
  ASSERT_FALSE(resolved->service->addresses.empty());
  EXPECT_EQ(resolved->service->addresses[0].address, asio::ip::make_address("127.0.0.1"));

  auto changed = ServiceInfo::create(type, "Unit Instance", "unit-host.local.", {}, 4242,
                                     {{"device_name", "Second"}});
  changed->enable_automatic_addresses();
  ASSERT_TRUE((*a)->register_service(*changed));
  resolved = next_of<BrowseEvent>(*rx, is_resolved);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved->service->txt.get("device_name")->value, "Second");

  ASSERT_TRUE((*a)->shutdown());
  EXPECT_FALSE((*a)->shutdown());
  auto removed = next_of<BrowseEvent>(
      *rx, [](const BrowseEvent& e) { return e.kind == BrowseEvent::Kind::removed; });
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->full_name, "Unit Instance." + type);
  // The shut-down daemon's channels close and its calls fail.
  EXPECT_FALSE(next_of<DaemonEvent>(
      *monitor, [](const DaemonEvent&) { return false; }, 1000ms));
  EXPECT_TRUE(monitor->closed());
  EXPECT_FALSE((*a)->register_service(*info));
  EXPECT_FALSE((*a)->monitor());

  b->reset();
  auto stopped = rx->recv();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, BrowseEvent::Kind::search_stopped);
  EXPECT_FALSE(rx->recv()) << "closed after the search stopped";
}

TEST(MdnsDaemon, OnlyGroupTrafficOrUnicastFromTheLinkIsTaken) {
  NetworkInterface eth;
  eth.name = "eth0";
  eth.index = 2;
  eth.ipv4_networks = {asio::ip::make_network_v4("192.168.1.5/24"),
                       asio::ip::make_network_v4("10.9.0.1/16")};
  NetworkInterface wlan;
  wlan.index = 3;
  wlan.ipv4_networks = {asio::ip::make_network_v4("172.20.0.2/24")};
  const std::vector<NetworkInterface> list = {eth, wlan};
  struct Case {
    const char* source;
    bool to_group;
    unsigned index;
    bool taken;
  };
  for (const auto& c : std::vector<Case>{{"8.8.8.8", true, 2, true},
                                         {"192.168.1.77", false, 2, true},
                                         {"10.9.200.3", false, 2, true},
                                         {"192.168.2.77", false, 2, false},
                                         {"8.8.8.8", false, 2, false},
                                         {"172.20.0.9", false, 2, false},
                                         {"172.20.0.9", false, 3, true},
                                         {"192.168.1.77", false, 9, false}})
    EXPECT_EQ(from_link(asio::ip::make_address_v4(c.source), c.to_group, c.index, list), c.taken)
        << c.source << " on " << c.index << (c.to_group ? " to the group" : " unicast");
}

TEST(MdnsDaemon, APortThatCannotBeBoundIsAnError) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  auto d = Daemon::create({.port = port, .interfaces = loopback()});
  close(fd);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("binding UDP port " + std::to_string(port)), std::string::npos)
      << d.error();
  EXPECT_NE(d.error().find("(os error 98)"), std::string::npos) << d.error();
}

}  // namespace
}  // namespace mdns
