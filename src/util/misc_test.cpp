#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <tuple>

#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/thread_alarm.hpp"
#include "util/wire.hpp"

namespace util {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  std::vector<std::uint8_t> bytes{0x00, 0xAB, 0xFF, 0x10};
  EXPECT_EQ(hex_encode(bytes), "00abff10");
  EXPECT_EQ(*hex_decode("00ABff10"), bytes);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_TRUE(is_lower_hex("00abff10"));
  EXPECT_FALSE(is_lower_hex("00ABFF10"));
}

TEST(Base64, EncodesAndDecodesStrictly) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    std::string_view plain;
    std::string_view text;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"\xff\xfe\xfd", "//79"}}) {
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.text);
    EXPECT_EQ(base64_decode(c.text), bytes(c.plain)) << c.text;
  }
  // Wrong length, characters outside the alphabet, padding inside, unused bits set.
  for (std::string_view bad :
       {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm-v", "Zg==Zm8=", "Zh==", "Zm9=", "Zm8 "}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Random, LargeRequestsAreFilled) {
  auto a = random_bytes(1000), b = random_bytes(1000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 1000u);
  EXPECT_NE(*a, *b);
}

TEST(FakeClockTest, AdvancesOnlyWhenTold) {
  FakeClock clock(5'000'000);
  auto t0 = clock.now();
  EXPECT_EQ(clock.wall_millis(), 5000);
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(250));
  EXPECT_EQ(clock.wall_millis(), 5250);
}

TEST(NamedThread, LogNameKeepsFullLength) {
  std::string seen;
  auto t = spawn_named_thread("pairing-session-0123456789", [&] { seen = thread_log_name(); });
  t.join();
  EXPECT_EQ(seen, "pairing-session-0123456789");

  std::string big_stack;
  auto t2 = spawn_named_thread(
      "app-context", [&] { big_stack = thread_log_name(); }, 8 * 1024 * 1024);
  t2.join();
  EXPECT_EQ(big_stack, "app-context");

  std::string unnamed;
  std::thread([&] { unnamed = thread_log_name(); }).join();
  EXPECT_EQ(unnamed, "unnamed");
}

TEST(NamedThread, AStackThatCannotBeHadIsAnErrorAndNothingRuns) {
  bool ran = false;
  try {
    auto t = spawn_named_thread(
        "no-room", [&] { ran = true; }, std::size_t{1} << 62);
    t.join();
    ADD_FAILURE() << "a thread with a 4 EiB stack was created";
  } catch (const std::system_error& e) {
    EXPECT_NE(e.code().value(), 0);
  }
  EXPECT_FALSE(ran);
}

// One owner's work at a time: its own later set replaces it, another owner's waits for it to
// run (or for its owner to go); work whose owner is gone runs nothing. Only the thread that
// offers the alarm sees it.
TEST(ThreadAlarmTest, OneOwnersWorkAtATimeRunsWhenDue) {
  using namespace std::chrono_literals;
  const auto t0 = ThreadAlarm::Clock::now();
  auto bump = [](const std::shared_ptr<void>& owner) { ++*static_cast<int*>(owner.get()); };
  EXPECT_EQ(ThreadAlarm::current(), nullptr);
  {
    ThreadAlarm alarm;
    ASSERT_EQ(ThreadAlarm::current(), &alarm);
    ThreadAlarm* elsewhere = &alarm;
    std::thread([&] { elsewhere = ThreadAlarm::current(); }).join();
    EXPECT_EQ(elsewhere, nullptr);

    auto a = std::make_shared<int>(0), b = std::make_shared<int>(0);
    EXPECT_FALSE(alarm.deadline());
    ASSERT_TRUE(alarm.set(a, t0 + 5ms, bump));
    ASSERT_TRUE(alarm.set(a, t0 + 2ms, bump)) << "the same owner moves its work";
    EXPECT_FALSE(alarm.set(b, t0 + 1ms, bump)) << "another owner's work waits";
    EXPECT_EQ(alarm.deadline(), t0 + 2ms);
    EXPECT_FALSE(alarm.run_due(t0 + 1ms));
    EXPECT_EQ(*a, 0);
    EXPECT_TRUE(alarm.run_due(t0 + 2ms));
    EXPECT_EQ(*a, 1) << "ran once";
    EXPECT_FALSE(alarm.run_due(t0 + 3ms));
    EXPECT_EQ(*a, 1);

    ASSERT_TRUE(alarm.set(b, t0 + 4ms, bump)) << "free again once it ran";
    b.reset();
    EXPECT_TRUE(alarm.set(a, t0 + 6ms, bump)) << "the work of an owner that is gone gives way";
    a.reset();
    EXPECT_TRUE(alarm.run_due(t0 + 6ms)) << "due, but its owner is gone: nothing runs";
    EXPECT_FALSE(alarm.deadline());
  }
  EXPECT_EQ(ThreadAlarm::current(), nullptr);
}

TEST(Wire, LocalNetworkAddressesAtTheirEdges) {
  using V4 = std::array<std::uint8_t, 4>;
  const std::pair<V4, bool> v4[] = {
      {{10, 0, 0, 1}, true},    {{11, 0, 0, 1}, false},       {{172, 15, 255, 255}, false},
      {{172, 16, 0, 0}, true},  {{172, 31, 255, 255}, true},  {{172, 32, 0, 0}, false},
      {{192, 168, 1, 1}, true}, {{192, 169, 0, 1}, false},    {{127, 5, 0, 1}, true},
      {{169, 254, 3, 4}, true}, {{169, 253, 3, 4}, false},    {{100, 63, 255, 255}, false},
      {{100, 64, 0, 0}, true},  {{100, 127, 255, 255}, true}, {{100, 128, 0, 0}, false},
      {{198, 17, 0, 1}, false}, {{198, 18, 0, 1}, true},      {{198, 19, 255, 255}, true},
      {{198, 20, 0, 0}, false}, {{8, 8, 8, 8}, false},
  };
  for (const auto& [a, local] : v4)
    EXPECT_EQ(is_local_network_ip(a), local) << int(a[0]) << "." << int(a[1]);
  auto v6 = [](std::uint8_t b0, std::uint8_t b1, std::uint8_t last) {
    std::array<std::uint8_t, 16> b{};
    b[0] = b0;
    b[1] = b1;
    b[15] = last;
    return b;
  };
  EXPECT_TRUE(is_local_network_ip(v6(0, 0, 1)));        // ::1
  EXPECT_FALSE(is_local_network_ip(v6(0, 0, 2)));       // ::2
  EXPECT_TRUE(is_local_network_ip(v6(0xfe, 0x80, 9)));  // fe80::/10
  EXPECT_TRUE(is_local_network_ip(v6(0xfe, 0xbf, 9)));
  EXPECT_FALSE(is_local_network_ip(v6(0xfe, 0xc0, 9)));
  EXPECT_TRUE(is_local_network_ip(v6(0xfc, 0x00, 9)));  // fc00::/7
  EXPECT_TRUE(is_local_network_ip(v6(0xfd, 0xff, 9)));
  EXPECT_FALSE(is_local_network_ip(v6(0x20, 0x01, 9)));
  EXPECT_FALSE(is_local_network_ip(std::array<std::uint8_t, 5>{10, 0, 0, 1, 0}));
}

TEST(Wire, HostPortAndLengthPrefix) {
  struct Case {
    const char* text;
    std::optional<std::tuple<std::string, int, bool>> parts;
  };
  const Case cases[] = {
      {"10.0.0.5:24816", std::tuple{"10.0.0.5", 24816, false}},
      {"[fe80::1%eth0]:80", std::tuple{"fe80::1%eth0", 80, true}},
      {"[::1]:65535", std::tuple{"::1", 65535, true}},
      {"host:0", std::tuple{"host", 0, false}},
      {"a:65536", std::nullopt},
      {"a:123456", std::nullopt},
      {"a:", std::nullopt},
      {"a:+1", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[::1]", std::nullopt},
      {"noport", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parts = split_host_port(c.text);
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.text;
    if (!parts) continue;
    EXPECT_EQ(parts->host, std::get<0>(*c.parts)) << c.text;
    EXPECT_EQ(parts->port, std::get<1>(*c.parts)) << c.text;
    EXPECT_EQ(parts->bracketed, std::get<2>(*c.parts)) << c.text;
  }
  const std::array<std::uint8_t, 4> len = {0x00, 0x01, 0x00, 0x00};  // 65536
  EXPECT_EQ(read_be_u32(len), 65536u);
  EXPECT_EQ(read_length_prefix(len, 1, 65536), 65536u);
  EXPECT_EQ(read_length_prefix(len, 1, 65535), std::nullopt);
  EXPECT_EQ(read_length_prefix(std::array<std::uint8_t, 4>{}, 1, 10), std::nullopt);
  EXPECT_EQ(read_length_prefix(std::array<std::uint8_t, 4>{}, 0, 10), 0u);
  std::array<std::uint8_t, 4> out{};
  write_be_u32(out, 0x01020304);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(Text, AsciiCaseOnly) {
  EXPECT_EQ(ascii_lower("Marlune-AB._UDP"), "marlune-ab._udp");
  EXPECT_EQ(ascii_lower("\xc3\x89"), "\xc3\x89") << "bytes beyond ASCII stay";
  EXPECT_TRUE(ascii_iequals("MQ-Ab", "mq-aB"));
  EXPECT_FALSE(ascii_iequals("mq-a", "mq-ab"));
  EXPECT_FALSE(ascii_iequals("[", "{")) << "only letters fold";
}

}  // namespace
}  // namespace util
