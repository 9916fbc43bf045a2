// Remote mode: the reliable forwarder, the leave-remote watcher, the return to local mode with
// its pointer warp, and the release every way out of remote mode goes through.

#include <fmt/format.h>

#include <cmath>

#include "diagnostics/diagnostics.hpp"
#include "input/capture_runtime.hpp"
#include "input/injector.hpp"
#include "platform/runtime/time.hpp"
#include "sharing/state.hpp"
#include "topology/display_cache.hpp"

namespace sharing {
namespace {

constexpr std::string_view LOG = "sharing";

bool usable_ratio(double ratio) { return std::isfinite(ratio) && ratio >= 0.0 && ratio <= 1.0; }

bool vertical(EdgeDirection side) {
  return side == EdgeDirection::Left || side == EdgeDirection::Right;
}

std::uint64_t wall_micros(const util::Clock& clock) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(clock.wall_micros(), 0));
}

}  // namespace

ReliableForwarder::ReliableForwarder(std::weak_ptr<SharingShared> shared,
                                     std::shared_ptr<CommandQueue> rx, util::Clock& clock)
    : shared_(std::move(shared)),
      rx_(std::move(rx)),
      clock_(clock),
      next_tick_(clock.now() + STATE_SYNC_PERIOD) {}

asio::awaitable<void> ReliableForwarder::run() {
  for (;;) {
    if (shared_.expired()) co_return;
    if (!next_wake()) {
      auto received = co_await rx_->receive();
      // The ticks slept through would have sent nothing; the grid goes on from here.
      advance_tick(clock_.now());
      if (!received) co_return;  // every sender is gone
      co_await handle(std::move(*received));
      continue;
    }
    const auto wait = next_tick_ - clock_.now();
    if (wait <= std::chrono::steady_clock::duration::zero()) {
      co_await tick();
      continue;
    }
    auto received = co_await runtime::with_timeout(rx_->receive(), wait);
    if (!received) {
      co_await tick();
      continue;
    }
    if (!*received) co_return;  // every sender is gone
    co_await handle(std::move(**received));
  }
}

asio::awaitable<std::size_t> ReliableForwarder::drain() {
  std::size_t handled = 0;
  while (rx_->depth() > 0) {
    auto command = co_await rx_->receive();
    if (!command) break;
    co_await handle(std::move(*command));
    ++handled;
  }
  co_return handled;
}

std::optional<std::chrono::steady_clock::time_point> ReliableForwarder::next_wake() const {
  auto shared = shared_.lock();
  // A tick sends the state of the current route, and only while it is the live one.
  if (!shared || !current_ || !shared->remote_active_.load() || !shared->target_matches(*current_))
    return std::nullopt;
  return next_tick_;
}

bool ReliableForwarder::advance_tick(std::chrono::steady_clock::time_point now) {
  if (now < next_tick_) return false;
  // Missed ticks are skipped: the next one is the first of the grid after now.
  next_tick_ += STATE_SYNC_PERIOD * ((now - next_tick_) / STATE_SYNC_PERIOD + 1);
  return true;
}

asio::awaitable<void> ReliableForwarder::tick() {
  if (!advance_tick(clock_.now())) co_return;
  if (!current_) co_return;
  ReliableCommand command;
  command.kind = ReliableCommand::Kind::input;
  command.target = *current_;
  command.payload =
      state_.state_sync_payload(locks_known_ ? std::optional(state_.locks) : std::nullopt);
  command.timestamp_micros = wall_micros(clock_);
  co_await handle(std::move(command));
}

asio::awaitable<void> ReliableForwarder::handle(ReliableCommand command) {
  auto shared = shared_.lock();
  if (!shared) co_return;
  // A command of an old route is never sent.
  if (!shared->remote_active_.load() || !shared->target_matches(command.target)) co_return;
  if (!current_ || current_->route_epoch != command.target.route_epoch ||
      current_->generation != command.target.generation) {
    state_ = {};
    locks_known_ = false;
    current_ = command.target;
  }
  protocol::InputPayload payload;
  std::uint64_t timestamp = 0;
  bool carries_locks = false;
  if (command.kind == ReliableCommand::Kind::input) {
    payload = std::move(command.payload);
    timestamp = command.timestamp_micros;
    const auto* sync = std::get_if<protocol::InputPayload::StateSync>(&payload.value);
    carries_locks = sync && sync->locks.has_value();
  } else {
    payload = state_.state_sync_payload(command.locks);
    timestamp = wall_micros(clock_);
    carries_locks = true;
  }
  sequence_ = sequence_ == UINT64_MAX ? sequence_ : sequence_ + 1;
  protocol::InputEvent event{sequence_, timestamp, std::move(payload)};
  protocol::InputState next = state_;
  if (auto applied = next.apply(event); !applied) {
    shared->abort_route(applied.error().message());
    co_return;
  }
  auto sent = co_await shared->deps().transport->send_reliable_input(
      command.target.session_id, command.target.route_epoch, std::move(event));
  if (!sent) {
    if (shared->target_matches(command.target) && shared->remote_active_.load()) {
      shared->abort_route(sent.error());
    }
    co_return;
  }
  state_ = std::move(next);
  locks_known_ = locks_known_ || carries_locks;
  shared->reliable_events_sent_.fetch_add(1);
}

bool SharingShared::should_leave_remote(const std::string& session_id) {
  if (!remote_active_.load()) return false;
  // The report is consumed whatever follows.
  auto report = deps_.transport->take_return_edge(session_id);
  if (!report) return false;
  const auto [edge, ratio] = *report;
  std::lock_guard lock(armed_edge_mutex_);
  if (!armed_edge_) return usable_ratio(ratio);
  if (edge != opposite(armed_edge_->direction) || !usable_ratio(ratio)) return false;
  armed_edge_->return_ratio = ratio;
  return true;
}

void SharingShared::handle_leave_remote() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return;
  // From here on captured input stays local.
  set_remote_control_mode(false);
  remote_active_.store(false);
  std::optional<ArmedEdge> armed;
  {
    std::lock_guard lock(armed_edge_mutex_);
    armed = std::exchange(armed_edge_, std::nullopt);
  }
  spawn(return_to_local(std::move(armed)));
}

namespace {

// Where the pointer comes back: the reported place in the crossed slot, moved inward.
std::expected<EdgePoint, std::string> return_point(const ArmedEdge& armed) {
  const double ratio = (double(armed.order) + armed.return_ratio) / double(armed.count);
  if (!usable_ratio(ratio) || armed.segments.empty()) {
    return std::unexpected(std::string("invalid edge position"));
  }
  double total = 0;
  for (const EdgeSegment& s : armed.segments) total += s.end - s.start;
  double distance = total * ratio;
  const EdgeSegment* chosen = &armed.segments.back();
  for (const EdgeSegment& s : armed.segments) {
    const double length = s.end - s.start;
    if (length > distance) {
      chosen = &s;
      break;
    }
    distance -= length;
  }
  if (chosen->monitor_index >= armed.rects.size()) {
    return std::unexpected(std::string("ERR_SHARING_NO_SOURCE_MONITOR"));
  }
  const Rect& display = armed.rects[chosen->monitor_index];
  const double extent = vertical(chosen->direction) ? display.width : display.height;
  return position_at_ratio(armed.segments, ratio, return_inset(extent));
}

}  // namespace

asio::awaitable<void> SharingShared::return_to_local(std::optional<ArmedEdge> armed) {
  auto guard = co_await route_lock_.lock();
  auto released = co_await release_route();
  if (armed) {
    bool same = false;
    {
      std::lock_guard lock(layout_mutex_);
      same = same_rects(layout_.rects, armed->rects);
    }
    if (!same) {
      fail_route("ERR_SHARING_MONITOR_CHANGED_RETURN");
    } else if (auto point = return_point(*armed); !point) {
      fail_route(point.error());
    } else if (auto warped = deps_.injector->warp_pointer(point->x, point->y); !warped) {
      fail_route(warped.error());
    }
  } else if (auto bounds = deps_.displays->active_display_bounds(); bounds && !bounds->empty()) {
    // No edge to come back through: the centre of the first display, failures ignored.
    sort_rectangles(*bounds);
    const Rect& first = bounds->front();
    (void)deps_.injector->warp_pointer(first.x + first.width * 0.5, first.y + first.height * 0.5);
  }
  if (!released) fail_route(released.error());
  emit_status();
  busy_.store(false);
}

asio::awaitable<std::expected<void, std::string>> SharingShared::release_route() {
  set_phase(SharingPhase::returning);
  set_remote_control_mode(false);
  remote_active_.store(false);
  {
    std::unique_lock lock(pointer_route_mutex_);
    pointer_route_.reset();
  }
  {
    std::lock_guard lock(layout_mutex_);
    const auto now = clock_->now();
    layout_.entry_blocked_until = now + ENTRY_BLOCK_AFTER_RELEASE;
    layout_.return_latch = true;
    layout_.return_latch_at = now;
  }
  if (auto target = current_target()) {
    emit_status();
    auto cancelled = co_await deps_.transport->cancel_pointer_edge_handoff(target->session_id,
                                                                           target->route_epoch);
    if (!cancelled) {
      // The peer's grant runs out by itself; the release goes on.
      diagnostics::log_info(LOG, fmt::format("event=cancel_pointer_handoff_failed target={} "
                                             "error={} (auto_recovering to local)",
                                             short_id(target->session_id),
                                             diagnostics::clip_remote(cancelled.error())));
      set_last_error("ERR_TRANSPORT_RELEASE_TIMEOUT: " + cancelled.error());
    }
  }
  {
    std::lock_guard lock(target_mutex_);
    target_.reset();
  }
  {
    std::lock_guard lock(armed_edge_mutex_);
    armed_edge_.reset();
  }
  set_phase(SharingPhase::local);
  emit_status();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> SharingShared::release_aborted_route(
    std::optional<std::uint64_t> aborted_epoch) {
  auto guard = co_await route_lock_.lock();
  std::optional<std::uint64_t> current;
  if (auto target = current_target()) current = target->route_epoch;
  // A route selected after the abort is not this one: leave it.
  if (current == aborted_epoch) {
    if (auto released = co_await release_route(); !released) fail_route(released.error());
    emit_status();
  }
  busy_.store(false);
}

void SharingShared::watch_tick() {
  if (stopped_.load() || busy_.load()) return;
  auto target = current_target();
  if (!target) return;
  if (should_leave_remote(target->session_id)) {
    handle_leave_remote();
    return;
  }
  if (!remote_active_.load()) return;
  // A capture that left remote control, an ended tap, a lost session or a lease the transport
  // gave up all mean the peer no longer gets this machine's input: take it back.
  const auto& capture = *deps_.capture;
  if (!capture.remote_control.load() || !capture.tap_ready.load() ||
      !deps_.transport->authenticated_session(target->session_id) ||
      !deps_.transport->holds_input_lease(target->session_id, target->route_epoch)) {
    abort_route("ERR_CAPTURE_OR_REMOTE_DISCONNECTED");
  }
}

asio::awaitable<void> watch_leave_remote(std::weak_ptr<SharingShared> weak, util::Clock& clock) {
  auto next = clock.now() + WATCH_PERIOD;
  for (;;) {
    std::shared_ptr<runtime::Notify> asleep;
    {
      auto shared = weak.lock();
      if (!shared || shared->stopped_.load()) co_return;
      if (!shared->remote_active_.load()) asleep = shared->watcher_wake_;
    }
    if (asleep) {
      co_await asleep->notified();
      const auto now = clock.now();
      if (now >= next) next += WATCH_PERIOD * ((now - next) / WATCH_PERIOD + 1);
      continue;
    }
    co_await runtime::sleep_for(
        std::max(next - clock.now(), std::chrono::steady_clock::duration{}));
    const auto now = clock.now();
    next += WATCH_PERIOD * ((now - next) / WATCH_PERIOD + 1);
    auto shared = weak.lock();
    if (!shared || shared->stopped_.load()) co_return;
    shared->watch_tick();
  }
}

}  // namespace sharing
