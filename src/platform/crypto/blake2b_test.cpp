#include "platform/crypto/blake2b.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/crypto/test_support.hpp"

namespace crypto {
namespace {

using test::hex;

TEST(Blake2b512, Rfc7693AbcVector) {
  Blake2b512 h;
  h.update("abc");
  EXPECT_EQ(hex(h.finalize()),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// Python's hashlib.blake2b is an independent implementation; pieces of odd sizes cross the
// 128-byte block boundary at every offset.
TEST(Blake2b512, PiecewiseFeedingEqualsPythonHashlib) {
  std::string data(300001, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + 7);
  Blake2b512 h;
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step % 257 + 1)
    h.update(std::string_view(data).substr(at, step));
  auto first = h.finalize();
  EXPECT_EQ(first, h.finalize()) << "finalize must leave the state unchanged";

  std::string path = ::testing::TempDir() + "/blake2b_input.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  std::string cmd =
      "python3 -c 'import hashlib,sys; print(hashlib.blake2b(open(sys.argv[1],"
      "\"rb\").read()).hexdigest())' " +
      path;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[200] = {};
  ASSERT_NE(std::fgets(out, sizeof out, p), nullptr);
  ::pclose(p);
  std::string expected(out);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(hex(first), expected);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  EXPECT_EQ(blake2b_512(bytes), first);
}

}  // namespace
}  // namespace crypto
