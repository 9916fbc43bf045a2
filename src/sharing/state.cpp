#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <exception>

#include "diagnostics/diagnostics.hpp"
#include "input/capture_runtime.hpp"
#include "sharing/state.hpp"

namespace sharing {
namespace {

constexpr std::string_view LOG = "sharing";

util::OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson(nullptr);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view phase_name(SharingPhase phase) {
  switch (phase) {
    case SharingPhase::local:
      return "local";
    case SharingPhase::entering:
      return "entering";
    case SharingPhase::remote:
      return "remote";
    case SharingPhase::returning:
      return "returning";
    case SharingPhase::blocked:
      break;
  }
  return "blocked";
}

std::string_view phase_log_name(SharingPhase phase) {
  switch (phase) {
    case SharingPhase::local:
      return "Local";
    case SharingPhase::entering:
      return "Entering";
    case SharingPhase::remote:
      return "Remote";
    case SharingPhase::returning:
      return "Returning";
    case SharingPhase::blocked:
      break;
  }
  return "Blocked";
}

std::string short_id(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  // The eighth byte ends a character unless the ninth continues it.
  if ((static_cast<unsigned char>(id[8]) & 0xC0) == 0x80) return std::string(id);
  return std::string(id.substr(0, 8));
}

std::string capture_start_failed(std::string_view error) {
  return "ERR_CAPTURE_START_FAILED:" + std::string(error);
}

std::string capture_permission_required(std::string_view error) {
  return "ERR_CAPTURE_PERMISSION_REQUIRED:" + std::string(error);
}

util::OrderedJson SharingStatus::to_json() const {
  util::OrderedJson j;
  j["phase"] = std::string(phase_name(phase));
  j["active"] = active;
  j["sessionId"] = optional_text(session_id);
  j["remoteDeviceId"] = optional_text(remote_device_id);
  j["remoteName"] = optional_text(remote_name);
  j["reliableEventsSent"] = reliable_events_sent;
  j["pointerEventsSent"] = pointer_events_sent;
  j["routeEpoch"] = route_epoch;
  j["edgeArmed"] = edge_armed;
  j["edgeDirection"] = edge_direction ? util::OrderedJson(std::string(edge_name(*edge_direction)))
                                      : util::OrderedJson(nullptr);
  j["localMonitorId"] = nullptr;
  j["lastError"] = optional_text(last_error);
  j["layoutRevision"] = layout_revision;
  j["configuredDeviceIds"] = configured_device_ids;
  auto monitors = util::OrderedJson::array();
  for (const Rect& r : edge_monitors) monitors.push_back(rect_json(r));
  j["edgeMonitors"] = std::move(monitors);
  auto segments = util::OrderedJson::array();
  for (const EdgeSegmentView& s : edge_segments) segments.push_back(s.to_json());
  j["edgeSegments"] = std::move(segments);
  return j;
}

bool target_left_layout(const std::optional<std::string>& target_device,
                        const std::vector<EdgePlacement>& placements) {
  if (!target_device) return false;
  for (const EdgePlacement& p : placements) {
    if (p.device_id == *target_device) return false;
  }
  return true;
}

bool ids_loosely_match(const std::optional<std::string>& a, std::string_view b) {
  if (!a) return false;
  if (ascii_iequal(*a, b)) return true;
  return std::string_view(*a).starts_with(b) || b.starts_with(*a);
}

bool optional_id_equals(const std::optional<std::string>& a, std::string_view b) {
  return a && ascii_iequal(*a, b);
}

bool same_rects(const std::vector<Rect>& a, const std::vector<Rect>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].x == b[i].x && a[i].y == b[i].y && a[i].width == b[i].width &&
          a[i].height == b[i].height)) {
      return false;
    }
  }
  return true;
}

SharingShared::SharingShared(SharingDeps deps)
    : reliable_tx_(std::make_shared<CommandQueue>(RELIABLE_QUEUE_CAPACITY)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : &util::SystemClock::instance()) {}

SharingShared::~SharingShared() {
  // The background tasks sleep on these while there is no route; they end once woken.
  reliable_tx_->close();
  watcher_wake_->notify_all();
}

void SharingShared::mark_remote_active() {
  remote_active_.store(true);
  wake_watcher();
}

void SharingShared::spawn(asio::awaitable<void> task) {
  // The task holds the state until it ends.
  auto keep = [self = shared_from_this(),
               task = std::move(task)]() mutable -> asio::awaitable<void> {
    co_await std::move(task);
  };
  asio::co_spawn(asio::make_strand(deps_.executor), std::move(keep), log_task_end);
}

void log_task_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& error) {
    if (error.code() == asio::error::operation_aborted) return;
    diagnostics::log_info(LOG, fmt::format("event=route_task_failed error={}", error.what()));
  } catch (const std::exception& error) {
    diagnostics::log_info(LOG, fmt::format("event=route_task_failed error={}", error.what()));
  }
}

bool SharingShared::any_mouse_button_down() const {
  if (!deps_.injector) return false;
  auto& desktop = *deps_.injector->desktop();
  for (std::uint8_t button = 0; button < 5; ++button) {
    if (desktop.button_down(button)) return true;
  }
  return false;
}

void SharingShared::set_remote_control_mode(bool on) {
  if (deps_.capture) deps_.capture->macos_set_remote_control(on);
}

SharingStatus SharingShared::status() const {
  SharingStatus s;
  const std::optional<RouteTarget> target = current_target();
  {
    std::lock_guard armed(armed_edge_mutex_);
    std::lock_guard layout(layout_mutex_);
    {
      std::lock_guard phase(phase_mutex_);
      s.phase = phase_;
    }
    {
      std::lock_guard error(last_error_mutex_);
      s.last_error = last_error_;
    }
    if (armed_edge_) s.edge_direction = armed_edge_->direction;
    s.edge_armed = !layout_.layout.placements.empty() && !layout_.segments.empty();
    s.layout_revision = layout_.layout.revision;
    for (const EdgePlacement& p : layout_.layout.placements) {
      s.configured_device_ids.push_back(p.device_id);
    }
    s.edge_monitors = layout_.rects;
    s.edge_segments = layout_.layout.preview_segments(layout_.segments);
  }
  s.active = target.has_value() && deps_.capture && deps_.capture->remote_control.load();
  if (target) {
    s.session_id = target->session_id;
    s.remote_device_id = target->remote_device_id;
    s.remote_name = target->remote_name;
    s.route_epoch = target->route_epoch;
  }
  s.reliable_events_sent = reliable_events_sent_.load();
  s.pointer_events_sent = pointer_events_sent_.load();
  return s;
}

SharingStatus SharingShared::status_answer() const {
  return status_events_.answer_view<SharingStatus>("sharing-status-changed",
                                                   [&] { return status(); });
}

void SharingShared::emit_status() const {
  if (deps_.events)
    status_events_.emit(*deps_.events, "sharing-status-changed",
                        [&] { return status().to_json(); });
}

void SharingShared::set_phase(SharingPhase phase) {
  SharingPhase from;
  {
    std::lock_guard lock(phase_mutex_);
    if (phase_ == phase) return;
    from = std::exchange(phase_, phase);
  }
  diagnostics::log_info(LOG, fmt::format("event=phase_changed from={} to={}", phase_log_name(from),
                                         phase_log_name(phase)));
}

std::optional<RouteTarget> SharingShared::current_target() const {
  std::lock_guard lock(target_mutex_);
  return target_;
}

void SharingShared::set_last_error(std::optional<std::string> error) {
  std::lock_guard lock(last_error_mutex_);
  last_error_ = std::move(error);
}

std::expected<void, std::string> SharingShared::select_target(
    const transport::TransportSessionView& view) {
  // The counter moves even when a later step fails: epochs are never reused.
  std::uint64_t old = route_epoch_counter_.load();
  while (!route_epoch_counter_.compare_exchange_weak(old, old == UINT64_MAX ? old : old + 1)) {
  }
  const std::uint64_t epoch = old == UINT64_MAX ? old : old + 1;
  if (!view.generation) return std::unexpected(std::string("ERR_SHARING_NO_EPOCH"));
  auto sender = deps_.transport->pointer_sender(view.session_id);
  if (!sender) return std::unexpected(std::string("ERR_SHARING_POINTER_NOT_READY"));
  std::lock_guard lock(target_mutex_);
  target_ = RouteTarget{view.session_id, *view.generation, view.remote_device_id, view.remote_name,
                        epoch};
  {
    std::unique_lock route(pointer_route_mutex_);
    pointer_route_ = PointerRoute{view.session_id, std::move(sender), epoch};
  }
  diagnostics::log_info(LOG, fmt::format("event=target_selected session={} epoch={}",
                                         short_id(view.session_id), epoch));
  reliable_events_sent_.store(0);
  pointer_events_sent_.store(0);
  set_last_error(std::nullopt);
  return {};
}

bool SharingShared::target_matches(const RouteTarget& t) const {
  std::lock_guard lock(target_mutex_);
  return target_ && target_->route_epoch == t.route_epoch && target_->generation == t.generation;
}

void SharingShared::fail_route(const std::string& reason) {
  const auto target = current_target();
  diagnostics::log_info(LOG, fmt::format("event=route_failed target={} error={}",
                                         target ? short_id(target->session_id) : "none",
                                         diagnostics::clip_remote(reason)));
  set_remote_control_mode(false);
  remote_active_.store(false);
  {
    std::unique_lock lock(pointer_route_mutex_);
    pointer_route_.reset();
  }
  set_last_error(reason);
  emit_status();
}

void SharingShared::abort_route(const std::string& reason) {
  route_generation_.fetch_add(1);
  std::optional<std::uint64_t> epoch;
  if (auto target = current_target()) epoch = target->route_epoch;
  fail_route(reason);
  busy_.store(true);
  spawn(release_aborted_route(epoch));
}

void SharingShared::clear_error() {
  set_last_error(std::nullopt);
  emit_status();
}

void SharingShared::reconcile_topology(const std::vector<topology::DisplayMonitor>& monitors) {
  auto geometry = build_layout_geometry(*deps_.displays);
  bool changed = false;
  {
    std::lock_guard lock(layout_mutex_);
    if (geometry) {
      changed = !same_rects(geometry->rects, layout_.rects);
      layout_.monitors = monitors;
      layout_.rects = std::move(geometry->rects);
      layout_.segments.assign(geometry->sides.begin(), geometry->sides.end());
    } else {
      layout_.segments.clear();
      set_last_error(geometry.error());
      changed = true;
    }
  }
  if (changed && (remote_active_.load() || busy_.load())) {
    abort_route("ERR_SHARING_TOPOLOGY_CHANGED");
  }
  emit_status();
}

}  // namespace sharing
