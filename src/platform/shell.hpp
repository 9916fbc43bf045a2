#pragma once
// The desktop shell: one window that hosts the page, a tray icon, the command bridge, events to
// the page, a typed registry of services, the embedded assets and the application data folder.
// Two backends implement it: a GTK window with a web view, and a loopback HTTP server for
// machines without a display (and for browser tests). Services see only this header.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/shell/app_context.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/json_repeats.hpp"

namespace platform {

struct PhysicalSize {
  std::uint32_t width = 0;  // px
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;  // px
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

/// Device-independent pixels (physical pixels divided by the scale factor).
struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct MonitorInfo {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

/// Everything the page may ask about its window (the window queries of the grant list).
struct WindowInfo {
  std::string title;
  PhysicalPosition inner_position;
  PhysicalPosition outer_position;
  PhysicalSize inner_size;
  PhysicalSize outer_size;
  double scale_factor = 1.0;
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
  bool visible = true;
  bool focused = false;
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  bool enabled = true;
  std::string theme = "light";  // "light" or "dark"
  std::vector<MonitorInfo> monitors;
  std::optional<std::size_t> current_monitor;  // index into monitors
  std::optional<std::size_t> primary_monitor;
  std::optional<PhysicalPosition> cursor_position;  // screen coordinates
};

/// One window of the shell. Called on the main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<bool, std::string> is_fullscreen() const = 0;
  virtual std::expected<bool, std::string> is_maximized() const = 0;
  virtual std::expected<double, std::string> scale_factor() const = 0;
  virtual std::expected<PhysicalSize, std::string> inner_size() const = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<WindowInfo, std::string> info() const = 0;
};

enum class PageLoadPhase { started, finished };

struct PageLoadEvent {
  PageLoadPhase phase = PageLoadPhase::started;
  std::string url;
};

enum class WindowEventKind { resized, close_requested, focused, moved };

/// Delivered to the window-event hook on the main thread.
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::resized;
  PhysicalSize size;          // resized: the new inner size
  PhysicalPosition position;  // moved
  bool focused = false;       // focused: gained (true) or lost
  /// close_requested: keeps the window open. Without it the application exits with status 0.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path of the asset table
  std::string title;
  LogicalSize inner_size{1180, 700};
  LogicalSize min_inner_size{820, 560};
  bool resizable = true;
  bool centered = true;
  std::function<void(Window&, const PageLoadEvent&)> on_page_load;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TrayConfig {
  std::string id;
  RgbaImage icon;
  bool icon_as_template = false;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayEvent&)> on_tray_event;
};

/// The tray icon. Called on the main thread only.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual std::expected<void, std::string> set_menu(std::vector<MenuItem> items) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string text) = 0;
};

/// A command's answer: a JSON value, or an error text.
using BridgeResult = std::expected<util::OrderedJson, std::string>;

/// Answers one bridge request exactly once. Move it into a task to answer later, from any
/// thread. Dropping it unanswered rejects the request, so the page is never left waiting.
class BridgeReply {
 public:
  using Sink = std::function<void(BridgeResult)>;
  BridgeReply() = default;
  BridgeReply(std::string command, Sink sink)
      : command_(std::move(command)), sink_(std::move(sink)) {}
  BridgeReply(BridgeReply&& other) noexcept
      : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}
  BridgeReply& operator=(BridgeReply&& other) noexcept;
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;
  ~BridgeReply();

  void send(BridgeResult result);
  void resolve(util::OrderedJson value) { send(std::move(value)); }
  void reject(std::string error) { send(std::unexpected(std::move(error))); }
  /// True until the reply was sent (or moved away).
  bool pending() const { return static_cast<bool>(sink_); }

 private:
  std::string command_;
  Sink sink_;
};

struct BridgeRequest {
  std::string command;
  util::Json args;     // an object for every command of this program; anything else counts as {}
  std::string window;  // label of the calling window
  /// A key the page gave twice inside `args` (its path starts inside `args`), which the
  /// command's reader refuses in its own words; `args` holds the first value.
  std::optional<util::RepeatedKey> repeated;
};

/// Services registered once and fetched by type for the life of the process. Thread-safe.
/// Released newest first, as they were built: a service goes before what it was built on (the
/// task runtime, registered before the services that run on it, outlives them).
class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  ~StateRegistry() {
    for (;;) {
      std::shared_ptr<void> last;
      {
        std::lock_guard lock(mutex_);
        if (order_.empty()) break;
        auto it = items_.find(order_.back());
        last = std::move(it->second);
        items_.erase(it);
        order_.pop_back();
      }
      // Outside the lock: a destructor may still look a service up.
      last.reset();
    }
  }

  /// False (and nothing changes) when a value of this type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    const std::type_index key(typeid(T));
    if (!items_.try_emplace(key, std::move(value)).second) return false;
    order_.push_back(key);
    return true;
  }
  /// The registered value, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
  std::vector<std::type_index> order_;  // registration order
};

/// The application handle that setup, hooks and commands receive. emit() may be called from any
/// thread; events reach the page in call order. Window and tray calls belong to the main thread.
class AppHandle : public util::EventSink {
 public:
  virtual StateRegistry& state() = 0;
  virtual const AppContext& context() const = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual std::expected<Window*, std::string> create_window(WindowConfig config) = 0;
  virtual Tray* tray(std::string_view id) = 0;
  virtual std::expected<Tray*, std::string> create_tray(TrayConfig config) = 0;
  /// Ends the event loop; run() then returns this code. Any thread.
  virtual void exit(int code) = 0;
  /// Ends the event loop and starts the program again with the same arguments. Any thread.
  virtual void restart() = 0;
  /// Runs `task` on the main thread, after what is queued already. Any thread.
  virtual void run_on_main(std::function<void()> task) = 0;
  /// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>; an error when HOME is unknown.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  /// The displays, before any window exists (empty when unknown). Main thread.
  virtual std::vector<MonitorInfo> monitors() const { return {}; }
};

/// The application's commands (everything not named "plugin:...").
class BridgeHandler {
 public:
  virtual ~BridgeHandler() = default;
  /// Runs on the main thread. Returns false, leaving `reply` untouched, for an unknown command;
  /// otherwise answers `reply` now or moves it into a task that answers it later.
  virtual bool handle(AppHandle& app, const BridgeRequest& request, BridgeReply& reply) = 0;
};

/// A shell call of the page ("plugin:group|command") answered by code outside the shell (the
/// updater, for instance). Runs on the main thread after the grant-list check.
using PluginCommand = std::function<void(AppHandle& app, const BridgeRequest&, BridgeReply)>;

struct ShellConfig {
  std::shared_ptr<const AppContext> context;
  std::shared_ptr<BridgeHandler> bridge;
  /// Runs once on the main thread before the event loop; an error stops the start.
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  std::function<void(AppHandle&, Window&, WindowEvent&)> on_window_event;
  /// The exit path's work (closing connections, stopping transfers): runs once after the event
  /// loop ended, before flush_logs, whether the program exits or is started again.
  std::function<void(AppHandle&)> on_stop;
  /// Runs after the event loop ended, before run() returns or the program is started again.
  std::function<void()> flush_logs;
  /// The program's arguments, argv[0] first; restart() executes them again.
  std::vector<std::string> argv;
  /// The program file restart() executes, taken when the program started: after an update
  /// replaced that file, /proc/self/exe names the old, deleted one. Empty: /proc/self/exe.
  std::string program_path;
  /// Extra or replacing shell calls, keyed by "plugin:group|command".
  std::unordered_map<std::string, PluginCommand> plugin_commands;
};

class Shell {
 public:
  virtual ~Shell() = default;
  /// Runs setup, then the event loop until exit(); returns the exit code, or setup's error.
  virtual std::expected<int, std::string> run() = 0;
  virtual AppHandle& app() = 0;
};

/// The application data folder from the environment: $XDG_DATA_HOME/<identifier> when that is
/// an absolute path, else $HOME/.local/share/<identifier>.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(
    std::string_view identifier, const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace platform
