#include "platform/runtime/wait_queue.hpp"

namespace runtime::detail {

WaitQueue::~WaitQueue() {
  // Coroutines still parked on a primitive that goes away end their wait as if cancelled, so
  // their tasks unwind and finish instead of vanishing.
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued_ = false;
    resume(*w, asio::error::operation_aborted);
  }
}

void WaitQueue::resume(Waiter& w, asio::error_code ec) {
  auto r = std::move(w.resume_);
  if (r) r->post(ec);
}

void WaitQueue::wake_all() {
  while (wake_one()) {
  }
}

void WaitQueue::cancel(const std::weak_ptr<Waiter>& waiter) {
  auto w = waiter.lock();
  if (!w) return;
  std::lock_guard lock(mutex_);
  if (!w->queued_) return;  // already woken: the wake wins, the caller sees it next
  waiters_.erase(w->pos_);
  w->queued_ = false;
  resume(*w, asio::error::operation_aborted);
  after_cancel();
}

}  // namespace runtime::detail
