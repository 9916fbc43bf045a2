#pragma once
// Tasks that are started, aborted and awaited together, e.g. the loops of one service.

#include <asio.hpp>
#include <cstddef>
#include <memory>

namespace runtime {

namespace detail {
struct TaskGroupState;
}

/// A set of coroutines, each on its own strand. abort() cancels all of them; wait() returns
/// once every one has ended. Destroying the group aborts what still runs but does not wait, so
/// an owner whose tasks use its members aborts and waits first.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  /// Starts `task`; false (and the task never runs) once the group was aborted. An exception
  /// escaping the task is logged; an abort is not.
  bool spawn(asio::awaitable<void> task);
  /// Cancels every task: each ends at the wait it is in (timer, lock, queue, socket) or at its
  /// next one. Later spawns are refused.
  void abort();
  /// Waits until no task of the group is left. Never await it from a task of the group.
  asio::awaitable<void> wait();
  /// The same for plain threads. Never call it from a task of the group.
  void wait_blocking();
  /// Tasks started and not yet ended.
  std::size_t running() const;

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace runtime
