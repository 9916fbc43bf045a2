#pragma once
// The flash-connect switch: when on, pairing refuses peers that pair directly with this
// machine's device code, and discovery advertises that. Persisted in disallow_flash.json.

#include <expected>
#include <filesystem>
#include <string>

#include "util/persisted_switch.hpp"

namespace flash_config {

/// One switch and the file that keeps it.
class FlashSetting {
 public:
  /// Restores the switch from `data_dir/disallow_flash.json` when it holds a JSON boolean
  /// (surrounding white space allowed); anything else leaves the switch as it is. The first
  /// call fixes the file later writes go to.
  void init(const std::filesystem::path& data_dir);

  /// Sets the switch, then writes the file atomically when init has run. A write failure is
  /// logged and returned; the switch keeps the new value either way.
  std::expected<void, std::string> set(bool value);

  bool get() const { return switch_.get(); }

 private:
  util::PersistedSwitch switch_;
};

/// The process-wide setting.
FlashSetting& process_setting();

/// Shortcuts on the process-wide setting.
bool disallow_flash();
void init(const std::filesystem::path& data_dir);
std::expected<void, std::string> set_disallow_flash(bool value);

}  // namespace flash_config
