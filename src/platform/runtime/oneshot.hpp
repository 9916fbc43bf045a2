#pragma once
// A channel for exactly one value, e.g. the answer to one request.

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/time.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

/// What a one-shot receive gives when the sender went away without sending.
struct SenderDropped {};

namespace detail {
template <class T>
struct OneshotState : WaitQueue {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::condition_variable arrived;  // for receive_blocking()

  // Either outcome (a value or the sender's end) ends every wait. Called with mutex() held.
  void finish() {
    sender_gone = true;
    wake_all();
    arrived.notify_all();
  }
};
}  // namespace detail

/// The sending half of a one-shot channel; destroying it unsent tells the receiver so.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  /// Delivers `value` (only the first call counts); false when the receiver is already gone.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex());
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->finish();
    return true;
  }
  /// True while the receiver exists and nothing was sent.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex());
    return !state_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex());
    state->finish();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// The receiving half of a one-shot channel.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex());
    state_->receiver_gone = true;
  }

  /// Waits for the value, or SenderDropped when the sender ended without one. The value can
  /// be taken once; later calls give SenderDropped.
  asio::awaitable<std::expected<T, SenderDropped>> receive() {
    auto state = state_;
    co_await state->park(std::make_shared<detail::Waiter>(), [&] { return state->sender_gone; });
    co_return take(*state);
  }
  /// The same, for at most until `deadline`: TimedOut when it passed first (the value, should
  /// it come later, can still be received). Costs one timer; no task of its own.
  asio::awaitable<std::expected<std::expected<T, SenderDropped>, TimedOut>> receive_until(
      std::chrono::steady_clock::time_point deadline) {
    auto state = state_;
    const bool ended = co_await state->park_until(
        std::make_shared<detail::Waiter>(), [&] { return state->sender_gone; }, deadline);
    using Outcome = std::expected<std::expected<T, SenderDropped>, TimedOut>;
    if (!ended) co_return Outcome(std::unexpected(TimedOut{}));
    co_return Outcome(std::in_place, take(*state));
  }
  /// The same for plain threads: blocks the calling thread.
  std::expected<T, SenderDropped> receive_blocking() {
    std::unique_lock lock(state_->mutex());
    state_->arrived.wait(lock, [&] { return state_->sender_gone; });
    lock.unlock();
    return take(*state_);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  static std::expected<T, SenderDropped> take(detail::OneshotState<T>& s) {
    std::lock_guard lock(s.mutex());
    if (!s.value) return std::unexpected(SenderDropped{});
    std::expected<T, SenderDropped> out(std::move(*s.value));
    s.value.reset();
    return out;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// A new one-shot channel.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace runtime
