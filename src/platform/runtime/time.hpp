#pragma once
// Timers for coroutines: sleeping, yielding and bounding an operation by a deadline.

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <variant>

namespace runtime {

/// Suspends the caller for `d`. Cancellation ends the sleep early (operation_aborted).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
/// Suspends the caller until `t`.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);
/// Lets other ready work on the executor run before the caller goes on.
asio::awaitable<void> yield_now();

/// What with_timeout gives when the limit passed first.
struct TimedOut {};

namespace detail {
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> op, std::optional<Stored<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out.emplace();
  } else {
    out.emplace(co_await std::move(op));
  }
}
}  // namespace detail

/// Runs `op` for at most `limit`. When the limit passes first, `op` is cancelled and awaited;
/// the result is TimedOut unless `op` still produced its value (a value that arrived is never
/// dropped). An exception thrown by `op` passes through. An operation that ignores
/// cancellation (blocking work) is waited for.
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(
    asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  std::optional<detail::Stored<T>> result;
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::store_result(std::move(op), result),
                         asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // Cancelled from outside: both ended early, and neither outcome is the answer.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  if (result) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, TimedOut>{};
    } else {
      co_return std::move(*result);
    }
  }
  if (order[0] == 0 && op_error) std::rethrow_exception(op_error);
  co_return std::unexpected(TimedOut{});
}

}  // namespace runtime
