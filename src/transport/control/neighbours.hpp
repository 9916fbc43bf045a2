#pragma once
// What the inbound control loop asks of the clipboard and file-transfer services, which sit
// above the transport; the composition root implements it.

#include <optional>
#include <string>
#include <vector>

namespace control {

/// The clipboard and transfer calls of received control messages. None of them fails towards
/// the control loop.
class ControlNeighbours {
 public:
  virtual ~ControlNeighbours() = default;
  /// Whether received clipboard text is applied.
  virtual bool clipboard_sync_enabled() = 0;
  /// Puts the peer's text on the local clipboard.
  virtual void write_remote_text(const std::string& text) = 0;
  /// Stores the peer's file record (the compact JSON of one shared file record), sent on the
  /// session of the authenticated device `peer_device_id`.
  virtual void handle_remote_file_offer(const std::string& json,
                                        const std::string& peer_device_id) = 0;
  /// Deletes the local file of that id, or forgets the peer's record of it; sent on the
  /// session of `peer_device_id`.
  virtual void handle_remote_file_delete(const std::string& file_id,
                                         const std::string& peer_device_id) = 0;
  /// The compact JSON of every local file record; none before the transfer cache exists.
  virtual std::optional<std::vector<std::string>> list_local_files() = 0;
};

}  // namespace control
