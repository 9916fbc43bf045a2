#pragma once
// The shell's self-updater: reads the release manifest, downloads this platform's package into
// the program's folder while hashing it, checks its minisign signature against the configured
// key and replaces the program file atomically. One transfer at a time, on a thread of its own;
// nothing here runs on the caller's thread but the hand-over.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "platform/shell/app_context.hpp"

namespace updater {

/// What the updater works from: the application configuration and the running program, never
/// the environment or files.
struct UpdaterSettings {
  std::string endpoint;  // the release manifest's address
  std::string pubkey;    // base64 text of a minisign public-key file
  platform::SemanticVersion running_version;
  std::string platform_key;            // "linux-" + the CPU architecture
  std::filesystem::path program_path;  // readlink("/proc/self/exe") at start
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds manifest_timeout{30};
  std::uint32_t low_speed_bytes = 1024;     // per second, below which a download...
  std::chrono::seconds low_speed_time{30};  // ...ends after this long
  std::string ca_file;                      // tests only: an extra authority to trust
};

/// "linux-" + uname's machine name.
std::string current_platform_key();

/// Builds the settings from the shell's configuration (`plugins.updater`) and package version.
UpdaterSettings settings_from_context(const platform::AppContext& context,
                                      std::filesystem::path program_path);

/// A newer release found by `check`.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::string notes;
};

/// One progress report of a download: Started (content_length = the package size), Progress
/// (chunk_length = bytes since the previous report, at most every 100 ms), Finished.
struct Progress {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::uint64_t length = 0;
};

class Updater {
 public:
  using CheckDone = std::function<void(std::expected<std::optional<UpdateInfo>, std::string>)>;
  using Done = std::function<void(std::expected<void, std::string>)>;
  using OnProgress = std::function<void(const Progress&)>;

  explicit Updater(UpdaterSettings settings);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  /// Each call returns at once; `done` runs on the updater's thread (or at once with the
  /// "already running" error while another operation runs).
  void check(CheckDone done);
  /// Downloads and verifies the checked release and keeps it staged.
  void download(std::string version, OnProgress progress, Done done);
  /// Installs the staged release over the program file.
  void install(std::string version, Done done);
  void download_and_install(std::string version, OnProgress progress, Done done);
  /// Aborts a running transfer within a second, removes any temporary file and waits for the
  /// thread. Later calls work again.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The shell calls "plugin:updater|check", "|download", "|install" and "|download_and_install",
/// answered from the updater's thread; progress goes to the page as "marlune://updater-progress".
std::unordered_map<std::string, platform::PluginCommand> plugin_commands(
    std::shared_ptr<Updater> updater);

}  // namespace updater
