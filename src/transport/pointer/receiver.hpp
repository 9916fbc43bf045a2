#pragma once
// The controlled side of pointer motion: the receive loop checks each datagram and hands it to
// the session's pacer thread ("marlune-pacer"), which injects it under the input lease, carries
// out handoff commands and notices the return edge.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "transport/control/channel.hpp"
#include "transport/pointer/pacer.hpp"
#include "transport/pointer/sender.hpp"

namespace pointer {

/// Receives the session's datagrams until the connection, a bad datagram or the pacer ends it.
/// Every failure closes the connection with code 5; the error is a PointerError's display.
asio::awaitable<std::expected<void, std::string>> receive_datagrams_with_injector(
    std::shared_ptr<DatagramLink> link, std::shared_ptr<control::ControlChannel> channel,
    std::shared_ptr<transport::SessionMetrics> metrics);

}  // namespace pointer
