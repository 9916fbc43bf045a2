#pragma once
// The clipboard service as the transport's clipboard relay reaches it.

#include <memory>

#include "clipboard/clipboard.hpp"
#include "transport/clipboard_relay.hpp"

namespace clipboard {

/// Implements the relay's neighbour interface over one state and one service.
class RelayNeighbours final : public transport::ClipboardRelayNeighbours {
 public:
  RelayNeighbours(SyncState& state, std::shared_ptr<ClipboardService> service)
      : state_(state), service_(std::move(service)) {}
  bool clipboard_sync_enabled() override { return state_.enabled(); }
  std::optional<transport::ClipboardChange> check_local_change() override;
  bool nothing_new() override { return service_->nothing_new(); }
  bool on_local_change(std::function<void()> changed) override {
    return service_->on_local_change(std::move(changed));
  }
  void on_sync_enabled(std::function<bool()> wake) override { state_.on_enabled(std::move(wake)); }
  std::expected<void, std::string> write_remote_image(std::span<const std::uint8_t> png) override {
    return service_->write_remote_image(png);
  }

 private:
  SyncState& state_;
  std::shared_ptr<ClipboardService> service_;
};

}  // namespace clipboard
