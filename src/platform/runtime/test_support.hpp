#pragma once
// Helpers shared by the runtime's tests.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/runtime/runtime.hpp"

namespace runtime::testing {

/// Runs `task` on `rt` and blocks until it ends; a task stuck for 10 s fails instead of hanging.
template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
  auto r = rt.spawn_joinable(with_timeout(std::move(task), std::chrono::seconds(10))).wait();
  if (!r) throw std::runtime_error("test task did not finish within 10 s");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

/// Polls `done` until it holds (true) or 10 s passed (false). For states that have no event to
/// wait on, such as "the coroutine is parked now".
inline bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace runtime::testing
