#pragma once
// Opens web addresses and folders with the desktop's default application.

#include <expected>
#include <memory>
#include <string>

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  /// Starts the opener for one target without waiting for it; the error is the system's text
  /// when it cannot be started.
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
  /// Shows an item selected in its folder in the file manager; where that cannot be done, opens
  /// the folder holding it. Only a failure to start counts.
  virtual std::expected<void, std::string> reveal(const std::string& path);
};

/// The process-wide opener (xdg-open unless replaced). The caller shares it, so a replacement
/// installed meanwhile never destroys it under the call.
std::shared_ptr<Opener> opener();
/// Replaces the process-wide opener (tests record calls); null restores xdg-open.
void set_opener(std::shared_ptr<Opener> replacement);

}  // namespace platform
