#include "platform/runtime/task_group.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace runtime {

namespace detail {

struct GroupTask {
  explicit GroupTask(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted only on `strand`
  bool ended = false;                // touched only on `strand`
};

struct TaskGroupState : WaitQueue {
  explicit TaskGroupState(asio::any_io_executor ex) : executor(std::move(ex)) {}

  void finish(std::uint64_t id) {
    std::lock_guard lock(mutex());
    tasks.erase(id);
    if (tasks.empty()) {
      wake_all();
      idle.notify_all();
    }
  }

  asio::any_io_executor executor;
  std::map<std::uint64_t, std::shared_ptr<GroupTask>> tasks;
  std::uint64_t next_id = 0;
  bool aborted = false;
  std::condition_variable idle;
};

}  // namespace detail

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : state_(std::make_shared<detail::TaskGroupState>(std::move(executor))) {}

TaskGroup::~TaskGroup() { abort(); }

bool TaskGroup::spawn(asio::awaitable<void> task) {
  auto t = std::make_shared<detail::GroupTask>(state_->executor);
  std::lock_guard lock(state_->mutex());
  if (state_->aborted) return false;
  std::uint64_t id = state_->next_id++;
  state_->tasks.emplace(id, t);
  // Started on its strand, and posted under the lock: an abort() that sees this task posts its
  // cancellation behind the start, so the signal is never touched from two threads.
  asio::post(t->strand, [state = state_, t, id, task = std::move(task)]() mutable {
    asio::co_spawn(
        t->strand, std::move(task),
        asio::bind_cancellation_slot(t->signal.slot(), [state, t, id](std::exception_ptr error) {
          t->ended = true;
          detail::report_task_end(error);
          // The coroutine is still unwinding inside this call and its
          // cancellation state lives in t->signal: let it go first.
          asio::post(t->strand, [state, t, id] { state->finish(id); });
        }));
  });
  return true;
}

void TaskGroup::abort() {
  std::vector<std::shared_ptr<detail::GroupTask>> tasks;
  {
    std::lock_guard lock(state_->mutex());
    state_->aborted = true;
    for (auto& [id, t] : state_->tasks) tasks.push_back(t);
  }
  // A cancellation signal is not thread-safe: emit it on the strand the task runs on.
  for (auto& t : tasks) {
    asio::post(t->strand, [t] {
      if (!t->ended) t->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

asio::awaitable<void> TaskGroup::wait() {
  auto state = state_;
  co_await state->park(std::make_shared<detail::Waiter>(), [&] { return state->tasks.empty(); });
}

void TaskGroup::wait_blocking() {
  std::unique_lock lock(state_->mutex());
  state_->idle.wait(lock, [&] { return state_->tasks.empty(); });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex());
  return state_->tasks.size();
}

}  // namespace runtime
