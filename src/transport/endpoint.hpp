#pragma once
// The transport's one QUIC endpoint: a throw-away certificate, the fixed transport settings and
// the UDP socket, serving both the accepting and the connecting role.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/quic/quic.hpp"
#include "transport/live.hpp"

namespace transport {

/// The only protocol both roles offer and accept.
inline constexpr std::string_view TRANSPORT_ALPN = "marlune-transport/1";
/// The certificate's only name, also sent as the server name when connecting.
inline constexpr std::string_view TRANSPORT_SERVER_NAME = "marlune.local";

/// The bound endpoint; outgoing connections use the same endpoint and settings.
struct EndpointBundle {
  quic::Endpoint endpoint;
  std::uint16_t port = 0;
};

/// A QUIC connection as the session table holds it.
class QuicLiveConnection final : public LiveConnection {
 public:
  explicit QuicLiveConnection(quic::Connection connection) : connection_(std::move(connection)) {}
  void close(std::uint64_t code, std::string_view reason) override {
    connection_.close(code, reason);
  }
  std::chrono::nanoseconds rtt() const override { return connection_.rtt(); }
  const quic::Connection& connection() const { return connection_; }

 private:
  quic::Connection connection_;
};

/// The transport settings shared by both roles of the endpoint.
quic::Settings transport_settings();

/// Builds the certificate and binds the endpoint to `bind` through `binder`. The error is the
/// user-facing text of the step that failed.
std::expected<EndpointBundle, std::string> create_endpoint(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& bind,
    const quic::Binder& binder = quic::Endpoint::bind);

}  // namespace transport
