#include "transfer/folders.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "settings/i18n.hpp"
#include "util/utf8.hpp"

namespace transfer {
namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An absolute HOME, or nothing.
std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || *h != '/' || !util::is_valid_utf8(h)) return std::nullopt;
  return fs::path(h);
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs ("$HOME/..." or an absolute path).
std::optional<fs::path> xdg_download_dir(const std::optional<fs::path>& home_dir) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path dirs;
  if (config && *config == '/') {
    dirs = fs::path(config) / "user-dirs.dirs";
  } else if (home_dir) {
    dirs = *home_dir / ".config" / "user-dirs.dirs";
  } else {
    return std::nullopt;
  }
  std::ifstream in(dirs);
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("$HOME/") || value == "$HOME") {
      if (!home_dir) continue;
      value = home_dir->string() + value.substr(5);
    }
    if (!value.empty() && value.front() == '/') found = fs::path(value);
  }
  return found;
}

fs::path temporary_dir() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  if (ec || !t.is_absolute()) return "/tmp";
  return t;
}

}  // namespace

std::optional<std::string> pick_folder() {
  auto title = std::string(i18n::native_text(i18n::NativeText::DownloadFolderTitle));
  auto folder = platform::dialogs()->pick_folder(title);
  if (!folder) return std::nullopt;
  return util::utf8_lossy(*folder);
}

std::optional<std::string> save_file_dialog(const std::string& file_name) {
  auto title = std::string(i18n::native_text(i18n::NativeText::SaveAsTitle));
  auto chosen = platform::dialogs()->save_file(title, file_name);
  if (!chosen) return std::nullopt;
  return util::utf8_lossy(*chosen);
}

std::expected<void, std::string> show_in_folder(const std::string& path) {
  if (!path_exists(path)) return std::unexpected(std::string("FILE_NOT_FOUND"));
  if (auto shown = platform::opener()->reveal(path); !shown) {
    return std::unexpected("ERR_TRANSFER_OPEN_FINDER: " + shown.error());
  }
  return {};
}

fs::path get_default_downloads_dir() {
  auto home_dir = home();
  if (auto xdg = xdg_download_dir(home_dir); xdg && is_folder(*xdg)) return *xdg;
  if (home_dir && path_exists(*home_dir / "Downloads")) return *home_dir / "Downloads";
  return temporary_dir();
}

}  // namespace transfer
