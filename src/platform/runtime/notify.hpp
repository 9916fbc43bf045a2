#pragma once
// Wake-ups between coroutines without a payload.

#include <asio.hpp>
#include <chrono>
#include <cstddef>

#include "platform/runtime/wait_queue.hpp"

namespace runtime {

/// Tells waiting coroutines that something happened. A notify_one() with nobody waiting is
/// kept as one permit, so a wake-up sent just before the wait is not lost.
class Notify : private detail::WaitQueue {
 public:
  /// Waits for a notification; returns at once, using it up, when a permit is stored.
  asio::awaitable<void> notified();
  /// The same, for at most until `deadline`: true when notified, false when the time ran out
  /// first (then no permit is used up). Cheaper than with_timeout(notified(), ...): no task,
  /// no exception.
  asio::awaitable<bool> notified_until(std::chrono::steady_clock::time_point deadline);
  /// Wakes the oldest waiter, or stores the permit (at most one) when nobody waits.
  void notify_one();
  /// Wakes every coroutine waiting now; stores no permit.
  void notify_all();
  /// Coroutines waiting in notified() now.
  std::size_t waiting() const;

 private:
  bool permit_ = false;
};

}  // namespace runtime
