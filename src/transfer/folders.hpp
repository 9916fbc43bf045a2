#pragma once
// The native dialogs, the file manager and the default folder of the file drawer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace transfer {

/// The folder chooser; main thread. Nothing when cancelled.
std::optional<std::string> pick_folder();
/// The save panel with `file_name` proposed; main thread. Nothing when cancelled.
std::optional<std::string> save_file_dialog(const std::string& file_name);
/// Shows the file in its folder: "FILE_NOT_FOUND" when it is gone, or
/// "ERR_TRANSFER_OPEN_FINDER: {}" when no file manager could be started.
std::expected<void, std::string> show_in_folder(const std::string& path);
/// XDG_DOWNLOAD_DIR when it names an existing folder, else HOME/Downloads when it exists,
/// else the temporary directory. Always absolute.
std::filesystem::path get_default_downloads_dir();

}  // namespace transfer
