#pragma once
// The task runtime: worker threads running coroutines, a pool for blocking work, and the async
// primitives (locks, notify, channels, queues, task groups, timers) built on it.

#include <asio.hpp>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/runtime/mutex.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/queue.hpp"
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
struct TaskOutcome {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> task, OneshotSender<TaskOutcome<T>> tx) {
  TaskOutcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  tx.send(std::move(out));
}

template <class T>
asio::awaitable<void> discard(asio::awaitable<T> task) {
  co_await std::move(task);
}
}  // namespace detail

/// The result of a task started with Runtime::spawn_joinable.
template <class T>
class JoinHandle {
 public:
  /// The task's value; rethrows what the task threw. Throws operation_aborted when the task
  /// was dropped unfinished (the runtime shut down).
  asio::awaitable<T> join() {
    auto r = co_await rx_.receive();
    co_return unpack(std::move(r));
  }
  /// The same for plain threads: blocks the calling thread. Never call it on a worker.
  T wait() { return unpack(rx_.receive_blocking()); }

 private:
  friend class Runtime;
  explicit JoinHandle(OneshotReceiver<detail::TaskOutcome<T>> rx) : rx_(std::move(rx)) {}
  static T unpack(std::expected<detail::TaskOutcome<T>, SenderDropped> r) {
    if (!r) throw asio::system_error(asio::error::operation_aborted);
    if (r->error) std::rethrow_exception(r->error);
    if constexpr (!std::is_void_v<T>) return std::move(*r->value);
  }
  OneshotReceiver<detail::TaskOutcome<T>> rx_;
};

/// Owns the io_context, the worker threads that run it ("runtime-worker-N") and a separate
/// pool for blocking work ("runtime-blocking-N"). Tasks started here each get their own strand,
/// so one task never runs on two threads at once and cancelling it is safe.
class Runtime {
 public:
  /// `workers` 0 means one per hardware thread; there are always at least 2. `blocking` 0
  /// means 4 blocking threads.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Shuts down. Tasks still suspended are destroyed with the runtime, so primitives they wait
  /// on must outlive it, or the tasks must have ended (a TaskGroup's abort and wait).
  ~Runtime();

  /// The executor of the worker pool, for sockets, timers and strands.
  asio::any_io_executor executor() { return io_.get_executor(); }
  /// The executor of the blocking pool.
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
  std::size_t worker_count() const { return worker_count_; }

  /// Starts `task` and forgets it; an exception escaping it is logged.
  template <class T>
  void spawn(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(asio::make_strand(io_), std::move(task), detail::ReportTaskEnd{});
    } else {
      asio::co_spawn(asio::make_strand(io_), detail::discard(std::move(task)),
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

  /// Stops the workers and the blocking pool and joins their threads. Idempotent; call it from
  /// outside the runtime's threads.
  void shutdown();

 private:
  asio::io_context io_;
  asio::io_context blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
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
