#pragma once
// The process-wide clipboard-sync switch, kept in clipboard_sync.json.

#include <expected>
#include <filesystem>
#include <string>

namespace clipboard {

/// Restores the switch from data_dir/clipboard_sync.json (a JSON boolean, white space
/// around it allowed) and fixes the file later changes go to.
void init(const std::filesystem::path& data_dir);
/// Sets the switch and rewrites the file ("true" or "false"); a write failure is returned as
/// "ERR_SETTINGS_WRITE: ..." while the switch keeps its new value.
std::expected<void, std::string> set_clipboard_sync(bool enabled);
/// The switch (off until restored or set).
bool clipboard_sync_enabled();

}  // namespace clipboard
