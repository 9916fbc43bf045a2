// The desktop of a machine where no backend could start. It refuses everything instead of
// pretending: a silent stand-in would accept a peer's input into nothing.

#include "platform/desktop.hpp"

namespace platform {
namespace {

class UnavailableDesktop final : public Desktop {
 public:
  UnavailableDesktop(std::string reason, DesktopLack lack)
      : reason_(std::move(reason)), lack_(lack) {}

  std::string name() const override { return "unavailable"; }
  std::expected<std::unique_ptr<EventTap>, TapFailure> create_tap(std::uint64_t,
                                                                  TapCallback) override {
    return std::unexpected(TapFailure{TapStep::create, reason_});
  }
  void set_input_diverted(bool) override {}
  void wake_taps() override {}
  bool key_down(std::uint16_t) override { return false; }
  std::uint64_t event_flags() override { return 0; }
  bool button_down(std::uint8_t) override { return false; }
  std::optional<Point> cursor_location() override { return std::nullopt; }
  bool warp_cursor(Point) override { return false; }
  bool associate_mouse_and_cursor(bool) override { return true; }
  bool post(const PlatformEvent&) override { return false; }
  std::expected<bool, LatchStep> read_caps_latch() override {
    return std::unexpected(LatchStep::service);
  }
  std::expected<void, LatchStep> set_caps_latch(bool) override {
    return std::unexpected(LatchStep::service);
  }
  std::expected<std::string, SourceStep> current_input_source() override {
    return std::unexpected(SourceStep::current);
  }
  std::expected<std::vector<InputSource>, SourceStep> input_sources() override {
    return std::unexpected(SourceStep::list);
  }
  std::expected<void, SourceStep> select_input_source(const std::string&) override {
    return std::unexpected(SourceStep::select);
  }
  PrivacyProbe privacy_probe() override { return {false, false, false, reason_, lack_}; }
  void request_listen_access() override {}
  void request_post_access() override {}
  void request_accessibility_prompt() override {}
  std::expected<std::vector<std::uint32_t>, std::int32_t> active_displays(std::uint32_t) override {
    return std::vector<std::uint32_t>{};
  }
  DisplayBounds display_bounds(std::uint32_t) override { return {}; }
  std::uint64_t display_pixels_wide(std::uint32_t) override { return 0; }
  std::uint64_t display_pixels_high(std::uint32_t) override { return 0; }
  double display_rotation(std::uint32_t) override { return 0; }
  std::optional<std::array<std::uint8_t, 16>> display_uuid(std::uint32_t) override {
    return std::nullopt;
  }
  std::uint32_t main_display() override { return 0; }
  std::expected<std::vector<ShellMonitor>, std::string> shell_monitors() override {
    return std::vector<ShellMonitor>{};
  }
  std::expected<std::optional<ShellMonitor>, std::string> primary_monitor() override {
    return std::optional<ShellMonitor>{};
  }

 private:
  std::string reason_;
  DesktopLack lack_;
};

}  // namespace

std::shared_ptr<Desktop> unavailable_desktop(std::string reason, DesktopLack lack) {
  return std::make_shared<UnavailableDesktop>(std::move(reason), lack);
}

}  // namespace platform
