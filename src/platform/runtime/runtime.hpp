#pragma once
// The task runtime: worker threads running coroutines, a pool for blocking work, and the async
// primitives (locks, notify, channels, queues, task groups, timers) built on it.

#include <asio.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/runtime/blocking_queue.hpp"
#include "platform/runtime/bounded_queue.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/runtime/time.hpp"

namespace runtime {

namespace detail {
/// Logs an exception that ended a detached task; an abort (operation_aborted) is not logged.
void report_task_end(std::exception_ptr error);

struct ReportTaskEnd {
  void operator()(std::exception_ptr error) const { report_task_end(error); }
};

template <class T>
asio::awaitable<void> discard(asio::awaitable<T> task) {
  co_await std::move(task);
}
}  // namespace detail

/// Owns the io_context, the worker threads that run it ("runtime-worker-N") and a separate
/// pool for blocking work ("runtime-blocking-N"). Tasks started here each get their own strand,
/// so one task never runs on two threads at once and cancelling it is safe.
class Runtime {
  struct Core {
    explicit Core(int concurrency_hint) : io(concurrency_hint) {}
    asio::io_context io;
    asio::io_context blocking;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work;
  };

 public:
  /// `workers` 0 means 2, what the program runs with; there are always at least 2. `blocking`
  /// 0 means 4 blocking threads.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Shuts down and drops the tasks still suspended. Destroy the runtime last: sockets,
  /// timers and primitives that tasks wait on go before it (a primitive destroyed later would
  /// post its waiters' ends to a dead io_context). Never throws: destroyed on one of its own
  /// threads (a task dropped the last reference), it stops the pools and lets its threads end
  /// on their own once the running handler returns.
  ~Runtime();

  /// The executor of the worker pool, for sockets, timers and strands. A coroutine started on
  /// it directly with asio::co_spawn should get a strand (asio::make_strand(executor())), as
  /// spawn() does: cancellation signals are not thread-safe.
  asio::any_io_executor executor() { return core_->io.get_executor(); }
  /// The executor of the blocking pool.
  asio::any_io_executor blocking_executor() { return core_->blocking.get_executor(); }
  /// Threads running the io_context.
  std::size_t worker_count() const { return worker_count_; }

  /// Starts `task` and forgets it; an exception escaping it is logged.
  template <class T>
  void spawn(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(asio::make_strand(core_->io), std::move(task), detail::ReportTaskEnd{});
    } else {
      asio::co_spawn(asio::make_strand(core_->io), detail::discard(std::move(task)),
                     detail::ReportTaskEnd{});
    }
  }
  /// Starts `task` and gives a handle to await or block on its result.
  template <class T>
  JoinHandle<T> spawn_joinable(asio::awaitable<T> task) {
    auto [tx, rx] = oneshot<detail::TaskOutcome<T>>();
    spawn(detail::run_into(std::move(task), std::move(tx)));
    return JoinHandle<T>(std::move(rx));
  }
  /// Runs `f` on the blocking pool and resumes the caller with its result (or its exception)
  /// on the caller's executor. Blocking work cannot be interrupted: a cancelled caller still
  /// resumes only once `f` has returned.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f);

  /// Stops the workers and the blocking pool and joins their threads. Idempotent. Called on
  /// one of the runtime's own threads it only stops the pools and returns; a later call from
  /// outside (or the destructor) joins.
  void shutdown();

 private:
  bool on_own_thread() const;

  // What the threads run; each thread holds it, so it outlives a runtime destroyed on one of
  // them.
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
  std::size_t worker_count_;
  std::mutex shutdown_mutex_;
};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::optional<detail::Stored<R>>;
  auto pool = blocking_executor();
  auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, Outcome)>(
      [&](auto handler) {
        auto back = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [f = std::move(f), handler = std::move(handler),
                          back = std::move(back)]() mutable {
          std::exception_ptr error;
          Outcome out;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.emplace();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(back, [handler = std::move(handler), error, out = std::move(out)]() mutable {
            std::move(handler)(error, std::move(out));
          });
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace runtime
