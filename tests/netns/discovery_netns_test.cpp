// Two marlune peers in two namespaces find each other, follow each other's changes, and
// forget a peer that was killed once they refresh.

#include <gtest/gtest.h>

#include "netns/lab.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;

struct Peer {
  netns::Process process;
  std::string discovery_id;
  std::string device_id;
};

std::string transcript(const netns::Process& p) {
  std::string out;
  for (const auto& l : p.transcript()) out += "  " + l + "\n";
  return out;
}

std::optional<Peer> start_peer(const netns::Lab& lab, int node, const std::string& name) {
  auto p = lab.spawn(node, {DISCOVERY_DRIVER_PATH, name});
  if (!p) return std::nullopt;
  auto ready = p->wait_for([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, 5s);
  if (!ready) {
    ADD_FAILURE() << transcript(*p);
    return std::nullopt;
  }
  std::istringstream in(ready->substr(6));
  Peer peer{std::move(*p), {}, {}};
  in >> peer.discovery_id >> peer.device_id;
  return peer;
}

// Waits for a report (pushed or asked for) whose device list satisfies `match`.
std::optional<util::Json> wait_report(netns::Process& p,
                                      const std::function<bool(const util::Json&)>& match,
                                      std::chrono::milliseconds within) {
  std::optional<util::Json> found;
  p.wait_for(
      [&](const std::string& line) {
        std::string json;
        if (line.rfind("event scan-report-changed ", 0) == 0)
          json = line.substr(26);
        else if (line.rfind("scan ", 0) == 0)
          json = line.substr(5);
        else
          return false;
        auto report = util::Json::parse(json, nullptr, false);
        if (report.is_discarded() || !match(report)) return false;
        found = report;
        return true;
      },
      within);
  return found;
}

const util::Json* device(const util::Json& report, const std::string& id) {
  for (const auto& d : report["devices"])
    if (d["id"] == id) return &d;
  return nullptr;
}

TEST(NetnsDiscovery, PeersListEachOtherFollowChangesAndForgetAKilledPeer) {
  if (auto why = netns::Lab::unavailable_reason()) GTEST_SKIP() << *why;
  auto lab = netns::Lab::create(2);
  ASSERT_TRUE(lab) << lab.error();
  auto a = start_peer(**lab, 0, "Desk");
  auto b = start_peer(**lab, 1, "Laptop");
  ASSERT_TRUE(a && b);

  // Within 3 s each lists the other with the advertised values.
  for (auto [self, other, name, node] :
       {std::tuple{&*a, &*b, "Laptop", 1}, std::tuple{&*b, &*a, "Desk", 0}}) {
    auto report = wait_report(
        self->process,
        [&](const util::Json& r) { return device(r, other->discovery_id) != nullptr; }, 3s);
    ASSERT_TRUE(report) << transcript(self->process);
    const auto& d = *device(*report, other->discovery_id);
    EXPECT_EQ(d["name"], name);
    EXPECT_EQ(d["deviceId"], other->device_id);
    EXPECT_EQ(d["address"], netns::Lab::address(node) + ":24816");
    EXPECT_EQ(d["port"], 24816);
    EXPECT_EQ(d["protocolVersion"], "1.6");
    EXPECT_EQ(d["platform"], "macos");
    EXPECT_EQ(d["pairingReady"], true);
    EXPECT_EQ(d["allowFlash"], true);
    EXPECT_EQ(d["deviceCode"].get<std::string>().size(), 9u);
    EXPECT_EQ(report->at("devices").size(), 1u) << "its own announcement is not listed";
  }

  // A rename and a flash change reach the other side.
  a->process.send_line("rename Kitchen");
  a->process.send_line("flash false");
  auto changed = wait_report(
      b->process,
      [&](const util::Json& r) {
        const auto* d = device(r, a->discovery_id);
        return d && (*d)["name"] == "Kitchen" && (*d)["allowFlash"] == false;
      },
      3s);
  ASSERT_TRUE(changed) << transcript(b->process);

  // Each side has heard its own announcement and counted it as ignored.
  for (auto* p : {&*a, &*b}) {
    p->process.send_line("scan");
    auto report = wait_report(
        p->process, [](const util::Json& r) { return r["ignoredAnnouncements"] >= 1; }, 3s);
    EXPECT_TRUE(report) << transcript(p->process);
  }

  // Killed without a goodbye, A is gone from B's list after B refreshes.
  a->process.kill();
  b->process.send_line("refresh");
  auto after = wait_report(
      b->process, [&](const util::Json& r) { return device(r, a->discovery_id) == nullptr; }, 3s);
  ASSERT_TRUE(after) << transcript(b->process);
}

}  // namespace
