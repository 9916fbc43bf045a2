#include "discovery/daemon.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <utility>

namespace discovery {
namespace {

using namespace std::chrono_literals;

const std::string OWN_ID = "disc-ffffffffffffffffffffffffffffffff";
const std::string PEER_ID = "disc-0123456789abcdef0123456789abcdef";
const std::string PEER_NAME = "Marlune-0123456789ab._marlune._udp.local.";

std::shared_ptr<mdns::InterfaceProvider> own_interfaces() {
  mdns::NetworkInterface eth;
  eth.name = "eth0";
  eth.index = 2;
  eth.up = eth.multicast = true;
  eth.addresses = {asio::ip::make_address("192.168.1.5"), asio::ip::make_address("fe80::99")};
  return std::make_shared<mdns::FixedInterfaceProvider>(std::vector<mdns::NetworkInterface>{eth});
}

mdns::ScopedAddress addr(std::string text, unsigned index = 0, std::string name = "") {
  return {asio::ip::make_address(text), index, std::move(name)};
}

// A valid announcement; each case changes one thing.
struct Announcement {
  std::map<std::string, std::optional<std::string>> txt = {
      {"discovery_id", PEER_ID},    {"device_name", "Desk"}, {"device_id", "mq-1"},
      {"device_code", "123456789"}, {"protocol_major", "1"}, {"protocol_minor", "6"},
      {"pairing_ready", "true"},    {"platform", "macos"},   {"allow_flash", "true"}};
  std::vector<mdns::ScopedAddress> addresses = {addr("192.168.1.20")};
  std::uint16_t port = 24816;

  mdns::ResolvedService resolved() const {
    std::vector<std::string> strings;
    for (const auto& [k, v] : txt)
      if (k != "-") strings.push_back(v ? k + "=" + *v : k);
    mdns::ResolvedService s;
    s.full_name = PEER_NAME;
    s.port = port;
    s.txt = mdns::TxtProperties::from_strings(strings);
    s.addresses = addresses;
    return s;
  }
};

class Sink final : public util::EventSink {
 public:
  void emit(std::string_view name, const util::OrderedJson& payload) override {
    std::lock_guard lock(m_);
    EXPECT_EQ(name, "scan-report-changed");
    reports_.push_back(payload);
    cv_.notify_all();
  }
  // Waits (on a condition, not a timer) for the n-th report.
  std::optional<util::OrderedJson> wait(std::size_t n) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, 5s, [&] { return reports_.size() >= n; })) return std::nullopt;
    return reports_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return reports_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<util::OrderedJson> reports_;
};

struct World {
  util::FakeClock clock;
  bool english = true;
  std::shared_ptr<DiscoveryState> state = std::make_shared<DiscoveryState>();
  World() {
    Environment env;
    env.interfaces = own_interfaces();
    env.clock = &clock;
    env.english = [this] { return english; };
    state->env = std::make_shared<const Environment>(std::move(env));
  }
};

TEST(DiscoveryResolved, ChecksRefuseAndCountBadAnnouncements) {
  struct Case {
    const char* what;
    std::function<void(Announcement&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"valid", [](Announcement&) {}, true},
      {"own id", [](Announcement& a) { a.txt["discovery_id"] = OWN_ID; }, false},
      {"no discovery id", [](Announcement& a) { a.txt.erase("discovery_id"); }, false},
      {"discovery id without value", [](Announcement& a) { a.txt["discovery_id"] = std::nullopt; },
       false},
      {"upper-case id",
       [](Announcement& a) { a.txt["discovery_id"] = "disc-0123456789ABCDEF0123456789abcdef"; },
       false},
      {"36 characters", [](Announcement& a) { a.txt["discovery_id"] = PEER_ID.substr(0, 36); },
       false},
      {"38 characters", [](Announcement& a) { a.txt["discovery_id"] = PEER_ID + "0"; }, false},
      {"no major", [](Announcement& a) { a.txt.erase("protocol_major"); }, false},
      {"major 2", [](Announcement& a) { a.txt["protocol_major"] = "2"; }, false},
      {"major -1", [](Announcement& a) { a.txt["protocol_major"] = "-1"; }, false},
      {"major with a space", [](Announcement& a) { a.txt["protocol_major"] = " 1"; }, false},
      {"major a lone plus", [](Announcement& a) { a.txt["protocol_major"] = "+"; }, false},
      {"major 1.0", [](Announcement& a) { a.txt["protocol_major"] = "1.0"; }, false},
      {"major +1", [](Announcement& a) { a.txt["protocol_major"] = "+1"; }, true},
      {"no minor", [](Announcement& a) { a.txt.erase("protocol_minor"); }, false},
      {"minor 65536", [](Announcement& a) { a.txt["protocol_minor"] = "65536"; }, false},
      {"loopback address", [](Announcement& a) { a.addresses.push_back(addr("127.0.0.2")); },
       false},
      {"IPv6 loopback", [](Announcement& a) { a.addresses.push_back(addr("::1")); }, false},
      {"our own IPv4 address", [](Announcement& a) { a.addresses.push_back(addr("192.168.1.5")); },
       false},
      {"our own IPv6 address, other scope",
       [](Announcement& a) { a.addresses.push_back(addr("fe80::99", 7, "wlan0")); }, false},
      {"public addresses only",
       [](Announcement& a) {
         a.addresses = {addr("8.8.8.8"), addr("2001:db8::1")};
       },
       false},
      {"port 0", [](Announcement& a) { a.port = 0; }, false},
  };
  for (const auto& c : cases) {
    World w;
    Announcement a;
    c.change(a);
    handle_resolved(*w.state, OWN_ID, a.resolved(), nullptr);
    EXPECT_EQ(w.state->peer_cache.devices().size(), c.accepted ? 1u : 0u) << c.what;
    EXPECT_EQ(w.state->ignored_announcements, c.accepted ? 0u : 1u) << c.what;
  }
}

TEST(DiscoveryResolved, TxtEntriesBecomeTheDeviceView) {
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> txt;
    bool english;
    std::function<void(const DiscoveredDevice&)> check;
  };
  auto no = std::optional<std::string>();
  const std::vector<Case> cases = {
      {"allow_flash missing",
       {{"allow_flash", no}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_TRUE(d.allow_flash); }},
      {"allow_flash no",
       {{"allow_flash", "no"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_TRUE(d.allow_flash); }},
      {"allow_flash false",
       {{"allow_flash", "false"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_FALSE(d.allow_flash); }},
      {"allow_flash 0",
       {{"allow_flash", "0"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_FALSE(d.allow_flash); }},
      {"pairing_ready 1",
       {{"pairing_ready", "1"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_TRUE(d.pairing_ready); }},
      {"pairing_ready yes",
       {{"pairing_ready", "yes"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_FALSE(d.pairing_ready); }},
      {"blank name, English",
       {{"device_name", " \t "}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_EQ(d.name, "Marlune Device cdef"); }},
      {"no name, Chinese",
       {{"device_name", no}},
       false,
       [](const DiscoveredDevice& d) { EXPECT_EQ(d.name, "Marlune 设备 cdef"); }},
      {"name not UTF-8",
       {{"device_name", "\xff\xfe"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_EQ(d.name, "Marlune Device cdef"); }},
      {"name trimmed of Unicode space",
       {{"device_name", "\u3000Desk \u00a0"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_EQ(d.name, "Desk"); }},
      {"blank ids are absent",
       {{"device_id", "  "}, {"device_code", " 987 "}},
       true,
       [](const DiscoveredDevice& d) {
         EXPECT_FALSE(d.device_id);
         EXPECT_EQ(d.device_code, "987");
       }},
      {"+1 with minor 007",
       {{"protocol_major", "+1"}, {"protocol_minor", "007"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_EQ(d.protocol_version, "1.7"); }},
      {"minor +06",
       {{"protocol_minor", "+06"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_EQ(d.protocol_version, "1.6"); }},
      {"platform windows",
       {{"platform", "windows"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_EQ(d.platform, "windows"); }},
      {"platform linux",
       {{"platform", "linux"}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_EQ(d.platform, "unknown"); }},
      {"platform missing",
       {{"platform", no}},
       true,
       [](const DiscoveredDevice& d) { EXPECT_EQ(d.platform, "unknown"); }},
  };
  for (const auto& c : cases) {
    World w;
    w.english = c.english;
    Announcement a;
    for (const auto& [k, v] : c.txt) {
      // A case value of "no value" for these keys means the entry is left out entirely,
      // except for the name test that wants a key without '='.
      if (!v && k != "device_name")
        a.txt.erase(k);
      else if (!v)
        a.txt[k] = std::nullopt;
      else
        a.txt[k] = v;
    }
    handle_resolved(*w.state, OWN_ID, a.resolved(), nullptr);
    auto it = w.state->peer_cache.devices().find(PEER_ID);
    ASSERT_TRUE(it != w.state->peer_cache.devices().end()) << c.what;
    SCOPED_TRACE(c.what);
    c.check(it->second);
  }

  // The fields every accepted announcement fills the same way.
  World w;
  Announcement a;
  a.addresses = {addr("fe80::1c2d", 4, "en0"), addr("192.168.1.20")};
  handle_resolved(*w.state, OWN_ID, a.resolved(), nullptr);
  const auto& d = w.state->peer_cache.devices().at(PEER_ID);
  EXPECT_EQ(d.address, "192.168.1.20:24816");
  EXPECT_EQ(d.addresses,
            (std::vector<std::string>{"192.168.1.20:24816", "[fe80::1c2d%en0]:24816"}));
  EXPECT_EQ(d.last_seen_millis, w.clock.wall_millis());
  EXPECT_FALSE(d.paired);
  EXPECT_EQ(d.port, 24816);
  EXPECT_EQ(d.device_id, "mq-1");
}

TEST(DiscoveryResolved, AnInstanceThatTurnsInvalidLeavesAndOnlyAcceptanceEmits) {
  World w;
  Sink sink;
  Announcement a;
  handle_resolved(*w.state, OWN_ID, a.resolved(), &sink);
  ASSERT_EQ(sink.count(), 1u);
  a.txt["protocol_major"] = "2";
  handle_resolved(*w.state, OWN_ID, a.resolved(), &sink);
  EXPECT_TRUE(w.state->peer_cache.devices().empty());
  EXPECT_EQ(sink.count(), 1u) << "a refusal emits nothing";
  EXPECT_EQ(w.state->ignored_announcements, 1u);
  w.state->ignored_announcements = UINT64_MAX;
  handle_resolved(*w.state, OWN_ID, a.resolved(), &sink);
  EXPECT_EQ(w.state->ignored_announcements, UINT64_MAX) << "the count stops at its maximum";
}

TEST(DiscoveryLoops, MonitorAndBrowserEventsMoveTheFlags) {
  World w;
  Sink sink;
  auto events = std::make_shared<mdns::Channel<mdns::DaemonEvent>>();
  events->send({mdns::DaemonEvent::Kind::error, "socket gone", ""});
  events->close();
  monitor_loop(mdns::Receiver(events), w.state);
  EXPECT_FALSE(w.state->discovery_ready);
  EXPECT_EQ(w.state->last_error, "ERR_DISCOVERY_MDNS_BACKGROUND: socket gone");

  events = std::make_shared<mdns::Channel<mdns::DaemonEvent>>();
  events->send({mdns::DaemonEvent::Kind::interfaces_changed, "eth0", ""});
  events->send({mdns::DaemonEvent::Kind::announced, PEER_NAME, "eth0"});
  events->close();
  monitor_loop(mdns::Receiver(events), w.state);
  EXPECT_TRUE(w.state->discovery_ready);
  EXPECT_FALSE(w.state->last_error);

  using K = mdns::BrowseEvent::Kind;
  auto browse = std::make_shared<mdns::Channel<mdns::BrowseEvent>>();
  mdns::BrowseEvent resolved{K::resolved, SERVICE_TYPE, PEER_NAME, Announcement().resolved()};
  browse->send({K::search_stopped, SERVICE_TYPE, "", {}});
  browse->close();
  browser_loop(mdns::Receiver(browse), w.state, OWN_ID, &sink);
  EXPECT_FALSE(w.state->discovery_ready);

  browse = std::make_shared<mdns::Channel<mdns::BrowseEvent>>();
  browse->send({K::search_started, SERVICE_TYPE, "", {}});
  browse->send({K::found, SERVICE_TYPE, PEER_NAME, {}});
  browse->send(resolved);
  browse->send({K::removed, SERVICE_TYPE, "marlune-0123456789AB._marlune._udp.local.", {}});
  browse->close();
  browser_loop(mdns::Receiver(browse), w.state, OWN_ID, &sink);
  EXPECT_TRUE(w.state->discovery_ready);
  ASSERT_EQ(sink.count(), 2u);
  EXPECT_EQ((*sink.wait(1))["devices"].size(), 1u);
  EXPECT_EQ((*sink.wait(2))["devices"].size(), 0u) << "removal compares names without case";
}

// A daemon whose channels the test feeds and whose calls it records.
struct FakeDaemonLog {
  std::mutex m;
  std::vector<mdns::ServiceInfo> registered;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> verified;
  bool shut_down = false;
  std::shared_ptr<mdns::Channel<mdns::DaemonEvent>> events =
      std::make_shared<mdns::Channel<mdns::DaemonEvent>>();
  std::shared_ptr<mdns::Channel<mdns::BrowseEvent>> browse =
      std::make_shared<mdns::Channel<mdns::BrowseEvent>>();
  std::string fail;  // "create", "monitor", "browse" or "register"
  /// Runs once, inside the next registration, before the daemon takes the record: what
  /// another thread does while that registration is on its way.
  std::function<void()> before_register;
};

class FakeDaemon final : public MdnsDaemon {
 public:
  explicit FakeDaemon(std::shared_ptr<FakeDaemonLog> log) : log_(std::move(log)) {}
  std::expected<mdns::Receiver<mdns::DaemonEvent>, std::string> monitor() override {
    if (log_->fail == "monitor") return std::unexpected(std::string("no monitor"));
    return mdns::Receiver(log_->events);
  }
  std::expected<mdns::Receiver<mdns::BrowseEvent>, std::string> browse(
      std::string_view type) override {
    EXPECT_EQ(type, SERVICE_TYPE);
    if (log_->fail == "browse") return std::unexpected(std::string("no browse"));
    return mdns::Receiver(log_->browse);
  }
  std::expected<void, std::string> register_service(const mdns::ServiceInfo& info) override {
    std::function<void()> meanwhile;
    {
      std::lock_guard lock(log_->m);
      meanwhile = std::exchange(log_->before_register, {});
    }
    if (meanwhile) meanwhile();
    std::lock_guard lock(log_->m);
    if (log_->fail == "register") return std::unexpected(std::string("refused"));
    log_->registered.push_back(info);
    return {};
  }
  std::expected<void, std::string> verify(std::string_view name,
                                          std::chrono::milliseconds t) override {
    std::lock_guard lock(log_->m);
    log_->verified.emplace_back(std::string(name), t);
    return {};
  }
  std::expected<void, std::string> shutdown() override {
    std::lock_guard lock(log_->m);
    log_->shut_down = true;
    log_->events->close();
    log_->browse->close();
    return {};
  }

 private:
  std::shared_ptr<FakeDaemonLog> log_;
};

struct Started {
  std::shared_ptr<FakeDaemonLog> log = std::make_shared<FakeDaemonLog>();
  util::FakeClock clock;
  Sink sink;
  bool disallow = false;
  bool entropy_fails = false;
  bool real_time = false;  // the system clock and the real wait
  std::function<void()> on_sleep;

  DiscoveryService start() {
    Environment env;
    env.create_daemon = [log = log]() -> std::expected<std::unique_ptr<MdnsDaemon>, std::string> {
      if (log->fail == "create")
        return std::unexpected(std::string("Address already in use (os error 98)"));
      return std::make_unique<FakeDaemon>(log);
    };
    env.interfaces = own_interfaces();
    env.disallow_flash = [this] { return disallow; };
    env.english = [] { return true; };
    if (entropy_fails)
      env.entropy = [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Function not implemented (os error 38)"));
      };
    if (!real_time) fake_time(env);
    return DiscoveryService::start("Desk", "mq-0123", "123456789", true, &sink, std::move(env));
  }
  void fake_time(Environment& env) {
    env.clock = &clock;
    // Time moves in 50 ms steps while a lookup waits; each step may change the cache.
    env.wait_for_change = [this](std::unique_lock<std::mutex>& lock, std::condition_variable&,
                                 std::chrono::steady_clock::time_point deadline) {
      lock.unlock();
      clock.advance(std::min<std::chrono::microseconds>(
          std::chrono::milliseconds(50),
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock.now())));
      if (on_sleep) on_sleep();
      lock.lock();
    };
  }
  std::map<std::string, std::string> last_txt() {
    std::lock_guard lock(log->m);
    return log->registered.back().txt();
  }
};

TEST(DiscoveryService, StartAdvertisesTheRecordAndUpdatesReplaceIt) {
  Started s;
  s.disallow = true;
  auto service = s.start();
  ASSERT_TRUE(service.running());
  const std::string id = service.state()->discovery_id;
  ASSERT_EQ(id.size(), 37u);
  EXPECT_EQ(id.substr(0, 5), "disc-");
  {
    std::lock_guard lock(s.log->m);
    ASSERT_EQ(s.log->registered.size(), 1u);
    const auto& info = s.log->registered[0];
    EXPECT_EQ(info.instance_name(), "Marlune-" + id.substr(5, 12));
    EXPECT_EQ(info.host().to_text(), "marlune-" + id.substr(5, 12) + ".local.");
    EXPECT_EQ(info.type().to_text(), SERVICE_TYPE);
    EXPECT_EQ(info.port(), 24816);
    EXPECT_TRUE(info.addresses().empty());
    EXPECT_TRUE(info.automatic_addresses());
    EXPECT_EQ(info.txt(), (std::map<std::string, std::string>{{"discovery_id", id},
                                                              {"device_name", "Desk"},
                                                              {"device_id", "mq-0123"},
                                                              {"device_code", "123456789"},
                                                              {"protocol_major", "1"},
                                                              {"protocol_minor", "6"},
                                                              {"pairing_ready", "true"},
                                                              {"platform", "macos"},
                                                              {"allow_flash", "false"}}));
  }
  EXPECT_TRUE(service.scan_report().discovery_ready);

  ASSERT_TRUE(service.update_allow_flash(true));
  EXPECT_EQ(s.last_txt()["allow_flash"], "true");
  ASSERT_TRUE(service.update_device_name("Kitchen"));
  EXPECT_EQ(s.last_txt()["device_name"], "Kitchen");
  EXPECT_EQ(s.last_txt()["discovery_id"], id);
  EXPECT_EQ(s.last_txt()["allow_flash"], "true");

  // Its own announcement comes back through the browser and is only counted.
  Announcement own;
  own.txt["discovery_id"] = id;
  own.addresses = {addr("192.168.1.77")};
  s.log->browse->send({mdns::BrowseEvent::Kind::resolved, SERVICE_TYPE,
                       "Marlune-own._marlune._udp.local.", own.resolved()});
  s.log->browse->send(
      {mdns::BrowseEvent::Kind::resolved, SERVICE_TYPE, PEER_NAME, Announcement().resolved()});
  auto report = s.sink.wait(1);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["ignoredAnnouncements"], 1);
  ASSERT_EQ((*report)["devices"].size(), 1u);
  EXPECT_EQ((*report)["devices"][0]["id"], PEER_ID);

  // Refresh verifies every known instance (lower-cased, sorted) and announces again.
  ASSERT_TRUE(service.refresh(800ms));
  {
    std::lock_guard lock(s.log->m);
    ASSERT_EQ(s.log->verified.size(), 1u);
    EXPECT_EQ(s.log->verified[0].first, "marlune-0123456789ab._marlune._udp.local.");
    EXPECT_EQ(s.log->verified[0].second, 800ms);
    EXPECT_EQ(s.log->registered.size(), 4u);
  }
  EXPECT_TRUE(s.sink.wait(2));

  { DiscoveryService gone = std::move(service); }
  std::lock_guard lock(s.log->m);
  EXPECT_TRUE(s.log->shut_down) << "dropping the service shuts the daemon down";
}

TEST(DiscoveryService, AFailedStartLeavesAServiceThatReportsWhy) {
  struct Case {
    const char* fail;
    bool entropy_fails;
    std::string error;
    bool daemon_shut_down;
  };
  const std::vector<Case> cases = {
      {"", true, "ERR_DISCOVERY_RANDOM_ID: Function not implemented (os error 38)", false},
      {"create", false, "ERR_DISCOVERY_MDNS_START: Address already in use (os error 98)", false},
      {"monitor", false, "ERR_DISCOVERY_MDNS_MONITOR: no monitor", true},
      {"browse", false, "ERR_DISCOVERY_MDNS_BROWSE: no browse", true},
      {"register", false, "ERR_DISCOVERY_MDNS_REGISTER: refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Started s;
    s.log->fail = c.fail;
    s.entropy_fails = c.entropy_fails;
    auto service = s.start();
    EXPECT_FALSE(service.running());
    const auto report = service.scan_report();
    EXPECT_FALSE(report.discovery_ready);
    EXPECT_EQ(report.last_error, c.error);
    EXPECT_TRUE(report.devices.empty());
    EXPECT_EQ(service.state()->discovery_id.empty(), c.entropy_fails);
    EXPECT_EQ(service.update_device_name("x").error(), "ERR_DISCOVERY_NOT_STARTED");
    EXPECT_EQ(service.update_allow_flash(false).error(), "ERR_DISCOVERY_NOT_STARTED");
    EXPECT_EQ(service.refresh(800ms).error(), "ERR_DISCOVERY_NOT_STARTED");
    std::lock_guard lock(s.log->m);
    EXPECT_EQ(s.log->shut_down, c.daemon_shut_down);
  }
}

TEST(DiscoveryService, AReregistrationThatFailsKeepsTheNewValue) {
  Started s;
  auto service = s.start();
  s.log->fail = "register";
  EXPECT_EQ(service.update_device_name("Kitchen").error(), "ERR_DISCOVERY_UPDATE_NAME: refused");
  EXPECT_EQ(service.update_allow_flash(false).error(), "ERR_DISCOVERY_UPDATE_FLASH: refused");
  EXPECT_EQ(service.state()->device_name, "Kitchen");
  EXPECT_FALSE(service.state()->allow_flash);
}

TEST(DiscoveryService, TheRecordRegisteredLastIsTheNewest) {
  // The second change runs while the first one's registration is on its way to the daemon,
  // so the first one's copy of the record is older than what the daemon took last.
  using Change = std::function<void(DiscoveryService&)>;
  const Change rename = [](DiscoveryService& d) { ASSERT_TRUE(d.update_device_name("Kitchen")); };
  const Change disallow = [](DiscoveryService& d) { ASSERT_TRUE(d.update_allow_flash(false)); };
  const Change refresh = [](DiscoveryService& d) { ASSERT_TRUE(d.refresh(800ms)); };
  const Change both = [&](DiscoveryService& d) {
    rename(d);
    disallow(d);
  };
  struct Case {
    const char* name;
    Change first, meanwhile;
  };
  const std::vector<Case> cases = {
      {"a rename overtaken by a flash change", rename, disallow},
      {"a flash change overtaken by a rename", disallow, rename},
      {"a refresh overtaken by both", refresh, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started s;
    auto service = s.start();
    s.log->before_register = [&] { c.meanwhile(service); };
    c.first(service);
    auto txt = s.last_txt();
    EXPECT_EQ(txt["device_name"], "Kitchen");
    EXPECT_EQ(txt["allow_flash"], "false");
  }
}

void put_peer(DiscoveryService& service, std::vector<std::string> addresses, bool ready = true,
              std::string id = PEER_ID) {
  DiscoveredDevice d;
  d.id = id;
  d.addresses = std::move(addresses);
  d.address = d.addresses.front();
  d.pairing_ready = ready;
  std::lock_guard lock(service.state()->mutex);
  service.state()->peer_cache.upsert(d, id + "._marlune._udp.local.");
}

TEST(DiscoveryService, PairingEndpointsWaitForIPv4AndFallBackAfterTheDeadline) {
  struct Case {
    const char* what;
    std::vector<std::string> addresses;
    bool ready;
    std::function<void(DiscoveryService&, std::chrono::milliseconds)> during;  // at each poll
    std::expected<std::vector<std::string>, std::string> expected;
    std::chrono::milliseconds min_wait, max_wait;
  };
  const std::string ll = "[fe80::1c2d%eth0]:24816";
  const std::vector<Case> cases = {
      {"IPv4 at once",
       {"192.168.1.20:24816", ll},
       true,
       nullptr,
       std::vector<std::string>{"192.168.1.20:24816"},
       0ms,
       0ms},
      {"link-local only",
       {ll},
       true,
       nullptr,
       std::unexpected(std::string("ERR_DISCOVERY_NO_IPV4")),
       1500ms,
       1550ms},
      {"unique local after the deadline",
       {"[fd00::5]:24816", ll},
       true,
       nullptr,
       std::vector<std::string>{"[fd00::5]:24816"},
       1500ms,
       1550ms},
      {"IPv4 arrives after 300 ms",
       {ll},
       true,
       [](DiscoveryService& s, std::chrono::milliseconds waited) {
         if (waited >= 300ms) put_peer(s, {"192.168.1.20:24816"});
       },
       std::vector<std::string>{"192.168.1.20:24816"},
       300ms,
       300ms},
      {"not ready",
       {"192.168.1.20:24816"},
       false,
       nullptr,
       std::unexpected(std::string("ERR_DISCOVERY_PAIRING_NOT_READY")),
       0ms,
       0ms},
      {"vanishes while waiting",
       {ll},
       true,
       [](DiscoveryService& s, std::chrono::milliseconds waited) {
         if (waited >= 200ms) {
           std::lock_guard lock(s.state()->mutex);
           s.state()->peer_cache.remove_instance(PEER_ID + "._marlune._udp.local.");
         }
       },
       std::unexpected(std::string("ERR_DISCOVERY_DEVICE_OFFLINE")),
       200ms,
       200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Started s;
    auto service = s.start();
    put_peer(service, c.addresses, c.ready);
    const auto start = s.clock.now();
    s.on_sleep = [&] {
      if (c.during)
        c.during(service,
                 std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.now() - start));
    };
    EXPECT_EQ(service.pairing_endpoints(PEER_ID), c.expected);
    const auto waited = s.clock.now() - start;
    EXPECT_GE(waited, c.min_wait);
    EXPECT_LE(waited, c.max_wait);
  }
  Started s;
  auto service = s.start();
  EXPECT_EQ(service.pairing_endpoints(PEER_ID).error(), "ERR_DISCOVERY_DEVICE_OFFLINE");
  EXPECT_EQ(service.transport_endpoint(PEER_ID).error(), "ERR_DISCOVERY_DEVICE_OFFLINE");
  put_peer(service, {"[fe80::1c2d%eth0]:24816"}, false);
  EXPECT_EQ(service.transport_endpoint(PEER_ID), "[fe80::1c2d%eth0]:24816")
      << "no readiness check and no wait; the primary address when there is no IPv4";
  put_peer(service, {"10.0.0.9:24816"}, false);
  EXPECT_EQ(service.transport_endpoint(PEER_ID), "10.0.0.9:24816");
}

TEST(DiscoveryService, PairingEndpointsWakeOnTheAnnouncementThatBringsIPv4) {
  Started s;
  s.real_time = true;
  auto service = s.start();
  put_peer(service, {"[fe80::1c2d%eth0]:24816"});
  const auto start = std::chrono::steady_clock::now();
  std::thread announcer([&] {
    std::this_thread::sleep_for(100ms);  // the lookup is waiting by then (or finds it at once)
    s.log->browse->send(
        {mdns::BrowseEvent::Kind::resolved, SERVICE_TYPE, PEER_NAME, Announcement().resolved()});
  });
  auto endpoints = service.pairing_endpoints(PEER_ID);
  const auto waited = std::chrono::steady_clock::now() - start;
  announcer.join();
  EXPECT_EQ(endpoints, std::vector<std::string>{"192.168.1.20:24816"});
  // Well before the 1.5 s deadline: the announcement woke the wait.
  EXPECT_LT(waited, 1300ms);
}

TEST(DiscoveryNames, ShortIdAndFallbackName) {
  EXPECT_EQ(short_id(PEER_ID), "0123456789ab");
  EXPECT_EQ(short_id("disc-abc"), "abc");
  EXPECT_EQ(fallback_device_name(PEER_ID, true), "Marlune Device cdef");
  EXPECT_EQ(fallback_device_name("disc-ab", false), "Marlune 设备 ab");
}

}  // namespace
}  // namespace discovery
