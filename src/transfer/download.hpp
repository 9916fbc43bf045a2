#pragma once
// Saving a shared file: from this device's own cache, or downloaded from the peer offering it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "transfer/transfer.hpp"

namespace transfer {

/// The folder a save goes to: `target_dir` trimmed when it is an absolute existing folder, or
/// an absolute path whose parent folder exists; otherwise `default_dir()`.
std::filesystem::path resolve_target_dir(const std::optional<std::string>& target_dir,
                                         const std::function<std::filesystem::path()>& default_dir);

struct SaveRequest {
  std::string file_id;
  std::optional<std::string> target_dir;
  bool ask_location = false;
};

struct SaveDeps {
  std::shared_ptr<TransferCacheService> cache;
  std::optional<TransferEndpointService> endpoint;
  runtime::Runtime* runtime = nullptr;
  util::EventSink* events = nullptr;
  /// The uploader's address, or the transport's error text.
  std::function<std::expected<asio::ip::address, std::string>(const std::string&)> peer_ip;
  /// The save dialog with the proposed name; nothing when cancelled.
  std::function<std::optional<std::filesystem::path>(const std::string&)> save_dialog;
  std::function<std::filesystem::path()> default_dir;
};

/// The whole save; blocks the calling thread (never a runtime worker). Answers the saved path.
std::expected<std::string, std::string> save_transfer_file(const SaveRequest& request,
                                                           const SaveDeps& deps);

}  // namespace transfer
