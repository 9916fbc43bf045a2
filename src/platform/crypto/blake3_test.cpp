#include "platform/crypto/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/crypto/blake3_detail.hpp"
#include "platform/crypto/test_support.hpp"

namespace crypto {
namespace {

using test::hex;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i % 251);
  return v;
}

// Runs b3sum over the given files and returns one hex digest per file.
std::vector<std::string> b3sum(const std::string& args, const std::vector<std::string>& files) {
  std::string cmd = "b3sum --no-names " + args;
  for (const auto& f : files) cmd += " '" + f + "'";
  std::vector<std::string> lines;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return lines;
  char buf[4096];
  while (fgets(buf, sizeof buf, pipe)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  pclose(pipe);
  return lines;
}

class Blake3Reference : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("marlune-blake3-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(std::size_t n) {
    auto path = (dir_ / std::to_string(n)).string();
    auto data = pattern(n);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return path;
  }

  std::filesystem::path dir_;
};

// Lengths around block (64), chunk (1024) and subtree boundaries, and one large odd size.
const std::vector<std::size_t> kLengths = {0,    1,    63,   64,   65,    1023,   1024,
                                           1025, 2048, 2049, 3072, 31744, 102400, (1 << 20) + 7};

TEST_F(Blake3Reference, OneShotMatchesB3sum) {
  std::vector<std::string> files;
  for (auto n : kLengths) files.push_back(write(n));
  auto expected = b3sum("", files);
  ASSERT_EQ(expected.size(), kLengths.size())
      << "b3sum did not run (is the b3sum package installed?)";
  // Both builds of the multi-chunk path (inputs above 8 KiB use it) must agree with b3sum.
  for (bool baseline : {false, true}) {
    detail::blake3_force_baseline_for_testing(baseline);
    for (std::size_t i = 0; i < kLengths.size(); ++i)
      EXPECT_EQ(hex(blake3(pattern(kLengths[i]))), expected[i])
          << "length " << kLengths[i] << (baseline ? " (baseline build)" : "");
  }
  detail::blake3_force_baseline_for_testing(false);
}

TEST_F(Blake3Reference, OddSizedUpdatesGiveTheSameDigest) {
  const std::size_t pieces[] = {1, 7, 63, 64, 65, 1000, 1024, 1025, 4097, 8193, 20000};
  for (auto n : kLengths) {
    auto data = pattern(n);
    auto whole = blake3(data);
    for (std::size_t start = 0; start < std::size(pieces); ++start) {
      Blake3 h;
      std::size_t pos = 0, k = start;
      while (pos < n) {
        std::size_t take = std::min(pieces[k++ % std::size(pieces)], n - pos);
        h.update(std::span(data).subspan(pos, take));
        pos += take;
      }
      EXPECT_EQ(h.finalize(), whole) << "length " << n << " pieces from " << start;
    }
  }
}

TEST_F(Blake3Reference, FinalizeLeavesStateUsable) {
  auto data = pattern(5000);
  Blake3 h;
  h.update(std::span(data).first(2000));
  EXPECT_EQ(h.finalize(), blake3(std::span(data).first(2000)));
  h.update(std::span(data).subspan(2000));
  EXPECT_EQ(h.finalize(), blake3(data));
}

TEST_F(Blake3Reference, ExtendedOutputMatchesB3sum) {
  for (std::size_t n : {0u, 1025u, 4096u}) {
    auto file = write(n);
    for (std::size_t out_len : {1u, 31u, 64u, 65u, 200u}) {
      auto expected = b3sum("--length " + std::to_string(out_len), {file});
      ASSERT_EQ(expected.size(), 1u);
      Blake3 h;
      h.update(pattern(n));
      std::vector<std::uint8_t> out(out_len);
      h.finalize(out);
      EXPECT_EQ(hex(out), expected[0]) << "input " << n << " output " << out_len;
    }
  }
}

}  // namespace
}  // namespace crypto
