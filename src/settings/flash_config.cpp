#include "settings/flash_config.hpp"

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"

namespace flash_config {
namespace {

constexpr std::string_view TARGET = "flash_config";
constexpr std::string_view FILE_NAME = "disallow_flash.json";

std::string_view text_of(bool v) { return v ? "true" : "false"; }

}  // namespace

void FlashSetting::init(const std::filesystem::path& data_dir) {
  if (auto restored = switch_.init(data_dir / FILE_NAME))
    diagnostics::log_info(
        TARGET, fmt::format("restored disallow_flash state from disk: {}", text_of(*restored)));
}

std::expected<void, std::string> FlashSetting::set(bool value) {
  auto written = switch_.set(value);
  if (!written)
    diagnostics::log_info(TARGET,
                          fmt::format("disallow_flash write failed error={}", written.error()));
  diagnostics::log_info(TARGET, fmt::format("disallow_flash set to: {}", text_of(value)));
  return written;
}

FlashSetting& process_setting() {
  // Never destroyed: pairing threads may read the switch while the process exits.
  static FlashSetting* setting = new FlashSetting;
  return *setting;
}

bool disallow_flash() { return process_setting().get(); }
void init(const std::filesystem::path& data_dir) { process_setting().init(data_dir); }
std::expected<void, std::string> set_disallow_flash(bool value) {
  return process_setting().set(value);
}

}  // namespace flash_config
