#include "platform/sim/sim_desktop.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace platform {

namespace {

bool is_motion(std::uint32_t type) {
  return type == event_type::MOUSE_MOVED || type == event_type::LEFT_MOUSE_DRAGGED ||
         type == event_type::RIGHT_MOUSE_DRAGGED || type == event_type::OTHER_MOUSE_DRAGGED;
}

bool is_tap_notification(std::uint32_t type) {
  return type == event_type::TAP_DISABLED_BY_TIMEOUT ||
         type == event_type::TAP_DISABLED_BY_USER_INPUT;
}

// An echo waits for the tap at most this long, so a stalled test cannot hang a poster.
constexpr auto ECHO_WAIT = std::chrono::seconds(2);

}  // namespace

/// The world's only live tap; it runs its callback on the thread that calls run_slice.
class SimTap final : public EventTap {
 public:
  SimTap(std::shared_ptr<SimWorld> world, std::uint64_t mask, TapCallback callback)
      : world_(std::move(world)), mask_(mask), callback_(std::move(callback)) {}
  ~SimTap() override { invalidate(); }

  void enable() override {
    std::lock_guard lock(world_->mutex_);
    if (world_->tap_ != this) return;
    if (world_->failing_enables_ > 0 || world_->tap_error_ == TapStep::enable) {
      if (world_->failing_enables_ > 0) --world_->failing_enables_;
      return;
    }
    world_->tap_enabled_ = true;
  }

  bool is_enabled() const override {
    std::lock_guard lock(world_->mutex_);
    return world_->tap_ == this && world_->tap_enabled_;
  }

  void run_slice(std::chrono::milliseconds slice) override {
    std::deque<SimWorld::Queued> batch;
    {
      std::unique_lock lock(world_->mutex_);
      world_->changed_.wait_for(lock, slice, [&] {
        return !world_->queue_.empty() || world_->tap_woken_ || world_->tap_ != this;
      });
      world_->tap_woken_ = false;
      if (world_->tap_ != this) return;
      batch.swap(world_->queue_);
    }
    for (auto& item : batch) {
      const std::uint32_t type = item.event.type;
      const bool wanted =
          is_tap_notification(type) || (type < 64 && (mask_ & event_mask_bit(type)));
      const TapVerdict verdict = wanted ? callback_(item.event) : TapVerdict::pass;
      std::lock_guard lock(world_->mutex_);
      if (wanted) world_->verdicts_.push_back({item.event, verdict});
      world_->handled_ticket_ = std::max(world_->handled_ticket_, item.ticket);
      world_->changed_.notify_all();
    }
  }

  void invalidate() override {
    std::lock_guard lock(world_->mutex_);
    if (world_->tap_ != this) return;
    world_->tap_ = nullptr;
    world_->tap_enabled_ = false;
    world_->queue_.clear();
    world_->handled_ticket_ = world_->next_ticket_ - 1;
    world_->changed_.notify_all();
  }

 private:
  std::shared_ptr<SimWorld> world_;
  std::uint64_t mask_;
  TapCallback callback_;
};

std::shared_ptr<SimWorld> SimWorld::create() {
  std::shared_ptr<SimWorld> world(new SimWorld());
  SimDisplay main;
  main.id = 1;
  main.bounds = {0, 0, 1440, 900};
  main.pixels_wide = 2880;
  main.pixels_high = 1800;
  main.uuid = std::array<std::uint8_t, 16>{0x5a, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  world->displays_ = {main};
  world->main_display_ = 1;
  world->sources_ = {{"com.apple.keylayout.US", true, true},
                     {"com.apple.keylayout.German", true, true}};
  world->current_source_ = "com.apple.keylayout.US";
  return world;
}

void SimWorld::deliver(PlatformEvent event) {
  if (!tap_ || (!tap_enabled_ && !is_tap_notification(event.type))) return;
  queue_.push_back({std::move(event), next_ticket_++});
  changed_.notify_all();
}

void SimWorld::push(PlatformEvent event) {
  std::lock_guard lock(mutex_);
  if (is_motion(event.type)) {
    if (associated_) {
      cursor_.x += static_cast<double>(event.integer_field(field::DELTA_X));
      cursor_.y += static_cast<double>(event.integer_field(field::DELTA_Y));
    }
    event.location = cursor_;
  }
  event.flags = event.flags ? event.flags : flags_;
  deliver(std::move(event));
}

void SimWorld::push_move(std::int32_t dx, std::int32_t dy, std::uint32_t type) {
  PlatformEvent e;
  e.type = type;
  e.set_integer_field(field::DELTA_X, dx);
  e.set_integer_field(field::DELTA_Y, dy);
  push(std::move(e));
}

void SimWorld::push_key(std::uint16_t mac_code, bool down) {
  set_key_down(mac_code, down);
  PlatformEvent e;
  e.type = down ? event_type::KEY_DOWN : event_type::KEY_UP;
  e.key_down = down;
  e.set_integer_field(field::KEY_CODE, mac_code);
  push(std::move(e));
}

void SimWorld::push_flags_changed(std::uint16_t mac_code, std::uint64_t flags) {
  PlatformEvent e;
  e.type = event_type::FLAGS_CHANGED;
  e.set_integer_field(field::KEY_CODE, mac_code);
  {
    std::lock_guard lock(mutex_);
    flags_ = flags;
  }
  e.flags = flags;
  push(std::move(e));
}

void SimWorld::push_button(std::uint32_t type, std::int64_t button_number) {
  PlatformEvent e;
  e.type = type;
  e.set_integer_field(field::BUTTON_NUMBER, button_number);
  {
    std::lock_guard lock(mutex_);
    e.location = cursor_;
  }
  push(std::move(e));
}

void SimWorld::push_system_defined(std::int16_t subtype, std::int64_t data1) {
  PlatformEvent e;
  e.type = event_type::SYSTEM_DEFINED;
  e.subtype = subtype;
  e.data1 = data1;
  e.data2 = -1;
  push(std::move(e));
}

void SimWorld::push_scroll(double fixed_vertical, double fixed_horizontal,
                           std::int64_t lines_vertical, std::int64_t lines_horizontal) {
  PlatformEvent e;
  e.type = event_type::SCROLL_WHEEL;
  e.set_double_field(field::WHEEL_FIXED_DELTA_AXIS1, fixed_vertical);
  e.set_double_field(field::WHEEL_FIXED_DELTA_AXIS2, fixed_horizontal);
  e.set_integer_field(field::WHEEL_DELTA_AXIS1, lines_vertical);
  e.set_integer_field(field::WHEEL_DELTA_AXIS2, lines_horizontal);
  push(std::move(e));
}

void SimWorld::disable_tap(std::uint32_t notification) {
  std::lock_guard lock(mutex_);
  if (!tap_) return;
  tap_enabled_ = false;
  PlatformEvent e;
  e.type = notification;
  deliver(std::move(e));
}

void SimWorld::set_key_down(std::uint16_t mac_code, bool down) {
  std::lock_guard lock(mutex_);
  std::erase(keys_down_, mac_code);
  if (down) keys_down_.push_back(mac_code);
}

void SimWorld::set_event_flags(std::uint64_t flags) {
  std::lock_guard lock(mutex_);
  flags_ = flags;
}

void SimWorld::set_button_down(std::uint8_t button, bool down) {
  std::lock_guard lock(mutex_);
  const auto bit = static_cast<std::uint8_t>(1u << (button & 7));
  buttons_ = down ? (buttons_ | bit) : (buttons_ & ~bit);
}

void SimWorld::set_cursor(Point at) {
  std::lock_guard lock(mutex_);
  cursor_ = at;
}

Point SimWorld::cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

bool SimWorld::associated() const {
  std::lock_guard lock(mutex_);
  return associated_;
}

bool SimWorld::diverted() const {
  std::lock_guard lock(mutex_);
  return diverted_;
}

std::vector<bool> SimWorld::diversions() const {
  std::lock_guard lock(mutex_);
  return diversions_;
}

void SimWorld::set_cursor_readable(bool readable) {
  std::lock_guard lock(mutex_);
  cursor_readable_ = readable;
}

void SimWorld::set_warp_fails(bool fails) {
  std::lock_guard lock(mutex_);
  warp_fails_ = fails;
}

std::size_t SimWorld::warps() const {
  std::lock_guard lock(mutex_);
  return warps_;
}

void SimWorld::set_displays(std::vector<SimDisplay> displays, std::uint32_t main) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
  main_display_ = main ? main : (displays_.empty() ? 0 : displays_.front().id);
}

void SimWorld::fail_display_list(std::optional<std::int32_t> code) {
  std::lock_guard lock(mutex_);
  display_error_ = code;
}

void SimWorld::set_shell_monitors(std::optional<std::vector<ShellMonitor>> monitors,
                                  std::optional<std::size_t> primary) {
  std::lock_guard lock(mutex_);
  shell_monitors_ = std::move(monitors);
  shell_primary_ = primary;
}

void SimWorld::fail_shell_monitors(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  shell_error_ = std::move(error);
}

std::size_t SimWorld::display_queries() const {
  std::lock_guard lock(mutex_);
  return display_queries_;
}

void SimWorld::set_caps_latch(bool on) {
  std::lock_guard lock(mutex_);
  latch_ = on;
}

bool SimWorld::caps_latch() const {
  std::lock_guard lock(mutex_);
  return latch_;
}

void SimWorld::fail_latch(std::optional<LatchStep> step) {
  std::lock_guard lock(mutex_);
  latch_error_ = step;
}

void SimWorld::set_latch_stuck(bool stuck) {
  std::lock_guard lock(mutex_);
  latch_stuck_ = stuck;
}

void SimWorld::set_input_sources(std::vector<InputSource> sources, std::string current) {
  std::lock_guard lock(mutex_);
  sources_ = std::move(sources);
  current_source_ = std::move(current);
}

std::string SimWorld::current_source() const {
  std::lock_guard lock(mutex_);
  return current_source_;
}

void SimWorld::fail_source(std::optional<SourceStep> step) {
  std::lock_guard lock(mutex_);
  source_error_ = step;
}

void SimWorld::set_probe(PrivacyProbe probe) {
  std::lock_guard lock(mutex_);
  probe_ = std::move(probe);
}

std::size_t SimWorld::listen_requests() const {
  std::lock_guard lock(mutex_);
  return listen_requests_;
}

std::size_t SimWorld::post_requests() const {
  std::lock_guard lock(mutex_);
  return post_requests_;
}

std::size_t SimWorld::accessibility_prompts() const {
  std::lock_guard lock(mutex_);
  return accessibility_prompts_;
}

void SimWorld::fail_tap_step(std::optional<TapStep> step) {
  std::lock_guard lock(mutex_);
  tap_error_ = step;
}

void SimWorld::hold_tap_creation(bool held) {
  std::lock_guard lock(mutex_);
  tap_creation_held_ = held;
  changed_.notify_all();
}

void SimWorld::fail_enables(int count) {
  std::lock_guard lock(mutex_);
  failing_enables_ = count;
}

bool SimWorld::tap_enabled() const {
  std::lock_guard lock(mutex_);
  return tap_ && tap_enabled_;
}

void SimWorld::fail_posts(int count) {
  std::lock_guard lock(mutex_);
  failing_posts_ = count;
}

void SimWorld::set_echo(SimEcho echo) {
  std::lock_guard lock(mutex_);
  echo_ = echo;
}

void SimWorld::set_post_annotator(std::function<std::uint8_t()> annotator) {
  std::lock_guard lock(mutex_);
  annotator_ = std::move(annotator);
}

std::vector<SimPost> SimWorld::posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

void SimWorld::clear_posts() {
  std::lock_guard lock(mutex_);
  posts_.clear();
}

std::vector<SimVerdict> SimWorld::verdicts() const {
  std::lock_guard lock(mutex_);
  return verdicts_;
}

bool SimWorld::wait_for_verdicts(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return verdicts_.size() >= count; });
}

bool SimWorld::post(const PlatformEvent& event) {
  std::function<std::uint8_t()> annotator;
  {
    std::lock_guard lock(mutex_);
    annotator = annotator_;
  }
  const std::uint8_t tag = annotator ? annotator() : 0;
  std::unique_lock lock(mutex_);
  if (failing_posts_ != 0) {
    if (failing_posts_ > 0) --failing_posts_;
    return false;
  }
  posts_.push_back({event, tag});
  if (is_motion(event.type)) cursor_ = event.location;
  if (event.type == event_type::KEY_DOWN || event.type == event_type::KEY_UP) {
    const auto code = static_cast<std::uint16_t>(event.integer_field(field::KEY_CODE));
    std::erase(keys_down_, code);
    if (event.type == event_type::KEY_DOWN) keys_down_.push_back(code);
  }
  if (echo_ == SimEcho::none || !tap_ || !tap_enabled_) return true;
  PlatformEvent echo = event;
  if (echo_ == SimEcho::unmarked) echo.set_integer_field(field::SOURCE_USER_DATA, 0);
  const std::uint64_t ticket = next_ticket_;
  deliver(std::move(echo));
  if (echo_ == SimEcho::unmarked) {
    changed_.wait_for(lock, ECHO_WAIT, [&] { return handled_ticket_ >= ticket || !tap_; });
  }
  return true;
}

std::expected<std::unique_ptr<EventTap>, TapFailure> SimDesktop::create_tap(std::uint64_t mask,
                                                                            TapCallback callback) {
  std::unique_lock lock(world_->mutex_);
  world_->changed_.wait(lock, [&] { return !world_->tap_creation_held_; });
  if (world_->tap_error_ == TapStep::create) {
    return std::unexpected(TapFailure{TapStep::create, "simulated tap creation refused"});
  }
  if (world_->tap_error_ == TapStep::source) {
    return std::unexpected(TapFailure{TapStep::source, "simulated run loop source refused"});
  }
  if (world_->tap_error_ == TapStep::run_loop) {
    return std::unexpected(TapFailure{TapStep::run_loop, "simulated run loop missing"});
  }
  auto tap = std::make_unique<SimTap>(world_, mask, std::move(callback));
  world_->tap_ = tap.get();
  world_->tap_woken_ = false;
  world_->tap_enabled_ = false;
  world_->queue_.clear();
  return tap;
}

void SimDesktop::wake_taps() {
  std::lock_guard lock(world_->mutex_);
  if (!world_->tap_) return;  // as with a real desktop, a wake reaches only live taps
  world_->tap_woken_ = true;
  world_->changed_.notify_all();
}

void SimDesktop::set_input_diverted(bool diverted) {
  std::lock_guard lock(world_->mutex_);
  world_->diverted_ = diverted;
  world_->diversions_.push_back(diverted);
}

bool SimDesktop::key_down(std::uint16_t mac_code) {
  std::lock_guard lock(world_->mutex_);
  return std::ranges::find(world_->keys_down_, mac_code) != world_->keys_down_.end();
}

std::uint64_t SimDesktop::event_flags() {
  std::lock_guard lock(world_->mutex_);
  return world_->flags_;
}

bool SimDesktop::button_down(std::uint8_t button) {
  std::lock_guard lock(world_->mutex_);
  return button < 8 && (world_->buttons_ & (1u << button));
}

std::optional<Point> SimDesktop::cursor_location() {
  std::lock_guard lock(world_->mutex_);
  if (!world_->cursor_readable_) return std::nullopt;
  return world_->cursor_;
}

bool SimDesktop::warp_cursor(Point to) {
  std::lock_guard lock(world_->mutex_);
  if (world_->warp_fails_) return false;
  world_->cursor_ = to;
  ++world_->warps_;
  return true;
}

bool SimDesktop::associate_mouse_and_cursor(bool associated) {
  std::lock_guard lock(world_->mutex_);
  world_->associated_ = associated;
  return true;
}

std::expected<bool, LatchStep> SimDesktop::read_caps_latch() {
  std::lock_guard lock(world_->mutex_);
  if (world_->latch_error_ && *world_->latch_error_ != LatchStep::set) {
    return std::unexpected(*world_->latch_error_);
  }
  return world_->latch_;
}

std::expected<void, LatchStep> SimDesktop::set_caps_latch(bool on) {
  std::lock_guard lock(world_->mutex_);
  if (world_->latch_error_ && *world_->latch_error_ != LatchStep::read) {
    return std::unexpected(*world_->latch_error_);
  }
  if (!world_->latch_stuck_) world_->latch_ = on;
  return {};
}

std::expected<std::string, SourceStep> SimDesktop::current_input_source() {
  std::lock_guard lock(world_->mutex_);
  if (world_->source_error_ == SourceStep::current) return std::unexpected(SourceStep::current);
  return world_->current_source_;
}

std::expected<std::vector<InputSource>, SourceStep> SimDesktop::input_sources() {
  std::lock_guard lock(world_->mutex_);
  if (world_->source_error_ == SourceStep::list) return std::unexpected(SourceStep::list);
  return world_->sources_;
}

std::expected<void, SourceStep> SimDesktop::select_input_source(const std::string& id) {
  std::lock_guard lock(world_->mutex_);
  if (world_->source_error_ == SourceStep::select) return std::unexpected(SourceStep::select);
  world_->current_source_ = id;
  return {};
}

PrivacyProbe SimDesktop::privacy_probe() {
  std::lock_guard lock(world_->mutex_);
  return world_->probe_;
}

void SimDesktop::request_listen_access() {
  std::lock_guard lock(world_->mutex_);
  ++world_->listen_requests_;
}

void SimDesktop::request_post_access() {
  std::lock_guard lock(world_->mutex_);
  ++world_->post_requests_;
}

void SimDesktop::request_accessibility_prompt() {
  std::lock_guard lock(world_->mutex_);
  ++world_->accessibility_prompts_;
}

std::expected<std::vector<std::uint32_t>, std::int32_t> SimDesktop::active_displays(
    std::uint32_t max) {
  std::lock_guard lock(world_->mutex_);
  ++world_->display_queries_;
  if (world_->display_error_) return std::unexpected(*world_->display_error_);
  std::vector<std::uint32_t> ids;
  for (const auto& d : world_->displays_) {
    if (ids.size() >= max) break;
    ids.push_back(d.id);
  }
  return ids;
}

namespace {

const SimDisplay* find_display(const std::vector<SimDisplay>& displays, std::uint32_t id) {
  auto it = std::ranges::find(displays, id, &SimDisplay::id);
  return it == displays.end() ? nullptr : &*it;
}

}  // namespace

DisplayBounds SimDesktop::display_bounds(std::uint32_t display) {
  std::lock_guard lock(world_->mutex_);
  const auto* d = find_display(world_->displays_, display);
  return d ? d->bounds : DisplayBounds{};
}

std::uint64_t SimDesktop::display_pixels_wide(std::uint32_t display) {
  std::lock_guard lock(world_->mutex_);
  const auto* d = find_display(world_->displays_, display);
  return d ? d->pixels_wide : 0;
}

std::uint64_t SimDesktop::display_pixels_high(std::uint32_t display) {
  std::lock_guard lock(world_->mutex_);
  const auto* d = find_display(world_->displays_, display);
  return d ? d->pixels_high : 0;
}

double SimDesktop::display_rotation(std::uint32_t display) {
  std::lock_guard lock(world_->mutex_);
  const auto* d = find_display(world_->displays_, display);
  return d ? d->rotation : 0;
}

std::optional<std::array<std::uint8_t, 16>> SimDesktop::display_uuid(std::uint32_t display) {
  std::lock_guard lock(world_->mutex_);
  const auto* d = find_display(world_->displays_, display);
  return d ? d->uuid : std::nullopt;
}

std::uint32_t SimDesktop::main_display() {
  std::lock_guard lock(world_->mutex_);
  return world_->main_display_;
}

namespace {

std::int32_t rounded(double v) {
  if (!(v == v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

// The monitor a shell would show for a display: its pixels at the display's own scale.
ShellMonitor shell_monitor_of(const SimDisplay& d) {
  const double scale =
      std::max(static_cast<double>(d.pixels_wide) / std::max(d.bounds.width, 1.0), 1.0);
  const std::int32_t x = rounded(d.bounds.x * scale);
  const std::int32_t y = rounded(d.bounds.y * scale);
  const auto w = static_cast<std::uint32_t>(d.pixels_wide);
  const auto h = static_cast<std::uint32_t>(d.pixels_high);
  return {fmt::format("Sim display {}", d.id), x, y, w, h, x, y, w, h, scale};
}

}  // namespace

std::expected<std::vector<ShellMonitor>, std::string> SimDesktop::shell_monitors() {
  std::lock_guard lock(world_->mutex_);
  if (world_->shell_error_) return std::unexpected(*world_->shell_error_);
  if (world_->shell_monitors_) return *world_->shell_monitors_;
  std::vector<ShellMonitor> out;
  for (const auto& d : world_->displays_) out.push_back(shell_monitor_of(d));
  return out;
}

std::expected<std::optional<ShellMonitor>, std::string> SimDesktop::primary_monitor() {
  std::lock_guard lock(world_->mutex_);
  if (world_->shell_error_) return std::unexpected(*world_->shell_error_);
  if (world_->shell_monitors_) {
    const auto& list = *world_->shell_monitors_;
    if (world_->shell_primary_ && *world_->shell_primary_ < list.size()) {
      return std::optional<ShellMonitor>(list[*world_->shell_primary_]);
    }
    return std::optional<ShellMonitor>{};
  }
  const auto* d = find_display(world_->displays_, world_->main_display_);
  if (!d) return std::optional<ShellMonitor>{};
  return std::optional<ShellMonitor>(shell_monitor_of(*d));
}

}  // namespace platform
