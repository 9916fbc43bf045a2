#pragma once
// Helpers shared by the diagnostics tests: a scratch folder, environment control and the
// process-wide log folder the global log writes into.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.hpp"

namespace diagnostics::testing {

/// A fresh empty folder, removed at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "marlune-diag-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Saves the named variables, unsets them, and restores them at the end of the scope.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (const auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(n.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, std::string_view bytes);

/// Points the process's log at a scratch folder (once) and initialises it; the folder stays
/// for the life of the test process and is removed when it exits. The log keeps the folder it
/// was first opened in, so a test process has one, whatever its cases do.
inline const std::filesystem::path& process_log_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "marlune-log-XXXXXX").string();
    std::filesystem::path d = ::mkdtemp(tmpl.data());
    ::setenv("AMBRION_DIR", d.c_str(), 1);
    // The static path is gone by the time exit handlers run; keep a copy that outlives it.
    static const std::filesystem::path* doomed = new std::filesystem::path(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*doomed, ec);
    });
    (void)init();
    return d;
  }();
  return dir;
}

/// All of the process's log (in process_log_dir).
inline std::string read_app_log() {
  (void)process_log_dir();
  std::ifstream in(app_log_path(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The messages of one target's records in the process's log (process_log_dir), written after
/// construction or the last take(), each without its record prefix.
class LogTail {
 public:
  explicit LogTail(std::string_view target) : tag_("] [" + std::string(target) + "] (thread=") {
    start_ = read_app_log().size();
  }
  std::vector<std::string> take() {
    std::size_t end = 0;
    auto out = read(end);
    start_ = end;
    return out;
  }
  /// The same messages, left for take().
  std::vector<std::string> peek() const {
    std::size_t end = 0;
    return read(end);
  }

 private:
  // The messages after start_; `end` is where the log ended.
  std::vector<std::string> read(std::size_t& end) const {
    const std::string text = read_app_log();
    end = text.size();
    std::vector<std::string> out;
    std::istringstream lines(text.substr(std::min(start_, text.size())));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find(tag_);
      if (at == std::string::npos) continue;
      auto stop = line.find(") ", at + tag_.size());
      if (stop != std::string::npos) out.push_back(line.substr(stop + 2));
    }
    return out;
  }

  std::string tag_;
  std::size_t start_ = 0;
};

}  // namespace diagnostics::testing
