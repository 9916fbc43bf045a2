#include "util/persisted_switch.hpp"

#include "util/io.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace util {

std::optional<bool> PersistedSwitch::init(const std::filesystem::path& path) {
  std::optional<bool> restored;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto content = read_file(path);
    if (content && is_valid_utf8(*content)) {
      auto value = parse_json_strict(trim_unicode_whitespace(*content));
      if (value && value->is_boolean()) restored = value->get<bool>();
    }
  }
  std::lock_guard lock(mutex_);
  if (restored) value_.store(*restored, std::memory_order_relaxed);
  if (!path_) path_ = path;
  return restored;
}

std::expected<void, std::string> PersistedSwitch::set(bool value) {
  std::lock_guard lock(mutex_);
  value_.store(value, std::memory_order_relaxed);
  if (!path_) return {};
  return atomic_write_file(*path_, value ? "true" : "false");
}

}  // namespace util
