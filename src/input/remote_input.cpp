#include "input/remote_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "diagnostics/diagnostics.hpp"
#include "input/physical_key.hpp"

namespace input {
namespace {

using control::ControlError;
using control::ControlResult;
using protocol::InputError;

bool keyboard_platform(protocol::RuntimePlatform p) {
  return p == protocol::RuntimePlatform::Windows || p == protocol::RuntimePlatform::Macos;
}

/// Keys and lock states need a controller whose keyboard we know.
bool needs_keyboard(const protocol::InputPayload& payload) {
  if (std::holds_alternative<protocol::InputPayload::Key>(payload.value)) return true;
  if (const auto* sync = std::get_if<protocol::InputPayload::StateSync>(&payload.value))
    return !sync->pressed_keys.empty() || sync->locks.has_value();
  return false;
}

// One physical key, in whichever encoding it came. It is not logged by name: it was typed on
// the peer.
void note_refused(RefusedKeys* refused, const protocol::KeyboardKey& key) {
  if (!refused) return;
  const auto hid = protocol::hid_usage_of(key);
  if (!refused->first_refusal(hid ? protocol::KeyboardKey::hid(hid->usage_page, hid->usage) : key))
    return;
  diagnostics::log_info("injector", fmt::format("event=remote_key_refused reason=no_local_code "
                                                "distinct_keys={}",
                                                refused->count()));
}

bool same_rects(const std::vector<protocol::Rect>& a, const std::vector<protocol::Rect>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Plain == on doubles: a NaN never equals, so unreadable geometry counts as a change.
    if (!(a[i].x == b[i].x && a[i].y == b[i].y && a[i].width == b[i].width &&
          a[i].height == b[i].height))
      return false;
  }
  return true;
}

class InjectorRemoteInput final : public control::RemoteInput {
 public:
  explicit InjectorRemoteInput(std::shared_ptr<MacOsInjector> injector)
      : injector_(std::move(injector)) {}
  ControlResult<bool> apply_reliable_input(protocol::InputState& state,
                                           const protocol::InputEvent& event) override {
    return input::apply_reliable_input(state, event, *injector_, &refused_);
  }
  ControlResult<void> release_remote_input(protocol::InputState& state) override {
    return input::release_remote_input(state, *injector_);
  }
  void invalidate_pointer_cache() override { injector_->bump_pointer_generation(); }
  std::expected<void, std::string> inject_pointer_move(std::int32_t dx, std::int32_t dy) override {
    protocol::InputPayload move{protocol::InputPayload::PointerMove{dx, dy}};
    if (auto r = injector_->inject(move); !r) return std::unexpected(r.error().display());
    return {};
  }
  std::expected<std::unique_ptr<control::HandoffPlacement>, std::string> begin_pointer_handoff(
      protocol::EdgeDirection entry_edge, double ratio) override {
    auto handoff = PointerHandoff::begin_at(*injector_, entry_edge, ratio);
    if (!handoff) return std::unexpected(handoff.error().display());
    return std::unique_ptr<control::HandoffPlacement>(std::move(*handoff));
  }

 private:
  std::shared_ptr<MacOsInjector> injector_;
  RefusedKeys refused_;
};

}  // namespace

std::expected<std::uint64_t, InputError> release_held_input(protocol::InputState& state,
                                                            protocol::InputInjector& injector) {
  const auto payloads = state.release_payloads();
  for (const auto& p : payloads) {
    if (auto r = injector.inject(p); !r) return std::unexpected(r.error());
  }
  if (auto r = injector.reset_keyboard_state(); !r) return std::unexpected(r.error());
  state.pressed_keys.clear();
  state.pressed_buttons.clear();
  state.held_lock_keys.clear();
  state.sync_held_lock_keys.clear();
  return payloads.size();
}

ControlResult<void> release_remote_input(protocol::InputState& state,
                                         protocol::InputInjector& injector) {
  if (auto r = release_held_input(state, injector); !r)
    return std::unexpected(ControlError::injection(r.error().display()));
  return {};
}

bool RefusedKeys::first_refusal(const protocol::KeyboardKey& key) {
  std::lock_guard lock(mutex_);
  return keys_.insert(key).second;
}

std::size_t RefusedKeys::count() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

ControlResult<bool> apply_reliable_input(protocol::InputState& state,
                                         const protocol::InputEvent& event,
                                         protocol::InputInjector& injector, RefusedKeys* refused) {
  if (std::holds_alternative<protocol::InputPayload::PointerMove>(event.payload.value))
    return std::unexpected(ControlError::protocol("可靠控制流不接受鼠标位移"));
  const auto platform = protocol::current_controller_platform();
  if (needs_keyboard(event.payload) && !keyboard_platform(platform))
    return std::unexpected(ControlError::injection(InputError::unsupported().display()));
  // A key we cannot post is the peer's keyboard being richer than ours, not a broken session:
  // it is dropped, and a state sync holds only the keys we can post.
  protocol::InputEvent accepted = event;
  if (const auto* key = std::get_if<protocol::InputPayload::Key>(&accepted.payload.value)) {
    if (!can_post_key(key->key, platform)) {
      note_refused(refused, key->key);
      return false;
    }
  } else if (auto* sync = std::get_if<protocol::InputPayload::StateSync>(&accepted.payload.value)) {
    std::erase_if(sync->pressed_keys, [&](const protocol::KeyboardKey& k) {
      if (can_post_key(k, platform)) return false;
      note_refused(refused, k);
      return true;
    });
  }
  protocol::InputState after = state;
  if (auto applied = after.apply(accepted); !applied)
    return std::unexpected(ControlError::protocol(applied.error().message()));
  const auto payloads = protocol::transition_payloads(state, after, accepted.payload);
  // What might be down once part of the transition went out: the old and the new state.
  protocol::InputState merged = state;
  merged.merge_pressed(after);
  for (const auto& p : payloads) {
    auto injected = injector.inject(p);
    if (injected) continue;
    state = std::move(merged);
    std::string text = injected.error().display();
    if (auto released = release_held_input(state, injector); !released)
      text = fmt::format("{}；安全释放同时失败：{}", text, released.error().display());
    return std::unexpected(ControlError::injection(std::move(text)));
  }
  state = std::move(after);
  return true;
}

std::expected<std::unique_ptr<PointerHandoff>, InputError> PointerHandoff::begin_at(
    MacOsInjector& injector, protocol::EdgeDirection entry_edge, double ratio) {
  auto rects = injector.displays()->active_display_bounds();
  if (!rects) return std::unexpected(InputError::event_creation("pointer display geometry"));
  auto segments = protocol::exposed_segments(*rects, entry_edge, HANDOFF_EDGE_MARGIN);
  if (!segments) return std::unexpected(InputError::event_creation(segments.error()));
  if (!std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0 || segments->empty())
    return std::unexpected(InputError::event_creation("invalid edge position"));

  double total = 0;
  for (const auto& s : *segments) total += s.end - s.start;
  double remaining = ratio * total;
  std::size_t chosen = segments->size() - 1;
  for (std::size_t i = 0; i < segments->size(); ++i) {
    const double length = (*segments)[i].end - (*segments)[i].start;
    if (length > remaining) {
      chosen = i;
      break;
    }
    if (i + 1 < segments->size()) remaining -= length;
  }
  const auto& segment = (*segments)[chosen];
  if (segment.monitor_index >= rects->size())
    return std::unexpected(InputError::event_creation("entry display missing"));
  const auto& display = (*rects)[segment.monitor_index];
  const bool vertical_edge = segment.direction == protocol::EdgeDirection::Left ||
                             segment.direction == protocol::EdgeDirection::Right;
  const double inset =
      std::clamp((vertical_edge ? display.width : display.height) - 1.0, 0.0, 32.0);
  // Never the segment's end itself, which belongs to the next display or to nothing.
  const double along =
      segment.start + std::min(remaining, std::max(segment.end - segment.start - 1.0, 0.0));
  double x = 0, y = 0;
  switch (segment.direction) {
    case protocol::EdgeDirection::Left:
      x = segment.normal + inset, y = along;
      break;
    case protocol::EdgeDirection::Right:
      x = segment.normal - inset, y = along;
      break;
    case protocol::EdgeDirection::Top:
      x = along, y = segment.normal + inset;
      break;
    case protocol::EdgeDirection::Bottom:
      x = along, y = segment.normal - inset;
      break;
  }
  if (!injector.warp_pointer(x, y))
    return std::unexpected(InputError::event_creation("pointer handoff warp"));
  return std::unique_ptr<PointerHandoff>(
      new PointerHandoff(injector, std::move(*rects), std::move(*segments), segment));
}

control::ReturnEdgeHit PointerHandoff::reached_return_edge(std::int32_t dx, std::int32_t dy) {
  platform::Point at;
  if (auto cached = injector_.cached_pointer()) {
    at = *cached;
  } else if (auto cursor = injector_.current_pointer_location()) {
    at = *cursor;
  } else {
    return {};
  }
  auto hit = protocol::crossing_ratio(segments_, at.x, at.y, dx, dy, RETURN_EDGE_TOLERANCE);
  if (!hit || segments_[hit->index] != chosen_) return {};
  return {true, hit->ratio};
}

bool PointerHandoff::displays_changed() {
  auto now = injector_.displays()->active_display_bounds();
  return !now || !same_rects(*now, rectangles_);
}

std::shared_ptr<control::RemoteInput> make_remote_input(std::shared_ptr<MacOsInjector> injector) {
  return std::make_shared<InjectorRemoteInput>(std::move(injector));
}

}  // namespace input
