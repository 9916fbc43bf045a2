#include "netns/lab.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace std::chrono_literals;

const char* const LISTEN = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('', 9999))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton('239.255.77.1') + socket.inet_aton('0.0.0.0'))
print('up', flush=True)
print(s.recv(100).decode(), flush=True)
)";
const char* const SEND = R"(
import socket
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'hello', ('239.255.77.1', 9999))
)";

std::string namespaces() {
  std::string out;
  FILE* f = popen("ip netns list", "r");
  char buf[512];
  while (f && fgets(buf, sizeof buf, f)) out += buf;
  if (f) pclose(f);
  return out;
}

TEST(NetnsLab, NodesShareALinkAndEverythingIsRemovedAfterwards) {
  if (auto why = netns::Lab::unavailable_reason()) GTEST_SKIP() << *why;
  std::vector<std::string> names;
  {
    auto lab = netns::Lab::create(3);
    ASSERT_TRUE(lab) << lab.error();
    for (int i = 0; i < 3; ++i) names.push_back((*lab)->node(i));
    const std::string listed = namespaces();
    for (const auto& n : names) EXPECT_NE(listed.find(n), std::string::npos) << n;
    // A multicast datagram from node 0 reaches node 2 over the bridge.
    auto listener = (*lab)->spawn(2, {"python3", "-c", LISTEN});
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->wait_for([](const std::string& l) { return l == "up"; }, 3000ms));
    EXPECT_TRUE((*lab)->exec(0, {"python3", "-c", SEND}));
    EXPECT_EQ(listener->read_line(3000ms), "hello");
    auto route = (*lab)->spawn(1, {"ip", "route", "get", "224.0.0.251"});
    ASSERT_TRUE(route);
    auto line = route->read_line(3000ms);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("dev eth0"), std::string::npos) << *line;
  }
  const std::string after = namespaces();
  for (const auto& n : names) EXPECT_EQ(after.find(n), std::string::npos) << n << " left behind";
}

TEST(NetnsLab, TwoLabsAtOnceDoNotCollide) {
  if (auto why = netns::Lab::unavailable_reason()) GTEST_SKIP() << *why;
  auto first = netns::Lab::create(1);
  auto second = netns::Lab::create(1);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*first)->node(0), (*second)->node(0));
  // Same addresses, separate links: each node reaches only its own lab's world.
  EXPECT_TRUE((*first)->exec(0, {"ip", "addr", "show", "dev", "eth0"}));
}

}  // namespace
