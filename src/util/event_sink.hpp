#pragma once
// Where services push state changes for the page: a name (kebab-case) and a JSON payload.

#include <mutex>
#include <string>
#include <string_view>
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

}  // namespace util
