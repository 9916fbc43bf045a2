#pragma once
// Posts input payloads as desktop events, with the small state the desktop needs to see
// coherent input: held buttons and click counts, modifier flags, the last injected pointer
// position, and the Windows keyboard rules (Space and Caps Lock switch the input source).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/desktop.hpp"
#include "protocol/injector.hpp"
#include "topology/display_cache.hpp"
#include "util/clock.hpp"

namespace input {

using protocol::InputError;

/// Source user data of every posted event: the bytes "MQAT", most significant first. The
/// local tap passes such events untouched.
inline constexpr std::int64_t LOOPBACK_MARKER = 0x4D514154;

/// The injector of one desktop; the program makes one. Thread-safe: `inject` runs on the
/// pacer, the input drain and task threads at once.
class MacOsInjector final : public protocol::InputInjector {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  MacOsInjector(std::shared_ptr<platform::Desktop> desktop,
                std::shared_ptr<topology::DisplayCache> displays,
                util::Clock& clock = util::SystemClock::instance(), Sleeper sleep = {});

  std::expected<void, InputError> inject(const protocol::InputPayload& payload) override;
  std::expected<void, InputError> reset_keyboard_state() override;
  void bump_pointer_generation() override;

  /// The injection gate (closed at start); returns the previous value.
  bool swap_authorized(bool authorized);
  bool authorized() const { return authorized_.load(); }
  /// True while any `inject` runs.
  bool injecting() const { return injecting_.load() > 0; }

  /// Moves the cursor and continues the next injected motion from there.
  std::expected<void, std::string> warp_pointer(double x, double y);
  /// The cursor position, or "native input event creation failed: pointer location".
  std::expected<platform::Point, std::string> current_pointer_location();
  /// The cached position when it is valid and of the current generation.
  std::optional<platform::Point> cached_pointer() const;
  std::uint64_t pointer_generation() const { return generation_.load(); }
  /// The modifier flag word (Caps Lock, Shift, Control, Option, Command bits).
  std::uint64_t modifier_flags() const;

  std::expected<void, InputError> post_media_key(std::uint16_t key_type, bool pressed);
  std::expected<bool, InputError> read_caps_lock_latch();
  std::expected<void, InputError> set_caps_lock_latch(bool on);
  std::expected<void, InputError> apply_caps_lock(bool on);
  /// Selects the next keyboard input source, on the calling thread.
  std::expected<void, InputError> switch_input_source();

  const std::shared_ptr<platform::Desktop>& desktop() const { return desktop_; }
  const std::shared_ptr<topology::DisplayCache>& displays() const { return displays_; }

 private:
  enum class Space : std::uint8_t { idle, passthrough, switched };
  struct Modifiers {
    bool left_shift = false, right_shift = false, left_control = false, right_control = false;
    bool left_option = false, right_option = false, left_command = false, right_command = false;
  };
  struct PointerCache {
    platform::Point at;
    std::uint64_t generation = 0;
    bool valid = false;
    std::int64_t micros = 0;
  };
  struct Click {
    std::optional<std::chrono::steady_clock::time_point> at;
    platform::Point where;
    protocol::PointerButton button = protocol::PointerButton::Left;
    std::uint64_t count = 0;
  };

  std::expected<void, InputError> dispatch(const protocol::InputPayload& payload);
  std::expected<void, InputError> move(const protocol::InputPayload::PointerMove& m);
  std::expected<void, InputError> button(const protocol::InputPayload::PointerButton& b);
  std::expected<void, InputError> wheel(const protocol::InputPayload::Wheel& w);
  std::expected<void, InputError> key(const protocol::InputPayload::Key& k);
  std::expected<void, InputError> state_sync(const protocol::InputPayload::StateSync& s);
  std::expected<void, InputError> space_rule(const protocol::InputPayload::Key& k);
  std::expected<void, InputError> caps_rule(bool pressed);
  std::expected<void, InputError> post_key(const protocol::KeyboardKey& key, std::uint16_t code,
                                           bool pressed);
  std::int64_t clock_micros() const;
  void set_caps_bit(bool on);

  std::shared_ptr<platform::Desktop> desktop_;
  std::shared_ptr<topology::DisplayCache> displays_;
  util::Clock& clock_;
  Sleeper sleep_;
  const std::chrono::steady_clock::time_point origin_;

  std::atomic<bool> authorized_{false};
  std::atomic<int> injecting_{0};
  std::atomic<std::uint64_t> flags_{0};
  std::atomic<std::uint8_t> buttons_{0};
  std::atomic<std::uint64_t> generation_{0};

  std::mutex modifier_mutex_;
  Modifiers modifiers_;
  mutable std::mutex pointer_mutex_;
  PointerCache pointer_;
  std::mutex click_mutex_;
  Click click_;
  std::mutex caps_mutex_;
  std::optional<std::chrono::steady_clock::time_point> caps_pressed_at_;
  std::mutex space_mutex_;
  Space space_ = Space::idle;
};

}  // namespace input
