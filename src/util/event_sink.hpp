#pragma once
// Where services push state changes for the page: a name (kebab-case) and a JSON payload.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace util {

/// Implemented by the shell; services hold a reference and never block on it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  /// May be called from any thread; delivery is in call order.
  virtual void emit(std::string_view name, const OrderedJson& payload) = 0;
};

/// Drops every event (services built before the shell exists, tools).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
};

/// Keeps every event, for tests.
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view name, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, OrderedJson>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  /// Payloads of the events with this name, in order.
  std::vector<OrderedJson> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<OrderedJson> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, OrderedJson>> events_;
};

/// Records like RecordingEventSink, for tests of delivery order: the next event emitted on the
/// thread that called `hold_next_on_this_thread` is held in `emit` until another event has been
/// recorded or `hold_for` has passed, as a slow delivery would be.
class HoldingEventSink final : public EventSink {
 public:
  explicit HoldingEventSink(std::chrono::milliseconds hold_for) : hold_for_(hold_for) {}
  void hold_next_on_this_thread() {
    std::lock_guard lock(mutex_);
    holder_ = std::this_thread::get_id();
  }
  /// Waits until an event is being held.
  bool wait_until_holding(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return holding_; });
  }
  void emit(std::string_view name, const OrderedJson& payload) override {
    std::unique_lock lock(mutex_);
    if (holder_ == std::this_thread::get_id()) {
      holder_ = {};
      holding_ = true;
      const auto seen = events_.size();
      cv_.notify_all();
      cv_.wait_for(lock, hold_for_, [&] { return events_.size() > seen; });
      holding_ = false;
    }
    events_.emplace_back(std::string(name), payload);
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, OrderedJson>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  const std::chrono::milliseconds hold_for_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id holder_;
  bool holding_ = false;
  std::vector<std::pair<std::string, OrderedJson>> events_;
};

}  // namespace util
