#pragma once
// File transfer between devices: the transfer endpoint that serves this device's cached files,
// the downloads from peers' endpoints, and the process-wide handles the transfer code reads.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "transfer/peer_file_log.hpp"
#include "transfer/stream.hpp"

namespace platform {
class AppHandle;
}

namespace control {
class ControlChannel;
}

namespace transfer {

class TransferCacheService;

inline constexpr std::uint16_t TRANSFER_UDP_PORT = 24817;
inline constexpr std::string_view TRANSFER_ALPN = "marlune-transfer/1";
inline constexpr std::string_view TRANSFER_SERVER_NAME = "marlune.transfer";

/// The cache service and the application handle, installed once at start-up.
void init_transfer_service(std::shared_ptr<TransferCacheService> cache, platform::AppHandle* app);
/// The installed cache service, or null.
std::shared_ptr<TransferCacheService> TRANSFER_CACHE();
/// The installed application handle, or null.
platform::AppHandle* TRANSFER_APP_HANDLE();
/// What serving reads from the installed handles: the transport's session table for the peer
/// check and the installed cache.
stream::ServeContext installed_serve_context(runtime::Runtime& rt);

/// Pushes this device's offers, then one FileQuery, to a newly authenticated peer; returns at
/// once.
void start_peer_file_sync(std::shared_ptr<control::ControlChannel> channel);
/// The push itself, for callers that wait for it.
asio::awaitable<void> push_local_files(std::shared_ptr<control::ControlChannel> channel);
/// A peer's FileOffer payload, from the authenticated device `source`: an unreadable record or
/// a malformed id is dropped silently, and so is an offer over that device's record limit
/// (logged once by the cache). The log line goes through `log`, which bounds each device's
/// flood of them.
void handle_remote_file_offer(const std::string& payload, const std::string& source,
                              PeerFileLog& log = installed_peer_file_log());
/// A peer's FileDelete, from the authenticated device `source`: this device's own file of that
/// id goes too. Its log lines go through `log` like the offers'.
void handle_remote_file_delete(const std::string& file_id, const std::string& source,
                               PeerFileLog& log = installed_peer_file_log());

/// What a download is checked against and how it lands.
struct DownloadOptions {
  stream::Expected expected;  // size and fast hash of the peer's offer
  bool replace_existing = false;
};

/// Cheap to copy; copies share the endpoint, the connections and the running downloads.
class TransferEndpointService {
 public:
  /// Nothing is bound until start(). `bind` defaults to every IPv4 interface on the port;
  /// peers are reached on the same port.
  static TransferEndpointService create(runtime::Runtime& rt, stream::ServeContext serve,
                                        std::uint16_t port = TRANSFER_UDP_PORT,
                                        std::optional<asio::ip::address> bind = std::nullopt);

  /// Spawns the accept loop and returns at once. Called once.
  void start() const;

  /// Fetches one file from the peer's endpoint into `target`; answers the saved path.
  asio::awaitable<std::expected<std::string, std::string>> download_file(
      util::EventSink* events, std::string file_id, std::filesystem::path target,
      asio::ip::address peer, DownloadOptions options) const;

  /// Fires the cancel signal of a running download; false when none runs under the id.
  asio::awaitable<bool> cancel_download(std::string file_id) const;

  std::uint16_t port() const;
  /// True once the endpoint is bound.
  bool ready() const;

  /// What every copy shares (defined with the endpoint).
  struct Shared;

 private:
  explicit TransferEndpointService(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  static asio::awaitable<void> run_accept_loop(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace transfer
