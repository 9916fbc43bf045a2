// Two multicast DNS daemons in two namespaces: registration, a TXT change and the goodbye
// travel over a real (virtual) link.

#include <optional>

#include <gtest/gtest.h>

#include "netns/lab.hpp"

namespace {

using namespace std::chrono_literals;

const std::string TYPE = "_marlune._udp.local.";
const std::string FULL = "Marlune-aaaa00000000._marlune._udp.local.";

std::string transcript(const netns::Process& p) {
  std::string out;
  for (const auto& l : p.transcript()) out += "  " + l + "\n";
  return out;
}

auto starts_with(std::string prefix) {
  return [prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; };
}

// Two namespaces on one link, each running a driver that has reported "ready".
class NetnsMdns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::Lab::unavailable_reason()) GTEST_SKIP() << *why;
    auto lab = netns::Lab::create(2);
    ASSERT_TRUE(lab) << lab.error();
    lab_ = std::move(*lab);
    auto a = lab_->spawn(0, {MDNS_DRIVER_PATH});
    auto b = lab_->spawn(1, {MDNS_DRIVER_PATH});
    ASSERT_TRUE(a && b);
    a_.emplace(std::move(*a));
    b_.emplace(std::move(*b));
    ASSERT_TRUE(a_->wait_for(starts_with("ready"), 3s)) << transcript(*a_);
    ASSERT_TRUE(b_->wait_for(starts_with("ready"), 3s)) << transcript(*b_);
  }
  decltype(netns::Lab::create(2))::value_type lab_;
  std::optional<netns::Process> a_, b_;
};

TEST_F(NetnsMdns, PeerSeesRegistrationTxtChangeAndGoodbye) {
  auto& a = a_;
  auto& b = b_;

  b->send_line("browse " + TYPE);
  ASSERT_TRUE(b->wait_for(starts_with("started " + TYPE), 3s)) << transcript(*b);
  const std::string reg =
      "register " + TYPE + " Marlune-aaaa00000000 marlune-aaaa00000000.local. 24816";
  a->send_line(reg + " device_name=Desk allow_flash=true");
  ASSERT_TRUE(a->wait_for(starts_with("announced " + FULL + " eth0"), 3s)) << transcript(*a);

  auto seen = b->wait_for(starts_with("resolved " + FULL), 3s);
  ASSERT_TRUE(seen) << transcript(*b);
  EXPECT_NE(seen->find(" port=24816"), std::string::npos) << *seen;
  EXPECT_NE(seen->find(" addr=" + netns::Lab::address(0)), std::string::npos) << *seen;
  EXPECT_NE(seen->find(" txt:device_name=Desk"), std::string::npos) << *seen;
  EXPECT_NE(seen->find(" txt:allow_flash=true"), std::string::npos) << *seen;

  a->send_line(reg + " device_name=Kitchen allow_flash=false");
  seen = b->wait_for(starts_with("resolved " + FULL), 3s);
  ASSERT_TRUE(seen) << transcript(*b);
  EXPECT_NE(seen->find(" txt:device_name=Kitchen"), std::string::npos) << *seen;
  EXPECT_NE(seen->find(" txt:allow_flash=false"), std::string::npos) << *seen;

  a->send_line("shutdown");
  ASSERT_TRUE(b->wait_for(starts_with("removed " + FULL), 3s)) << transcript(*b);
}

TEST_F(NetnsMdns, VerifyDropsAPeerThatWasKilled) {
  auto& a = a_;
  auto& b = b_;
  b->send_line("browse " + TYPE);
  a->send_line("register " + TYPE + " Marlune-aaaa00000000 marlune-aaaa00000000.local. 24816 k=v");
  ASSERT_TRUE(b->wait_for(starts_with("resolved " + FULL), 3s)) << transcript(*b);

  // A live peer answers the verify and stays.
  b->send_line("verify " + FULL + " 800");
  EXPECT_FALSE(b->wait_for(starts_with("removed "), 1500ms)) << transcript(*b);

  // Killed without a goodbye, it is gone once the verify times out.
  a->kill();
  b->send_line("verify " + FULL + " 800");
  ASSERT_TRUE(b->wait_for(starts_with("removed " + FULL), 3s)) << transcript(*b);
}

}  // namespace
