#include "platform/runtime/time.hpp"

namespace runtime {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace runtime
