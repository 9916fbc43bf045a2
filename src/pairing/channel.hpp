#pragma once
// A bounded channel of capacity 1 with non-waiting send and receive that tell a full or empty
// channel from one whose other end is gone. Senders may be copied; the channel counts them.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pairing {

template <typename T>
class OneSlotChannel {
  struct State {
    std::mutex mutex;
    std::optional<T> slot;
    int senders = 0;
    bool receiver_alive = true;
  };

 public:
  enum class SendResult { delivered, full, receiver_gone };
  enum class ReceiveStatus { value, empty, senders_gone };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { add(); }
    Sender(const Sender& o) : state_(o.state_) { add(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    SendResult try_send(T value) {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return SendResult::receiver_gone;
      if (state_->slot) return SendResult::full;
      state_->slot = std::move(value);
      return SendResult::delivered;
    }

   private:
    void add() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      release();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Receiver() { release(); }
    /// A waiting value first; only an empty channel reports that every sender is gone.
    std::pair<ReceiveStatus, std::optional<T>> try_receive() {
      std::lock_guard lock(state_->mutex);
      if (state_->slot) {
        std::optional<T> v = std::move(state_->slot);
        state_->slot.reset();
        return {ReceiveStatus::value, std::move(v)};
      }
      if (state_->senders == 0) return {ReceiveStatus::senders_gone, std::nullopt};
      return {ReceiveStatus::empty, std::nullopt};
    }

   private:
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace pairing
