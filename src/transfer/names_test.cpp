#include "transfer/names.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "util/io.hpp"

namespace transfer {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-names-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name, const std::string& bytes = "") {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

std::string pattern(std::size_t size, std::uint8_t salt = 0) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i + salt) % 251);
  return s;
}

// The expected hash, built from its definition and hashed by the b3sum tool.
std::string b3sum_expected(const fs::path& dir, const std::string& content) {
  std::string input;
  std::uint64_t size = content.size();
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(size >> (8 * i)));
  const std::size_t mib = 1 << 20;
  input += content.substr(0, mib);
  if (size > 2 * mib) input += content.substr(content.size() - mib);
  fs::path in = dir / "expected.bin";
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "b3sum --no-names '" + in.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? std::string(buf, 64) : "";
  if (p) ::pclose(p);
  return out;
}

TEST_F(TempDir, FastHashMatchesItsDefinition) {
  const std::size_t mib = 1 << 20;
  for (std::size_t size : {std::size_t(0), mib + mib / 2, 2 * mib, 2 * mib + 1, 5 * mib}) {
    std::string content = pattern(size);
    touch("f", content);
    auto h = hash::compute_fast_hash((dir_ / "f").string());
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(*h, b3sum_expected(dir_, content)) << size;
  }
  // The bytes between the head and the tail do not count.
  std::string a = pattern(mib + mib / 2), b = a;
  b[mib + 10] ^= 1;
  touch("a", a);
  touch("b", b);
  EXPECT_EQ(hash::compute_fast_hash((dir_ / "a").string()),
            hash::compute_fast_hash((dir_ / "b").string()));
}

TEST_F(TempDir, FastHashErrors) {
  auto folder = hash::compute_fast_hash(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "ERR_HASH_READ_HEAD: " + util::io_error_text(EISDIR));
  auto missing = hash::compute_fast_hash((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ERR_HASH_OPEN: " + util::io_error_text(ENOENT));
}

TEST(TransferNames, DisplayNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/report.pdf", "report.pdf"},
      {"a:b?.txt", "a_b_.txt"},
      {"...hidden...", "hidden"},
      {"   ", "unnamed_file"},
      {"...", "unnamed_file"},
      {"\t", "_"},
      {" .profile ", ".profile"},
      {". x .", "x"},
      {"dir/..", "unnamed_file"},
      {"", "unnamed_file"},
      {"x\x7F\xE4\xB8\xAD", "x_\xE4\xB8\xAD"},
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cache::display_name(in), out) << in;
  EXPECT_EQ(cache::sanitize_file_name("a\"*/:<>?\\|b"), "a_________b");
  // Every bidirectional override and isolate, and the characters either side of them.
  EXPECT_EQ(cache::sanitize_file_name("\u2029\u202A\u202B\u202C\u202D\u202E\u202F"),
            "\u2029_____\u202F");
  EXPECT_EQ(cache::sanitize_file_name("\u2065\u2066\u2067\u2068\u2069\u206A"), "\u2065____\u206A");
  EXPECT_EQ(cache::sanitize_file_name(std::string("\0\n\x1F\x7F\xC2\x80", 6)), "____\xC2\x80");
}

TEST(TransferNames, PathHelpers) {
  EXPECT_EQ(names::last_plain_component("/a/b.txt"), "b.txt");
  EXPECT_EQ(names::last_plain_component("a/b/"), "b");
  EXPECT_EQ(names::last_plain_component(".."), "");
  struct Case {
    const char* name;
    const char* stem;
    std::optional<std::string> ext;
  };
  const Case cases[] = {{"archive.tar.gz", "archive.tar", "gz"},
                        {"notes", "notes", {}},
                        {".profile", ".profile", {}},
                        {"a.", "a", ""},
                        {"..", "..", {}}};
  for (const auto& c : cases) {
    auto s = names::split_stem(c.name);
    EXPECT_EQ(s.stem, c.stem) << c.name;
    EXPECT_EQ(s.extension, c.ext) << c.name;
  }
  EXPECT_EQ(names::quoted("a\"b\\c\n\xff"), "\"a\\\"b\\\\c\\n\\xff\"");
}

TEST_F(TempDir, UniqueNames) {
  for (const char* f :
       {"a.txt", "a (1).txt", "archive.tar.gz", "notes", ".profile", "a.", "x_evil.txt"})
    touch(f);
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "a (2).txt"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"notes", "notes (1)"},
      {".profile", ".profile (1)"},
      {"a.", "a (1)."},
      {"fresh.txt", "fresh.txt"},
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"..", "file"},
      {"", "file"},
      // A peer's name is cleaned by the same rules as an upload's.
      {std::string("x\0evil.txt", 10), "x_evil (1).txt"},
      {"a\\b\u202E.txt", "a_b_.txt"},
  };
  for (const auto& [in, out] : cases) {
    auto p = cache::generate_unique_filename(dir_, in);
    EXPECT_EQ(p, dir_ / out) << in;
    EXPECT_EQ(p.parent_path(), dir_) << in;
  }
  // A folder with a NUL names nothing: the search ends at once instead of testing "dir_" forever.
  const fs::path cut = dir_.string() + std::string("\0sub", 4);
  EXPECT_EQ(cache::generate_unique_filename(cut, "a.txt"), cut / "a.txt");

  auto token = cache::generate_random_token().value();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace transfer
