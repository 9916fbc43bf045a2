// Bodies of the file commands that need no peer: path inspection, dialogs, folders and the
// clipboard-sync switch.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "clipboard/clipboard.hpp"
#include "commands/bodies.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "settings/i18n.hpp"
#include "transfer/record.hpp"
#include "util/utf8.hpp"

namespace commands {
namespace {

// $XDG_DOWNLOAD_DIR from the user's user-dirs.dirs, else ~/Downloads.
std::filesystem::path default_downloads_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path home_dir = home ? home : "";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path dirs =
      (config && *config == '/' ? std::filesystem::path(config) : home_dir / ".config") /
      "user-dirs.dirs";
  std::ifstream in(dirs);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("$HOME")) value = home_dir.string() + value.substr(5);
    if (!value.empty() && value.front() == '/') return value;
  }
  return home_dir / "Downloads";
}

}  // namespace

platform::BridgeResult body_inspect_transfer_paths(Call& c) {
  util::OrderedJson rows = util::OrderedJson::array();
  for (const auto& row : transfer::inspect_paths(c.args.text_list("paths").value())) {
    rows.push_back(util::OrderedJson::parse(row.to_json()));
  }
  return rows;
}

platform::BridgeResult body_show_file_in_folder(Call& c) {
  std::string path = c.args.text("path").value();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("FILE_NOT_FOUND"));
  // File managers reached through xdg-open cannot select an item; show the folder holding it.
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (auto opened = platform::opener()->open(folder.string()); !opened) {
    return std::unexpected("ERR_TRANSFER_OPEN_FINDER: " + opened.error());
  }
  return nullptr;
}

platform::BridgeResult body_pick_transfer_files(Call&) {
  auto title = std::string(i18n::native_text(i18n::NativeText::UploadFilesTitle));
  util::OrderedJson paths = util::OrderedJson::array();
  for (const auto& p : platform::dialogs()->pick_files(title)) paths.push_back(util::utf8_lossy(p));
  return paths;
}

platform::BridgeResult body_pick_download_directory(Call&) {
  auto title = std::string(i18n::native_text(i18n::NativeText::DownloadFolderTitle));
  auto folder = platform::dialogs()->pick_folder(title);
  if (!folder) return nullptr;
  return util::utf8_lossy(*folder);
}

platform::BridgeResult body_get_default_downloads_dir(Call&) {
  return util::utf8_lossy(default_downloads_dir().string());
}

platform::BridgeResult body_get_clipboard_sync(Call&) {
  return clipboard::clipboard_sync_enabled();
}

platform::BridgeResult body_set_clipboard_sync(Call& c) {
  if (auto r = clipboard::set_clipboard_sync(c.args.flag("enabled").value()); !r) {
    return std::unexpected(r.error());
  }
  return nullptr;
}

}  // namespace commands
