#pragma once
// The parking place under every async primitive of this folder: a FIFO of suspended coroutines,
// guarded by the primitive's own mutex. A waker resumes a waiter by posting its continuation to
// the waiter's executor, so no lock is held while user code runs. A cancellation of the parked
// coroutine removes it from the queue and resumes it with operation_aborted.

#include <asio.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace runtime::detail {

/// One coroutine parked in a WaitQueue; subclasses carry what the waker hands over.
class Waiter {
 public:
  virtual ~Waiter() = default;

 private:
  friend class WaitQueue;
  struct Resume {
    virtual ~Resume() = default;
    virtual void post(asio::error_code ec) = 0;
  };
  template <class Handler>
  struct ResumeWith;

  std::unique_ptr<Resume> resume_;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
  bool queued_ = false;
};

/// A waiter that receives one value from its waker.
template <class T>
struct ValueWaiter : Waiter {
  std::optional<T> value;
};

/// FIFO of parked coroutines. Every member except park() expects mutex() to be held.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  virtual ~WaitQueue();

  /// Guards the queue and the owning primitive's state.
  std::mutex& mutex() const { return mutex_; }

  /// Returns at once when `ready()` (called with mutex() held) is true; otherwise parks `waiter`
  /// until a waker resumes it. Cancellation unparks it and throws operation_aborted.
  template <class Ready>
  asio::awaitable<void> park(std::shared_ptr<Waiter> waiter, Ready ready);

  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }
  /// The oldest parked waiter, or null.
  template <class W = Waiter>
  W* front() const {
    return waiters_.empty() ? nullptr : static_cast<W*>(waiters_.front().get());
  }
  /// Unparks the oldest waiter and resumes it normally; false when none was parked. `prepare`
  /// runs on it first (to hand over a value) and sees the waiter as W.
  template <class W = Waiter, class Prepare>
  bool wake_one(Prepare prepare);
  bool wake_one() {
    return wake_one([](Waiter&) {});
  }
  /// Unparks and resumes every waiter parked now.
  void wake_all();

 protected:
  /// Runs with mutex() held after a cancelled waiter left the queue.
  virtual void after_cancel() {}

 private:
  struct CancelPark;
  template <class Ready, class Handler>
  void start_park(Handler handler, const std::shared_ptr<Waiter>& waiter, Ready& ready);
  void cancel(const std::weak_ptr<Waiter>& waiter);
  static void resume(Waiter& w, asio::error_code ec);

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

template <class Handler>
struct Waiter::ResumeWith final : Waiter::Resume {
  explicit ResumeWith(Handler h)
      : handler(std::move(h)),
        executor(asio::prefer(asio::get_associated_executor(handler),
                              asio::execution::outstanding_work.tracked)) {}
  void post(asio::error_code ec) override {
    asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  Handler handler;
  asio::any_io_executor executor;
};

struct WaitQueue::CancelPark {
  WaitQueue* queue;
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type type) const {
    if (type != asio::cancellation_type::none) queue->cancel(waiter);
  }
};

template <class Ready, class Handler>
void WaitQueue::start_park(Handler handler, const std::shared_ptr<Waiter>& waiter, Ready& ready) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(mutex_);
  if (ready()) {
    lock.unlock();
    Waiter::ResumeWith<Handler>(std::move(handler)).post({});
    return;
  }
  // The slot is filled before the waiter becomes visible to wakers, so a wake on another
  // thread can never race with it.
  if (slot.is_connected()) slot.template emplace<CancelPark>(this, waiter);
  waiter->resume_ = std::make_unique<Waiter::ResumeWith<Handler>>(std::move(handler));
  waiter->pos_ = waiters_.insert(waiters_.end(), waiter);
  waiter->queued_ = true;
}

template <class Ready>
asio::awaitable<void> WaitQueue::park(std::shared_ptr<Waiter> waiter, Ready ready) {
  {
    std::lock_guard lock(mutex_);
    if (ready()) co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(
      [this, &waiter, &ready](auto handler) { start_park(std::move(handler), waiter, ready); },
      asio::use_awaitable);
}

template <class W, class Prepare>
bool WaitQueue::wake_one(Prepare prepare) {
  if (waiters_.empty()) return false;
  std::shared_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  w->queued_ = false;
  prepare(static_cast<W&>(*w));
  resume(*w, {});
  return true;
}

}  // namespace runtime::detail
