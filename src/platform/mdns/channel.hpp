#pragma once
// A closable queue that plain threads block on: the daemon sends, the caller receives.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

namespace mdns {

enum class RecvError { timeout, closed };

template <class T>
class Channel {
 public:
  /// Items past `capacity` are dropped, so a receiver that stops reading cannot grow memory.
  explicit Channel(std::size_t capacity = 4096) : capacity_(capacity) {}

  /// False when the channel is closed or full.
  bool send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }
  /// Receivers drain what is queued, then see the channel closed.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  /// Blocks for the next item; none once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }
  std::expected<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); }))
      return std::unexpected(RecvError::timeout);
    if (auto item = pop_locked()) return std::move(*item);
    return std::unexpected(RecvError::closed);
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

/// The receiving end handed to callers; copies share one queue.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  std::optional<T> recv() { return channel_->recv(); }
  std::expected<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
    return channel_->recv_for(timeout);
  }
  std::optional<T> try_recv() { return channel_->try_recv(); }
  bool closed() const { return channel_->closed(); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

}  // namespace mdns
