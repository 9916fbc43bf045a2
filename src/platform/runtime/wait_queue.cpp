#include "platform/runtime/wait_queue.hpp"

#include <algorithm>

namespace runtime::detail {

/// The wait lists with waiters that resume on one execution context. Its shutdown runs when
/// the context is destroyed, after every thread running it has returned and before the
/// handlers still queued in it are destroyed.
class ParkedWaiters final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static inline asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<WaitList> list) {
    std::lock_guard lock(mutex_);
    // Lists die with their queues; the dead ones are swept whenever the count doubles.
    if (lists_.size() >= sweep_at_) {
      std::erase_if(lists_, [](const auto& l) { return l.expired(); });
      sweep_at_ = std::max(MIN_SWEEP, 2 * lists_.size());
    }
    lists_.push_back(std::move(list));
  }

 private:
  static constexpr std::size_t MIN_SWEEP = 64;

  void shutdown() override {
    auto& self = context();
    for (;;) {
      std::vector<std::weak_ptr<WaitList>> lists;
      {
        std::lock_guard lock(mutex_);
        lists.swap(lists_);
      }
      if (lists.empty()) return;
      for (auto& weak : lists) {
        auto list = weak.lock();
        if (!list) continue;
        std::vector<std::shared_ptr<Waiter>> dropped;
        {
          std::lock_guard lock(list->mutex);
          std::erase(list->contexts, &self);
          auto& waiters = list->waiters;
          for (auto it = waiters.begin(); it != waiters.end();) {
            if ((*it)->context_ != &self) {
              ++it;
              continue;
            }
            (*it)->queued_ = false;
            dropped.push_back(std::move(*it));
            it = waiters.erase(it);
          }
        }
        // Outside the lock: destroying a parked coroutine runs its destructors, which may
        // reach this very queue. Out of the list, nobody else touches these waiters.
        for (auto& w : dropped) w->resume_.reset();
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<WaitList>> lists_;
  std::size_t sweep_at_ = MIN_SWEEP;
};

void drop_at_shutdown(asio::execution_context& context, const std::shared_ptr<WaitList>& list) {
  if (std::find(list->contexts.begin(), list->contexts.end(), &context) != list->contexts.end())
    return;
  asio::use_service<ParkedWaiters>(context).add(list);
  list->contexts.push_back(&context);
}

WaitQueue::~WaitQueue() {
  // Coroutines still parked on a primitive that goes away end their wait as if cancelled, so
  // their tasks unwind and finish instead of vanishing.
  std::lock_guard lock(list_->mutex);
  auto& waiters = list_->waiters;
  while (!waiters.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters.front());
    waiters.pop_front();
    w->queued_ = false;
    resume(*w, asio::error::operation_aborted);
  }
}

void WaitQueue::time_out(const std::shared_ptr<WaitList>& list,
                         const std::weak_ptr<Waiter>& waiter) {
  auto w = waiter.lock();
  if (!w) return;
  std::lock_guard lock(list->mutex);
  if (!w->queued_) return;  // woken or cancelled meanwhile: that outcome stands
  list->waiters.erase(w->pos_);
  w->queued_ = false;
  resume(*w, asio::error::timed_out);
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
  std::lock_guard lock(list_->mutex);
  if (!w->queued_) return;  // already woken: the wake wins, the caller sees it next
  list_->waiters.erase(w->pos_);
  w->queued_ = false;
  resume(*w, asio::error::operation_aborted);
  after_cancel();
}

}  // namespace runtime::detail
