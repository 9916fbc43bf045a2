#include "input/injector.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "input/physical_key.hpp"

namespace input {

namespace et = platform::event_type;
namespace ef = platform::event_flag;
namespace fld = platform::field;
using protocol::InputPayload;
using protocol::RuntimePlatform;

namespace {

constexpr std::uint64_t POSTED_FLAGS_MASK = 0xff0100;
constexpr std::uint64_t MEDIA_FLAGS_MASK = 0xffff0000;
constexpr std::int64_t POINTER_CACHE_MICROS = 30'000;
constexpr auto DOUBLE_CLICK = std::chrono::milliseconds(500);
constexpr auto CAPS_TAP = std::chrono::milliseconds(300);
constexpr auto LATCH_WAIT = std::chrono::milliseconds(100);
constexpr auto LATCH_POLL = std::chrono::milliseconds(2);

constexpr std::uint16_t SPACE = 49;
constexpr std::uint16_t CAPS_LOCK = 57;

InputError creation(std::string_view what) { return InputError::event_creation(std::string(what)); }

// Rounds half away from zero; NaN gives 0.
std::int64_t round_i64(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int64_t>(std::llround(std::clamp(v, -9.2e18, 9.2e18)));
}

std::int32_t lines_of(std::int16_t units) {
  if (units == 0) return 0;
  auto lines = static_cast<std::int32_t>(std::lround(units / 120.0));
  if (lines == 0) lines = units > 0 ? 1 : -1;
  return lines;
}

bool keyboard_controller(RuntimePlatform p) {
  return p == RuntimePlatform::Windows || p == RuntimePlatform::Macos;
}

bool key_postable(const protocol::KeyboardKey& key, RuntimePlatform p) {
  return to_macos_key_code(key, p).has_value() || to_macos_media_key(key).has_value();
}

std::optional<platform::HidUsage> hid_of(const protocol::KeyboardKey& key) {
  auto hid = protocol::hid_usage_of(key);
  if (!hid) return std::nullopt;
  return platform::HidUsage{hid->usage_page, hid->usage};
}

std::string latch_text(platform::LatchStep step) {
  switch (step) {
    case platform::LatchStep::matching:
      return "IOHIDSystem matching dictionary";
    case platform::LatchStep::service:
      return "IOHIDSystem service";
    case platform::LatchStep::connection:
      return "IOHIDSystem parameter connection";
    case platform::LatchStep::read:
      return "read native Caps Lock latch";
    case platform::LatchStep::set:
      return "set native Caps Lock latch";
  }
  return "IOHIDSystem service";
}

std::string source_text(platform::SourceStep step) {
  switch (step) {
    case platform::SourceStep::current:
      return "current keyboard input source";
    case platform::SourceStep::list:
      return "keyboard input source list";
    case platform::SourceStep::select:
      return "select keyboard input source";
  }
  return "select keyboard input source";
}

// Counts the callers inside `inject`; the tap treats every event as ours while above 0.
class InjectingGuard {
 public:
  explicit InjectingGuard(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~InjectingGuard() { count_.fetch_sub(1); }
  InjectingGuard(const InjectingGuard&) = delete;
  InjectingGuard& operator=(const InjectingGuard&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

MacOsInjector::MacOsInjector(std::shared_ptr<platform::Desktop> desktop,
                             std::shared_ptr<topology::DisplayCache> displays, util::Clock& clock,
                             Sleeper sleep)
    : desktop_(std::move(desktop)),
      displays_(std::move(displays)),
      clock_(clock),
      sleep_(sleep ? std::move(sleep)
                   : Sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })),
      origin_(clock.now()) {}

std::int64_t MacOsInjector::clock_micros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - origin_).count();
}

bool MacOsInjector::swap_authorized(bool authorized) { return authorized_.exchange(authorized); }

void MacOsInjector::bump_pointer_generation() { generation_.fetch_add(1); }

std::uint64_t MacOsInjector::modifier_flags() const { return flags_.load(); }

void MacOsInjector::set_caps_bit(bool on) {
  if (on) {
    flags_.fetch_or(ef::CAPS_LOCK);
  } else {
    flags_.fetch_and(~ef::CAPS_LOCK);
  }
}

std::expected<void, InputError> MacOsInjector::inject(const InputPayload& payload) {
  if (!authorized_.load()) return std::unexpected(InputError::permission_denied());
  const RuntimePlatform controller = protocol::current_controller_platform();
  if (const auto* k = std::get_if<InputPayload::Key>(&payload.value)) {
    if (!keyboard_controller(controller) || !key_postable(k->key, controller)) {
      return std::unexpected(InputError::unsupported());
    }
  } else if (const auto* s = std::get_if<InputPayload::StateSync>(&payload.value)) {
    if (!s->pressed_keys.empty() || s->locks) {
      if (!keyboard_controller(controller)) return std::unexpected(InputError::unsupported());
      for (const auto& key : s->pressed_keys) {
        if (!key_postable(key, controller)) return std::unexpected(InputError::unsupported());
      }
    }
  }
  InjectingGuard guard(injecting_);
  return dispatch(payload);
}

std::expected<void, InputError> MacOsInjector::dispatch(const InputPayload& payload) {
  return std::visit(
      [&](const auto& p) -> std::expected<void, InputError> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, InputPayload::PointerMove>) {
          return move(p);
        } else if constexpr (std::is_same_v<T, InputPayload::PointerButton>) {
          return button(p);
        } else if constexpr (std::is_same_v<T, InputPayload::Wheel>) {
          return wheel(p);
        } else if constexpr (std::is_same_v<T, InputPayload::Key>) {
          return key(p);
        } else {
          return state_sync(p);
        }
      },
      payload.value);
}

std::expected<void, InputError> MacOsInjector::move(const InputPayload::PointerMove& m) {
  const std::uint64_t generation = generation_.load();
  PointerCache cache;
  {
    std::lock_guard lock(pointer_mutex_);
    cache = pointer_;
  }
  const bool current = cache.valid && cache.generation == generation;
  platform::Point base;
  if (current && clock_micros() - cache.micros < POINTER_CACHE_MICROS) {
    base = cache.at;
  } else {
    auto cursor = desktop_->cursor_location();
    if (!cursor) return std::unexpected(creation("pointer location"));
    base = *cursor;
    // An older cache still holds the sub-point part of an axis the cursor has not left.
    if (current) {
      if (round_i64(cache.at.x) == round_i64(cursor->x)) base.x = cache.at.x;
      if (round_i64(cache.at.y) == round_i64(cursor->y)) base.y = cache.at.y;
    }
  }
  const RuntimePlatform controller = protocol::current_controller_platform();
  if (controller != RuntimePlatform::Windows && controller != RuntimePlatform::Macos &&
      controller != RuntimePlatform::Unset) {
    return std::unexpected(InputError::unsupported());
  }
  auto target = displays_->clamp_to_displays(base.x + m.dx, base.y + m.dy);
  if (!target) return std::unexpected(creation("pointer display bounds"));

  const std::uint8_t held = buttons_.load();
  platform::PlatformEvent e;
  std::int64_t number = 0;
  if (held & 1) {
    e.type = et::LEFT_MOUSE_DRAGGED;
  } else if (held & 2) {
    e.type = et::RIGHT_MOUSE_DRAGGED;
    number = 1;
  } else if (held & (4 | 8 | 16)) {
    e.type = et::OTHER_MOUSE_DRAGGED;
    number = (held & 4) ? 2 : (held & 8) ? 3 : 4;
  } else {
    e.type = et::MOUSE_MOVED;
  }
  e.location = {target->first, target->second};
  e.flags = flags_.load() & POSTED_FLAGS_MASK;
  e.set_integer_field(fld::BUTTON_NUMBER, number);
  e.set_integer_field(fld::DELTA_X, round_i64(target->first) - round_i64(base.x));
  e.set_integer_field(fld::DELTA_Y, round_i64(target->second) - round_i64(base.y));
  e.set_integer_field(fld::SOURCE_USER_DATA, LOOPBACK_MARKER);
  if (!desktop_->post(e)) return std::unexpected(creation("pointer move"));
  std::lock_guard lock(pointer_mutex_);
  pointer_ = {e.location, generation, true, clock_micros()};
  return {};
}

std::expected<void, InputError> MacOsInjector::button(const InputPayload::PointerButton& b) {
  struct Row {
    std::uint32_t press, release;
    std::uint8_t bit;
    std::int64_t number;
  };
  static constexpr Row ROWS[] = {{et::LEFT_MOUSE_DOWN, et::LEFT_MOUSE_UP, 1, 0},
                                 {et::RIGHT_MOUSE_DOWN, et::RIGHT_MOUSE_UP, 2, 1},
                                 {et::OTHER_MOUSE_DOWN, et::OTHER_MOUSE_UP, 4, 2},
                                 {et::OTHER_MOUSE_DOWN, et::OTHER_MOUSE_UP, 8, 3},
                                 {et::OTHER_MOUSE_DOWN, et::OTHER_MOUSE_UP, 16, 4}};
  const Row& row = ROWS[static_cast<std::size_t>(b.button) % 5];
  if (b.pressed) {
    buttons_.fetch_or(row.bit);
  } else {
    buttons_.fetch_and(static_cast<std::uint8_t>(~row.bit));
  }
  auto position = desktop_->cursor_location();
  if (!position) return std::unexpected(creation("pointer location"));
  generation_.fetch_add(1);
  {
    std::lock_guard lock(pointer_mutex_);
    pointer_.valid = false;
  }
  std::uint64_t count;
  {
    std::lock_guard lock(click_mutex_);
    if (b.pressed) {
      const auto now = clock_.now();
      const double dx = position->x - click_.where.x, dy = position->y - click_.where.y;
      const bool repeat = click_.at && click_.button == b.button &&
                          now - *click_.at <= DOUBLE_CLICK && dx * dx + dy * dy <= 25;
      click_.count = repeat ? click_.count % 3 + 1 : 1;
      click_.at = now;
      click_.where = *position;
      click_.button = b.button;
    }
    count = click_.count;
  }
  platform::PlatformEvent e;
  e.type = b.pressed ? row.press : row.release;
  e.location = *position;
  e.flags = flags_.load() & POSTED_FLAGS_MASK;
  e.set_integer_field(fld::CLICK_STATE, static_cast<std::int64_t>(count));
  e.set_integer_field(fld::BUTTON_NUMBER, row.number);
  e.set_integer_field(fld::SOURCE_USER_DATA, LOOPBACK_MARKER);
  if (!desktop_->post(e)) return std::unexpected(creation("pointer button"));
  return {};
}

std::expected<void, InputError> MacOsInjector::wheel(const InputPayload::Wheel& w) {
  if (w.horizontal == 0 && w.vertical == 0) return {};
  platform::PlatformEvent e;
  e.type = et::SCROLL_WHEEL;
  if (auto cursor = desktop_->cursor_location()) e.location = *cursor;
  e.set_integer_field(fld::WHEEL_DELTA_AXIS1, lines_of(w.vertical));
  e.set_integer_field(fld::WHEEL_DELTA_AXIS2, lines_of(w.horizontal));
  e.set_double_field(fld::WHEEL_FIXED_DELTA_AXIS1, w.vertical / 120.0);
  e.set_double_field(fld::WHEEL_FIXED_DELTA_AXIS2, w.horizontal / 120.0);
  e.set_integer_field(fld::WHEEL_POINT_DELTA_AXIS1, round_i64(w.vertical / 10.0));
  e.set_integer_field(fld::WHEEL_POINT_DELTA_AXIS2, round_i64(w.horizontal / 10.0));
  e.set_integer_field(fld::SOURCE_USER_DATA, LOOPBACK_MARKER);
  if (!desktop_->post(e)) return std::unexpected(creation("scroll wheel"));
  return {};
}

std::expected<void, InputError> MacOsInjector::key(const InputPayload::Key& k) {
  const RuntimePlatform controller = protocol::current_controller_platform();
  const auto code = to_macos_key_code(k.key, controller);
  if (!code) {
    const auto media = to_macos_media_key(k.key);
    if (!media) return std::unexpected(InputError::unsupported());
    diagnostics::log_info(
        "injector",
        fmt::format("event=inject_media_macos key_type={:#x} pressed={}", *media, k.pressed));
    return post_media_key(*media, k.pressed);
  }
  // The key code is never logged: remotely typed text (passwords) would reach the log.
  if (*code == SPACE) return space_rule(k);
  if (*code == CAPS_LOCK) return caps_rule(k.pressed);
  if ((*code >= 54 && *code <= 56) || (*code >= 58 && *code <= 62)) {
    std::lock_guard lock(modifier_mutex_);
    Modifiers& m = modifiers_;
    switch (*code) {
      case 54:
        m.right_command = k.pressed;
        break;
      case 55:
        m.left_command = k.pressed;
        break;
      case 56:
        m.left_shift = k.pressed;
        break;
      case 58:
        m.left_option = k.pressed;
        break;
      case 59:
        m.left_control = k.pressed;
        break;
      case 60:
        m.right_shift = k.pressed;
        break;
      case 61:
        m.right_option = k.pressed;
        break;
      default:
        m.right_control = k.pressed;
        break;
    }
    std::uint64_t word = flags_.load() & ef::CAPS_LOCK;
    if (m.left_shift || m.right_shift) word |= ef::SHIFT;
    if (m.left_control || m.right_control) word |= ef::CONTROL;
    if (m.left_option || m.right_option) word |= ef::OPTION;
    if (m.left_command || m.right_command) word |= ef::COMMAND;
    flags_.store(word);
  }
  return post_key(k.key, *code, k.pressed);
}

std::expected<void, InputError> MacOsInjector::post_key(const protocol::KeyboardKey& key,
                                                        std::uint16_t code, bool pressed) {
  platform::PlatformEvent e;
  e.type = pressed ? et::KEY_DOWN : et::KEY_UP;
  e.key_down = pressed;
  e.flags = flags_.load() & POSTED_FLAGS_MASK;
  e.hid = hid_of(key);
  if (code >= 54 && code <= 62) e.type = et::FLAGS_CHANGED;
  e.set_integer_field(fld::KEY_CODE, code);
  e.set_integer_field(fld::SOURCE_USER_DATA, LOOPBACK_MARKER);
  if (!desktop_->post(e)) return std::unexpected(creation("keyboard"));
  return {};
}

std::expected<void, InputError> MacOsInjector::space_rule(const InputPayload::Key& k) {
  bool switch_condition = false;
  if (protocol::current_controller_platform() == RuntimePlatform::Windows) {
    std::lock_guard lock(modifier_mutex_);
    const Modifiers& m = modifiers_;
    const bool command_or_control =
        m.left_control || m.right_control || m.left_command || m.right_command;
    const bool shift_or_option = m.left_shift || m.right_shift || m.left_option || m.right_option;
    switch_condition = command_or_control && !shift_or_option;
  }
  bool post = false;
  bool do_switch = false;
  {
    std::lock_guard lock(space_mutex_);
    if (k.pressed) {
      if (space_ == Space::idle) {
        space_ = switch_condition ? Space::switched : Space::passthrough;
        do_switch = switch_condition;
        post = !switch_condition;
      } else {
        post = space_ == Space::passthrough;  // auto-repeat while switched is swallowed
      }
    } else {
      post = space_ != Space::switched;
      space_ = Space::idle;
    }
  }
  if (do_switch) return switch_input_source();
  if (post) return post_key(k.key, SPACE, k.pressed);
  return {};
}

std::expected<void, InputError> MacOsInjector::caps_rule(bool pressed) {
  const RuntimePlatform controller = protocol::current_controller_platform();
  if (controller == RuntimePlatform::Macos) {
    {
      std::lock_guard lock(caps_mutex_);
      if (!pressed) {
        caps_pressed_at_.reset();
        return {};
      }
      if (caps_pressed_at_) return {};  // auto-repeat
      caps_pressed_at_ = clock_.now();
    }
    auto latch = read_caps_lock_latch();
    auto applied = latch ? apply_caps_lock(!*latch)
                         : std::expected<void, InputError>(std::unexpected(latch.error()));
    if (!applied) {
      std::lock_guard lock(caps_mutex_);
      caps_pressed_at_.reset();
    }
    return applied;
  }
  std::optional<std::chrono::steady_clock::time_point> pending;
  {
    std::lock_guard lock(caps_mutex_);
    if (pressed) {
      if (!caps_pressed_at_) caps_pressed_at_ = clock_.now();
      return {};
    }
    pending = caps_pressed_at_;
    caps_pressed_at_.reset();
  }
  if (!pending) return std::unexpected(creation("caps release without press"));
  if (clock_.now() - *pending < CAPS_TAP) return switch_input_source();
  auto latch = read_caps_lock_latch();
  if (!latch) return std::unexpected(latch.error());
  return apply_caps_lock(!*latch);
}

std::expected<void, InputError> MacOsInjector::state_sync(const InputPayload::StateSync& s) {
  bool caps_held = false, space_held = false;
  for (const auto& k : s.pressed_keys) {
    const auto hid = protocol::hid_usage_of(k);
    if (hid && *hid == protocol::HidKey{7, 0x39}) caps_held = true;
    if (hid && *hid == protocol::HidKey{7, 0x2C}) space_held = true;
  }
  if (!caps_held) {
    std::lock_guard lock(caps_mutex_);
    caps_pressed_at_.reset();
  }
  if (!space_held) {
    std::lock_guard lock(space_mutex_);
    space_ = Space::idle;
  }
  if (!s.locks) return {};
  auto latch = read_caps_lock_latch();
  if (!latch) return std::unexpected(latch.error());
  bool result = *latch;
  if (protocol::current_controller_platform() == RuntimePlatform::Macos &&
      *latch != s.locks->caps_lock) {
    if (auto set = set_caps_lock_latch(s.locks->caps_lock); !set) return set;
    result = s.locks->caps_lock;
  }
  set_caps_bit(result);
  return {};
}

std::expected<void, InputError> MacOsInjector::reset_keyboard_state() {
  {
    std::lock_guard lock(caps_mutex_);
    caps_pressed_at_.reset();
  }
  {
    std::lock_guard lock(space_mutex_);
    space_ = Space::idle;
  }
  {
    std::lock_guard lock(modifier_mutex_);
    modifiers_ = {};
  }
  auto latch = read_caps_lock_latch();
  if (!latch) return std::unexpected(latch.error());
  flags_.store(*latch ? ef::CAPS_LOCK : 0);
  return {};
}

std::expected<void, InputError> MacOsInjector::post_media_key(std::uint16_t key_type,
                                                              bool pressed) {
  platform::PlatformEvent e;
  e.type = et::SYSTEM_DEFINED;
  e.subtype = 8;
  e.flags = flags_.load() & MEDIA_FLAGS_MASK;
  e.data1 = (static_cast<std::int64_t>(key_type) << 16) | (pressed ? 0x0A00 : 0x0B00);
  e.data2 = -1;
  static constexpr std::pair<std::uint16_t, std::uint16_t> USAGES[] = {
      {0, 0xE9}, {1, 0xEA}, {7, 0xE2}, {16, 0xCD}, {17, 0xB5}, {18, 0xB6}, {20, 0xB7}};
  for (auto [type, usage] : USAGES) {
    if (type == key_type) e.hid = platform::HidUsage{12, usage};
  }
  e.set_integer_field(fld::SOURCE_USER_DATA, LOOPBACK_MARKER);
  if (!desktop_->post(e)) return std::unexpected(creation("media key"));
  return {};
}

std::expected<bool, InputError> MacOsInjector::read_caps_lock_latch() {
  auto latch = desktop_->read_caps_latch();
  if (!latch) return std::unexpected(creation(latch_text(latch.error())));
  return *latch;
}

std::expected<void, InputError> MacOsInjector::set_caps_lock_latch(bool on) {
  if (auto set = desktop_->set_caps_latch(on); !set) {
    return std::unexpected(creation(latch_text(set.error())));
  }
  const auto deadline = clock_.now() + LATCH_WAIT;
  while (true) {
    auto latch = desktop_->read_caps_latch();
    if (!latch) return std::unexpected(creation(latch_text(latch.error())));
    if (*latch == on) return {};
    if (clock_.now() >= deadline) {
      return std::unexpected(creation("native Caps Lock latch did not update"));
    }
    sleep_(LATCH_POLL);
  }
}

std::expected<void, InputError> MacOsInjector::apply_caps_lock(bool on) {
  if (auto set = set_caps_lock_latch(on); !set) return set;
  set_caps_bit(on);
  return {};
}

std::expected<void, InputError> MacOsInjector::switch_input_source() {
  diagnostics::log_info("injector", "event=trigger_input_source_switch");
  auto current = desktop_->current_input_source();
  if (!current) return std::unexpected(creation(source_text(current.error())));
  auto all = desktop_->input_sources();
  if (!all) return std::unexpected(creation(source_text(all.error())));
  std::vector<std::string> usable;
  for (const auto& s : *all) {
    if (s.keyboard && s.select_capable) usable.push_back(s.id);
  }
  if (usable.size() < 2) return std::unexpected(creation("no alternative keyboard input source"));
  auto it = std::ranges::find(usable, *current);
  if (it == usable.end()) {
    return std::unexpected(creation("current keyboard input source is not selectable"));
  }
  const auto& next = (std::next(it) == usable.end()) ? usable.front() : *std::next(it);
  if (auto selected = desktop_->select_input_source(next); !selected) {
    return std::unexpected(creation(source_text(selected.error())));
  }
  return {};
}

std::expected<void, std::string> MacOsInjector::warp_pointer(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return std::unexpected(std::string("invalid pointer coordinates"));
  }
  const std::uint64_t generation = generation_.load();
  if (!desktop_->warp_cursor({x, y})) return std::unexpected(std::string("pointer warp failed"));
  std::lock_guard lock(pointer_mutex_);
  pointer_.at = {x, y};
  pointer_.generation = generation;
  pointer_.valid = true;
  return {};
}

std::expected<platform::Point, std::string> MacOsInjector::current_pointer_location() {
  auto cursor = desktop_->cursor_location();
  if (!cursor) return std::unexpected(creation("pointer location").display());
  return *cursor;
}

std::optional<platform::Point> MacOsInjector::cached_pointer() const {
  std::lock_guard lock(pointer_mutex_);
  if (!pointer_.valid || pointer_.generation != generation_.load()) return std::nullopt;
  return pointer_.at;
}

}  // namespace input
