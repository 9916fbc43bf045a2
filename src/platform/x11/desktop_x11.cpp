#include "platform/x11/desktop_x11.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

// clang-format off
#include <X11/Xlib.h>
// Xlib's internals, for _XSend: the library's send without the reads of XFlush. It defines
// min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto/sha256.hpp"
#include "platform/x11/x11_convert.hpp"
#include "platform/x11/x11_errors.hpp"
#include "platform/x11/x11_state.hpp"

namespace platform {
namespace {

namespace et = event_type;
using x11::close_connection;
using x11::take_error;
using x11::X11State;

constexpr const char* LOST_TEXT = "X server connection lost";
constexpr std::uint32_t MAX_MONITORS = 32;

bool is_motion(std::uint32_t type) {
  return type == et::MOUSE_MOVED || type == et::LEFT_MOUSE_DRAGGED ||
         type == et::RIGHT_MOUSE_DRAGGED || type == et::OTHER_MOUSE_DRAGGED;
}

struct Monitor {
  std::uint32_t id = 0;
  DisplayBounds bounds;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double rotation = 0;
  std::array<std::uint8_t, 16> uuid{};
  bool primary = false;
  std::string name;  // the RandR monitor name
};

double degrees_of(Rotation rotation) {
  switch (rotation & 0xF) {
    case RR_Rotate_90:
      return 90;
    case RR_Rotate_180:
      return 180;
    case RR_Rotate_270:
      return 270;
    default:
      return 0;
  }
}

std::array<std::uint8_t, 16> first_16(const crypto::Sha256::Digest& digest) {
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

class X11Desktop final : public Desktop {
 public:
  X11Desktop(std::shared_ptr<X11State> state, Display* display)
      : state_(std::move(state)), display_(display), root_(DefaultRootWindow(display)) {}

  ~X11Desktop() override { close_connection(display_); }

  std::string name() const override { return "x11"; }

  std::expected<std::unique_ptr<EventTap>, TapFailure> create_tap(std::uint64_t,
                                                                  TapCallback callback) override {
    if (state_->lost.load()) return std::unexpected(TapFailure{TapStep::create, LOST_TEXT});
    if (!state_->probe.listen) {
      return std::unexpected(TapFailure{TapStep::create, state_->probe.reason});
    }
    Display* display = XOpenDisplay(state_->display_name.c_str());
    if (!display) {
      return std::unexpected(TapFailure{
          TapStep::create, fmt::format("cannot open X display {}", state_->display_name)});
    }
    x11::watch_connection(display, &state_->lost, X11State::lost_hook(state_));
    int opcode = 0;
    const auto [major, minor] = x11::xi_version(display, &opcode);
    if (major < 2 || (major == 2 && minor < 2)) {
      close_connection(display);
      return std::unexpected(TapFailure{TapStep::create, state_->probe.reason});
    }
    const int signal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal < 0) {
      close_connection(display);
      return std::unexpected(TapFailure{TapStep::source, "eventfd failed"});
    }
    return x11::make_x11_tap(state_, display, opcode, signal, std::move(callback));
  }

  void set_input_diverted(bool diverted) override {
    state_->diverted.store(diverted);
    state_->signal_taps();
  }

  void wake_taps() override { state_->signal_taps(); }

  bool key_down(std::uint16_t mac_code) override {
    const auto keycode = keycode_of_mac(mac_code);
    if (!keycode) return false;
    std::lock_guard lock(mutex_);
    if (!usable()) return false;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    return (keys[*keycode / 8] & (1 << (*keycode % 8))) != 0;
  }

  std::uint64_t event_flags() override {
    auto locked = read_caps_latch();
    return locked && *locked ? event_flag::CAPS_LOCK : 0;
  }

  bool button_down(std::uint8_t button) override {
    static constexpr int X_BUTTONS[] = {1, 3, 2, 8, 9};
    if (button >= std::size(X_BUTTONS)) return false;
    std::lock_guard lock(mutex_);
    if (!usable()) return false;
    Window root = 0, child = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (!XIQueryPointer(display_, state_->core_pointer, root_, &root, &child, &rx, &ry, &wx, &wy,
                        &buttons, &mods, &group)) {
      return false;
    }
    const int b = X_BUTTONS[button];
    const bool down = b < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, b);
    XFree(buttons.mask);
    return down;
  }

  std::optional<Point> cursor_location() override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::nullopt;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, root_, &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      return std::nullopt;
    }
    return Point{static_cast<double>(rx), static_cast<double>(ry)};
  }

  bool warp_cursor(Point to) override {
    std::lock_guard lock(mutex_);
    if (!usable()) return false;
    XWarpPointer(display_, None, root_, 0, 0, 0, 0, static_cast<int>(std::lround(to.x)),
                 static_cast<int>(std::lround(to.y)));
    const bool done = synced();
    state_->cursor_warps.fetch_add(1);
    return done;
  }

  bool associate_mouse_and_cursor(bool associated) override {
    std::lock_guard lock(mutex_);
    if (!usable()) return false;
    if (associated == !hidden_) return true;
    if (associated) {
      XFixesShowCursor(display_, root_);
    } else {
      XFixesHideCursor(display_, root_);
    }
    hidden_ = !associated;
    state_->cursor_detached.store(!associated);
    return synced();
  }

  bool post(const PlatformEvent& event) override {
    if (!state_->probe.post) return false;
    std::lock_guard lock(mutex_);
    if (!usable()) return false;
    if (!send(event)) return false;
    if (is_motion(event.type)) {
      // A move is sent without waiting for the server's answer: one comes every 2 ms while a
      // peer drives this machine, and a round trip each would cost more than the move. The
      // server takes the connection's requests in order, so whatever is asked next on it
      // sees the move applied. Sent by Xlib's own send: XFlush reads the connection twice
      // after it, for events, two system calls a move that find nothing.
      LockDisplay(display_);
      _XSend(display_, nullptr, 0);
      UnlockDisplay(display_);
      return usable();
    }
    return synced();
  }

  std::expected<bool, LatchStep> read_caps_latch() override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(LatchStep::connection);
    XkbStateRec xkb{};
    if (XkbGetState(display_, XkbUseCoreKbd, &xkb) != Success) {
      return std::unexpected(LatchStep::read);
    }
    return (xkb.locked_mods & LockMask) != 0;
  }

  std::expected<void, LatchStep> set_caps_latch(bool on) override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(LatchStep::connection);
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    if (!synced()) return std::unexpected(LatchStep::set);
    return {};
  }

  std::expected<std::string, SourceStep> current_input_source() override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(SourceStep::current);
    auto groups = group_names();
    XkbStateRec xkb{};
    if (!groups || XkbGetState(display_, XkbUseCoreKbd, &xkb) != Success ||
        static_cast<std::size_t>(xkb.group) >= groups->size()) {
      return std::unexpected(SourceStep::current);
    }
    return (*groups)[xkb.group];
  }

  std::expected<std::vector<InputSource>, SourceStep> input_sources() override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(SourceStep::list);
    auto groups = group_names();
    if (!groups) return std::unexpected(SourceStep::list);
    std::vector<InputSource> out;
    for (auto& name : *groups) out.push_back({std::move(name), true, true});
    return out;
  }

  std::expected<void, SourceStep> select_input_source(const std::string& id) override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(SourceStep::select);
    auto groups = group_names();
    if (!groups) return std::unexpected(SourceStep::select);
    auto it = std::ranges::find(*groups, id);
    if (it == groups->end()) return std::unexpected(SourceStep::select);
    XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(it - groups->begin()));
    if (!synced()) return std::unexpected(SourceStep::select);
    return {};
  }

  PrivacyProbe privacy_probe() override {
    if (state_->lost.load()) {
      return {false, false, false, LOST_TEXT, DesktopLack::connection_lost};
    }
    return state_->probe;
  }
  bool on_privacy_change(std::function<void()> changed) override {
    std::lock_guard lock(state_->probe_mutex);
    state_->probe_changed = std::move(changed);
    return true;
  }
  void request_listen_access() override {}
  void request_post_access() override {}
  void request_accessibility_prompt() override {}

  std::expected<std::vector<std::uint32_t>, std::int32_t> active_displays(
      std::uint32_t max) override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(-1);
    if (!refresh_monitors()) return std::unexpected(-1);
    std::vector<std::uint32_t> out;
    for (const Monitor& m : monitors_) {
      if (out.size() >= max) break;
      out.push_back(m.id);
    }
    return out;
  }
  DisplayBounds display_bounds(std::uint32_t display) override {
    auto m = monitor(display);
    return m ? m->bounds : DisplayBounds{};
  }
  std::uint64_t display_pixels_wide(std::uint32_t display) override {
    auto m = monitor(display);
    return m ? m->width : 0;
  }
  std::uint64_t display_pixels_high(std::uint32_t display) override {
    auto m = monitor(display);
    return m ? m->height : 0;
  }
  double display_rotation(std::uint32_t display) override {
    auto m = monitor(display);
    return m ? m->rotation : 0;
  }
  std::optional<std::array<std::uint8_t, 16>> display_uuid(std::uint32_t display) override {
    auto m = monitor(display);
    if (!m) return std::nullopt;
    return m->uuid;
  }
  std::uint32_t main_display() override {
    std::lock_guard lock(mutex_);
    if (monitors_.empty() && usable()) refresh_monitors();
    const Monitor* main = main_monitor();
    return main ? main->id : 0;
  }

  std::expected<std::vector<ShellMonitor>, std::string> shell_monitors() override {
    std::lock_guard lock(mutex_);
    if (!usable() || !refresh_monitors()) {
      return std::unexpected(std::string(MONITORS_UNAVAILABLE_TEXT));
    }
    std::vector<ShellMonitor> out;
    for (const Monitor& m : monitors_) out.push_back(shell_monitor_of(m));
    return out;
  }
  std::expected<std::optional<ShellMonitor>, std::string> primary_monitor() override {
    std::lock_guard lock(mutex_);
    if (!usable() || !refresh_monitors()) {
      return std::unexpected(std::string(MONITORS_UNAVAILABLE_TEXT));
    }
    const Monitor* main = main_monitor();
    if (!main) return std::optional<ShellMonitor>{};
    return std::optional<ShellMonitor>(shell_monitor_of(*main));
  }

 private:
  bool usable() const { return !state_->lost.load(); }

  // Waits for the server's answers; false when one of the requests was refused.
  bool synced() {
    XSync(display_, False);
    return take_error(display_) == 0 && usable();
  }

  std::optional<unsigned> keycode_of_hid(std::optional<HidUsage> hid) const {
    if (!hid || !state_->codes.to_evdev) return std::nullopt;
    auto evdev = state_->codes.to_evdev(*hid);
    if (!evdev || *evdev > 255 - x11::KEYCODE_OFFSET) return std::nullopt;
    return *evdev + x11::KEYCODE_OFFSET;
  }

  std::optional<unsigned> keycode_of_mac(std::uint16_t mac_code) const {
    if (!state_->codes.from_mac) return std::nullopt;
    return keycode_of_hid(state_->codes.from_mac(mac_code));
  }

  bool send_key(std::optional<HidUsage> hid, bool pressed) {
    const auto keycode = keycode_of_hid(hid);
    if (!keycode) return false;
    if (pressed) {
      // The server repeats a held key itself; a second press would be a second key stroke.
      if (!xtest_held_.insert(*keycode).second) return true;
    } else {
      xtest_held_.erase(*keycode);
    }
    return XTestFakeKeyEvent(display_, *keycode, pressed ? True : False, CurrentTime) != 0;
  }

  bool click(unsigned button, std::int64_t times) {
    for (std::int64_t i = 0; i < times; ++i) {
      XTestFakeButtonEvent(display_, button, True, CurrentTime);
      XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
    return true;
  }

  bool send(const PlatformEvent& e) {
    switch (e.type) {
      case et::MOUSE_MOVED:
      case et::LEFT_MOUSE_DRAGGED:
      case et::RIGHT_MOUSE_DRAGGED:
      case et::OTHER_MOUSE_DRAGGED: {
        const auto dx = e.integer_field(field::DELTA_X);
        const auto dy = e.integer_field(field::DELTA_Y);
        if (dx == 0 && dy == 0) return true;
        return XTestFakeRelativeMotionEvent(display_, static_cast<int>(dx), static_cast<int>(dy),
                                            CurrentTime) != 0;
      }
      case et::LEFT_MOUSE_DOWN:
      case et::RIGHT_MOUSE_DOWN:
      case et::OTHER_MOUSE_DOWN:
      case et::LEFT_MOUSE_UP:
      case et::RIGHT_MOUSE_UP:
      case et::OTHER_MOUSE_UP: {
        const auto button = x11::x_button_of(e);
        if (!button) return false;
        const bool down = e.type == et::LEFT_MOUSE_DOWN || e.type == et::RIGHT_MOUSE_DOWN ||
                          e.type == et::OTHER_MOUSE_DOWN;
        return XTestFakeButtonEvent(display_, *button, down ? True : False, CurrentTime) != 0;
      }
      case et::SCROLL_WHEEL: {
        const auto v = e.integer_field(field::WHEEL_DELTA_AXIS1);
        const auto h = e.integer_field(field::WHEEL_DELTA_AXIS2);
        click(v > 0 ? 4 : 5, v < 0 ? -v : v);
        click(h > 0 ? 6 : 7, h < 0 ? -h : h);
        return true;
      }
      case et::KEY_DOWN:
        return send_key(e.hid, true);
      case et::KEY_UP:
        return send_key(e.hid, false);
      case et::FLAGS_CHANGED:
        return send_key(e.hid, e.key_down);
      case et::SYSTEM_DEFINED: {
        const std::int64_t state = (e.data1 >> 8) & 0xFF;
        if (e.subtype != 8 || (state != 0x0A && state != 0x0B)) return false;
        return send_key(e.hid, state == 0x0A);
      }
      default:
        return false;
    }
  }

  // The names of the keyboard's XKB groups, in group order.
  std::optional<std::vector<std::string>> group_names() {
    XkbDescPtr desc = XkbAllocKeyboard();
    if (!desc) return std::nullopt;
    std::optional<std::vector<std::string>> out;
    if (XkbGetControls(display_, XkbGroupsWrapMask, desc) == Success &&
        XkbGetNames(display_, XkbGroupNamesMask, desc) == Success && desc->ctrls && desc->names) {
      out.emplace();
      const int groups = std::min<int>(desc->ctrls->num_groups, XkbNumKbdGroups);
      for (int g = 0; g < groups; ++g) {
        std::string name;
        if (desc->names->groups[g] != None) {
          if (char* text = XGetAtomName(display_, desc->names->groups[g])) {
            name = text;
            XFree(text);
          }
        }
        if (name.empty()) name = fmt::format("group {}", g + 1);
        out->push_back(std::move(name));
      }
    }
    XkbFreeKeyboard(desc, 0, True);
    return out;
  }

  static constexpr std::string_view MONITORS_UNAVAILABLE_TEXT =
      "the X server's monitor list is unavailable";

  // The primary monitor, else the first; mutex_ held.
  const Monitor* main_monitor() const {
    for (const Monitor& m : monitors_)
      if (m.primary) return &m;
    return monitors_.empty() ? nullptr : &monitors_.front();
  }

  // X11 has no scaling of its own: a monitor's pixels are the display space's points, and
  // the work area is the whole monitor.
  static ShellMonitor shell_monitor_of(const Monitor& m) {
    const auto x = static_cast<std::int32_t>(m.bounds.x);
    const auto y = static_cast<std::int32_t>(m.bounds.y);
    const auto w = static_cast<std::uint32_t>(m.width);
    const auto h = static_cast<std::uint32_t>(m.height);
    std::optional<std::string> name;
    if (!m.name.empty()) name = m.name;
    return {name, x, y, w, h, x, y, w, h, 1.0};
  }

  std::optional<Monitor> monitor(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto find = [&]() -> std::optional<Monitor> {
      for (const Monitor& m : monitors_)
        if (m.id == id) return m;
      return std::nullopt;
    };
    if (auto m = find()) return m;
    if (!usable() || !refresh_monitors()) return std::nullopt;
    return find();
  }

  // The output's EDID, empty when it has none.
  std::vector<std::uint8_t> edid_of(RROutput output) {
    std::vector<std::uint8_t> out;
    const Atom edid = XInternAtom(display_, "EDID", True);
    if (edid == None) return out;
    unsigned char* data = nullptr;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    if (XRRGetOutputProperty(display_, output, edid, 0, 256, False, False, AnyPropertyType, &type,
                             &format, &items, &after, &data) == Success &&
        data) {
      if (format == 8) out.assign(data, data + items);
      XFree(data);
    }
    return out;
  }

  // Reads the monitors, or under a hold answers as the hold's first reading did.
  bool refresh_monitors() {
    if (holds_ > 0 && held_read_) return held_answer_;
    const bool ok = read_monitors();
    if (holds_ > 0) {
      held_read_ = true;
      held_answer_ = ok;
    }
    return ok;
  }

  // Each reading costs at least two round trips to the server, which block the worker in
  // poll() twice; a topology pass asks for the monitors three times.
  struct DisplayHold {
    explicit DisplayHold(X11Desktop* d) : desktop(d) {}
    DisplayHold(const DisplayHold&) = delete;
    DisplayHold& operator=(const DisplayHold&) = delete;
    X11Desktop* desktop;
    ~DisplayHold() {
      std::lock_guard lock(desktop->mutex_);
      if (--desktop->holds_ == 0) desktop->held_read_ = false;
    }
  };

 public:
  std::shared_ptr<void> hold_displays() override {
    std::lock_guard lock(mutex_);
    ++holds_;
    return std::make_shared<DisplayHold>(this);
  }

 private:
  bool read_monitors() {
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display_, root_, True, &count);
    if (!info) return false;
    // The current configuration only: a full query reprobes the outputs and can stall.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    // The watchers ask several times a pass; while the monitors and the server's configuration
    // times are those of the last answer, its outputs, rotations, EDIDs and names are too, so
    // the two requests above are all a repeated answer costs.
    std::vector<std::int64_t> key;
    if (resources) {
      key = {static_cast<std::int64_t>(resources->timestamp),
             static_cast<std::int64_t>(resources->configTimestamp)};
    }
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = info[i];
      key.insert(key.end(),
                 {static_cast<std::int64_t>(m.name), m.x, m.y, m.width, m.height, m.primary,
                  m.noutput, m.noutput > 0 ? static_cast<std::int64_t>(m.outputs[0]) : 0});
    }
    if (resources && key == monitors_key_) {
      XRRFreeScreenResources(resources);
      XRRFreeMonitors(info);
      return true;
    }
    monitors_key_ = resources ? std::move(key) : std::vector<std::int64_t>{};
    std::vector<Monitor> list;
    for (int i = 0; i < count && list.size() < MAX_MONITORS; ++i) {
      const XRRMonitorInfo& m = info[i];
      Monitor out;
      out.id = static_cast<std::uint32_t>(m.name);
      out.bounds = {static_cast<double>(m.x), static_cast<double>(m.y),
                    static_cast<double>(m.width), static_cast<double>(m.height)};
      out.width = static_cast<std::uint64_t>(std::max(0, m.width));
      out.height = static_cast<std::uint64_t>(std::max(0, m.height));
      out.primary = m.primary != 0;
      std::vector<std::uint8_t> edid;
      if (m.noutput > 0 && resources) {
        if (XRROutputInfo* output = XRRGetOutputInfo(display_, resources, m.outputs[0])) {
          if (output->crtc != None) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, resources, output->crtc)) {
              out.rotation = degrees_of(crtc->rotation);
              XRRFreeCrtcInfo(crtc);
            }
          }
          XRRFreeOutputInfo(output);
        }
        edid = edid_of(m.outputs[0]);
      }
      if (char* text = XGetAtomName(display_, m.name)) {
        out.name = text;
        XFree(text);
      }
      if (!edid.empty()) {
        out.uuid = first_16(crypto::sha256(std::span<const std::uint8_t>(edid)));
      } else {
        out.uuid = first_16(crypto::sha256(std::string_view(out.name)));
      }
      list.push_back(out);
    }
    if (resources) XRRFreeScreenResources(resources);
    XRRFreeMonitors(info);
    (void)synced();
    monitors_ = std::move(list);
    return true;
  }

  std::shared_ptr<X11State> state_;
  std::mutex mutex_;  // guards the connection and everything below
  Display* display_;
  Window root_;
  bool hidden_ = false;
  std::set<unsigned> xtest_held_;
  std::vector<Monitor> monitors_;
  std::vector<std::int64_t> monitors_key_;  // what monitors_ was built from
  int holds_ = 0;                           // display holds alive
  bool held_read_ = false;                  // the monitors were read under the holds alive
  bool held_answer_ = false;                // and that reading's result
};

// Reads the server's devices: the XTEST slaves, the core masters and every device's name.
std::vector<std::string> read_devices(Display* display, X11State& state) {
  std::vector<std::string> names;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  if (!info) return names;
  for (int i = 0; i < count; ++i) {
    const std::string_view name = info[i].name ? info[i].name : "";
    names.emplace_back(name);
    if (info[i].use == XIMasterPointer && name == "Virtual core pointer")
      state.core_pointer = info[i].deviceid;
    if (info[i].use == XIMasterKeyboard && name == "Virtual core keyboard")
      state.core_keyboard = info[i].deviceid;
  }
  for (int i = 0; i < count; ++i) {
    const std::string_view name = info[i].name ? info[i].name : "";
    const bool slave = info[i].use == XISlavePointer || info[i].use == XISlaveKeyboard;
    if (slave && name.ends_with(" XTEST pointer")) state.own_devices.push_back(info[i].deviceid);
    if (slave && name.ends_with(" XTEST keyboard")) state.own_devices.push_back(info[i].deviceid);
  }
  XIFreeDeviceInfo(info);
  return names;
}

}  // namespace

std::expected<std::shared_ptr<Desktop>, DesktopRefusal> open_x11_desktop(X11KeyCodes codes) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) {
      return std::unexpected(DesktopRefusal{
          "Wayland session without an X server: DISPLAY is not set", DesktopLack::wayland});
    }
    return std::unexpected(DesktopRefusal{"DISPLAY is not set", DesktopLack::no_x_server});
  }
  auto state = std::make_shared<X11State>();
  state->display_name = name;
  state->codes = std::move(codes);
  Display* display = XOpenDisplay(name);
  if (!display) {
    return std::unexpected(
        DesktopRefusal{fmt::format("cannot open X display {}", name), DesktopLack::no_x_server});
  }
  x11::watch_connection(display, &state->lost, X11State::lost_hook(state));
  auto refuse = [&](std::string reason) -> std::expected<std::shared_ptr<Desktop>, DesktopRefusal> {
    close_connection(display);
    return std::unexpected(DesktopRefusal{std::move(reason), DesktopLack::x_extension});
  };

  int event = 0, error = 0;
  int major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event, &error) || !XRRQueryVersion(display, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5)) {
    return refuse(fmt::format("X server {} lacks RANDR 1.5", name));
  }
  if (!XFixesQueryExtension(display, &event, &error)) {
    return refuse(fmt::format("X server {} lacks XFIXES", name));
  }
  int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_op = 0;
  if (!XkbQueryExtension(display, &xkb_op, &event, &error, &xkb_major, &xkb_minor)) {
    return refuse(fmt::format("X server {} lacks XKB", name));
  }
  // Hiding the cursor needs version 4 announced on this connection.
  int fixes_major = 5, fixes_minor = 0;
  XFixesQueryVersion(display, &fixes_major, &fixes_minor);

  x11::ServerFacts facts;
  facts.name = name;
  facts.xtest = XTestQueryExtension(display, &event, &error, &major, &minor) != 0;
  std::tie(facts.xi_major, facts.xi_minor) = x11::xi_version(display, nullptr);
  if (facts.xi_major >= 2) facts.device_names = read_devices(display, *state);
  XSync(display, False);
  (void)take_error(display);
  state->probe = x11::probe_of(facts);
  return std::make_shared<X11Desktop>(std::move(state), display);
}

}  // namespace platform