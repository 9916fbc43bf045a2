#include <fmt/format.h>

#include <random>

#include "clipboard/clipboard.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/crypto/siphash.hpp"
#include "platform/png/png.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace clipboard {
namespace {

void log(std::string_view message) { diagnostics::log_info("clipboard", message); }

std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

// The hash a log line shows for a text. It is keyed with a key of this process only: next to
// the exact length, a hash anyone can compute would let a short copied secret be guessed.
std::uint64_t text_log_hash(std::string_view text) {
  static const crypto::SipKey key = [] {
    crypto::SipKey k{};
    if (!util::fill_random(k)) {
      // Without the kernel's entropy, the library's source still keeps the key unguessable
      // from the log alone.
      std::random_device device;
      for (auto& b : k) b = std::uint8_t(device());
    }
    return k;
  }();
  crypto::SipHasher<1, 3> h(key);
  h.update(text);
  return h.finalize();
}

std::int64_t millis_since(const util::Clock& clock, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

}  // namespace

ClipboardService::ClipboardService(SyncState& state,
                                   std::shared_ptr<platform::Pasteboard> pasteboard,
                                   const util::Clock& clock)
    : state_(state), pasteboard_(std::move(pasteboard)), clock_(clock) {}

std::optional<LocalClipboardChange> ClipboardService::check_local_change() {
  if (!state_.enabled()) return std::nullopt;
  const std::int64_t count = pasteboard_->change_count();
  if (count != 0) {
    if (count == state_.last_seen_change_count_.load()) return std::nullopt;
    state_.last_seen_change_count_ = count;
    if (count == state_.remote_write_change_count_.load()) return std::nullopt;
  }
  // A count of 0 means the platform has none: the contents are read on every poll and only
  // the fingerprints stop repeats.
  bool quiet = false;
  if (auto written = state_.last_remote_image_write_.get()) {
    // Also quiet when the write time lies ahead of now.
    quiet = clock_.now() - *written < REMOTE_IMAGE_QUIET;
  }
  if (!quiet) {
    if (auto image = check_image()) return image;
  }
  return check_text();
}

bool ClipboardService::nothing_new() const {
  if (!state_.enabled()) return true;
  const std::int64_t count = pasteboard_->change_count();
  return count != 0 && count == state_.last_seen_change_count_.load();
}

bool ClipboardService::on_local_change(std::function<void()> changed) {
  return pasteboard_->on_change(std::move(changed));
}

std::optional<LocalClipboardChange> ClipboardService::check_image() {
  if (auto ok = pasteboard_->obtain(); !ok) {
    log("event=clipboard_image_open_failed error=" + ok.error());
    return std::nullopt;
  }
  auto read = pasteboard_->read_image();
  if (!read || !*read) return std::nullopt;
  platform::PasteboardImage& image = **read;
  if (image.width == 0 || image.height == 0) return std::nullopt;
  if (image.width > MAX_IMAGE_SIDE || image.height > MAX_IMAGE_SIDE) {
    log(
        fmt::format("event=clipboard_image_dropped reason=dimension_exceeds_limit width={} "
                    "height={}",
                    image.width, image.height));
    return std::nullopt;
  }
  if (image.pixels.empty()) return std::nullopt;
  const std::uint64_t expected = std::uint64_t(image.width) * image.height * 4;
  if (image.pixels.size() != expected) {
    log(
        fmt::format("event=clipboard_image_dropped reason=invalid_raw_byte_length expected={} "
                    "actual={}",
                    expected, image.pixels.size()));
    return std::nullopt;
  }
  const std::uint64_t fp = image_fingerprint(image.width, image.height, image.pixels);
  if (state_.last_image_fingerprint_.get() == fp) return std::nullopt;

  const auto start = clock_.now();
  auto encoded = png::encode_rgba8(image.width, image.height, image.pixels);
  if (!encoded) {
    log("event=clipboard_image_encode_failed error=" + encoded.error());
    return std::nullopt;
  }
  log(fmt::format(
      "event=clipboard_image_encoded width={} height={} raw_len={} png_len={} cost_ms={} hash={}",
      image.width, image.height, image.pixels.size(), encoded->size(), millis_since(clock_, start),
      hex16(fp)));
  {
    // A remote image may have been applied while the lock was free during encoding.
    std::lock_guard lock(state_.last_image_fingerprint_.mutex);
    if (state_.last_image_fingerprint_.value == fp) return std::nullopt;
    state_.last_image_fingerprint_.value = fp;
  }
  log(fmt::format("event=clipboard_local_image_detected width={} height={} png_len={} hash={}",
                  image.width, image.height, encoded->size(), hex16(fp)));
  return LocalClipboardChange{
      LocalClipboardChange::Image{std::move(*encoded), image.width, image.height}};
}

std::optional<LocalClipboardChange> ClipboardService::check_text() {
  if (!pasteboard_->obtain()) return std::nullopt;
  auto read = pasteboard_->read_text();
  if (!read || !*read) return std::nullopt;
  // A peer ends the control stream on text that is not UTF-8, so bad bytes are repaired here.
  std::string text = util::is_valid_utf8(**read) ? std::move(**read) : util::utf8_lossy(**read);
  if (util::trim_unicode_whitespace(text).empty()) return std::nullopt;
  if (text.size() > MAX_TEXT_BYTES) {
    log(fmt::format("event=clipboard_text_dropped reason=size_exceeded len={} limit={}",
                    text.size(), MAX_TEXT_BYTES));
    return std::nullopt;
  }
  const std::uint64_t fp = text_fingerprint(text);
  {
    std::lock_guard lock(state_.last_text_fingerprint_.mutex);
    if (state_.last_text_fingerprint_.value == fp) return std::nullopt;
    state_.last_text_fingerprint_.value = fp;
  }
  log(fmt::format("event=clipboard_local_text_detected len={} hash={}", text.size(),
                  hex16(text_log_hash(text))));
  return LocalClipboardChange{LocalClipboardChange::Text{std::move(text)}};
}

std::expected<void, std::string> ClipboardService::write_remote_text(std::string_view text) {
  if (text.empty()) return {};
  auto fail = [](std::string_view event, std::string error) -> std::expected<void, std::string> {
    log(fmt::format("event={} error={}", event, error));
    return std::unexpected(std::move(error));
  };
  if (text.size() > MAX_TEXT_BYTES) {
    return fail("clipboard_text_apply_rejected",
                fmt::format("ERR_CLIPBOARD_TEXT_TOO_LARGE (len={}, limit={})", text.size(),
                            MAX_TEXT_BYTES));
  }
  // Stored before the write: a poll that runs meanwhile already knows this text.
  state_.last_text_fingerprint_.set(text_fingerprint(text));
  if (auto ok = pasteboard_->obtain(); !ok) {
    return fail("clipboard_open_failed", "ERR_CLIPBOARD_OPEN: " + ok.error());
  }
  if (auto ok = pasteboard_->write_text(text); !ok) {
    return fail("clipboard_text_apply_failed", "ERR_CLIPBOARD_WRITE_TEXT: " + ok.error());
  }
  const std::int64_t count = pasteboard_->change_count();
  if (count != 0) {
    state_.remote_write_change_count_ = count;
    state_.last_seen_change_count_ = count;
  }
  log(fmt::format("event=clipboard_text_applied len={} hash={} seq={}", text.size(),
                  hex16(text_log_hash(text)), count));
  return {};
}

std::expected<void, std::string> ClipboardService::write_remote_image(
    std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  if (data.size() > MAX_PNG_BYTES) {
    log(fmt::format("event=clipboard_image_write_rejected reason=size_exceeded png_len={}",
                    data.size()));
    return std::unexpected(
        fmt::format("ERR_CLIPBOARD_IMAGE_TOO_LARGE ({}MB)", MAX_PNG_BYTES / (1024 * 1024)));
  }
  const auto start = clock_.now();
  // The header is checked before any pixel buffer exists: a small file may declare gigabytes.
  auto decoded = png::decode_rgba8(data, MAX_IMAGE_SIDE);
  if (!decoded) {
    if (decoded.error().kind == png::DecodeError::Kind::too_large) {
      log(fmt::format(
          "event=clipboard_image_write_rejected reason=dimension_exceeded width={} height={}",
          decoded.error().header.width, decoded.error().header.height));
      return std::unexpected(std::string("ERR_CLIPBOARD_IMAGE_DIMENSION_EXCEEDED"));
    }
    std::string error = "ERR_CLIPBOARD_PARSE_PNG: " + decoded.error().description;
    log("event=clipboard_image_decode_failed error=" + error);
    return std::unexpected(std::move(error));
  }
  const std::uint32_t width = decoded->width, height = decoded->height;
  const std::size_t raw_len = decoded->pixels.size();
  const std::uint64_t fp = image_fingerprint(width, height, decoded->pixels);
  state_.last_image_fingerprint_.set(fp);
  if (auto ok = pasteboard_->obtain(); !ok) {
    std::string error = "ERR_CLIPBOARD_OPEN: " + ok.error();
    log("event=clipboard_image_open_failed error=" + error);
    return std::unexpected(std::move(error));
  }
  if (auto ok = pasteboard_->write_image({width, height, std::move(decoded->pixels)}); !ok) {
    std::string error = "ERR_CLIPBOARD_WRITE_IMAGE: " + ok.error();
    log("event=clipboard_image_apply_failed error=" + error);
    return std::unexpected(std::move(error));
  }
  const std::int64_t count = pasteboard_->change_count();
  if (count != 0) {
    state_.remote_write_change_count_ = count;
    state_.last_seen_change_count_ = count;
  }
  state_.last_remote_image_write_.set(clock_.now());
  log(fmt::format(
      "event=clipboard_image_applied width={} height={} raw_len={} png_len={} "
      "cost_ms={} hash={} seq={}",
      width, height, raw_len, data.size(), millis_since(clock_, start), hex16(fp), count));
  return {};
}

}  // namespace clipboard
