#include "platform/runtime/notify.hpp"

namespace runtime {

asio::awaitable<void> Notify::notified() {
  co_await park(std::make_shared<detail::Waiter>(),
                [this] { return std::exchange(permit_, false); });
}

asio::awaitable<bool> Notify::notified_until(std::chrono::steady_clock::time_point deadline) {
  co_return co_await park_until(
      std::make_shared<detail::Waiter>(), [this] { return std::exchange(permit_, false); },
      deadline);
}

void Notify::notify_one() {
  std::lock_guard lock(mutex());
  if (!wake_one()) permit_ = true;
}

void Notify::notify_all() {
  std::lock_guard lock(mutex());
  wake_all();
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(mutex());
  return size();
}

}  // namespace runtime
