#include "platform/mdns/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "util/clock.hpp"

namespace mdns {
namespace {

using namespace std::chrono_literals;

const char* const TYPE = "_marlune._udp.local.";
const char* const FULL = "Marlune-0123456789ab._marlune._udp.local.";

NetworkInterface iface(std::string name, unsigned index, std::string v4) {
  NetworkInterface i;
  i.name = std::move(name);
  i.index = index;
  i.up = i.multicast = true;
  i.addresses.push_back(asio::ip::make_address(v4));
  return i;
}

ServiceInfo service(std::map<std::string, std::string> txt = {{"device_name", "Desk"}}) {
  auto info = ServiceInfo::create(TYPE, "Marlune-0123456789ab", "marlune-0123456789ab.local.", {},
                                  24816, std::move(txt));
  EXPECT_TRUE(info) << info.error();
  info->enable_automatic_addresses();
  return *info;
}

// Engines on one fake link: multicast reaches every node (the sender too, as with
// IP_MULTICAST_LOOP), and time moves only when a test says so.
struct Node {
  Engine engine;
  NetworkInterface link;
  std::vector<EngineEvent> events;
  std::vector<Message> sent;  // every packet this node put on the link, decoded
  bool connected = true;
  Node(std::uint32_t seed, NetworkInterface l) : engine(seed), link(std::move(l)) {}
};

class Link {
 public:
  util::FakeClock clock;
  std::vector<std::unique_ptr<Node>> nodes;

  Node& add(std::string v4) {
    nodes.push_back(std::make_unique<Node>(static_cast<std::uint32_t>(nodes.size() + 1),
                                           iface("eth0", 2, std::move(v4))));
    nodes.back()->engine.set_interfaces({nodes.back()->link}, clock.now());
    nodes.back()->engine.take_events();
    return *nodes.back();
  }

  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& n : nodes) {
        for (auto& e : n->engine.take_events()) n->events.push_back(std::move(e));
        for (auto& out : n->engine.take_outgoing()) {
          moved = true;
          if (!n->connected) continue;
          n->sent.push_back(*decode(out.bytes));
          const asio::ip::udp::endpoint from(n->link.addresses[0], 5353);
          for (auto& to : nodes) {
            if (!to->connected) continue;
            if (out.unicast_to && out.unicast_to->address() != to->link.addresses[0]) continue;
            to->engine.on_packet(out.bytes, from, to->link.index, clock.now());
          }
        }
      }
    }
  }

  // Runs every deadline up to `d` from now, in order.
  void advance(std::chrono::milliseconds d) {
    const auto end = clock.now() + d;
    for (;;) {
      pump();
      std::optional<TimePoint> next;
      for (auto& n : nodes) {
        auto t = n->engine.next_deadline();
        if (t && (!next || *t < *next)) next = t;
      }
      if (!next || *next > end) break;
      if (*next > clock.now())
        clock.advance(std::chrono::duration_cast<std::chrono::microseconds>(*next - clock.now()));
      for (auto& n : nodes) n->engine.tick(clock.now());
    }
    if (end > clock.now())
      clock.advance(std::chrono::duration_cast<std::chrono::microseconds>(end - clock.now()));
    for (auto& n : nodes) n->engine.tick(clock.now());
    pump();
  }
};

std::vector<BrowseEvent> browse_events(Node& n) {
  std::vector<BrowseEvent> out;
  for (auto& e : n.engine.take_events()) n.events.push_back(std::move(e));
  for (auto& e : n.events)
    if (auto* b = std::get_if<BrowseEvent>(&e.event)) out.push_back(*b);
  n.events.clear();
  return out;
}

const ResourceRecord* find(const std::vector<ResourceRecord>& list, std::uint16_t type) {
  for (const auto& r : list)
    if (r.type == type) return &r;
  return nullptr;
}

std::string txt_value(const ResolvedService& s, std::string_view key) {
  const auto* p = s.txt.get(key);
  return p && p->value ? *p->value : "<none>";
}

TEST(MdnsEngine, RegisteringAnnouncesTwiceWithTheRightLifetimesAndFlushBits) {
  Link link;
  Node& a = link.add("169.254.77.10");
  ASSERT_TRUE(a.engine.register_service(service(), link.clock.now()));
  link.advance(10s);

  ASSERT_EQ(a.sent.size(), 2u) << "one announcement now and one a second later, then quiet";
  for (const auto& m : a.sent) {
    EXPECT_TRUE(m.is_response());
    EXPECT_TRUE(m.flags & FLAG_AUTHORITATIVE);
    const auto* ptr = find(m.answers, TYPE_PTR);
    const auto* srv = find(m.answers, TYPE_SRV);
    const auto* txt = find(m.answers, TYPE_TXT);
    const auto* addr = find(m.answers, TYPE_A);
    ASSERT_TRUE(ptr && srv && txt && addr);
    EXPECT_EQ(ptr->ttl, 4500u);
    EXPECT_FALSE(ptr->cache_flush) << "PTR records are shared";
    EXPECT_EQ(srv->ttl, 120u);
    EXPECT_TRUE(srv->cache_flush);
    EXPECT_EQ(txt->ttl, 4500u);
    EXPECT_TRUE(txt->cache_flush);
    EXPECT_EQ(addr->ttl, 120u);
    EXPECT_TRUE(addr->cache_flush);
    EXPECT_EQ(std::get<AData>(addr->data).address, (std::array<std::uint8_t, 4>{169, 254, 77, 10}));
    EXPECT_EQ(std::get<SrvData>(srv->data).port, 24816);
    EXPECT_EQ(std::get<TxtData>(txt->data).strings, std::vector<std::string>{"device_name=Desk"});
  }
  int announced = 0;
  for (auto& e : a.events)
    if (auto* d = std::get_if<DaemonEvent>(&e.event);
        d && d->kind == DaemonEvent::Kind::announced) {
      ++announced;
      EXPECT_EQ(d->text, FULL);
      EXPECT_EQ(d->interface_name, "eth0");
    }
  EXPECT_EQ(announced, 1);
  EXPECT_FALSE(a.engine.next_deadline()) << "an idle responder has nothing to wake up for";
}

TEST(MdnsEngine, EachInterfaceAdvertisesOnlyItsOwnAddresses) {
  Engine e(1);
  util::FakeClock clock;
  e.set_interfaces({iface("eth0", 2, "192.168.1.5"), iface("wlan0", 3, "10.0.0.7")}, clock.now());
  ASSERT_TRUE(e.register_service(service(), clock.now()));
  e.tick(clock.now());
  auto out = e.take_outgoing();
  ASSERT_EQ(out.size(), 2u);
  for (const auto& o : out) {
    auto m = *decode(o.bytes);
    const auto* a = find(m.answers, TYPE_A);
    ASSERT_TRUE(a);
    const auto expected = o.interface_index == 2 ? std::array<std::uint8_t, 4>{192, 168, 1, 5}
                                                 : std::array<std::uint8_t, 4>{10, 0, 0, 7};
    EXPECT_EQ(std::get<AData>(a->data).address, expected);
    EXPECT_FALSE(o.unicast_to);
  }
}

Message query(std::string_view name, std::uint16_t type) {
  Message q;
  q.questions.push_back(Question{*Name::parse(name), type, CLASS_IN, false});
  return q;
}

TEST(MdnsEngine, AnswersQueriesWithSuppressionDelaysAndLegacyReplies) {
  util::FakeClock clock;
  Engine e(3);
  e.set_interfaces({iface("eth0", 2, "192.168.1.5")}, clock.now());
  ASSERT_TRUE(e.register_service(service(), clock.now()));
  e.tick(clock.now());
  e.take_outgoing();
  const asio::ip::udp::endpoint peer(asio::ip::make_address("192.168.1.9"), 5353);

  auto ask = [&](const Message& q, asio::ip::udp::endpoint from) {
    e.on_packet(*encode(q), from, 2, clock.now());
    return e.take_outgoing();
  };

  // Within a second of the announcement the same records are not multicast again.
  clock.advance(500ms);
  EXPECT_TRUE(ask(query(FULL, TYPE_SRV), peer).empty());
  clock.advance(2s);
  e.tick(clock.now());
  e.take_outgoing();  // the second announcement
  clock.advance(2s);

  // A unique record is answered at once; the address of its host comes along.
  auto out = ask(query(FULL, TYPE_SRV), peer);
  ASSERT_EQ(out.size(), 1u);
  auto m = *decode(out[0].bytes);
  EXPECT_TRUE(find(m.answers, TYPE_SRV));
  EXPECT_TRUE(find(m.answers, TYPE_A));
  EXPECT_FALSE(out[0].unicast_to);

  // A shared record waits 20 to 120 ms and brings what a browser will ask next.
  clock.advance(2s);
  EXPECT_TRUE(ask(query(TYPE, TYPE_PTR), peer).empty());
  auto deadline = e.next_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline - clock.now(), 20ms);
  EXPECT_LE(*deadline - clock.now(), 120ms);
  clock.advance(120ms);
  e.tick(clock.now());
  out = e.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  m = *decode(out[0].bytes);
  for (auto type : {TYPE_PTR, TYPE_SRV, TYPE_TXT, TYPE_A})
    EXPECT_TRUE(find(m.answers, type)) << type;

  // Known-answer suppression: a querier holding the PTR with at least half its lifetime left
  // gets nothing; one holding it with less is answered.
  for (auto [held_ttl, answered] : {std::pair{4000u, false}, std::pair{2000u, true}}) {
    clock.advance(2s);
    Message q = query(TYPE, TYPE_PTR);
    q.answers.push_back(ResourceRecord{*Name::parse(TYPE), TYPE_PTR, CLASS_IN, false, held_ttl,
                                       PtrData{*Name::parse(FULL)}});
    ask(q, peer);
    clock.advance(200ms);
    e.tick(clock.now());
    EXPECT_EQ(!e.take_outgoing().empty(), answered) << "held ttl " << held_ttl;
  }

  // A one-shot query from another port gets a plain unicast reply with short lifetimes.
  Message legacy = query(FULL, TYPE_TXT);
  legacy.id = 0x4242;
  const asio::ip::udp::endpoint oneshot(asio::ip::make_address("192.168.1.9"), 40000);
  out = ask(legacy, oneshot);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].unicast_to);
  EXPECT_EQ(*out[0].unicast_to, oneshot);
  m = *decode(out[0].bytes);
  EXPECT_EQ(m.id, 0x4242);
  ASSERT_EQ(m.questions.size(), 1u);
  const auto* txt = find(m.answers, TYPE_TXT);
  ASSERT_TRUE(txt);
  EXPECT_LE(txt->ttl, 10u);
  EXPECT_FALSE(txt->cache_flush);

  // Questions about names we do not own stay unanswered.
  clock.advance(2s);
  EXPECT_TRUE(ask(query("other._marlune._udp.local.", TYPE_SRV), peer).empty());
}

TEST(MdnsEngine, BrowseQueriesBackOffAndCarryKnownAnswers) {
  Link link;
  Node& b = link.add("169.254.77.11");
  ASSERT_TRUE(b.engine.browse(TYPE, link.clock.now()));
  auto events = browse_events(b);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, BrowseEvent::Kind::search_started);

  std::vector<TimePoint> sent_at;
  for (int i = 0; i < 80; ++i) {
    const auto before = b.sent.size();
    link.advance(500ms);
    if (b.sent.size() > before) sent_at.push_back(link.clock.now());
  }
  ASSERT_GE(sent_at.size(), 5u);
  for (std::size_t i = 1; i + 1 < sent_at.size(); ++i) {
    // Each gap at least doubles the one before (allowing the half-second sampling).
    EXPECT_GE((sent_at[i + 1] - sent_at[i]) + 500ms, 2 * (sent_at[i] - sent_at[i - 1]))
        << "query " << i;
  }
  EXPECT_LE(sent_at[1] - sent_at[0], 1500ms);

  // Once a peer's PTR is cached the next query lists it as a known answer.
  Node& a = link.add("169.254.77.10");
  ASSERT_TRUE(a.engine.register_service(service(), link.clock.now()));
  link.advance(2s);
  b.sent.clear();
  link.advance(std::chrono::minutes(5));
  const Message* ptr_query = nullptr;
  for (const auto& m : b.sent)
    if (!m.questions.empty() && m.questions[0].type == TYPE_PTR) ptr_query = &m;
  ASSERT_TRUE(ptr_query);
  const auto& q = *ptr_query;
  const auto* known = find(q.answers, TYPE_PTR);
  ASSERT_TRUE(known);
  EXPECT_GT(known->ttl, 2250u);
  EXPECT_EQ(std::get<PtrData>(known->data).target.to_text(), FULL);
}

TEST(MdnsEngine, BrowserFindsResolvesFollowsChangesAndSeesTheGoodbye) {
  Link link;
  Node& a = link.add("169.254.77.10");
  Node& b = link.add("169.254.77.11");
  ASSERT_TRUE(b.engine.browse(TYPE, link.clock.now()));
  ASSERT_TRUE(a.engine.register_service(service(), link.clock.now()));
  link.advance(100ms);

  auto events = browse_events(b);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, BrowseEvent::Kind::search_started);
  EXPECT_EQ(events[1].kind, BrowseEvent::Kind::found);
  EXPECT_EQ(events[1].full_name, FULL);
  ASSERT_EQ(events[2].kind, BrowseEvent::Kind::resolved);
  const ResolvedService& s = *events[2].service;
  EXPECT_EQ(s.full_name, FULL);
  EXPECT_EQ(s.host_name, "marlune-0123456789ab.local.");
  EXPECT_EQ(s.port, 24816);
  EXPECT_EQ(txt_value(s, "DEVICE_NAME"), "Desk") << "keys compare without case";
  ASSERT_EQ(s.addresses.size(), 1u);
  EXPECT_EQ(s.addresses[0].address, asio::ip::make_address("169.254.77.10"));
  EXPECT_EQ(s.addresses[0].interface_name, "eth0");
  EXPECT_EQ(s.addresses[0].interface_index, 2u);

  // Nothing new while nothing changes, even across the second announcement.
  link.advance(5s);
  EXPECT_TRUE(browse_events(b).empty());

  // A replaced record with a new TXT is seen at once; the old TXT does not come back.
  ASSERT_TRUE(a.engine.register_service(service({{"device_name", "Kitchen"}}), link.clock.now()));
  link.advance(100ms);
  events = browse_events(b);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, BrowseEvent::Kind::resolved);
  EXPECT_EQ(txt_value(*events[0].service, "device_name"), "Kitchen");
  link.advance(3s);
  EXPECT_TRUE(browse_events(b).empty());

  // The goodbye (TTL 0) takes the instance away one second later.
  a.engine.shutdown(link.clock.now());
  link.pump();
  ASSERT_FALSE(a.sent.empty());
  for (const auto& rr : a.sent.back().answers) EXPECT_EQ(rr.ttl, 0u);
  link.advance(1100ms);
  events = browse_events(b);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, BrowseEvent::Kind::removed);
  EXPECT_EQ(events[0].full_name, FULL);
  EXPECT_FALSE(a.engine.register_service(service(), link.clock.now()));
}

TEST(MdnsEngine, ABrowserStartedLaterAsksAndIsAnswered) {
  Link link;
  Node& a = link.add("169.254.77.10");
  ASSERT_TRUE(a.engine.register_service(service(), link.clock.now()));
  link.advance(10s);
  Node& b = link.add("169.254.77.11");
  ASSERT_TRUE(b.engine.browse(TYPE, link.clock.now()));
  link.advance(300ms);
  auto events = browse_events(b);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, BrowseEvent::Kind::resolved);
}

// A peer that vanishes without a goodbye: its records are asked for near the end of their
// lifetime and dropped when they run out.
TEST(MdnsEngine, SilentPeerIsRefreshedThenExpires) {
  Link link;
  Node& a = link.add("169.254.77.10");
  Node& b = link.add("169.254.77.11");
  ASSERT_TRUE(b.engine.browse(TYPE, link.clock.now()));
  ASSERT_TRUE(a.engine.register_service(service(), link.clock.now()));
  link.advance(2s);
  browse_events(b);
  a.connected = false;
  b.sent.clear();
  const auto start = link.clock.now();
  link.advance(100s);  // 80 percent of the 120 s SRV lifetime is 96 s
  bool asked_srv = false;
  for (const auto& m : b.sent)
    for (const auto& q : m.questions) asked_srv = asked_srv || q.type == TYPE_SRV;
  EXPECT_TRUE(asked_srv);
  EXPECT_TRUE(browse_events(b).empty()) << "the PTR still lives";
  link.advance(std::chrono::seconds(4500));
  auto events = browse_events(b);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, BrowseEvent::Kind::removed);
  EXPECT_EQ(b.engine.cache_size(), 0u);
  EXPECT_GT(link.clock.now() - start, std::chrono::seconds(4400));
}

TEST(MdnsEngine, VerifyRemovesAnInstanceThatDoesNotAnswer) {
  Link link;
  Node& a = link.add("169.254.77.10");
  Node& b = link.add("169.254.77.11");
  ASSERT_TRUE(b.engine.browse(TYPE, link.clock.now()));
  ASSERT_TRUE(a.engine.register_service(service(), link.clock.now()));
  link.advance(5s);
  browse_events(b);

  // Alive: it answers the verify query and stays.
  b.sent.clear();
  ASSERT_TRUE(b.engine.verify(FULL, 800ms, link.clock.now()));
  link.advance(2s);
  EXPECT_TRUE(browse_events(b).empty());
  ASSERT_FALSE(b.sent.empty());
  EXPECT_TRUE(b.sent[0].answers.empty()) << "a verify query carries no known answers";

  // Gone: removed once the timeout passes.
  a.connected = false;
  ASSERT_TRUE(
      b.engine.verify("marlune-0123456789AB._marlune._udp.local.", 800ms, link.clock.now()));
  link.advance(700ms);
  EXPECT_TRUE(browse_events(b).empty());
  link.advance(200ms);
  auto events = browse_events(b);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, BrowseEvent::Kind::removed);

  EXPECT_FALSE(b.engine.verify("nobody._marlune._udp.local.", 800ms, link.clock.now()));
}

TEST(MdnsEngine, ChangedHostNameSaysGoodbyeToTheOldAddressRecords) {
  Link link;
  Node& a = link.add("169.254.77.10");
  ASSERT_TRUE(a.engine.register_service(service(), link.clock.now()));
  link.advance(3s);
  a.sent.clear();
  auto moved = ServiceInfo::create(TYPE, "Marlune-0123456789ab", "other-host.local.", {}, 24816,
                                   {{"device_name", "Desk"}});
  moved->enable_automatic_addresses();
  ASSERT_TRUE(a.engine.register_service(*moved, link.clock.now()));
  link.pump();
  ASSERT_GE(a.sent.size(), 1u);
  const auto* bye = find(a.sent[0].answers, TYPE_A);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->ttl, 0u);
  EXPECT_EQ(bye->name.to_text(), "marlune-0123456789ab.local.");
}

TEST(MdnsEngine, MalformedAndForeignPacketsAreDroppedWithoutEffect) {
  Link link;
  Node& b = link.add("169.254.77.11");
  ASSERT_TRUE(b.engine.browse(TYPE, link.clock.now()));
  browse_events(b);
  const asio::ip::udp::endpoint peer(asio::ip::make_address("169.254.77.10"), 5353);
  const std::vector<std::uint8_t> junk = {0, 0, 0x84, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0xC0};
  b.engine.on_packet(junk, peer, 2, link.clock.now());

  // A well-formed answer that did not come from port 5353 is not multicast DNS.
  Message m;
  m.flags = FLAG_RESPONSE;
  m.answers.push_back(ResourceRecord{*Name::parse(TYPE), TYPE_PTR, CLASS_IN, false, 4500,
                                     PtrData{*Name::parse(FULL)}});
  b.engine.on_packet(*encode(m), asio::ip::udp::endpoint(peer.address(), 5000), 2,
                     link.clock.now());
  // Nor is an answer with another opcode.
  m.flags |= 0x2800;
  b.engine.on_packet(*encode(m), peer, 2, link.clock.now());
  link.pump();
  EXPECT_EQ(b.engine.dropped_packets(), 3u);
  EXPECT_EQ(b.engine.cache_size(), 0u);
  EXPECT_TRUE(browse_events(b).empty());
}

// One response announcing `count` instances of the browsed type, "<prefix>-<first>" on, that
// claim to live `ttl` seconds.
std::vector<std::uint8_t> instances_packet(const std::string& prefix, int first, int count,
                                           std::uint32_t ttl) {
  Message m;
  m.flags = FLAG_RESPONSE;
  for (int i = first; i < first + count; ++i)
    m.answers.push_back(ResourceRecord{
        *Name::parse(TYPE), TYPE_PTR, CLASS_IN, false, ttl,
        PtrData{*Name::parse(fmt::format("{}-{}._marlune._udp.local.", prefix, i))}});
  return *encode(m);
}

bool resolved(Node& n, const std::string& full_name) {
  bool seen = false;
  for (const auto& e : browse_events(n))
    seen = seen || (e.kind == BrowseEvent::Kind::resolved && e.full_name == full_name);
  return seen;
}

TEST(MdnsEngine, OneFloodingHostKeepsItsShareAndItsRecordsEnd) {
  Link link;
  Node& a = link.add("169.254.77.10");
  Node& b = link.add("169.254.77.11");
  ASSERT_TRUE(b.engine.browse(TYPE, link.clock.now()));
  // One host announces a whole cache of instances that would live for 136 years.
  const asio::ip::udp::endpoint flooder(asio::ip::make_address("169.254.77.66"), 5353);
  for (int i = 0; i < 4096; i += 64)
    b.engine.on_packet(instances_packet("flood", i, 64, 0xFFFFFFFF), flooder, 2, link.clock.now());
  EXPECT_EQ(b.engine.cache_size(), 256u);

  ASSERT_TRUE(a.engine.register_service(service(), link.clock.now()));
  link.advance(3s);
  EXPECT_TRUE(resolved(b, FULL));

  // Nothing received outlives 4500 s.
  link.clock.advance(4500s);
  b.engine.tick(link.clock.now());
  EXPECT_EQ(b.engine.cache_size(), 0u);
}

TEST(MdnsEngine, FullCacheMakesRoomWithTheRecordClosestToItsEnd) {
  Link link;
  Node& a = link.add("169.254.77.10");
  Node& b = link.add("169.254.77.11");
  ASSERT_TRUE(b.engine.browse(TYPE, link.clock.now()));
  // Sixteen hosts fill the cache with their shares; one record ends sooner than the rest.
  for (int host = 0; host < 16; ++host) {
    const asio::ip::udp::endpoint from(
        asio::ip::make_address_v4(0xA9FE0101u + static_cast<unsigned>(host)), 5353);
    const std::string prefix = fmt::format("h{}", host);
    for (int i = 0; i < 256; i += 64)
      b.engine.on_packet(instances_packet(prefix, i, 64, 4500), from, 2, link.clock.now());
  }
  const asio::ip::udp::endpoint first(asio::ip::make_address("169.254.1.1"), 5353);
  b.engine.on_packet(instances_packet("h0", 0, 1, 60), first, 2, link.clock.now());
  ASSERT_EQ(b.engine.cache_size(), 4096u);
  browse_events(b);

  // A newcomer's records still get in, and the cache stays at its size.
  link.clock.advance(1s);
  ASSERT_TRUE(a.engine.register_service(service(), link.clock.now()));
  link.advance(3s);
  EXPECT_TRUE(resolved(b, FULL));
  EXPECT_EQ(b.engine.cache_size(), 4096u);
}

TEST(MdnsEngine, ServiceRecordsAreChecked) {
  struct Case {
    const char* type;
    const char* instance;
    const char* host;
    std::map<std::string, std::string> txt;
  };
  const std::vector<Case> bad = {
      {"_marlune._xyz.local.", "i", "h.local.", {}},
      {"marlune._udp.local.", "i", "h.local.", {}},
      {"_marlune._udp.example.", "i", "h.local.", {}},
      {TYPE, "", "h.local.", {}},
      {TYPE, "a-very-long-instance-name-that-goes-on-and-on-past-sixty-three-b", "h.local.", {}},
      {TYPE, "i", "h.example.", {}},
      {TYPE, "i", "h.local.", {{"", "v"}}},
      {TYPE, "i", "h.local.", {{"a=b", "v"}}},
      {TYPE, "i", "h.local.", {{"k", std::string(254, 'v')}}},
  };
  for (const auto& c : bad)
    EXPECT_FALSE(ServiceInfo::create(c.type, c.instance, c.host, {}, 1, c.txt))
        << c.type << " " << c.instance << " " << c.host;
  EXPECT_TRUE(ServiceInfo::create("_marlune._udp.local", "Marlune.With.Dots", "h.local", {}, 1,
                                  {{"k", std::string(253, 'v')}}));
}

TEST(MdnsEngine, TxtPropertiesKeepTheFirstOfAKeyAndTellMissingValuesApart) {
  auto p = TxtProperties::from_strings({"Flag", "name=A", "NAME=B", "empty=", "=orphan", ""});
  ASSERT_EQ(p.entries().size(), 3u);
  ASSERT_TRUE(p.get("flag"));
  EXPECT_FALSE(p.get("flag")->value);
  EXPECT_EQ(*p.get("Name")->value, "A");
  EXPECT_EQ(*p.get("empty")->value, "");
  EXPECT_FALSE(p.get("orphan"));
}

}  // namespace
}  // namespace mdns

namespace mdns {
namespace {

// Mutated copies of real traffic, queries and answers alike, go into a working engine; it
// must neither crash nor stop working for the valid traffic that follows.
TEST(MdnsEngine, MutatedTrafficLeavesAWorkingEngine) {
  Link link;
  Node& a = link.add("169.254.77.10");
  Node& b = link.add("169.254.77.11");
  ASSERT_TRUE(b.engine.browse(TYPE, link.clock.now()));
  ASSERT_TRUE(a.engine.register_service(service(), link.clock.now()));
  link.advance(3s);
  std::vector<std::vector<std::uint8_t>> samples;
  for (auto* n : {&a, &b})
    for (const auto& m : n->sent) samples.push_back(*encode(m));
  ASSERT_GE(samples.size(), 2u);
  browse_events(b);

  std::mt19937 rng(11);
  const asio::ip::udp::endpoint from(asio::ip::make_address("169.254.77.99"), 5353);
  for (int round = 0; round < 3000; ++round) {
    auto p = samples[rng() % samples.size()];
    for (int e = 0, edits = 1 + static_cast<int>(rng() % 4); e < edits && !p.empty(); ++e) {
      if (rng() % 3 == 0)
        p.resize(rng() % (p.size() + 1));
      else
        p[rng() % p.size()] = static_cast<std::uint8_t>(rng());
    }
    for (auto* n : {&a, &b}) n->engine.on_packet(p, from, 2, link.clock.now());
    if (round % 300 == 0) link.advance(100ms);
  }
  link.advance(10s);
  for (auto* n : {&a, &b}) EXPECT_LE(n->engine.cache_size(), 4096u);

  // The browser still follows the real peer: a new TXT is seen.
  browse_events(b);
  ASSERT_TRUE(a.engine.register_service(service({{"device_name", "After"}}), link.clock.now()));
  link.advance(2s);
  bool seen = false;
  for (const auto& e : browse_events(b))
    if (e.kind == BrowseEvent::Kind::resolved && e.full_name == FULL)
      seen = seen || txt_value(*e.service, "device_name") == "After";
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace mdns
