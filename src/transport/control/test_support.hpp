#pragma once
// Doubles shared by the control tests: a RemoteInput that records what it was asked to do.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/injector.hpp"
#include "transport/control/remote_input.hpp"

namespace control::testing {

/// A placement whose pointer never reaches the return edge, on displays that never change.
class StillPlacement final : public HandoffPlacement {
 public:
  ReturnEdgeHit reached_return_edge(std::int32_t, std::int32_t) override { return {}; }
  bool displays_changed() override { return false; }
};

/// Applies events to the state as the real implementation does, without a desktop, and
/// records every call with the controller platform the calling thread saw.
class RecordingInput final : public RemoteInput {
 public:
  struct Call {
    std::string what;  // "apply", "release", "invalidate", "move", "handoff"
    protocol::RuntimePlatform platform = protocol::RuntimePlatform::Unset;
  };

  ControlResult<bool> apply_reliable_input(protocol::InputState& state,
                                           const protocol::InputEvent& event) override {
    record("apply");
    if (auto failure = take_failure(apply_failures_)) {
      return std::unexpected(ControlError::injection(*failure));
    }
    {
      std::lock_guard lock(mutex_);
      if (refusals_ > 0) {
        --refusals_;
        return false;
      }
    }
    if (auto applied = state.apply(event); !applied) {
      return std::unexpected(ControlError::protocol(applied.error().message()));
    }
    std::lock_guard lock(mutex_);
    applied_.push_back(event);
    return true;
  }
  ControlResult<void> release_remote_input(protocol::InputState& state) override {
    record("release");
    if (auto failure = take_failure(release_failures_)) {
      return std::unexpected(ControlError::injection(*failure));
    }
    std::lock_guard lock(mutex_);
    released_ += state.release_payloads().size();
    state.pressed_keys.clear();
    state.pressed_buttons.clear();
    state.held_lock_keys.clear();
    state.sync_held_lock_keys.clear();
    return {};
  }
  void invalidate_pointer_cache() override { record("invalidate"); }
  std::expected<void, std::string> inject_pointer_move(std::int32_t dx, std::int32_t dy) override {
    record("move");
    std::lock_guard lock(mutex_);
    moved_dx_ += dx;
    moved_dy_ += dy;
    return {};
  }
  std::expected<std::unique_ptr<HandoffPlacement>, std::string> begin_pointer_handoff(
      protocol::EdgeDirection edge, double ratio) override {
    record("handoff");
    std::lock_guard lock(mutex_);
    handoffs_.emplace_back(edge, ratio);
    if (!place_) return std::unexpected(std::string("no placement in this double"));
    return std::unique_ptr<HandoffPlacement>(std::make_unique<StillPlacement>());
  }

  /// Whether handoffs succeed (with a placement that never sees the return edge).
  void place_pointer(bool place) {
    std::lock_guard lock(mutex_);
    place_ = place;
  }
  /// (entry edge, ratio) of every handoff asked for.
  std::vector<std::pair<protocol::EdgeDirection, double>> handoffs() const {
    std::lock_guard lock(mutex_);
    return handoffs_;
  }
  std::int64_t moved_dx() const {
    std::lock_guard lock(mutex_);
    return moved_dx_;
  }

  /// The next `count` releases fail with `text`.
  void fail_releases(int count, std::string text = "release refused") {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) release_failures_.push_back(text);
  }
  /// The next `count` applications are refused harmlessly, as a key without a local code is.
  void refuse_applies(int count) {
    std::lock_guard lock(mutex_);
    refusals_ += count;
  }
  /// The next application fails with `text`.
  void fail_next_apply(std::string text) {
    std::lock_guard lock(mutex_);
    apply_failures_.push_back(std::move(text));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& what) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.what == what ? 1 : 0;
    return n;
  }
  std::vector<protocol::InputEvent> applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  /// Release payloads injected so far.
  std::size_t released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(what), protocol::current_controller_platform()});
  }
  std::optional<std::string> take_failure(std::deque<std::string>& list) {
    std::lock_guard lock(mutex_);
    if (list.empty()) return std::nullopt;
    auto text = std::move(list.front());
    list.pop_front();
    return text;
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<protocol::InputEvent> applied_;
  std::deque<std::string> release_failures_;
  std::deque<std::string> apply_failures_;
  int refusals_ = 0;
  std::size_t released_ = 0;
  bool place_ = false;
  std::vector<std::pair<protocol::EdgeDirection, double>> handoffs_;
  std::int64_t moved_dx_ = 0;
  std::int64_t moved_dy_ = 0;
};

}  // namespace control::testing
