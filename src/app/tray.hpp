#pragma once
// The tray icon "main-tray": "Open Marlune" and "Quit", texts in the desktop language.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "settings/i18n.hpp"

namespace app {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kTrayOpen = "tray-open";
inline constexpr const char* kTrayQuit = "tray-quit";

/// 44 x 44 RGBA: two overlapping rounded-rectangle outlines with a dot in the overlap, drawn
/// light on a transparent background (Linux trays do not tint template images).
platform::RgbaImage tray_icon();

/// The two items in `lang`.
std::vector<platform::MenuItem> tray_menu_items(i18n::DesktopLanguage lang);

/// Creates the tray and installs the language's tray refresh. An error stops the start.
std::expected<void, std::string> build_tray(platform::AppHandle& app);

/// "tray-open" shows the main window, "tray-quit" exits with status 0; others are ignored.
void handle_tray_menu_event(platform::AppHandle& app, std::string_view item_id);

/// A primary-button click, reported on release, shows the main window; nothing else does.
void handle_tray_click_event(platform::AppHandle& app, const platform::TrayEvent& event);

}  // namespace app

namespace i18n {

/// New menu and tooltip in the current desktop language; success when there is no tray.
std::expected<void, std::string> refresh_tray_menu(platform::AppHandle& app);

}  // namespace i18n
