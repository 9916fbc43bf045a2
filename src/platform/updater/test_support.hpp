#pragma once
// Release fixtures made by Debian's minisign: key pairs, signed packages, and the configured
// form of a public key (the base64 text of the public-key file).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "util/base64.hpp"

namespace updater::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

/// A new empty folder for the running test, named after it and unique to this process: ctest
/// runs the cases of one binary side by side, and other builds may run the same case at the
/// same moment. The fixture removes it at the end.
inline std::filesystem::path fresh_test_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      (std::filesystem::path(::testing::TempDir()) /
       (std::string("marlune_") + info->test_suite_name() + "_" + info->name() + "_XXXXXX"))
          .string();
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + name);
  return name;
}

inline int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

/// A minisign key pair in its own folder.
struct KeyPair {
  std::filesystem::path dir;
  explicit KeyPair(const std::filesystem::path& folder) : dir(folder) {
    std::filesystem::create_directories(dir);
    int rc = run("minisign -G -f -W -p '" + (dir / "key.pub").string() + "' -s '" +
                 (dir / "key.sec").string() + "'");
    if (rc != 0) ADD_FAILURE() << "minisign -G failed";
  }
  std::filesystem::path pub() const { return dir / "key.pub"; }
  /// The form the configuration holds.
  std::string configured() const {
    std::string file = read_text(pub());
    return util::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  }
  /// Signs `file` with this trusted comment and returns the ".minisig" text.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                   bool legacy = false) const {
    auto sig = file.string() + ".minisig";
    std::filesystem::remove(sig);
    int rc = run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                 (dir / "key.sec").string() + "' -t '" + trusted_comment + "' -m '" +
                 file.string() + "' -x '" + sig + "'");
    if (rc != 0) ADD_FAILURE() << "minisign -S failed";
    return read_text(sig);
  }
  /// minisign's own verdict, requiring the prehashed algorithm as the updater does.
  bool minisign_accepts(const std::filesystem::path& file, const std::string& signature) const {
    auto sig = file.string() + ".check.minisig";
    write_text(sig, signature);
    return run("minisign -V -H -q -p '" + pub().string() + "' -m '" + file.string() + "' -x '" +
               sig + "'") == 0;
  }
};

}  // namespace updater::test
