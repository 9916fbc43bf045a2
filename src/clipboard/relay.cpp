#include "clipboard/relay.hpp"

namespace clipboard {

std::optional<transport::ClipboardChange> RelayNeighbours::check_local_change() {
  auto change = service_->check_local_change();
  if (!change) return std::nullopt;
  if (auto* text = std::get_if<LocalClipboardChange::Text>(&change->value)) {
    return transport::ClipboardChange{transport::ClipboardChange::Text{std::move(text->text)}};
  }
  auto& image = std::get<LocalClipboardChange::Image>(change->value);
  return transport::ClipboardChange{transport::ClipboardChange::Image{
      std::make_shared<const std::vector<std::uint8_t>>(std::move(image.png)), image.width,
      image.height}};
}

}  // namespace clipboard
