#include "transport/pointer/datagram.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "util/hex.hpp"

namespace pointer {
namespace {

std::vector<std::uint8_t> bytes(std::string text) {
  std::erase(text, ' ');
  return util::hex_decode(text).value();
}

const char* GOLDEN =
    "4D514431 02 01 0000000000000001 0000000000000000 FFFFFFFF 00000002 0000000000000007";

TEST(PointerDatagram, GoldenBytesBothWays) {
  const PointerDatagram d{1, 0, -1, 2, 7};
  const auto encoded = encode_datagram(d);
  EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), bytes(GOLDEN));
  std::optional<std::uint64_t> last;
  auto accepted = accept_datagram(last, bytes(GOLDEN));
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ(**accepted, d);
  EXPECT_EQ(last, 1u);
}

TEST(PointerDatagram, RefusalsCloseTheSessionWithTheirText) {
  auto with = [](std::size_t at, std::uint8_t value) {
    auto b = bytes(GOLDEN);
    b[at] = value;
    return b;
  };
  auto delta = [](std::int32_t dx) {
    auto e = encode_datagram({1, 0, dx, 0, 7});
    return std::vector<std::uint8_t>(e.begin(), e.end());
  };
  auto short_one = bytes(GOLDEN);
  short_one.pop_back();
  auto long_one = bytes(GOLDEN);
  long_one.push_back(0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    const char* display;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"37 bytes", short_one, "ERR_TRANSPORT_DATAGRAM_INVALID: 鼠标 Datagram 长度无效"},
      {"39 bytes", long_one, "ERR_TRANSPORT_DATAGRAM_INVALID: 鼠标 Datagram 长度无效"},
      {"magic", with(3, '2'), "ERR_TRANSPORT_DATAGRAM_INVALID: 鼠标 Datagram 头无效"},
      {"version 1", with(4, 1), "ERR_TRANSPORT_DATAGRAM_INVALID: 鼠标 Datagram 头无效"},
      {"kind 2", with(5, 2), "ERR_TRANSPORT_DATAGRAM_INVALID: 鼠标 Datagram 头无效"},
      {"dx 262,145", delta(262'145), "ERR_TRANSPORT_DATAGRAM_INVALID: 合并鼠标位移超出允许范围"},
      {"dx -262,145", delta(-262'145), "ERR_TRANSPORT_DATAGRAM_INVALID: 合并鼠标位移超出允许范围"},
      {"dx -262,144", delta(-262'144), ""},
      {"dx 262,144", delta(262'144), ""},
  };
  for (const auto& c : cases) {
    std::optional<std::uint64_t> last;
    auto result = accept_datagram(last, c.datagram);
    if (*c.display == '\0') {
      EXPECT_TRUE(result && *result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.display) << c.name;
      EXPECT_FALSE(last) << c.name;
    }
  }
  EXPECT_EQ(PointerError::transport("x").display(), "ERR_TRANSPORT_DATAGRAM: x");
  EXPECT_EQ(PointerError::injection("y").display(), "ERR_TRANSPORT_POINTER_INJECT: y");
  EXPECT_EQ(PointerError::injection("y").debug(), "Injection(y)");
}

TEST(PointerDatagram, OnlyNewerSequencesAreAccepted) {
  std::optional<std::uint64_t> last = 3;
  std::vector<bool> accepted;
  for (std::uint64_t seq : {5, 5, 4, 6}) {
    auto e = encode_datagram({seq, 0, 1, 0, 7});
    auto r = accept_datagram(last, e);
    ASSERT_TRUE(r);
    accepted.push_back(r->has_value());
  }
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(last, 6u);
}

}  // namespace
}  // namespace pointer
