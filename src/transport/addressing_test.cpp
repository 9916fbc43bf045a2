#include "transport/addressing.hpp"

#include <gtest/gtest.h>

namespace transport {
namespace {

TEST(LanAddress, PrivateLoopbackAndLinkLocalRangesOnly) {
  struct Case {
    const char* ip;
    bool lan;
  };
  const Case cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.15.0.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.20", true},
      {"192.169.0.1", false},
      {"127.0.0.2", true},
      {"169.254.77.3", true},
      {"169.255.0.1", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fd12::1", true},
      {"fc00::1", true},
      {"fe00::1", false},
      {"::ffff:192.168.1.1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_lan_address(asio::ip::make_address(c.ip)), c.lan) << c.ip;
}

TEST(SocketAddressText, WrittenFormsOnly) {
  EXPECT_EQ(parse_socket_address("192.168.1.20:24816"),
            asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.20"), 24816));
  EXPECT_EQ(parse_socket_address("[fe80::1]:1"),
            asio::ip::udp::endpoint(asio::ip::make_address("fe80::1"), 1));
  for (const char* bad : {"", "192.168.1.20", "192.168.1.20:", "192.168.1.20:65536",
                          "192.168.1.20:-1", "192.168.1.20:24816x", "fe80::1:24816", "[1.2.3.4]:5",
                          "[fe80::1]24816", "host.local:24816", "[fe80::1%eth0]:5"})
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
}

TEST(PeerKey, ExactAndLooseMatches) {
  TransportSessionView v;
  v.session_id = "0123456789abcdef0123456789abcdef";
  v.discovery_id = "disc-Alpha";
  v.remote_device_id = "mq-00112233445566778899aabbccddeeff";
  v.remote_name = "Studio Mac";
  struct Case {
    const char* key;
    bool exact, loose, loose_by_name;
  };
  const Case cases[] = {
      {"mq-00112233445566778899aabbccddeeff", true, true, true},
      {"MQ-00112233445566778899AABBCCDDEEFF", false, true, true},
      {"mq-0011", false, true, true},                                // prefix of the device id
      {"mq-00112233445566778899aabbccddeeff-x", false, true, true},  // the id is a prefix of it
      {"disc-Alpha", true, true, true},
      {"DISC-ALPHA", false, true, true},
      {"0123456789ABCDEF0123456789ABCDEF", false, true, true},
      {"0123456789abcdef0123456789abcdef", true, true, true},
      {"0123", false, false, false},  // a session id matches only whole
      {"studio mac", false, false, true},
      {"other", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exact_peer_match(v, c.key), c.exact) << c.key;
    EXPECT_EQ(loose_peer_match(v, c.key, false), c.loose) << c.key;
    EXPECT_EQ(loose_peer_match(v, c.key, true), c.loose_by_name) << c.key;
  }
  TransportSessionView bare;
  bare.session_id = "ffffffffffffffffffffffffffffffff";
  EXPECT_FALSE(loose_peer_match(bare, "mq-", true)) << "absent fields never match";
}

}  // namespace
}  // namespace transport
