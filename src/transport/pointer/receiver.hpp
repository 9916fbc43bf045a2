#pragma once
// The controlled side of pointer motion: the receive loop checks each datagram and hands it to
// the session's pacer thread ("marlune-pacer"), which injects it under the input lease, carries
// out handoff commands and notices the return edge.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "transport/control/channel.hpp"
#include "transport/pointer/pacer.hpp"
#include "transport/pointer/sender.hpp"

namespace pointer {

/// The receive loop's statistics window. A 2 s interval ticks beside the loop from its start,
/// missed ticks skipped; a tick that finds the window 2 s old offers it as one line when it saw
/// datagrams, and restarts it. A tick that finds the window empty changes nothing but where the
/// window starts, so the loop only wakes for the tick that ends a window with datagrams in it.
class ReceiverWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  explicit ReceiverWindow(Instant start) : origin_(start), start_(start) {}

  std::uint64_t received = 0, gaps = 0, out_of_order = 0, queue_full = 0, queue_max = 0;
  std::int64_t dropped_dx = 0, dropped_dy = 0;
  std::uint64_t arrival_gap_max_us = 0;
  std::uint64_t reports_dropped = 0;  // lines lost to a full channel, for the life of the loop

  /// The ticks up to `now`: the line of the window one of them ended, if any.
  std::optional<std::string> ticks_until(Instant now, std::uint64_t last_seq);
  /// The line of the window so far, whatever its length, when it saw datagrams.
  std::optional<std::string> last_line(Instant now, std::uint64_t last_seq) const;
  /// When the tick falls that ends this window; nothing while the window saw no datagram.
  std::optional<Instant> next_tick() const;

 private:
  Instant ending_tick() const;
  std::string line(Instant now, std::uint64_t last_seq) const;
  Instant origin_;
  Instant start_;
};

/// Receives the session's datagrams until the connection, a bad datagram or the pacer ends it.
/// Every failure closes the connection with code 5; the error is a PointerError's display.
asio::awaitable<std::expected<void, std::string>> receive_datagrams_with_injector(
    std::shared_ptr<DatagramLink> link, std::shared_ptr<control::ControlChannel> channel,
    std::shared_ptr<transport::SessionMetrics> metrics);

}  // namespace pointer
