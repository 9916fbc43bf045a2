#pragma once
// Locks for coroutines: waiting suspends the coroutine, never the worker thread.

#include <asio.hpp>
#include <cstddef>
#include <optional>

#include "platform/runtime/wait_queue.hpp"

namespace runtime {

/// A mutex for coroutines, FIFO fair: the lock passes to waiters in the order they asked.
class AsyncMutex : private detail::WaitQueue {
 public:
  /// Owns the mutex until it is destroyed or unlock() is called.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    /// Releases the mutex early; later calls do nothing.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_;
  };

  /// Waits until the mutex is ours. Cancellation gives up the place in line.
  asio::awaitable<Guard> lock();
  /// The mutex when it is free right now.
  std::optional<Guard> try_lock();
  /// Coroutines waiting in lock() now.
  std::size_t waiting() const;

 private:
  void release();
  bool locked_ = false;
};

/// A read-write lock for coroutines, FIFO fair: a waiting writer holds back readers that come
/// after it, and readers queued together enter together.
class AsyncRwLock : private detail::WaitQueue {
 public:
  /// Shared ownership until destroyed.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard();

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_;
  };
  /// Exclusive ownership until destroyed.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard();

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_;
  };

  /// Waits for shared access.
  asio::awaitable<ReadGuard> read();
  /// Waits for exclusive access.
  asio::awaitable<WriteGuard> write();
  /// Coroutines waiting in read() or write() now.
  std::size_t waiting() const;

 private:
  struct LockWaiter;
  void after_cancel() override { grant(); }
  void grant();
  void release_read();
  void release_write();

  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace runtime
