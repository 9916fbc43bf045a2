#pragma once
// The QUIC side of the transfer endpoint: settings, creation, incoming connections and the
// byte-stream halves over QUIC streams.

#include <expected>
#include <string>

#include "platform/quic/quic.hpp"
#include "transfer/stream.hpp"

namespace transfer {

namespace stream {

/// Incoming connections one source address may have open at once; a further one is refused.
inline constexpr std::size_t MAX_CONNECTIONS_PER_SOURCE = 4;

/// The endpoint's QUIC transport settings.
quic::Settings transfer_settings();

/// Binds the transfer endpoint at `bind` through `binder` with a fresh self-signed
/// certificate. The error is the text of the step that failed.
std::expected<quic::Endpoint, std::string> create_transfer_endpoint(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& bind,
    const quic::Binder& binder = quic::Endpoint::bind);

/// Completes one incoming connection's handshake and serves every stream the peer opens.
asio::awaitable<void> handle_incoming_connection(quic::Incoming incoming, ServeContext context);

/// The byte-stream halves over a QUIC stream.
ByteStream quic_byte_stream(quic::BidiStream stream);

}  // namespace stream

}  // namespace transfer
