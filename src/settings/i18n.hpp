#pragma once
// The desktop language: which language the core's own native texts use.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace i18n {

enum class DesktopLanguage : std::uint8_t { zh = 0, en = 1 };

/// The process-wide language; zh until init_from_system runs. Safe on any thread.
DesktopLanguage desktop_language();
void store_desktop_language(DesktopLanguage lang);

/// "en" or "zh".
std::string_view language_code(DesktopLanguage lang);

/// Trimmed and ASCII-lower-cased, a text beginning with "zh" is zh; anything else is en.
DesktopLanguage language_from_text(std::string_view text);

/// Applies the rule to LANG when it is set and valid UTF-8, else to LC_ALL, else zh.
void init_from_system();

/// Rebuilds the tray texts; installed by the shell once the tray exists.
using TrayRefresh = std::function<std::expected<void, std::string>()>;
void set_tray_refresh(TrayRefresh refresh);

/// Stores the language of `lang`, then refreshes the tray. On a refresh failure the new
/// language stays and the error is "ERR_I18N_TRAY_REFRESH_FAILED: <tray error>".
std::expected<void, std::string> set_desktop_language(std::string_view lang);

/// The native texts the core shows itself.
enum class NativeText {
  TrayOpen,
  TrayQuit,
  TrayTooltip,
  UrlSchemeRefused,
  BrowserOpenFailed,
  DisplayGone,
  RuntimeStartFailed,
  DownloadFolderTitle,
  SaveAsTitle,
  UploadFilesTitle,
  DefaultDeviceName,
};

std::string_view native_text(NativeText key, DesktopLanguage lang);
/// In the language in force now.
std::string_view native_text(NativeText key);

}  // namespace i18n
