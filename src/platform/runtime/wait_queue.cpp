#include "platform/runtime/wait_queue.hpp"

namespace runtime::detail {

WaitQueue::~WaitQueue() {
  // Whoever destroys a primitive guarantees nobody uses it any more; coroutines still parked
  // here are dropped (their frames unwind on their own executors).
  std::list<std::shared_ptr<Waiter>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(waiters_);
    for (auto& w : left) w->queued_ = false;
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
