#include "discovery/peer_cache.hpp"

#include <gtest/gtest.h>

#include "discovery/daemon.hpp"

namespace discovery {
namespace {

DiscoveredDevice device(std::string id, std::vector<std::string> addresses, std::int64_t seen = 1) {
  DiscoveredDevice d;
  d.id = std::move(id);
  d.name = "Peer";
  d.addresses = std::move(addresses);
  d.address = d.addresses.front();
  d.port = 24816;
  d.protocol_version = "1.6";
  d.platform = "macos";
  d.last_seen_millis = seen;
  return d;
}

// The cache's two invariants, checked after every step of the tests below.
void expect_invariants(const PeerCache& c) {
  for (const auto& [id, d] : c.devices()) {
    auto it = c.instances().find(id);
    ASSERT_TRUE(it != c.instances().end() && !it->second.empty()) << id;
  }
  for (const auto& [id, set] : c.instances()) {
    EXPECT_FALSE(set.empty());
    EXPECT_TRUE(c.devices().count(id)) << id;
    for (const auto& name : set) {
      auto n = c.names().find(name);
      ASSERT_TRUE(n != c.names().end()) << name;
      EXPECT_EQ(n->second, id);
    }
  }
}

TEST(PeerCache, AddressesAccumulateInOrderAndTheNewestRecordWins) {
  PeerCache c;
  c.upsert(device("disc-a", {"[fe80::1%eth0]:24816", "[fd00::5]:24816"}),
           "Marlune-A._marlune._udp.local.");
  auto second = device("disc-a", {"192.168.1.20:24816", "[fd00::5]:24816"}, 5);
  second.name = "Renamed";
  c.upsert(second, "MARLUNE-a._marlune._udp.local.");
  expect_invariants(c);
  ASSERT_EQ(c.devices().size(), 1u);
  const auto& d = c.devices().at("disc-a");
  // IPv4 and interface-name zones first, then bracketed numeric literals; duplicates dropped.
  EXPECT_EQ(d.addresses, (std::vector<std::string>{"192.168.1.20:24816", "[fe80::1%eth0]:24816",
                                                   "[fd00::5]:24816"}));
  EXPECT_EQ(d.address, "192.168.1.20:24816");
  EXPECT_EQ(d.name, "Renamed");
  EXPECT_EQ(d.last_seen_millis, 5);
  EXPECT_EQ(c.names().size(), 1u) << "instance names compare without case";
}

TEST(PeerCache, OnlyTheMostRecentlySeenAddressesAreKept) {
  PeerCache c;
  const std::string name = "Marlune-A._marlune._udp.local.";
  auto at = [](int host) { return "10.0.0." + std::to_string(host) + ":24816"; };
  for (int host = 1; host <= 10; ++host) c.upsert(device("disc-a", {at(host)}, host), name);
  // Seen again, the oldest address counts as recent; a later announcement then pushes out
  // the oldest of the rest.
  c.upsert(device("disc-a", {at(3)}, 11), name);
  c.upsert(device("disc-a", {at(11)}, 12), name);
  expect_invariants(c);
  const auto& d = c.devices().at("disc-a");
  EXPECT_EQ(d.addresses,
            (std::vector<std::string>{at(10), at(11), at(3), at(5), at(6), at(7), at(8), at(9)}));

  // One announcement of many addresses keeps its first ones.
  std::vector<std::string> many;
  for (int host = 20; host < 40; ++host) many.push_back(at(host));
  c.upsert(device("disc-b", many), "Marlune-B._marlune._udp.local.");
  EXPECT_EQ(c.devices().at("disc-b").addresses.size(), MAX_PEER_ADDRESSES);
}

TEST(PeerCache, InstancesMoveBetweenIdsAndTheLastOneTakesThePeerAway) {
  PeerCache c;
  c.upsert(device("disc-a", {"10.0.0.1:24816"}), "one._marlune._udp.local.");
  c.upsert(device("disc-a", {"10.0.0.1:24816"}), "two._marlune._udp.local.");
  expect_invariants(c);
  c.remove_instance("ONE._marlune._udp.local.");
  expect_invariants(c);
  EXPECT_TRUE(c.devices().count("disc-a")) << "a second instance keeps the peer";

  // The name now announces another id: the old peer loses its last instance.
  c.upsert(device("disc-b", {"10.0.0.2:24816"}), "two._marlune._udp.local.");
  expect_invariants(c);
  EXPECT_FALSE(c.devices().count("disc-a"));
  EXPECT_TRUE(c.devices().count("disc-b"));

  c.remove_instance("two._marlune._udp.local.");
  c.remove_instance("never-seen._marlune._udp.local.");
  expect_invariants(c);
  EXPECT_TRUE(c.devices().empty());
  EXPECT_TRUE(c.names().empty());
}

TEST(PeerCache, DeduplicationKeepsTheNewestOfEntriesSharingAnAddress) {
  std::map<std::string, DiscoveredDevice> all;
  all["disc-old"] = device("disc-old", {"192.168.1.20:24816"}, 100);
  all["disc-new"] = device("disc-new", {"192.168.1.21:24816", "192.168.1.20:24816"}, 200);
  all["disc-other"] = device("disc-other", {"192.168.1.30:24816"}, 50);
  auto kept = deduplicated_devices(all);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "disc-new");
  EXPECT_EQ(kept[1].id, "disc-other");
}

TEST(PeerCache, ViewsSerialiseWithTheirKeysInOrder) {
  auto d = device("disc-a", {"10.0.0.1:24816"}, 42);
  d.device_code = "123456789";
  ScanReport r;
  r.devices.push_back(d);
  r.scanned_at_millis = 7;
  r.ignored_announcements = 3;
  EXPECT_EQ(r.to_json().dump(),
            R"({"devices":[{"id":"disc-a","name":"Peer","address":"10.0.0.1:24816",)"
            R"("addresses":["10.0.0.1:24816"],"port":24816,"protocolVersion":"1.6",)"
            R"("platform":"macos","pairingReady":false,"paired":false,"lastSeenMillis":42,)"
            R"("deviceCode":"123456789","allowFlash":true}],"scannedAtMillis":7,)"
            R"("discoveryReady":false,"lastError":null,"ignoredAnnouncements":3})");
  r.last_error = "ERR_X";
  EXPECT_EQ(r.to_json()["lastError"], "ERR_X");
}

TEST(PeerCache, EndpointTextsKeepOnlyLocalNetworksInOrder) {
  auto a = [](std::string text, unsigned index = 0, std::string name = "") {
    return mdns::ScopedAddress{asio::ip::make_address(text), index, std::move(name)};
  };
  const auto out = format_endpoint(
      {a("fe80::1c2d", 4, "en0"), a("fd00::5"), a("8.8.8.8"), a("192.168.1.20"), a("10.1.2.3"),
       a("2001:db8::1"), a("100.64.0.1"), a("198.19.0.1"), a("172.15.0.1"), a("172.31.0.1"),
       a("169.254.77.10"), a("192.168.1.20"), a("fe80::2"), a("::1")},
      24816);
  EXPECT_EQ(out, (std::vector<std::string>{
                     "10.1.2.3:24816", "100.64.0.1:24816", "169.254.77.10:24816",
                     "172.31.0.1:24816", "192.168.1.20:24816", "198.19.0.1:24816", "[::1]:24816",
                     "[fd00::5]:24816", "[fe80::1c2d%en0]:24816", "[fe80::2]:24816"}));
  EXPECT_TRUE(is_ipv6_socket_literal("[fe80::1%3]:24816"));
  EXPECT_TRUE(is_ipv6_socket_literal("[fd00::5]:1"));
  for (const char* no : {"[fe80::1%en0]:24816", "10.0.0.1:24816", "[fd00::5]", "[fd00::5]:70000",
                         "[zz::1]:1", "fd00::5:1"})
    EXPECT_FALSE(is_ipv6_socket_literal(no)) << no;
}

}  // namespace
}  // namespace discovery
