#include "platform/runtime/mutex.hpp"

namespace runtime {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (mutex_) std::exchange(mutex_, nullptr)->release();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await park(std::make_shared<detail::Waiter>(), [this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  });
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex());
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex());
  return size();
}

void AsyncMutex::release() {
  std::lock_guard lock(mutex());
  // Ownership passes straight to the oldest waiter, so nobody can barge in between.
  if (!wake_one()) locked_ = false;
}

struct AsyncRwLock::LockWaiter : detail::Waiter {
  explicit LockWaiter(bool w) : writer(w) {}
  bool writer;
};

AsyncRwLock::ReadGuard::~ReadGuard() {
  if (lock_) lock_->release_read();
}

AsyncRwLock::WriteGuard::~WriteGuard() {
  if (lock_) lock_->release_write();
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await park(std::make_shared<LockWaiter>(false), [this] {
    if (writer_ || !empty()) return false;
    ++readers_;
    return true;
  });
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await park(std::make_shared<LockWaiter>(true), [this] {
    if (writer_ || readers_ > 0 || !empty()) return false;
    writer_ = true;
    return true;
  });
  co_return WriteGuard(this);
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard lock(mutex());
  return size();
}

void AsyncRwLock::grant() {
  while (auto* next = front<LockWaiter>()) {
    if (next->writer) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
      wake_one();
      return;
    }
    if (writer_) return;
    ++readers_;
    wake_one();
  }
}

void AsyncRwLock::release_read() {
  std::lock_guard lock(mutex());
  --readers_;
  grant();
}

void AsyncRwLock::release_write() {
  std::lock_guard lock(mutex());
  writer_ = false;
  grant();
}

}  // namespace runtime
