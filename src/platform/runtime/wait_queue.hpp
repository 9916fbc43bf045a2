#pragma once
// The parking place under every async primitive of this folder: a FIFO of suspended coroutines,
// guarded by the primitive's own mutex. A waker resumes a waiter by posting its continuation to
// the waiter's executor, so no lock is held while user code runs. A cancellation of the parked
// coroutine removes it from the queue and resumes it with operation_aborted. When the execution
// context a waiter would resume on shuts down, the waiter is dropped without resuming.

#include <asio.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace runtime::detail {

class ParkedWaiters;

/// One coroutine parked in a WaitQueue; subclasses carry what the waker hands over.
class Waiter {
 public:
  virtual ~Waiter() = default;

 private:
  friend class WaitQueue;
  friend class ParkedWaiters;
  struct Resume {
    virtual ~Resume() = default;
    virtual void post(asio::error_code ec) = 0;
  };
  template <class Handler>
  struct ResumeWith;

  std::unique_ptr<Resume> resume_;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
  // Where `resume_` posts to.
  asio::execution_context* context_ = nullptr;
  bool queued_ = false;
};

/// A queue's lock and parked waiters, shared with the execution contexts its waiters resume
/// on. A coroutine parked in a queue is owned by the queue, and it often owns the queue's owner
/// in turn; nothing breaks that cycle once no thread runs the context. So the context's
/// shutdown (when it is destroyed, before its queued handlers are) takes its waiters out of
/// every list it was registered with and destroys them unresumed, which unwinds their tasks.
struct WaitList {
  std::mutex mutex;
  std::list<std::shared_ptr<Waiter>> waiters;
  // The contexts this list is registered with; each removes itself when it shuts down.
  std::vector<asio::execution_context*> contexts;
};

/// Registers `list` with `context` unless it is already. Called with list.mutex held.
void drop_at_shutdown(asio::execution_context& context, const std::shared_ptr<WaitList>& list);

/// A waiter that receives one value from its waker.
template <class T>
struct ValueWaiter : Waiter {
  std::optional<T> value;
};

/// FIFO of parked coroutines. Every member except park() expects mutex() to be held.
class WaitQueue {
 public:
  WaitQueue() : list_(std::make_shared<WaitList>()) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  virtual ~WaitQueue();

  /// Guards the queue and the owning primitive's state.
  std::mutex& mutex() const { return list_->mutex; }

  /// Returns at once when `ready()` (called with mutex() held) is true; otherwise parks `waiter`
  /// until a waker resumes it. Cancellation unparks it and throws operation_aborted.
  template <class Ready>
  asio::awaitable<void> park(std::shared_ptr<Waiter> waiter, Ready ready);

  /// Like park(), but gives up at `deadline`: true when woken (or ready at once), false when
  /// the time ran out first. The time-out resumes the waiter as a wake does, with no exception
  /// and no task of its own, so a wait that mostly times out costs one timer. For primitives
  /// whose after_cancel() does nothing: a waiter that times out leaves without it.
  template <class Ready>
  asio::awaitable<bool> park_until(std::shared_ptr<Waiter> waiter, Ready ready,
                                   std::chrono::steady_clock::time_point deadline);

  bool empty() const { return list_->waiters.empty(); }
  std::size_t size() const { return list_->waiters.size(); }
  /// The oldest parked waiter, or null.
  template <class W = Waiter>
  W* front() const {
    return empty() ? nullptr : static_cast<W*>(list_->waiters.front().get());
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
  // Ends `waiter`'s wait with timed_out unless a waker or a cancel got it first.
  static void time_out(const std::shared_ptr<WaitList>& list, const std::weak_ptr<Waiter>& waiter);
  static void resume(Waiter& w, asio::error_code ec);

  std::shared_ptr<WaitList> list_;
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
  std::unique_lock lock(list_->mutex);
  if (ready()) {
    lock.unlock();
    Waiter::ResumeWith<Handler>(std::move(handler)).post({});
    return;
  }
  // The slot is filled before the waiter becomes visible to wakers, so a wake on another
  // thread can never race with it.
  if (slot.is_connected()) slot.template emplace<CancelPark>(this, waiter);
  auto resume = std::make_unique<Waiter::ResumeWith<Handler>>(std::move(handler));
  auto& context = asio::query(resume->executor, asio::execution::context);
  drop_at_shutdown(context, list_);
  waiter->resume_ = std::move(resume);
  waiter->context_ = &context;
  waiter->pos_ = list_->waiters.insert(list_->waiters.end(), waiter);
  waiter->queued_ = true;
}

template <class Ready>
asio::awaitable<void> WaitQueue::park(std::shared_ptr<Waiter> waiter, Ready ready) {
  {
    std::lock_guard lock(list_->mutex);
    if (ready()) co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(
      [this, &waiter, &ready](auto handler) { start_park(std::move(handler), waiter, ready); },
      asio::use_awaitable);
}

template <class Ready>
asio::awaitable<bool> WaitQueue::park_until(std::shared_ptr<Waiter> waiter, Ready ready,
                                            std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(list_->mutex);
    if (ready()) co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The handler holds the list, not the queue: it may run after the queue is gone.
  timer.async_wait([list = list_, weak = std::weak_ptr<Waiter>(waiter)](asio::error_code ec) {
    if (!ec) time_out(list, weak);
  });
  asio::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
      [this, &waiter, &ready](auto handler) { start_park(std::move(handler), waiter, ready); },
      token);
  timer.cancel();
  if (ec == asio::error::timed_out) co_return false;
  if (ec) throw asio::system_error(ec);
  co_return true;
}

template <class W, class Prepare>
bool WaitQueue::wake_one(Prepare prepare) {
  auto& waiters = list_->waiters;
  if (waiters.empty()) return false;
  std::shared_ptr<Waiter> w = std::move(waiters.front());
  waiters.pop_front();
  w->queued_ = false;
  prepare(static_cast<W&>(*w));
  resume(*w, {});
  return true;
}

}  // namespace runtime::detail
