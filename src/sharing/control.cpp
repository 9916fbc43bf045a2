// The route changes the user asks for: direct control and its stop, edge arming and layout
// application.

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "input/capture_service.hpp"
#include "permissions/permissions.hpp"
#include "sharing/state.hpp"

namespace sharing {
namespace {

constexpr std::string_view LOG = "sharing";

using StatusResult = std::expected<SharingStatus, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

/// Whether a placement's device id names the session's peer.
bool names_session_device(std::string_view id, const transport::TransportSessionView& view) {
  if ((view.remote_device_id && *view.remote_device_id == id) ||
      (view.discovery_id && *view.discovery_id == id) || view.session_id == id) {
    return true;
  }
  return ids_loosely_match(view.remote_device_id, id) ||
         optional_id_equals(view.discovery_id, id) || optional_id_equals(view.remote_name, id);
}

/// Where direct control arms the way back: the side, its segments and the slot.
struct DirectPlacement {
  EdgeDirection side = EdgeDirection::Left;
  std::vector<EdgeSegment> segments;
  std::uint64_t order = 0;
  std::uint64_t count = 1;
};

std::optional<DirectPlacement> choose_direct_placement(
    const SharingLayoutState& state, const transport::TransportSessionView& view) {
  const auto side_entry = [&](EdgeDirection side) -> const SideSegments* {
    for (const SideSegments& s : state.segments) {
      if (s.direction == side) return &s;
    }
    return nullptr;
  };
  const auto& placements = state.layout.placements;
  // Without a layout nothing says where the way back is, whatever edges the displays expose
  // (a display change stores them all, with or without placements).
  if (placements.empty()) return std::nullopt;
  for (const EdgePlacement& p : placements) {
    const SideSegments* entry = side_entry(p.direction);
    if (!entry || !names_session_device(p.device_id, view)) continue;
    std::uint64_t count = 0;
    for (const EdgePlacement& q : placements) count += q.direction == p.direction;
    return DirectPlacement{p.direction, entry->segments, p.order,
                           std::max<std::uint64_t>(count, 1)};
  }
  const auto log_match = [&](std::string_view event, EdgeDirection side) {
    diagnostics::log_info(LOG, fmt::format("event={} session={} direction={} entry_edge={}", event,
                                           short_id(view.session_id), edge_debug_name(side),
                                           edge_debug_name(opposite(side))));
  };
  if (placements.size() == 1) {
    const EdgePlacement& only = placements.front();
    const SideSegments* entry = side_entry(only.direction);
    log_match("direct_control_single_placement_matched", only.direction);
    return DirectPlacement{only.direction, entry ? entry->segments : std::vector<EdgeSegment>{},
                           only.order, 1};
  }
  for (const SideSegments& s : state.segments) {
    if (s.segments.empty()) continue;
    log_match("direct_control_segment_matched", s.direction);
    return DirectPlacement{s.direction, s.segments, 0, 1};
  }
  return std::nullopt;
}

bool same_placements(const std::vector<EdgePlacement>& a, const std::vector<EdgePlacement>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].device_id != b[i].device_id || a[i].direction != b[i].direction ||
        a[i].order != b[i].order) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// Direct control under the route lock (steps after the lock is taken).
asio::awaitable<StatusResult> direct_control_steps(SharingShared& s, const std::string& session_id,
                                                   std::uint64_t generation,
                                                   input::CaptureService& capture) {
  if (auto released = co_await s.release_route(); !released) co_return fail(released.error());
  const SharingDeps& deps = s.deps();
  auto view = deps.transport->authenticated_session(session_id);
  if (!view) co_return fail("ERR_SHARING_NOT_AUTHED");
  if (auto ready = ensure_remote_injection_ready(view->remote_runtime); !ready) {
    co_return fail(ready.error());
  }
  if (!deps.transport->supports_pointer_edge_handoff(session_id)) {
    co_return fail("ERR_SHARING_UNSUPPORTED_VERSION");
  }
  if (auto chosen = s.select_target(*view); !chosen) co_return fail(chosen.error());
  s.set_phase(SharingPhase::entering);
  s.emit_status();

  // From here every failure gives the pointer back before it is reported.
  const auto give_back = [&](std::string text) -> asio::awaitable<StatusResult> {
    (void)co_await s.release_route();
    co_return fail(std::move(text));
  };
  auto target = s.current_target();
  if (!target) co_return co_await give_back("ERR_SHARING_NO_TARGET");
  std::optional<DirectPlacement> placement;
  std::vector<Rect> rects;
  {
    std::lock_guard lock(s.layout_mutex_);
    placement = choose_direct_placement(s.layout_, *view);
    rects = s.layout_.rects;
  }
  if (!placement) co_return co_await give_back("ERR_SHARING_NO_PLACEMENT");

  auto handoff = co_await deps.transport->begin_pointer_edge_handoff(
      session_id, target->route_epoch, opposite(placement->side), 0.5);
  if (!handoff) co_return co_await give_back(handoff.error());
  const auto cancelled = [&]() -> asio::awaitable<StatusResult> {
    auto released = co_await s.release_route();
    co_return fail(released ? std::string("ERR_SHARING_CANCELLED") : released.error());
  };
  if (s.route_generation_.load() != generation) co_return co_await cancelled();
  {
    std::lock_guard lock(s.armed_edge_mutex_);
    s.armed_edge_ = ArmedEdge{std::move(placement->segments),
                              std::move(rects),
                              placement->order,
                              placement->count,
                              0.5,
                              0.5,
                              placement->side};
  }
  s.mark_remote_active();
  if (auto on = capture.set_remote_control(true); !on) co_return co_await give_back(on.error());
  if (s.route_generation_.load() != generation) co_return co_await cancelled();
  s.set_phase(SharingPhase::remote);
  diagnostics::log_info(LOG, fmt::format("event=sharing_activated session={} epoch={}",
                                         short_id(session_id), target->route_epoch));
  s.emit_status();
  co_return s.status_answer();
}

}  // namespace

asio::awaitable<StatusResult> SharingShared::start_remote_control(
    std::string session_id, input::CaptureService& capture,
    permissions::PermissionService& permissions) {
  if (!permissions.refresh().capture_ready) co_return fail("ERR_PERMISSION_INPUT_MONITORING");
  if (auto status = capture.status(); !status || !status->running) {
    if (auto started = capture.start(); !started) co_return fail(started.error());
  }
  const std::uint64_t generation = route_generation_.fetch_add(1) + 1;
  auto guard = co_await route_lock_.lock();
  busy_.store(true);
  auto result = co_await direct_control_steps(*this, session_id, generation, capture);
  busy_.store(false);
  guard.unlock();
  co_return result;
}

asio::awaitable<StatusResult> SharingShared::stop_remote_control(input::CaptureService& capture) {
  // Concurrent stops collapse into one.
  if (stopping_.exchange(true)) co_return status_answer();
  route_generation_.fetch_add(1);
  // Local input comes back at once, even while a start still holds the route lock.
  set_remote_control_mode(false);
  remote_active_.store(false);
  auto guard = co_await route_lock_.lock();
  busy_.store(true);
  auto off = capture.set_remote_control(false);
  auto released = co_await release_route();
  StatusResult result;
  if (!released) {
    result = fail(released.error());
  } else if (!off) {
    result = fail(off.error());
  } else {
    diagnostics::log_info(LOG, "event=sharing_deactivated");
    emit_status();
    result = status_answer();
  }
  busy_.store(false);
  guard.unlock();
  stopping_.store(false);
  co_return result;
}

asio::awaitable<StatusResult> SharingShared::arm_edge(
    std::string session_id, EdgeDirection side, std::vector<topology::DisplayMonitor> displays) {
  auto view = deps_.transport->authenticated_session(session_id);
  if (!view) co_return fail("ERR_SHARING_NOT_AUTHED");
  if (!view->remote_device_id) co_return fail("ERR_SHARING_NO_DEVICE_IDENTITY");
  const std::string& device = *view->remote_device_id;
  EdgeLayout layout;
  {
    std::lock_guard lock(layout_mutex_);
    layout = layout_.layout;
  }
  layout.revision += 1;
  layout.remove_device(device);
  layout.renumber_sides();
  std::uint64_t order = 0;
  for (const EdgePlacement& p : layout.placements) order += p.direction == side;
  layout.placements.push_back(EdgePlacement{device, side, order});
  co_return co_await configure_layout(std::move(layout), std::move(displays));
}

asio::awaitable<StatusResult> SharingShared::configure_layout(
    EdgeLayout layout, std::vector<topology::DisplayMonitor> displays) {
  if (auto valid = layout.validate_with_limits(MAX_LAYOUT_DEVICES, MAX_DEVICES_PER_SIDE); !valid) {
    co_return fail(valid.error());
  }
  // An empty layout gets no rectangles and no sides.
  LayoutGeometry geometry;
  const bool placed = !layout.placements.empty();
  if (placed) {
    auto built = build_layout_geometry(*deps_.displays);
    if (!built) co_return fail(built.error());
    geometry = std::move(*built);
  }
  auto guard = co_await route_lock_.lock();
  {
    std::unique_lock lock(layout_mutex_);
    const EdgeLayout& stored = layout_.layout;
    if (layout.revision < stored.revision) co_return fail("ERR_LAYOUT_REVISION_OUTDATED");
    if (layout.revision == stored.revision) {
      if (!same_placements(layout.placements, stored.placements)) {
        co_return fail("ERR_LAYOUT_REVISION_OUTDATED");
      }
      lock.unlock();
      co_return status_answer();
    }
  }
  std::optional<std::string> routed_device;
  if (auto target = current_target()) routed_device = target->remote_device_id;
  if (target_left_layout(routed_device, layout.placements)) {
    busy_.store(true);
    auto released = co_await release_route();
    busy_.store(false);
    if (!released) co_return fail(released.error());
  }
  const std::uint64_t revision = layout.revision;
  const std::size_t devices = layout.placements.size();
  {
    std::lock_guard lock(layout_mutex_);
    layout_.layout = std::move(layout);
    layout_.monitors = std::move(displays);
    layout_.rects = std::move(geometry.rects);
    if (placed) {
      layout_.segments.assign(geometry.sides.begin(), geometry.sides.end());
    } else {
      layout_.segments.clear();
    }
  }
  diagnostics::log_info(
      LOG, fmt::format("event=layout_configured revision={} devices={}", revision, devices));
  emit_status();
  co_return status_answer();
}

}  // namespace sharing
