#include "platform/sim/pasteboard_sim.hpp"

namespace platform {

void SimPasteboard::copy(Contents contents) {
  std::lock_guard lock(mutex_);
  contents_ = std::move(contents);
  ++count_;
}

void SimPasteboard::set_count_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  count_unavailable_ = unavailable;
}

void SimPasteboard::set_failures(Failures failures) {
  std::lock_guard lock(mutex_);
  failures_ = std::move(failures);
}

SimPasteboard::Contents SimPasteboard::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

SimPasteboard::Calls SimPasteboard::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::expected<void, std::string> SimPasteboard::obtain() {
  std::lock_guard lock(mutex_);
  ++calls_.obtain;
  if (failures_.obtain) return std::unexpected(*failures_.obtain);
  return {};
}

std::int64_t SimPasteboard::change_count() {
  std::lock_guard lock(mutex_);
  ++calls_.change_count;
  return count_unavailable_ ? 0 : count_;
}

std::expected<std::optional<std::string>, std::string> SimPasteboard::read_text() {
  std::lock_guard lock(mutex_);
  ++calls_.read_text;
  return contents_.text;
}

std::expected<std::optional<PasteboardImage>, std::string> SimPasteboard::read_image() {
  std::lock_guard lock(mutex_);
  ++calls_.read_image;
  if (failures_.read_image) return std::unexpected(*failures_.read_image);
  if (!contents_.image) return std::nullopt;
  PasteboardImage image = *contents_.image;
  if (image.width > PASTEBOARD_MAX_IMAGE_SIDE || image.height > PASTEBOARD_MAX_IMAGE_SIDE) {
    image.pixels.clear();
  }
  return image;
}

std::expected<void, std::string> SimPasteboard::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  ++calls_.write_text;
  if (failures_.write_text) return std::unexpected(*failures_.write_text);
  contents_ = {std::string(text), std::nullopt};
  ++count_;
  return {};
}

std::expected<void, std::string> SimPasteboard::write_image(PasteboardImage image) {
  std::lock_guard lock(mutex_);
  ++calls_.write_image;
  if (failures_.write_image) return std::unexpected(*failures_.write_image);
  contents_ = {std::nullopt, std::move(image)};
  ++count_;
  return {};
}

}  // namespace platform
