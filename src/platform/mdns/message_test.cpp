#include "platform/mdns/message.hpp"

#include <gtest/gtest.h>

#include <random>

namespace mdns {
namespace {

Name N(std::string_view text) { return *Name::parse(text); }

ResourceRecord rec(std::string_view name, std::uint16_t type, RecordData data, bool flush = false,
                   std::uint32_t ttl = 120) {
  ResourceRecord rr;
  rr.name = N(name);
  rr.type = type;
  rr.cache_flush = flush;
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}

// An announcement as a responder sends it: every record type we produce and read.
Message sample_message() {
  Message m;
  m.id = 0;
  m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  m.questions.push_back(Question{N("_marlune._udp.local."), TYPE_PTR, CLASS_IN, true});
  m.answers.push_back(rec("_marlune._udp.local.", TYPE_PTR,
                          PtrData{N("Marlune-0123456789ab._marlune._udp.local.")}, false, 4500));
  m.answers.push_back(rec("Marlune-0123456789ab._marlune._udp.local.", TYPE_SRV,
                          SrvData{0, 5, 24816, N("marlune-0123456789ab.local.")}, true));
  m.answers.push_back(rec("Marlune-0123456789ab._marlune._udp.local.", TYPE_TXT,
                          TxtData{{"discovery_id=disc-0123", "flag", "", "k=v=w"}}, true, 4500));
  m.additionals.push_back(
      rec("marlune-0123456789ab.local.", TYPE_A, AData{{169, 254, 77, 10}}, true));
  m.additionals.push_back(rec("marlune-0123456789ab.local.", TYPE_AAAA,
                              AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
                              true));
  m.additionals.push_back(rec("marlune-0123456789ab.local.", TYPE_NSEC,
                              NsecData{N("marlune-0123456789ab.local."), {TYPE_A, TYPE_AAAA, 300}},
                              true));
  m.authorities.push_back(rec("x.local.", 99, RawData{{1, 2, 3}}));
  return m;
}

void expect_same(const ResourceRecord& a, const ResourceRecord& b) {
  EXPECT_TRUE(same_name(a.name, b.name)) << a.name.to_text() << " vs " << b.name.to_text();
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.rrclass, b.rrclass);
  EXPECT_EQ(a.cache_flush, b.cache_flush);
  EXPECT_EQ(a.ttl, b.ttl);
  EXPECT_EQ(canonical_rdata(a), canonical_rdata(b)) << "type " << a.type;
  EXPECT_EQ(a.data.index(), b.data.index());
}

TEST(MdnsMessage, EveryRecordTypeSurvivesARoundTrip) {
  const Message m = sample_message();
  auto bytes = encode(m);
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
  EXPECT_EQ(back->questions[0].type, TYPE_PTR);
  ASSERT_EQ(back->answers.size(), m.answers.size());
  ASSERT_EQ(back->authorities.size(), m.authorities.size());
  ASSERT_EQ(back->additionals.size(), m.additionals.size());
  for (std::size_t i = 0; i < m.answers.size(); ++i) expect_same(back->answers[i], m.answers[i]);
  for (std::size_t i = 0; i < m.additionals.size(); ++i)
    expect_same(back->additionals[i], m.additionals[i]);
  expect_same(back->authorities[0], m.authorities[0]);
  EXPECT_EQ(std::get<TxtData>(back->answers[2].data).strings,
            (std::vector<std::string>{"discovery_id=disc-0123", "flag", "", "k=v=w"}));
  EXPECT_EQ(std::get<NsecData>(back->additionals[2].data).types,
            (std::vector<std::uint16_t>{TYPE_A, TYPE_AAAA, 300}));
  EXPECT_EQ(std::get<SrvData>(back->answers[1].data).port, 24816);
  // Repeated names are written once: the message is far smaller than its names spelled out.
  EXPECT_LT(bytes->size(), 260u);
}

TEST(MdnsMessage, NamesKeepDotsInsideLabelsAndCompareWithoutCase) {
  auto n = Name::parse("My\\.Printer\\\\2._ipp._tcp.local.");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->labels.size(), 4u);
  EXPECT_EQ(n->labels[0], "My.Printer\\2");
  EXPECT_EQ(n->to_text(), "My\\.Printer\\\\2._ipp._tcp.local.");
  EXPECT_EQ(Name::parse("a\\046b.local")->labels[0], "a.b");
  EXPECT_TRUE(same_name(*n, *Name::parse("my\\.printer\\\\2._IPP._tcp.LOCAL")));
  EXPECT_TRUE(n->ends_with(*Name::parse("_ipp._tcp.local.")));

  for (const char* bad : {"a..b", ".a", "a\\", "a\\99", "a\\300.b"})
    EXPECT_FALSE(Name::parse(bad)) << bad;
  std::string long_label(64, 'x');
  long_label.append(".local.");
  EXPECT_FALSE(Name::parse(long_label));
  std::string long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.append(60, 'a');
    long_name.push_back('.');
  }
  EXPECT_FALSE(Name::parse(long_name));
}

TEST(MdnsMessage, EncodingRefusesWhatTheWireCannotCarry) {
  Message m;
  ResourceRecord rr = rec("a.local.", TYPE_TXT, TxtData{{std::string(256, 'x')}});
  m.answers.push_back(rr);
  EXPECT_FALSE(encode(m));
  m.answers[0] = rec("a.local.", TYPE_A, PtrData{N("b.local.")});
  EXPECT_FALSE(encode(m));
  m.answers[0] = rec("a.local.", TYPE_A, AData{{1, 2, 3, 4}});
  m.answers[0].name.labels[0] = std::string(64, 'y');
  EXPECT_FALSE(encode(m));
}

std::vector<std::uint8_t> header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0,
                                 std::uint16_t ar = 0) {
  return {0,
          0,
          0x84,
          0,
          static_cast<std::uint8_t>(qd >> 8),
          static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8),
          static_cast<std::uint8_t>(an),
          static_cast<std::uint8_t>(ns >> 8),
          static_cast<std::uint8_t>(ns),
          static_cast<std::uint8_t>(ar >> 8),
          static_cast<std::uint8_t>(ar)};
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MdnsMessage, MalformedPacketsAreRefused) {
  const auto good = *encode(sample_message());
  // name "a.local." + A record header, for hand-built records
  const std::vector<std::uint8_t> a_name = {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0};
  const std::vector<std::uint8_t> a_fixed = {0, 1, 0, 1, 0, 0, 0, 120};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "truncated"},
      {"header cut short", {0, 0, 0x84, 0, 0, 1}, "truncated"},
      {"truncated in the last record",
       std::vector<std::uint8_t>(good.begin(), good.end() - 3), "truncated"},
      {"question count past the packet", cat(header(40000, 0), {0, 0, 1, 0, 1}), "counts need"},
      {"answer count past the packet", cat(header(0, 3), cat(a_name, cat(a_fixed, {0, 4, 1, 2, 3, 4}))), "counts need"},
      {"pointer to itself", cat(header(1, 0), {0xC0, 12, 0, 1, 0, 1}), "loop"},
      {"pointer forwards", cat(header(1, 0), {0xC0, 14, 0, 1, 0, 1, 0, 0}), "loop"},
      {"two pointers in a loop",
       cat(header(2, 0), {1, 'a', 0xC0, 18, 0, 1, 0, 1, 1, 'b', 0xC0, 12, 0, 1, 0, 1}), "loop"},
      {"pointer cut short", cat(header(1, 0), {1, 'a', 1, 'b', 0xC0}), "truncated"},
      {"label of 64 bytes",
       cat(header(1, 0), cat(cat({64}, std::vector<std::uint8_t>(64, 'x')), {0, 0, 1, 0, 1})), "over 63"},
      {"reserved label type", cat(header(1, 0), {0x80, 'x', 0, 0, 1, 0, 1}), "over 63"},
      {"label runs past the packet", cat(header(1, 0), {10, 'x', 'y', 'z', 'w'}), "truncated"},
      {"name over 255 bytes",
       [] {
         std::vector<std::uint8_t> p = header(1, 0);
         for (int i = 0; i < 5; ++i) {
           p.push_back(60);
           p.insert(p.end(), 60, 'z');
         }
         return cat(p, {0, 0, 1, 0, 1});
       }(), "longer than 255"},
      {"rdata length past the packet", cat(header(0, 1), cat(a_name, cat(a_fixed, {0, 200, 1}))), "truncated"},
      {"A record of 5 bytes", cat(header(0, 1), cat(a_name, cat(a_fixed, {0, 5, 1, 2, 3, 4, 5}))), "A record of 5"},
      {"AAAA record of 4 bytes",
       cat(header(0, 1), cat(a_name, {0, 28, 0, 1, 0, 0, 0, 120, 0, 4, 1, 2, 3, 4})), "AAAA record of 4"},
      {"TXT string past its record",
       cat(header(0, 1), cat(a_name, {0, 16, 0, 1, 0, 0, 0, 120, 0, 3, 5, 'a', 'b'})), "runs past"},
      {"PTR name shorter than its length",
       cat(header(0, 1), cat(a_name, {0, 12, 0, 1, 0, 0, 0, 120, 0, 4, 1, 'b', 0, 0xFF})), "does not fill"},
      {"SRV without its target",
       cat(header(0, 1), cat(a_name, {0, 33, 0, 1, 0, 0, 0, 120, 0, 6, 0, 0, 0, 0, 0x60, 0xF0})), "truncated"},
      {"NSEC bitmap of 33 bytes",
       cat(header(0, 1),
           cat(a_name, cat({0, 47, 0, 1, 0, 0, 0, 120, 0, 36, 0xC0, 12, 0, 33},
                           std::vector<std::uint8_t>(33, 0xFF)))), "NSEC"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.packet);
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.what << ": " << r.error();
    }
  }
}

TEST(MdnsMessage, RandomMutationsOfARealPacketNeverCrash) {
  const auto good = *encode(sample_message());
  std::mt19937 rng(7);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> p = good;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:  // flip a byte
          p[rng() % p.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:  // cut the tail
          p.resize(rng() % (p.size() + 1));
          break;
        case 2:  // write a compression pointer anywhere
          if (p.size() > 2) {
            const std::size_t at = rng() % (p.size() - 1);
            p[at] = static_cast<std::uint8_t>(0xC0 | (rng() & 0x3F));
            p[at + 1] = static_cast<std::uint8_t>(rng());
          }
          break;
        default:  // insert random bytes
          p.insert(p.begin() + static_cast<long>(rng() % (p.size() + 1)), rng() % 8,
                   static_cast<std::uint8_t>(rng()));
      }
      if (p.empty()) break;
    }
    auto m = decode(p);
    if (!m) continue;
    ++accepted;
    // Whatever decodes must encode again and decode to the same records.
    auto again = encode(*m);
    if (!again) continue;
    auto back = decode(*again);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->answers.size(), m->answers.size());
    for (std::size_t i = 0; i < m->answers.size(); ++i)
      EXPECT_EQ(canonical_rdata(back->answers[i]), canonical_rdata(m->answers[i]));
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace mdns
