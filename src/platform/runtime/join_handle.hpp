#pragma once
// The handle to a task's result.

#include <asio.hpp>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"

namespace runtime {

class Runtime;

namespace detail {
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

}  // namespace detail

/// The result of a task started with Runtime::spawn_joinable.
template <class T>
class JoinHandle {
 public:
  /// The task's value; rethrows what the task threw. Throws operation_aborted when the task
  /// was dropped unfinished (its runtime was destroyed; after a mere shutdown() that has not
  /// happened yet, so do not wait for a handle between the two).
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

}  // namespace runtime
