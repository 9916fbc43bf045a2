#include "platform/updater/manifest.hpp"

#include <gtest/gtest.h>

namespace updater {
namespace {

const platform::SemanticVersion kRunning = platform::parse_semantic_version("2.10.1").value();

std::string manifest(std::string version, std::string entry, std::string extra = "") {
  return R"({"version": ")" + version + R"(", "notes": "Fixes", )" + extra +
         R"("platforms": {"linux-aarch64": {"url": "http://example.org/x"}, "linux-x86_64": )" +
         entry + "}}";
}
const std::string kEntry =
    R"({"url": "https://releases.example.invalid/m", "size": 31457280, "signature": "sig"})";

TEST(ReleaseManifest, ReadsThisPlatformsRelease) {
  auto read = read_manifest(manifest("2.11.0", kEntry, R"("date": "2026-12-01T10:00:00Z", )"),
                            kRunning, "linux-x86_64");
  ASSERT_TRUE(read && *read) << read.error().detail;
  const Release& r = **read;
  EXPECT_EQ(r.version_text, "2.11.0");
  EXPECT_EQ(r.notes, "Fixes");
  EXPECT_EQ(r.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(r.url, "https://releases.example.invalid/m");
  EXPECT_EQ(r.size, 31457280u);
  EXPECT_EQ(r.signature, "sig");

  // Notes default to "", the date may be absent, unknown keys are ignored.
  auto plain = read_manifest(
      R"({"version": "3.0.0", "extra": 1, "platforms": {"linux-x86_64": )" + kEntry + "}}",
      kRunning, "linux-x86_64");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->notes, "");
  EXPECT_FALSE((*plain)->date);
}

TEST(ReleaseManifest, EqualOrOlderVersionsAreNoUpdate) {
  for (const char* version : {"2.10.1", "2.10.0", "2.10.1-rc.1", "2.10.1+b", "1.0.0"}) {
    auto read = read_manifest(manifest(version, kEntry), kRunning, "linux-x86_64");
    ASSERT_TRUE(read) << version;
    EXPECT_FALSE(*read) << version;
  }
}

TEST(ReleaseManifest, RefusalsNameTheirCause) {
  struct Case {
    const char* name;
    std::string body;
    ManifestError kind;
    std::string detail;
  };
  const Case cases[] = {
      {"not JSON", "<html>", ManifestError::invalid, ""},
      {"duplicate key", R"({"version": "2.11.0", "version": "2.12.0", "platforms": {}})",
       ManifestError::invalid, "duplicate key"},
      {"no version", R"({"platforms": {}})", ManifestError::invalid, "version"},
      {"short version", manifest("2.10", kEntry), ManifestError::invalid, "2.10"},
      {"bad date", manifest("2.11.0", kEntry, R"("date": "yesterday", )"), ManifestError::invalid,
       "date"},
      {"missing platform",
       R"({"version": "2.11.0", "platforms": {"linux-aarch64": )" + kEntry + "}}",
       ManifestError::no_platform, "linux-x86_64"},
      {"http elsewhere",
       manifest("2.11.0", R"({"url": "http://10.0.0.1/m", "size": 1, "signature": "s"})"),
       ManifestError::invalid, "is not https"},
      {"size 0",
       manifest("2.11.0", R"({"url": "https://a.invalid/m", "size": 0, "signature": "s"})"),
       ManifestError::invalid, "`size` 0"},
      {"size over the limit",
       manifest("2.11.0", R"({"url": "https://a.invalid/m", "size": 536870913, "signature": "s"})"),
       ManifestError::invalid, "`size` 536870913"},
      {"no signature", manifest("2.11.0", R"({"url": "https://a.invalid/m", "size": 5})"),
       ManifestError::invalid, "signature"},
      {"64 KiB + 1", manifest("2.11.0", kEntry) + std::string(65537, ' '), ManifestError::invalid,
       "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    auto read = read_manifest(c.body, kRunning, "linux-x86_64");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
    EXPECT_NE(read.error().detail.find(c.detail), std::string::npos)
        << c.name << ": " << read.error().detail;
  }
}

TEST(ReleaseManifest, OnlyHttpsOrLoopbackHttpIsFetched) {
  for (const char* ok : {"https://a.invalid/x", "http://127.0.0.1:8080/m", "http://localhost/m",
                         "http://[::1]:99/m"})
    EXPECT_TRUE(check_fetch_url(ok)) << ok;
  for (const char* bad :
       {"http://example.org/m", "ftp://127.0.0.1/m", "http://127.0.0.1.evil.invalid/m",
        "http://localhost@evil.invalid/m", "file:///etc/passwd", "https://", "HTTP://x/"})
    EXPECT_FALSE(check_fetch_url(bad)) << bad;
}

}  // namespace
}  // namespace updater
