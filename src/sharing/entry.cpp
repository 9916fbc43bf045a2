// Where captured input enters sharing: the forwarder the capture holds, the edge observation
// while local, and the edge-entry task that hands the pointer to the placed peer.

#include <fmt/format.h>

#include <cmath>

#include "diagnostics/diagnostics.hpp"
#include "input/capture_runtime.hpp"
#include "input/injector.hpp"
#include "sharing/state.hpp"
#include "topology/display_cache.hpp"

namespace sharing {
namespace {

constexpr std::string_view LOG = "sharing";

std::unexpected<std::string> stopped() {
  return std::unexpected(std::string("ERR_SHARING_STOPPED"));
}

/// The exact placement when given; otherwise the side's only placement, if it has one.
const EdgePlacement* placement_for_slot(const EdgePlacement* exact, const EdgeLayout& layout,
                                        EdgeDirection side) {
  if (exact) return exact;
  const EdgePlacement* only = nullptr;
  for (const EdgePlacement& p : layout.placements) {
    if (p.direction != side) continue;
    if (only) return nullptr;
    only = &p;
  }
  return only;
}

/// Why an entry attempt ended: before the target was taken (early) or after.
struct EntryFailure {
  std::string text;
  bool selected = false;
};

std::unexpected<EntryFailure> early(std::string text) {
  return std::unexpected(EntryFailure{std::move(text), false});
}
std::unexpected<EntryFailure> selected(std::string text) {
  return std::unexpected(EntryFailure{std::move(text), true});
}

}  // namespace

std::expected<void, std::string> SharingForwarder::forward(const protocol::InputPayload& payload) {
  auto shared = shared_.lock();
  if (!shared) return stopped();
  return shared->forward(payload);
}

std::expected<void, std::string> SharingForwarder::forward_lock_state(protocol::LockState locks) {
  auto shared = shared_.lock();
  if (!shared) return stopped();
  return shared->forward_lock_state(locks);
}

std::expected<void, std::string> SharingForwarder::forward_pointer(std::int32_t dx,
                                                                   std::int32_t dy) {
  auto shared = shared_.lock();
  if (!shared) return stopped();
  return shared->forward_pointer(dx, dy);
}

std::expected<void, std::string> SharingForwarder::observe_pointer(std::int32_t, std::int32_t,
                                                                   std::int32_t dx,
                                                                   std::int32_t dy) {
  // The drain's physical position is not used: the cursor is read in points instead.
  auto shared = shared_.lock();
  if (!shared) return stopped();
  return shared->observe_pointer(dx, dy);
}

std::expected<void, std::string> SharingForwarder::abort(const std::string& reason) {
  auto shared = shared_.lock();
  if (!shared) return stopped();
  shared->abort_route(reason);
  return {};
}

namespace {

// Offers a command to the queue; a full or closed queue ends the route.
std::expected<void, std::string> offer(SharingShared& shared, ReliableCommand command) {
  auto sent = shared.queue().try_send(std::move(command));
  if (sent) return {};
  std::string text = sent.error() == runtime::SendError::full ? "ERR_SHARING_QUEUE_FULL"
                                                              : "ERR_SHARING_FORWARDER_STOPPED";
  shared.abort_route(text);
  return std::unexpected(std::move(text));
}

}  // namespace

std::expected<void, std::string> SharingShared::forward(const protocol::InputPayload& payload) {
  if (const auto* move = std::get_if<protocol::InputPayload::PointerMove>(&payload.value)) {
    return forward_pointer(move->dx, move->dy);
  }
  if (!remote_active_.load()) return {};
  auto target = current_target();
  if (!target) return std::unexpected(std::string("ERR_SHARING_NO_TARGET"));
  ReliableCommand command;
  command.kind = ReliableCommand::Kind::input;
  command.target = std::move(*target);
  command.payload = payload;
  command.timestamp_micros =
      static_cast<std::uint64_t>(std::max<std::int64_t>(clock_->wall_micros(), 0));
  return offer(*this, std::move(command));
}

std::expected<void, std::string> SharingShared::forward_lock_state(protocol::LockState locks) {
  if (!remote_active_.load()) return {};
  auto target = current_target();
  if (!target) return std::unexpected(std::string("ERR_SHARING_NO_TARGET"));
  ReliableCommand command;
  command.kind = ReliableCommand::Kind::lock_state;
  command.target = std::move(*target);
  command.locks = locks;
  return offer(*this, std::move(command));
}

std::expected<void, std::string> SharingShared::forward_pointer(std::int32_t dx, std::int32_t dy) {
  if (dx == 0 && dy == 0) return {};
  if (!remote_active_.load()) return {};
  std::string session_id;
  std::shared_ptr<RoutePointer> sender;
  std::uint64_t epoch = 0;
  {
    std::shared_lock lock(pointer_route_mutex_);
    if (!pointer_route_) return {};
    session_id = pointer_route_->session_id;
    sender = pointer_route_->sender;
    epoch = pointer_route_->route_epoch;
  }
  if (should_leave_remote(session_id)) {
    handle_leave_remote();
    return {};
  }
  if (auto r = sender->accumulate(epoch, dx, dy); r) {
    pointer_events_sent_.fetch_add(1);
  } else if (remote_active_.load()) {
    abort_route(r.error());
  }
  // Pointer trouble never travels back to the tap.
  return {};
}

std::expected<void, std::string> SharingShared::observe_pointer(std::int32_t dx, std::int32_t dy) {
  if (!deps_.transport->has_active_sessions()) return {};
  if (remote_active_.load() || busy_.load()) return {};
  auto cursor = deps_.injector->current_pointer_location();
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const double x = cursor->x, y = cursor->y;
  std::optional<EntryCandidate> candidate;
  {
    std::lock_guard lock(layout_mutex_);
    const auto now = clock_->now();
    SharingLayoutState& state = layout_;
    if (state.return_latch_at && now - *state.return_latch_at > RETURN_LATCH_LIMIT) {
      state.return_latch = false;
      state.return_latch_at.reset();
    }
    if (pointer_at_exposed_edge(state.segments, x, y)) {
      if (state.return_latch) return {};
    } else {
      state.return_latch = false;
      state.return_latch_at.reset();
    }
    if (state.entry_blocked_until && now < *state.entry_blocked_until) return {};
    for (const SideSegments& side : state.segments) {
      auto crossing =
          crossing_ratio(side.segments, x, y, double(dx), double(dy), CROSSING_TOLERANCE);
      if (!crossing) continue;
      std::size_t n = 0;
      for (const EdgePlacement& p : state.layout.placements) n += p.direction == side.direction;
      const double ratio = crossing->ratio;
      if (!std::isfinite(ratio) || ratio < 0 || ratio > 1 || n == 0) continue;
      const SlotHit hit = slot_at_ratio(ratio, n);
      const EdgePlacement* exact = nullptr;
      for (const EdgePlacement& p : state.layout.placements) {
        if (p.direction == side.direction && p.order == hit.slot) {
          exact = &p;
          break;
        }
      }
      const EdgePlacement* placement = placement_for_slot(exact, state.layout, side.direction);
      if (!placement) continue;
      candidate.emplace();
      candidate->edge.segments = side.segments;
      candidate->edge.rects = state.rects;
      candidate->edge.order = hit.slot;
      candidate->edge.count = n;
      candidate->edge.slot_ratio = hit.slot_ratio;
      candidate->edge.return_ratio = hit.slot_ratio;
      candidate->edge.direction = side.direction;
      candidate->device_id = placement->device_id;
      candidate->revision = state.layout.revision;
      break;
    }
  }
  if (!candidate) return {};
  if (any_mouse_button_down()) {
    diagnostics::log_info(LOG, "event=edge_enter_blocked reason=local_input_held");
    return {};
  }
  auto view = deps_.transport->authenticated_session_for_device(candidate->device_id);
  if (!view) {
    diagnostics::log_info(LOG, fmt::format("event=edge_enter_blocked reason=session_not_found "
                                           "device={}",
                                           short_id(candidate->device_id)));
    return {};
  }
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return {};
  const std::uint64_t generation = route_generation_.load();
  diagnostics::log_info(
      LOG,
      fmt::format("event=edge_enter_requested device={} direction={} order={} ratio={} "
                  "revision={}",
                  short_id(candidate->device_id), edge_debug_name(candidate->edge.direction),
                  candidate->edge.order, topology::shortest_decimal(candidate->edge.slot_ratio),
                  candidate->revision));
  spawn(enter_remote(std::move(*view), generation, std::move(*candidate)));
  return {};
}

namespace {

// The steps of an entry attempt under the route lock, up to the remote phase.
asio::awaitable<std::expected<void, EntryFailure>> entry_steps(SharingShared& s,
                                                               transport::TransportSessionView view,
                                                               std::uint64_t generation,
                                                               const EntryCandidate& candidate) {
  if (s.route_generation_.load() != generation) co_return early("ERR_HANDOFF_CANCELLED");
  if (s.remote_active_.load()) co_return early("ERR_HANDOFF_STATE_CHANGED");
  {
    std::lock_guard lock(s.layout_mutex_);
    const SharingLayoutState& state = s.layout_;
    if (state.return_latch) co_return early("ERR_HANDOFF_LEAVE_EDGE");
    if (state.entry_blocked_until && s.now() < *state.entry_blocked_until) {
      co_return early("ERR_HANDOFF_LEAVE_EDGE");
    }
    if (state.layout.revision != candidate.revision ||
        !same_rects(state.rects, candidate.edge.rects)) {
      co_return early("ERR_HANDOFF_LAYOUT_CHANGED");
    }
  }
  if (auto ready = ensure_remote_injection_ready(view.remote_runtime); !ready) {
    co_return early(ready.error());
  }
  const SharingDeps& deps = s.deps();
  if (!deps.transport->supports_pointer_edge_handoff(view.session_id)) {
    co_return early("ERR_SHARING_UNSUPPORTED_EDGE_HANDOFF");
  }
  if (auto chosen = s.select_target(view); !chosen) co_return early(chosen.error());
  s.set_phase(SharingPhase::entering);
  s.emit_status();
  auto target = s.current_target();
  if (!target) co_return early("ERR_SHARING_NO_TARGET");

  auto handoff = co_await deps.transport->begin_pointer_edge_handoff(
      target->session_id, target->route_epoch, opposite(candidate.edge.direction),
      candidate.edge.slot_ratio);
  if (!handoff) co_return selected(handoff.error());

  if (s.route_generation_.load() != generation) co_return selected("ERR_HANDOFF_CANCELLED");
  if (s.any_mouse_button_down()) co_return selected("ERR_HANDOFF_KEYS_PRESSED");
  auto cursor = deps.injector->current_pointer_location();
  if (!cursor) co_return selected(cursor.error());
  if (!pointer_near_segment(candidate.edge.segments, cursor->x, cursor->y)) {
    co_return selected("ERR_HANDOFF_LEFT_EDGE");
  }
  {
    std::lock_guard lock(s.layout_mutex_);
    const SharingLayoutState& state = s.layout_;
    if (state.segments.empty() || !same_rects(state.rects, candidate.edge.rects) ||
        state.layout.revision != candidate.revision) {
      co_return selected("ERR_HANDOFF_LAYOUT_CHANGED");
    }
  }
  auto rects = current_rectangles(*deps.displays);
  if (!rects) co_return selected(rects.error());
  if (!same_rects(*rects, candidate.edge.rects)) co_return selected("ERR_HANDOFF_DISPLAY_CHANGED");
  {
    std::lock_guard lock(s.armed_edge_mutex_);
    s.armed_edge_ = candidate.edge;
  }
  s.mark_remote_active();
  s.set_remote_control_mode(true);
  if (s.route_generation_.load() != generation) co_return selected("ERR_HANDOFF_CANCELLED");
  s.set_phase(SharingPhase::remote);
  co_return std::expected<void, EntryFailure>{};
}

}  // namespace

asio::awaitable<void> SharingShared::enter_remote(transport::TransportSessionView view,
                                                  std::uint64_t generation,
                                                  EntryCandidate candidate) {
  auto guard = co_await route_lock_.lock();
  auto outcome = co_await entry_steps(*this, std::move(view), generation, candidate);
  if (!outcome && !outcome.error().selected) {
    if (!remote_active_.load()) {
      set_last_error(outcome.error().text);
      std::lock_guard lock(layout_mutex_);
      layout_.entry_blocked_until = clock_->now() + ENTRY_BLOCK_AFTER_FAILURE;
    }
  } else if (!outcome) {
    std::string text = std::move(outcome.error().text);
    if (auto released = co_await release_route(); !released) {
      text += "；" + released.error();
    }
    fail_route(text);
  }
  emit_status();
  busy_.store(false);
}

}  // namespace sharing
