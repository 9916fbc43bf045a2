#pragma once
// Test helpers: a private log folder for the test process and the clipboard lines written
// since a mark, with their record prefix removed.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/test_support.hpp"

namespace clipboard::testing {

/// Points this process's log at a folder of its own before anything is logged (test cases
/// run as parallel processes and would otherwise share one file).
inline void use_private_log_dir() { (void)diagnostics::testing::process_log_dir(); }

inline std::string read_app_log() {
  std::ifstream in(diagnostics::app_log_path(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The messages of "clipboard" records written after construction (or the last take()).
class LogTail {
 public:
  LogTail() {
    use_private_log_dir();
    start_ = read_app_log().size();
  }
  std::vector<std::string> take() {
    std::string text = read_app_log();
    std::vector<std::string> out;
    std::istringstream lines(text.substr(std::min(start_, text.size())));
    start_ = text.size();
    for (std::string line; std::getline(lines, line);) {
      const std::string tag = "] [clipboard] (thread=";
      auto at = line.find(tag);
      if (at == std::string::npos) continue;
      auto end = line.find(") ", at + tag.size());
      if (end != std::string::npos) out.push_back(line.substr(end + 2));
    }
    return out;
  }

 private:
  std::size_t start_ = 0;
};

}  // namespace clipboard::testing
