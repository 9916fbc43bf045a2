#include "settings/flash_config.hpp"

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "util/io.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace flash_config {
namespace {

constexpr std::string_view TARGET = "flash_config";
constexpr std::string_view FILE_NAME = "disallow_flash.json";

std::string_view text_of(bool v) { return v ? "true" : "false"; }

}  // namespace

void FlashSetting::init(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / FILE_NAME;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto content = util::read_file(path);
    if (content && util::is_valid_utf8(*content)) {
      auto value = util::parse_json_strict(util::trim_unicode_whitespace(*content));
      if (value && value->is_boolean()) {
        bool on = value->get<bool>();
        value_.store(on, std::memory_order_relaxed);
        diagnostics::log_info(
            TARGET, fmt::format("restored disallow_flash state from disk: {}", text_of(on)));
      }
    }
  }
  std::lock_guard lock(mutex_);
  if (!path_) path_ = path;
}

std::expected<void, std::string> FlashSetting::set(bool value) {
  value_.store(value, std::memory_order_relaxed);
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(mutex_);
    path = path_;
  }
  std::expected<void, std::string> written;
  if (path) {
    written = util::atomic_write_file(*path, text_of(value));
    if (!written) {
      diagnostics::log_info(TARGET,
                            fmt::format("disallow_flash write failed error={}", written.error()));
    }
  }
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
