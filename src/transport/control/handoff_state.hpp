#pragma once
// Per-session handoff and lease bookkeeping shared by the inbound loop, the heartbeat, the
// pacer thread and the controller's handoff operations. One lock or atomic per member; no
// lock is held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/oneshot.hpp"
#include "protocol/edge_direction.hpp"
#include "transport/control/codec.hpp"

namespace control {

/// A value behind its own mutex, reached only through short critical sections.
template <class T>
class Locked {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

/// Success, or the error text the other side reported.
using TextResult = std::expected<void, std::string>;

/// Work for the pacer thread: place the pointer for a new handoff, or drop the active one.
struct HandoffCommand {
  enum class Kind : std::uint8_t { Begin, Cancel };
  Kind kind = Kind::Begin;
  std::optional<protocol::EdgeDirection> entry_edge;
  double ratio = 0.0;  // 0..1 along the entry edge
  std::uint64_t epoch = 0;
  runtime::OneshotSender<TextResult> completion;
};

/// The LeaseRenew in flight, answered with the peer's granted flag.
struct PendingRenewal {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  runtime::OneshotSender<bool> completion;
};

/// The peer's last PointerBoundary report.
struct ReturnEdgeReport {
  std::uint64_t epoch = 0;
  protocol::EdgeDirection edge = protocol::EdgeDirection::Left;
  double ratio = 0.0;
};

/// The peer's last confirmed grant.
struct ConfirmedRenewal {
  std::uint64_t epoch = 0;
  std::chrono::steady_clock::time_point at;
};

/// How long after the last confirmed renewal the controller counts the peer's grant as over.
inline constexpr std::chrono::seconds CONFIRMED_GRANT_LIFETIME{6};

/// The handoff record of one session.
struct HandoffState {
  /// Waiters for HandoffResult, by (epoch, begin flag).
  Locked<std::map<std::pair<std::uint64_t, bool>, runtime::OneshotSender<TextResult>>>
      result_waiters;
  Locked<std::optional<PendingRenewal>> pending_renewal;
  std::atomic<std::uint64_t> renewal_sequence{0};  // last one handed out
  /// The epoch under which this machine controls the peer; 0 = none.
  std::atomic<std::uint64_t> current_epoch{0};
  /// Controlled side: the highest HandoffBegin epoch accepted.
  std::atomic<std::uint64_t> highest_begin_epoch{0};
  /// Controlled side: filled by the inbound loop, taken by the pacer thread.
  Locked<std::optional<HandoffCommand>> handoff_command;
  /// Controlled side: wakes the pacer thread, which sleeps until it has work; set while a
  /// pointer receiver runs.
  Locked<std::function<void()>> pacer_bell;
  Locked<std::optional<ReturnEdgeReport>> return_edge;
  std::atomic<bool> return_edge_filled{false};
  Locked<std::optional<ConfirmedRenewal>> confirmed_renewal;
  /// Set when a cancel was refused; cleared when a release completes.
  std::atomic<bool> release_failed{false};

  /// When the controller may take the peer's grant for `epoch` as ended: the last confirmed
  /// renewal + 6 s.
  ControlResult<std::chrono::steady_clock::time_point> confirmed_expiry(std::uint64_t epoch) const;
  /// Tells the pacer thread that a handoff command waits (nothing while no receiver runs).
  void ring_pacer();
};

}  // namespace control
