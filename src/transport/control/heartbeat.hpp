#pragma once
// The heartbeat task of a session: every 250 ms it checks that the peer is alive, renews the
// input lease while this machine controls the peer, and sends a Heartbeat. The decisions are
// plain functions of the clock; the task is a thin loop around them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "transport/control/channel.hpp"
#include "transport/control/codec.hpp"
#include "transport/control/handoff_state.hpp"
#include "transport/control/streams.hpp"

namespace control {

/// What one heartbeat tick does.
enum class HeartbeatStep : std::uint8_t {
  Wait,        // not due yet
  EndClosing,  // the session is ending: stop with success, closing nothing
  TimedOut,    // the peer has been silent for 15 s
  Beat,        // renew if due, then send a Heartbeat
};

/// The tick schedule and the silence check. The first tick is due at the start; a tick that
/// comes late skips the ticks it missed, so a process waking from a freeze checks the silence
/// at once and sends one Heartbeat.
class HeartbeatMachine {
 public:
  explicit HeartbeatMachine(std::chrono::steady_clock::time_point start) : next_(start) {}
  std::chrono::steady_clock::time_point next_deadline() const { return next_; }
  /// The step at `now`; a due tick moves the deadline to the next interval boundary after now.
  HeartbeatStep tick(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::time_point last_received, bool closing);

 private:
  std::chrono::steady_clock::time_point next_;
};

/// Whether a renewal pass sends a LeaseRenew now: an epoch is current and its last confirmed
/// renewal, if any, is at least 750 ms old.
bool renewal_due(std::uint64_t current_epoch, const std::optional<ConfirmedRenewal>& confirmed,
                 std::chrono::steady_clock::time_point now);
/// Whether a failed renewal gives the lease up: no confirmed renewal for the epoch, or the
/// last one is at least 2.4 s old.
bool renewal_failure_is_fatal(std::optional<std::chrono::steady_clock::time_point> confirmed_at,
                              std::chrono::steady_clock::time_point now);

/// Sends one LeaseRenew and waits for its acknowledgement (no limit of its own).
asio::awaitable<ControlResult<void>> renew_input_lease(ControlChannel& channel, std::uint64_t epoch,
                                                       std::uint64_t sequence,
                                                       runtime::OneshotReceiver<bool> granted);
/// One renewal pass under lease_ops, with its logs; losing the lease clears current_epoch.
asio::awaitable<void> run_renewal_pass(ControlChannel& channel);

/// The session's heartbeat task. Ends with success when the session is closing, or with the
/// error after closing the connection (code 4 on silence, 6 when a heartbeat cannot be sent).
asio::awaitable<ControlResult<void>> heartbeat_task(std::shared_ptr<ControlConnection> connection,
                                                    std::shared_ptr<ControlChannel> channel);

}  // namespace control
