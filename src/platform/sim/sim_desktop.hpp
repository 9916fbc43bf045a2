#pragma once
// A deterministic simulated desktop: one world (cursor, key state, displays, latch, input
// sources, permission answers, a tap fed by tests and a log of posted events) behind the
// desktop interface. Tests and the program under MARLUNE_DESKTOP=sim use the same world.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/desktop.hpp"

namespace platform {

/// One simulated display.
struct SimDisplay {
  std::uint32_t id = 1;
  DisplayBounds bounds;  // points
  std::uint64_t pixels_wide = 0;
  std::uint64_t pixels_high = 0;
  double rotation = 0;  // degrees
  std::optional<std::array<std::uint8_t, 16>> uuid;
};

/// How a posted event comes back to the tap: not at all, carrying its fields as posted, or
/// with its source user data wiped, delivered while the post still runs (as a backend that
/// cannot mark its events sees its own injection).
enum class SimEcho : std::uint8_t { none, marked, unmarked };

/// One posted event with the tag the annotator gave the posting thread.
struct SimPost {
  PlatformEvent event;
  std::uint8_t tag = 0;
};

/// One event the tap's callback saw, with its answer.
struct SimVerdict {
  PlatformEvent event;
  TapVerdict verdict = TapVerdict::pass;
};

class SimTap;

/// The simulated world. Thread-safe.
class SimWorld : public std::enable_shared_from_this<SimWorld> {
 public:
  /// A world with one 1440x900-point display of 2880x1800 pixels, the cursor at its centre,
  /// every permission granted, two keyboard input sources and the latch off.
  static std::shared_ptr<SimWorld> create();

  // Hardware input, delivered to the live tap (dropped when none is enabled).
  /// Any event as it is; motion types move the cursor by fields 4 and 5 while it is
  /// associated, and carry the resulting cursor location.
  void push(PlatformEvent event);
  void push_move(std::int32_t dx, std::int32_t dy, std::uint32_t type = event_type::MOUSE_MOVED);
  void push_key(std::uint16_t mac_code, bool down);
  void push_flags_changed(std::uint16_t mac_code, std::uint64_t flags);
  void push_button(std::uint32_t type, std::int64_t button_number = 0);
  void push_system_defined(std::int16_t subtype, std::int64_t data1);
  void push_scroll(double fixed_vertical, double fixed_horizontal, std::int64_t lines_vertical = 0,
                   std::int64_t lines_horizontal = 0);
  /// The system switches the tap off and tells it with `notification` (one of the two
  /// tap-disabled types).
  void disable_tap(std::uint32_t notification);

  // State.
  void set_key_down(std::uint16_t mac_code, bool down);
  void set_event_flags(std::uint64_t flags);
  void set_button_down(std::uint8_t button, bool down);
  void set_cursor(Point at);
  Point cursor() const;
  bool associated() const;
  bool diverted() const;
  /// Every value `set_input_diverted` was given, in order.
  std::vector<bool> diversions() const;
  void set_cursor_readable(bool readable);
  void set_warp_fails(bool fails);
  std::size_t warps() const;

  // Displays.
  void set_displays(std::vector<SimDisplay> displays, std::uint32_t main = 0);
  /// Makes the display list fail with `code` (none: succeed again).
  void fail_display_list(std::optional<std::int32_t> code);
  std::size_t display_queries() const;
  /// Sets the shell's monitor list apart from the displays, with the index of the primary one
  /// (none: no primary). Without a list the shell shows one monitor per display, at the
  /// display's own scale, the main display's being primary.
  void set_shell_monitors(std::optional<std::vector<ShellMonitor>> monitors,
                          std::optional<std::size_t> primary = std::nullopt);
  /// Makes the shell's monitor queries fail with `error` (none: succeed again).
  void fail_shell_monitors(std::optional<std::string> error);

  // Caps Lock latch and input sources.
  void set_caps_latch(bool on);
  bool caps_latch() const;
  void fail_latch(std::optional<LatchStep> step);
  /// The latch ignores every set.
  void set_latch_stuck(bool stuck);
  void set_input_sources(std::vector<InputSource> sources, std::string current);
  std::string current_source() const;
  void fail_source(std::optional<SourceStep> step);

  // Permissions.
  void set_probe(PrivacyProbe probe);
  std::size_t listen_requests() const;
  std::size_t post_requests() const;
  std::size_t accessibility_prompts() const;

  // Tap set-up and posting failures.
  void fail_tap_step(std::optional<TapStep> step);
  /// While held, creating a tap waits until it is released.
  void hold_tap_creation(bool held);
  /// The next `count` enables leave the tap off.
  void fail_enables(int count);
  bool tap_enabled() const;
  /// The next `count` posts fail (negative: every post).
  void fail_posts(int count);
  void set_echo(SimEcho echo);
  /// Called on the posting thread for each post; its answer is stored with the post.
  void set_post_annotator(std::function<std::uint8_t()> annotator);

  // Records.
  std::vector<SimPost> posts() const;
  void clear_posts();
  std::vector<SimVerdict> verdicts() const;
  /// Waits until at least `count` verdicts were recorded.
  bool wait_for_verdicts(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  friend class SimTap;
  friend class SimDesktop;
  SimWorld() = default;

  struct Queued {
    PlatformEvent event;
    std::uint64_t ticket = 0;
  };

  void deliver(PlatformEvent event);  // mutex_ held
  bool post(const PlatformEvent& event);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;

  Point cursor_{720, 450};
  bool associated_ = true;
  bool diverted_ = false;
  std::vector<bool> diversions_;
  bool cursor_readable_ = true;
  bool warp_fails_ = false;
  std::size_t warps_ = 0;
  std::vector<std::uint16_t> keys_down_;
  std::uint64_t flags_ = 0;
  std::uint8_t buttons_ = 0;

  std::vector<SimDisplay> displays_;
  std::uint32_t main_display_ = 0;
  std::optional<std::int32_t> display_error_;
  std::size_t display_queries_ = 0;
  std::optional<std::vector<ShellMonitor>> shell_monitors_;
  std::optional<std::size_t> shell_primary_;
  std::optional<std::string> shell_error_;

  bool latch_ = false;
  bool latch_stuck_ = false;
  std::optional<LatchStep> latch_error_;
  std::vector<InputSource> sources_;
  std::string current_source_;
  std::optional<SourceStep> source_error_;

  PrivacyProbe probe_{true, true, true, {}};
  std::size_t listen_requests_ = 0;
  std::size_t post_requests_ = 0;
  std::size_t accessibility_prompts_ = 0;

  std::optional<TapStep> tap_error_;
  bool tap_creation_held_ = false;
  int failing_enables_ = 0;
  int failing_posts_ = 0;
  SimEcho echo_ = SimEcho::none;
  std::function<std::uint8_t()> annotator_;

  // The live tap's queue: only one tap exists at a time.
  SimTap* tap_ = nullptr;
  bool tap_woken_ = false;  // wake_taps was called; the tap's next wait ends at once
  bool tap_enabled_ = false;
  std::deque<Queued> queue_;
  std::uint64_t next_ticket_ = 1;
  std::uint64_t handled_ticket_ = 0;

  std::vector<SimPost> posts_;
  std::vector<SimVerdict> verdicts_;
};

/// The desktop over a simulated world.
class SimDesktop final : public Desktop {
 public:
  explicit SimDesktop(std::shared_ptr<SimWorld> world) : world_(std::move(world)) {}
  const std::shared_ptr<SimWorld>& world() const { return world_; }

  std::string name() const override { return "sim"; }
  std::expected<std::unique_ptr<EventTap>, TapFailure> create_tap(std::uint64_t mask,
                                                                  TapCallback callback) override;
  void set_input_diverted(bool diverted) override;
  void wake_taps() override;
  bool key_down(std::uint16_t mac_code) override;
  std::uint64_t event_flags() override;
  bool button_down(std::uint8_t button) override;
  std::optional<Point> cursor_location() override;
  bool warp_cursor(Point to) override;
  bool associate_mouse_and_cursor(bool associated) override;
  bool post(const PlatformEvent& event) override { return world_->post(event); }
  std::expected<bool, LatchStep> read_caps_latch() override;
  std::expected<void, LatchStep> set_caps_latch(bool on) override;
  std::expected<std::string, SourceStep> current_input_source() override;
  std::expected<std::vector<InputSource>, SourceStep> input_sources() override;
  std::expected<void, SourceStep> select_input_source(const std::string& id) override;
  PrivacyProbe privacy_probe() override;
  void request_listen_access() override;
  void request_post_access() override;
  void request_accessibility_prompt() override;
  std::expected<std::vector<std::uint32_t>, std::int32_t> active_displays(
      std::uint32_t max) override;
  DisplayBounds display_bounds(std::uint32_t display) override;
  std::uint64_t display_pixels_wide(std::uint32_t display) override;
  std::uint64_t display_pixels_high(std::uint32_t display) override;
  double display_rotation(std::uint32_t display) override;
  std::optional<std::array<std::uint8_t, 16>> display_uuid(std::uint32_t display) override;
  std::uint32_t main_display() override;
  std::expected<std::vector<ShellMonitor>, std::string> shell_monitors() override;
  std::expected<std::optional<ShellMonitor>, std::string> primary_monitor() override;

 private:
  std::shared_ptr<SimWorld> world_;
};

}  // namespace platform
