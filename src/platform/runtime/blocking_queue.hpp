#pragma once
// A queue for plain threads, with blocking and timed receives.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>

namespace runtime {

/// Why a blocking pop returned without a value.
enum class PopError { timed_out, closed };

/// Why a non-blocking push refused its value.
enum class PushError { full, closed };

/// A queue for plain threads, with blocking and timed receives; unbounded unless given a
/// capacity.
template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity) {}

  /// Queues the value without ever waiting; refuses it when the queue is full or closed.
  std::expected<void, PushError> try_push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(PushError::closed);
      if (items_.size() >= capacity_) return std::unexpected(PushError::full);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return {};
  }
  /// Queues the value whatever the capacity; false (and the value is dropped) once the queue
  /// is closed.
  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }
  /// Blocks until a value arrives; PopError::closed once the queue is closed and empty.
  std::expected<T, PopError> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take();
  }
  /// Like pop(), but gives PopError::timed_out when nothing arrived within `limit`.
  std::expected<T, PopError> pop_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return !items_.empty() || closed_; })) {
      return std::unexpected(PopError::timed_out);
    }
    return take();
  }
  /// A value if one is queued now.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  /// Refuses further values and wakes every blocked pop once the queue is empty.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  /// Values waiting to be popped.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::expected<T, PopError> take() {  // mutex_ held
    if (items_.empty()) return std::unexpected(PopError::closed);
    std::expected<T, PopError> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace runtime
