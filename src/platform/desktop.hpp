#pragma once
// The desktop the input path runs on: an event tap, an event poster, cursor and key state,
// keyboard input sources, the privacy-permission probe and the display list.
//
// It speaks the terms of the Quartz event services (event types, field numbers, flag bits,
// virtual key codes), so that the capture, injection and topology rules above it stay literal;
// each backend translates its own technology into these terms. The bookkeeping (held keys,
// loopback marking, click counts) lives above this interface; backends only translate.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// Event types (CGEventType numbers).
namespace event_type {
inline constexpr std::uint32_t NULL_EVENT = 0;
inline constexpr std::uint32_t LEFT_MOUSE_DOWN = 1;
inline constexpr std::uint32_t LEFT_MOUSE_UP = 2;
inline constexpr std::uint32_t RIGHT_MOUSE_DOWN = 3;
inline constexpr std::uint32_t RIGHT_MOUSE_UP = 4;
inline constexpr std::uint32_t MOUSE_MOVED = 5;
inline constexpr std::uint32_t LEFT_MOUSE_DRAGGED = 6;
inline constexpr std::uint32_t RIGHT_MOUSE_DRAGGED = 7;
inline constexpr std::uint32_t KEY_DOWN = 10;
inline constexpr std::uint32_t KEY_UP = 11;
inline constexpr std::uint32_t FLAGS_CHANGED = 12;
inline constexpr std::uint32_t SYSTEM_DEFINED = 14;
inline constexpr std::uint32_t SCROLL_WHEEL = 22;
inline constexpr std::uint32_t OTHER_MOUSE_DOWN = 25;
inline constexpr std::uint32_t OTHER_MOUSE_UP = 26;
inline constexpr std::uint32_t OTHER_MOUSE_DRAGGED = 27;
/// Notifications a tap receives when the system switched it off.
inline constexpr std::uint32_t TAP_DISABLED_BY_TIMEOUT = 0xFFFFFFFE;
inline constexpr std::uint32_t TAP_DISABLED_BY_USER_INPUT = 0xFFFFFFFF;
}  // namespace event_type

/// The bit of an event type in a tap's event mask.
constexpr std::uint64_t event_mask_bit(std::uint32_t type) { return std::uint64_t{1} << type; }

/// Integer and double event fields (CGEventField numbers).
namespace field {
inline constexpr std::uint32_t CLICK_STATE = 1;
inline constexpr std::uint32_t BUTTON_NUMBER = 3;
inline constexpr std::uint32_t DELTA_X = 4;
inline constexpr std::uint32_t DELTA_Y = 5;
inline constexpr std::uint32_t KEY_CODE = 9;
inline constexpr std::uint32_t WHEEL_DELTA_AXIS1 = 11;  // lines, vertical
inline constexpr std::uint32_t WHEEL_DELTA_AXIS2 = 12;  // lines, horizontal
inline constexpr std::uint32_t SOURCE_USER_DATA = 42;
inline constexpr std::uint32_t WHEEL_FIXED_DELTA_AXIS1 = 93;  // double, lines
inline constexpr std::uint32_t WHEEL_FIXED_DELTA_AXIS2 = 94;  // double, lines
inline constexpr std::uint32_t WHEEL_POINT_DELTA_AXIS1 = 96;
inline constexpr std::uint32_t WHEEL_POINT_DELTA_AXIS2 = 97;
}  // namespace field

/// Modifier flag bits of an event (CGEventFlags).
namespace event_flag {
inline constexpr std::uint64_t CAPS_LOCK = 0x10000;
inline constexpr std::uint64_t SHIFT = 0x20000;
inline constexpr std::uint64_t CONTROL = 0x40000;
inline constexpr std::uint64_t OPTION = 0x80000;
inline constexpr std::uint64_t COMMAND = 0x100000;
}  // namespace event_flag

/// A point of the global display space, in points (origin at the main display's top-left
/// corner, y growing downwards).
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

/// A rectangle of the global display space, in points.
struct DisplayBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const DisplayBounds&) const = default;
};

/// One monitor as the desktop shell lists it, in physical pixels.
struct ShellMonitor {
  std::optional<std::string> name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t work_x = 0;  // the work area: what panels and docks leave free
  std::int32_t work_y = 0;
  std::uint32_t work_width = 0;
  std::uint32_t work_height = 0;
  double scale_factor = 1.0;  // physical pixels per logical pixel
  bool operator==(const ShellMonitor&) const = default;
};

/// A USB HID usage, when a backend knows the physical key behind an event.
struct HidUsage {
  std::uint16_t page = 0;
  std::uint16_t usage = 0;
  bool operator==(const HidUsage&) const = default;
};

/// One input event as the tap sees it or the poster posts it.
struct PlatformEvent {
  std::uint32_t type = event_type::NULL_EVENT;
  Point location;
  std::uint64_t flags = 0;
  bool key_down = false;  // keyboard events created for posting
  /// System-defined events (type 14).
  std::int16_t subtype = 0;
  std::int64_t data1 = 0;
  std::int64_t data2 = 0;
  /// The physical key, when the backend knows it better than the virtual key code.
  std::optional<HidUsage> hid;

  /// An integer field by number; fields this type does not carry read 0.
  std::int64_t integer_field(std::uint32_t number) const;
  void set_integer_field(std::uint32_t number, std::int64_t value);
  /// A double field by number (93, 94); others read 0.
  double double_field(std::uint32_t number) const;
  void set_double_field(std::uint32_t number, double value);

  bool operator==(const PlatformEvent&) const = default;

 private:
  std::array<std::int64_t, 10> integers_{};  // fields 1, 3, 4, 5, 9, 11, 12, 42, 96, 97
  std::array<double, 2> doubles_{};          // fields 93, 94
};

/// What a tap callback does with an event.
enum class TapVerdict : std::uint8_t { pass, swallow };

/// Runs on the thread that calls `EventTap::run_slice`.
using TapCallback = std::function<TapVerdict(const PlatformEvent&)>;

/// The step at which setting up a tap failed.
enum class TapStep : std::uint8_t { create, source, run_loop, enable };

struct TapFailure {
  TapStep step = TapStep::create;
  std::string reason;
};

/// A session event tap. Not thread-safe: one thread owns it from creation to `invalidate`.
class EventTap {
 public:
  virtual ~EventTap() = default;
  /// Switches the tap on; `is_enabled` tells whether that took.
  virtual void enable() = 0;
  virtual bool is_enabled() const = 0;
  /// Runs the callback for pending events, waiting at most `slice`; returns early after one
  /// batch was handled, or when `Desktop::wake_taps` was called.
  virtual void run_slice(std::chrono::milliseconds slice) = 0;
  /// Stops delivering events for good.
  virtual void invalidate() = 0;
};

/// The step of a Caps Lock latch access that failed.
enum class LatchStep : std::uint8_t { matching, service, connection, read, set };

/// The step of an input-source change that failed.
enum class SourceStep : std::uint8_t { current, list, select };

/// One keyboard input source (layout or input method).
struct InputSource {
  std::string id;
  bool keyboard = true;        // category: keyboard input source
  bool select_capable = true;  // may be selected
};

/// What keeps a desktop from observing or posting input, where the backend knows it: the page
/// tells the user in its own words (the reason text is for the logs).
enum class DesktopLack : std::uint8_t {
  none,
  no_x_server,      // no X server to open
  wayland,          // a Wayland session: its windows' input is out of reach
  xinput2,          // the X server offers no XInput 2.2
  xtest,            // the X server offers no XTEST
  x_extension,      // the X server lacks another extension the backend needs
  connection_lost,  // the X server went away while running
};

/// The answers of the privacy-permission checks; `reason` says why something is missing.
struct PrivacyProbe {
  bool listen = false;         // observing the user's input
  bool post = false;           // posting events
  bool accessibility = false;  // controlling the machine
  std::string reason;
  DesktopLack lack = DesktopLack::none;
};

/// Why a desktop backend cannot serve at all.
struct DesktopRefusal {
  std::string reason;
  DesktopLack lack = DesktopLack::no_x_server;
};

/// The desktop of one session. All operations are thread-safe unless said otherwise.
class Desktop {
 public:
  virtual ~Desktop() = default;

  /// The backend's name for logs ("sim", "x11", "unavailable").
  virtual std::string name() const = 0;

  /// A session tap at the head of the taps for the event types in `mask`, created but not
  /// yet enabled, or the step that failed.
  virtual std::expected<std::unique_ptr<EventTap>, TapFailure> create_tap(std::uint64_t mask,
                                                                          TapCallback callback) = 0;
  /// Told on every change of the capture's suppression, for backends that must divert whole
  /// devices to keep swallowed input from the system. Never blocks.
  virtual void set_input_diverted(bool diverted) = 0;
  /// Ends the wait of every live tap's `run_slice` at once; a tap that is not waiting returns
  /// at once from its next one. For a tap's owner that waits for its events without a time
  /// limit and must be told to look at something else (its stop). Never blocks.
  virtual void wake_taps() = 0;

  /// Current state of the HID system: a key by virtual key code, the modifier flags, a mouse
  /// button (0 left, 1 right, 2 middle, 3 back, 4 forward).
  virtual bool key_down(std::uint16_t mac_code) = 0;
  virtual std::uint64_t event_flags() = 0;
  virtual bool button_down(std::uint8_t button) = 0;

  /// The cursor position (the location of a fresh null event), or none.
  virtual std::optional<Point> cursor_location() = 0;
  virtual bool warp_cursor(Point to) = 0;
  /// Whether mouse motion moves the cursor; off freezes the cursor while deltas keep coming.
  virtual bool associate_mouse_and_cursor(bool associated) = 0;
  /// Posts one event to the session; false when it could not be created or posted.
  virtual bool post(const PlatformEvent& event) = 0;

  /// The Caps Lock latch of the keyboard.
  virtual std::expected<bool, LatchStep> read_caps_latch() = 0;
  virtual std::expected<void, LatchStep> set_caps_latch(bool on) = 0;

  /// Keyboard input sources: the current one's id, all of them in order, selecting one.
  virtual std::expected<std::string, SourceStep> current_input_source() = 0;
  virtual std::expected<std::vector<InputSource>, SourceStep> input_sources() = 0;
  virtual std::expected<void, SourceStep> select_input_source(const std::string& id) = 0;

  /// The privacy checks and the three requests (which may show a prompt and answer later).
  virtual PrivacyProbe privacy_probe() = 0;
  virtual void request_listen_access() = 0;
  virtual void request_post_access() = 0;
  virtual void request_accessibility_prompt() = 0;
  /// Calls `changed` whenever privacy_probe() may answer differently, from any thread, and
  /// answers true; false when the backend cannot tell, and the probe must be asked again and
  /// again. A later call replaces the earlier callback.
  virtual bool on_privacy_change(std::function<void()> changed) {
    (void)changed;
    return false;
  }

  /// The active displays' numbers in the system's order, at most `max`, or the error code.
  virtual std::expected<std::vector<std::uint32_t>, std::int32_t> active_displays(
      std::uint32_t max) = 0;
  virtual DisplayBounds display_bounds(std::uint32_t display) = 0;  // points
  virtual std::uint64_t display_pixels_wide(std::uint32_t display) = 0;
  virtual std::uint64_t display_pixels_high(std::uint32_t display) = 0;
  virtual double display_rotation(std::uint32_t display) = 0;  // degrees
  virtual std::optional<std::array<std::uint8_t, 16>> display_uuid(std::uint32_t display) = 0;
  virtual std::uint32_t main_display() = 0;

  /// The desktop shell's monitor list in its own order, and the monitor of the main display
  /// (none when the shell names none); the error is the shell's text. Any thread: neither goes
  /// through the window toolkit's main loop.
  virtual std::expected<std::vector<ShellMonitor>, std::string> shell_monitors() = 0;
  virtual std::expected<std::optional<ShellMonitor>, std::string> primary_monitor() = 0;
  /// While the returned hold lives, the display queries above answer from one reading of the
  /// system, the first one made under the hold: a pass that asks several of them pays for one
  /// reading. Null for a backend whose readings cost nothing. The hold must not outlive the
  /// desktop.
  virtual std::shared_ptr<void> hold_displays() { return nullptr; }
};

/// The desktop of a machine without a usable backend: every probe answers false with
/// `reason` and `lack`, taps fail at creation, posts fail, and there are no displays.
std::shared_ptr<Desktop> unavailable_desktop(std::string reason,
                                             DesktopLack lack = DesktopLack::no_x_server);

}  // namespace platform
