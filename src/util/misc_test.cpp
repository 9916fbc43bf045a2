#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"
#include "util/thread.hpp"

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

}  // namespace
}  // namespace util
