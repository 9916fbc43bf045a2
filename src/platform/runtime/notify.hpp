#pragma once
// Wake-ups between coroutines without a payload.

#include <asio.hpp>
#include <cstddef>

#include "platform/runtime/wait_queue.hpp"

namespace runtime {

/// Tells waiting coroutines that something happened. A notify_one() with nobody waiting is
/// kept as one permit, so a wake-up sent just before the wait is not lost.
class Notify : private detail::WaitQueue {
 public:
  /// Waits for a notification; returns at once, using it up, when a permit is stored.
  asio::awaitable<void> notified();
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
