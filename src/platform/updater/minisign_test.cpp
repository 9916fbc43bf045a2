#include "platform/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/blake2b.hpp"
#include "platform/updater/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

class MinisignFixture : public ::testing::Test {
 protected:
  fs::path dir = test::fresh_test_dir();
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void SetUp() override { test::write_text(package, "#!/bin/sh\necho new program\n"); }
  fs::path package = dir / "package.bin";
  crypto::Blake2b512::Digest digest_of(const fs::path& file) {
    crypto::Blake2b512 h;
    h.update(test::read_text(file));
    return h.finalize();
  }
  std::expected<void, std::string> verdict(const test::KeyPair& configured,
                                           const std::string& signature_text,
                                           const fs::path& file) {
    auto key = read_public_key(configured.configured());
    if (!key) return std::unexpected(key.error());
    auto sig = read_signature(signature_text);
    if (!sig) return std::unexpected(sig.error());
    auto digest = digest_of(file);
    return verify_package(*key, *sig, digest, "marlune 2.11.0 linux-x86_64");
  }
};

TEST_F(MinisignFixture, VerdictsAgreeWithMinisignWhereItDecides) {
  test::KeyPair ours(dir / "ours"), other(dir / "other");
  const std::string good = ours.sign(package, "marlune 2.11.0 linux-x86_64");

  auto edit_line = [](std::string text, std::size_t line, std::string replacement) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < line; ++i) start = text.find('\n', start) + 1;
    text.replace(start, text.find('\n', start) - start, replacement);
    return text;
  };
  fs::path changed = dir / "changed.bin";
  std::string bytes = test::read_text(package);
  bytes[3] ^= 1;
  test::write_text(changed, bytes);

  struct Case {
    const char* name;
    std::string signature;
    fs::path file;
    bool minisign_decides;  // minisign does not read the trusted comment's words
    std::string reason;     // empty: accepted
  };
  const Case cases[] = {
      {"good", good, package, true, ""},
      {"legacy", ours.sign(package, "marlune 2.11.0 linux-x86_64", true), package, true,
       "the legacy algorithm that signs the whole file is not accepted"},
      {"another key", other.sign(package, "marlune 2.11.0 linux-x86_64"), package, true,
       "the package was signed with another key"},
      {"package byte changed", good, changed, true, "the signature does not match the package"},
      {"trusted comment edited", edit_line(good, 2, "trusted comment: marlune 2.11.0 linux-x86_6"),
       package, true, "the trusted comment's signature does not match"},
      {"older version", ours.sign(package, "marlune 2.9.0 linux-x86_64"), package, false,
       "the trusted comment reads \"marlune 2.9.0 linux-x86_64\" instead of \"marlune 2.11.0 "
       "linux-x86_64\""},
      {"other platform", ours.sign(package, "marlune 2.11.0 linux-aarch64"), package, false,
       "the trusted comment reads \"marlune 2.11.0 linux-aarch64\" instead of \"marlune 2.11.0 "
       "linux-x86_64\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verdict(ours, c.signature, c.file);
    if (c.reason.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.reason);
    }
    if (c.minisign_decides) {
      EXPECT_EQ(ours.minisign_accepts(c.file, c.signature), c.reason.empty());
    }
  }
}

TEST_F(MinisignFixture, MalformedTextsAreRefusedWhileReading) {
  test::KeyPair ours(dir / "ours");
  std::string good = ours.sign(package, "marlune 2.11.0 linux-x86_64");
  std::string lines[4];
  std::istringstream in(good);
  for (auto& line : lines) std::getline(in, line);
  auto join = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += p + "\n";
    return out;
  };
  for (const std::string& bad : {std::string(), join({lines[0], lines[1], lines[2]}),
                                 join({lines[0], lines[1].substr(0, 40), lines[2], lines[3]}),
                                 join({lines[0], "!!!!" + lines[1].substr(4), lines[2], lines[3]}),
                                 join({lines[0], lines[1], "comment: x", lines[3]}),
                                 join({lines[0], lines[1], lines[2], lines[3].substr(0, 20)}),
                                 join({"comment: x", lines[1], lines[2], lines[3]})}) {
    EXPECT_FALSE(read_signature(bad)) << bad;
  }
  EXPECT_TRUE(read_signature(good));

  EXPECT_TRUE(read_public_key(ours.configured()));
  std::string pub = test::read_text(ours.pub());
  auto configured = [](std::string_view file) {
    return util::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  };
  std::string key_line = pub.substr(pub.find('\n') + 1);
  for (const std::string& bad : {std::string("not base64!"), configured(key_line),
                                 configured("untrusted comment: x\nAAAA\n"),
                                 configured(pub.substr(0, pub.size() - 10) + "\n")}) {
    EXPECT_FALSE(read_public_key(bad)) << bad;
  }
}

}  // namespace
}  // namespace updater
