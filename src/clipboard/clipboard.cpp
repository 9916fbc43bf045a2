#include "clipboard/clipboard.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "diagnostics/diagnostics.hpp"
#include "util/io.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace clipboard {
namespace {
std::atomic<bool> g_enabled{false};
std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path;
}  // namespace

void init(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / "clipboard_sync.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (auto text = util::read_file(path)) {
      auto doc = util::parse_json_strict(util::trim_unicode_whitespace(*text));
      if (doc && doc->is_boolean()) {
        g_enabled = doc->get<bool>();
        diagnostics::log_info("clipboard",
                              std::string("restored clipboard sync state from disk: ") +
                                  (g_enabled ? "true" : "false"));
      }
    }
  }
  std::lock_guard lock(g_path_mutex);
  g_path = path;
}

std::expected<void, std::string> set_clipboard_sync(bool enabled) {
  g_enabled = enabled;
  std::expected<void, std::string> result;
  {
    std::lock_guard lock(g_path_mutex);
    if (g_path) {
      auto written =
          util::atomic_write_file(*g_path, enabled ? "true" : "false", util::with_umask(0666));
      if (!written) result = std::unexpected("ERR_SETTINGS_WRITE: " + written.error());
    }
  }
  diagnostics::log_info("clipboard",
                        std::string("clipboard sync set to: ") + (enabled ? "true" : "false"));
  return result;
}

bool clipboard_sync_enabled() { return g_enabled.load(); }

}  // namespace clipboard
