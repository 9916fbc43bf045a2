#pragma once
// The handle through which the rest of the program reaches the peer transport.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <memory>

#include "transport/endpoint.hpp"
#include "transport/session_table.hpp"

namespace transport {

/// Where the endpoint binds unless told otherwise: every IPv4 interface, port 24816.
inline const asio::ip::udp::endpoint DEFAULT_TRANSPORT_BIND{asio::ip::address_v4::any(),
                                                            TRANSPORT_UDP_PORT};

/// A cheap copyable handle; copies share one state.
class TransportService {
 public:
  /// Builds the shared state and, when a trusted store exists, binds the endpoint. Never fails:
  /// a missing store or a failed bind shows as the endpoint error in the status.
  static TransportService start(TransportSharedDeps deps, asio::any_io_executor executor,
                                const asio::ip::udp::endpoint& bind = DEFAULT_TRANSPORT_BIND);

  /// Ends the service: sets the shutdown flag and closes every connection of the endpoint with
  /// code 0 "application shutdown". Called once by the exit path; later calls do nothing.
  void shutdown() const;

  TransportStatus status() const { return shared_->status(); }
  const std::shared_ptr<TransportShared>& shared() const { return shared_; }

 private:
  explicit TransportService(std::shared_ptr<TransportShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<TransportShared> shared_;
};

}  // namespace transport
