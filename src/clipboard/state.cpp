#include <sys/stat.h>

#include <algorithm>

#include "clipboard/clipboard.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/crypto/siphash.hpp"
#include "util/io.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace clipboard {

void SyncState::init(const std::filesystem::path& data_dir) {
  if (auto restored = switch_.init(data_dir / "clipboard_sync.json"))
    diagnostics::log_info("clipboard", std::string("restored clipboard sync state from disk: ") +
                                           (*restored ? "true" : "false"));
}

std::expected<void, std::string> SyncState::set_sync(bool enabled) {
  if (enabled) {
    last_text_fingerprint_.set(std::nullopt);
    last_image_fingerprint_.set(std::nullopt);
    last_seen_change_count_ = 0;
    remote_write_change_count_ = 0;
  }
  // The switch and its file change together, under the switch's lock.
  std::expected<void, std::string> result;
  if (auto written = switch_.set(enabled); !written)
    result = std::unexpected("ERR_SETTINGS_WRITE: " + written.error());
  diagnostics::log_info("clipboard",
                        std::string("clipboard sync set to: ") + (enabled ? "true" : "false"));
  if (enabled) {
    std::vector<std::shared_ptr<std::function<bool()>>> listeners;
    {
      std::lock_guard lock(listeners_mutex_);
      listeners = enabled_listeners_;
    }
    // Called without the lock: a listener may take locks of its own.
    std::vector<std::shared_ptr<std::function<bool()>>> gone;
    for (auto& wake : listeners)
      if (!(*wake)()) gone.push_back(wake);
    if (!gone.empty()) {
      std::lock_guard lock(listeners_mutex_);
      std::erase_if(enabled_listeners_, [&](const auto& wake) {
        return std::find(gone.begin(), gone.end(), wake) != gone.end();
      });
    }
  }
  return result;
}

void SyncState::on_enabled(std::function<bool()> wake) {
  std::lock_guard lock(listeners_mutex_);
  enabled_listeners_.push_back(std::make_shared<std::function<bool()>>(std::move(wake)));
}

void SyncState::reset() {
  last_text_fingerprint_.set(std::nullopt);
  last_seen_change_count_ = 0;
  remote_write_change_count_ = 0;
}

std::uint64_t text_fingerprint(std::string_view text) {
  crypto::SipHasher<1, 3> h;
  h.update(text);
  const std::uint8_t end = 0xff;
  h.update(std::span(&end, 1));
  return h.finalize();
}

std::uint64_t image_fingerprint(std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> pixels) {
  crypto::SipHasher<1, 3> h;
  auto put64 = [&h](std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(v >> (8 * i));
    h.update(std::span<const std::uint8_t>(b, 8));
  };
  put64(width);
  put64(height);
  put64(pixels.size());
  const std::size_t step = std::max<std::size_t>(1, pixels.size() / 128);
  for (std::size_t at = 0; at < pixels.size(); at += step) h.update(pixels.subspan(at, 1));
  return h.finalize();
}

SyncState& process_state() {
  static SyncState state;
  return state;
}

void init(const std::filesystem::path& data_dir) { process_state().init(data_dir); }
std::expected<void, std::string> set_clipboard_sync(bool enabled) {
  return process_state().set_sync(enabled);
}
void reset_sync_state() { process_state().reset(); }
bool clipboard_sync_enabled() { return process_state().enabled(); }

}  // namespace clipboard
