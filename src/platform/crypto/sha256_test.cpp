#include "platform/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/test_support.hpp"

namespace crypto {
namespace {

using test::hex;

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.input)), c.digest) << c.input.size();
}

TEST(Sha256, BlockwiseFeedingAndRepeatedFinalize) {
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
  Sha256 h;
  for (std::size_t pos = 0; pos < data.size(); pos += 65536)
    h.update(std::string_view(data).substr(pos, 65536));
  EXPECT_EQ(h.finalize(), sha256(data));
  EXPECT_EQ(h.finalize(), sha256(data));  // reading the digest does not consume the state
  h.update("x");
  EXPECT_EQ(h.finalize(), sha256(data + "x"));
}

}  // namespace
}  // namespace crypto
