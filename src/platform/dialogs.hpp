#pragma once
// Native file dialogs. Called on the main thread; they block until the user closes them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  /// A multi-selection open-files dialog; the chosen paths in order, empty when cancelled.
  virtual std::vector<std::string> pick_files(const std::string& title) = 0;
  /// A folder chooser; the chosen folder, or nullopt when cancelled.
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  /// A save panel with the name field filled; asks before replacing an existing file. The
  /// chosen path, or nullopt when cancelled (always, without a desktop).
  virtual std::optional<std::string> save_file(const std::string& title,
                                               const std::string& proposed_name) {
    (void)title;
    (void)proposed_name;
    return std::nullopt;
  }
};

/// The process-wide dialogs; without a desktop every dialog answers as cancelled. The caller
/// shares them, so a replacement installed meanwhile never destroys them under the call.
std::shared_ptr<Dialogs> dialogs();
/// Installs the dialogs of the running shell (or a scripted set in tests); null removes them.
void set_dialogs(std::shared_ptr<Dialogs> replacement);

}  // namespace platform
