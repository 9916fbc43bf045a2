#include "app/tray.hpp"

#include <algorithm>
#include <cmath>

#include "app/window_state.hpp"

namespace app {
namespace {

/// Distance from (x, y) to the outline of a rounded rectangle; negative inside.
double rounded_rect_distance(double x, double y, double left, double top, double right,
                             double bottom, double radius) {
  double cx = (left + right) / 2, cy = (top + bottom) / 2;
  double hx = (right - left) / 2 - radius, hy = (bottom - top) / 2 - radius;
  double qx = std::abs(x - cx) - hx, qy = std::abs(y - cy) - hy;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

}  // namespace

platform::RgbaImage tray_icon() {
  constexpr int kSize = 44;
  constexpr int kSamples = 4;  // per axis, for smooth edges
  platform::RgbaImage icon{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4)};
  // Outer edges: the first square spans 4..29 x 6..31, the second 14..39 x 12..37.
  auto covered = [](double x, double y) {
    double a = rounded_rect_distance(x, y, 4, 6, 30, 32, 6);
    double b = rounded_rect_distance(x, y, 14, 12, 40, 38, 6);
    bool stroke = (a <= 0 && a >= -3) || (b <= 0 && b >= -3);
    // The dot sits in the middle of the overlap (14..30 x 12..32).
    bool dot = std::hypot(x - 22, y - 22) <= 3.2;
    return stroke || dot;
  };
  for (int py = 0; py < kSize; ++py)
    for (int px = 0; px < kSize; ++px) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
          hits += covered(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples);
      std::uint8_t* p = &icon.rgba[(py * kSize + px) * 4];
      p[0] = p[1] = p[2] = 0xf5;
      p[3] = static_cast<std::uint8_t>(255 * hits / (kSamples * kSamples));
    }
  return icon;
}

std::vector<platform::MenuItem> tray_menu_items(i18n::DesktopLanguage lang) {
  return {{kTrayOpen, std::string(i18n::native_text(i18n::NativeText::TrayOpen, lang)), true},
          {kTrayQuit, std::string(i18n::native_text(i18n::NativeText::TrayQuit, lang)), true}};
}

std::expected<void, std::string> build_tray(platform::AppHandle& app) {
  i18n::DesktopLanguage lang = i18n::desktop_language();
  platform::TrayConfig config;
  config.id = kTrayId;
  config.icon = tray_icon();
  config.icon_as_template = true;
  config.tooltip = std::string(i18n::native_text(i18n::NativeText::TrayTooltip, lang));
  config.menu = tray_menu_items(lang);
  config.menu_on_left_click = false;
  config.on_menu_event = [&app](std::string_view id) { handle_tray_menu_event(app, id); };
  config.on_tray_event = [&app](const platform::TrayEvent& e) { handle_tray_click_event(app, e); };
  auto tray = app.create_tray(std::move(config));
  if (!tray) return std::unexpected(tray.error());
  // A language change from the page rebuilds the texts; the tray lives as long as the process.
  i18n::set_tray_refresh([&app] { return i18n::refresh_tray_menu(app); });
  return {};
}

void handle_tray_menu_event(platform::AppHandle& app, std::string_view item_id) {
  if (item_id == kTrayOpen) {
    show_main_window(app);
  } else if (item_id == kTrayQuit) {
    app.exit(0);
  }
}

void handle_tray_click_event(platform::AppHandle& app, const platform::TrayEvent& event) {
  if (event.kind == platform::TrayEvent::Kind::click &&
      event.button == platform::MouseButton::left && event.state == platform::ButtonState::up)
    show_main_window(app);
}

}  // namespace app

namespace i18n {

std::expected<void, std::string> refresh_tray_menu(platform::AppHandle& app) {
  platform::Tray* tray = app.tray(app::kTrayId);
  if (!tray) return {};
  if (auto set = tray->set_menu(app::tray_menu_items(desktop_language())); !set) return set;
  return tray->set_tooltip(std::string(native_text(NativeText::TrayTooltip, desktop_language())));
}

}  // namespace i18n
