#pragma once
// A bounded queue between coroutines: senders never wait, receivers suspend.

#include <asio.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "platform/runtime/wait_queue.hpp"

namespace runtime {

/// Why a queue refused a value.
enum class SendError { full, closed };

/// A bounded multi-producer queue. Senders never wait: a full queue refuses the value and the
/// sender decides what to do. Receivers suspend until a value or the close arrives.
template <class T>
class BoundedQueue : private detail::WaitQueue {
 public:
  /// Holds at most `capacity` values (at least 1).
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  /// Queues the value and returns the depth after it; refused values stay with the caller.
  std::expected<std::size_t, SendError> try_send(T&& value) { return push(std::move(value)); }
  std::expected<std::size_t, SendError> try_send(const T& value) { return push(value); }

  /// The oldest value; nullopt once the queue is closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    auto w = std::make_shared<detail::ValueWaiter<T>>();
    co_await park(w, [&] {
      if (items_.empty()) return closed_;
      w->value.emplace(std::move(items_.front()));
      items_.pop_front();
      return true;
    });
    co_return std::move(w->value);
  }
  /// Refuses further values and ends waiting receivers; queued values can still be received.
  void close() {
    std::lock_guard lock(mutex());
    closed_ = true;
    wake_all();
  }
  /// Values waiting to be received.
  std::size_t depth() const {
    std::lock_guard lock(mutex());
    return items_.size();
  }
  /// The most values it holds.
  std::size_t capacity() const { return capacity_; }
  /// Coroutines waiting in receive() now.
  std::size_t waiting_receivers() const {
    std::lock_guard lock(mutex());
    return size();
  }
  /// True once close() was called.
  bool closed() const {
    std::lock_guard lock(mutex());
    return closed_;
  }

 private:
  template <class V>
  std::expected<std::size_t, SendError> push(V&& value) {
    std::lock_guard lock(mutex());
    if (closed_) return std::unexpected(SendError::closed);
    if (items_.size() >= capacity_) return std::unexpected(SendError::full);
    // A receiver parks only on an empty queue, so handing over keeps the order.
    if (!wake_one<detail::ValueWaiter<T>>(
            [&](detail::ValueWaiter<T>& w) { w.value.emplace(std::forward<V>(value)); })) {
      items_.emplace_back(std::forward<V>(value));
    }
    return items_.size();
  }

  const std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace runtime
