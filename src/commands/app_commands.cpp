// Bodies of the application, window, language and log commands.

#include <fmt/format.h>

#include <system_error>

#include "commands/bodies.hpp"
#include "commands/services.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/launch.hpp"
#include "diagnostics/renderer_log.hpp"
#include "discovery/discovery.hpp"
#include "platform/opener.hpp"
#include "settings/flash_config.hpp"
#include "settings/i18n.hpp"
#include "util/io.hpp"
#include "util/utf8.hpp"

namespace commands {

using platform::BridgeResult;

BridgeResult body_runtime_status(Call& c) {
  auto hooks = c.app.state().get<AppHooks>();
  if (!hooks || !hooks->runtime_status) {
    return std::unexpected(state_not_managed("runtime", c.request.command));
  }
  return hooks->runtime_status();
}

BridgeResult body_exit_app(Call& c) {
  c.app.exit(0);
  return nullptr;
}

BridgeResult body_minimize_window(Call& c) {
  platform::Window* w = c.app.window(c.request.window);
  if (w == nullptr) return std::unexpected(fmt::format("window not found: {}", c.request.window));
  (void)w->minimize();
  return nullptr;
}

std::string window_shown_line(std::uint64_t elapsed_ms, std::optional<double> frontend_ms) {
  std::string suffix =
      frontend_ms ? fmt::format(" (前端首帧渲染耗时: {:.1f}ms)", *frontend_ms) : "";
  return fmt::format(
      "[PERF] [3/3] 主窗口正常显示 (Main Window Displayed) | 总耗时: {}ms (距主进程启动){}",
      elapsed_ms, suffix);
}

BridgeResult body_mark_window_shown(Call& c) {
  auto frontend = c.args.optional_number("frontendElapsedMs").value();
  diagnostics::log_perf(window_shown_line(diagnostics::elapsed_millis_since_launch(), frontend));
  return nullptr;
}

BridgeResult body_open_external_url(Call& c) {
  std::string url = c.args.text("url").value();
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected(std::string(i18n::native_text(i18n::NativeText::UrlSchemeRefused)));
  }
  if (auto opened = platform::opener()->open(url); !opened) {
    return std::unexpected(fmt::format(
        "{}: {}", i18n::native_text(i18n::NativeText::BrowserOpenFailed), opened.error()));
  }
  return nullptr;
}

BridgeResult body_get_desktop_language(Call&) {
  return std::string(i18n::language_code(i18n::desktop_language()));
}

BridgeResult body_set_desktop_language(Call& c) {
  if (auto r = i18n::set_desktop_language(c.args.text("lang").value()); !r) {
    return std::unexpected(r.error());
  }
  return nullptr;
}

BridgeResult body_get_disallow_flash(Call&) { return flash_config::disallow_flash(); }

BridgeResult body_set_disallow_flash(Call& c) {
  const bool enabled = c.args.flag("enabled").value();
  auto stored = flash_config::set_disallow_flash(enabled);
  // The advertisement follows the switch even when the file could not be written.
  (void)c.service<discovery::DiscoveryService>()->update_allow_flash(!enabled);
  if (!stored) return std::unexpected("ERR_SETTINGS_WRITE: " + stored.error());
  return nullptr;
}

BridgeResult body_ambrion_write(Call& c) {
  auto payload = diagnostics::decode_ambrion_payload(**c.args.required("payload"));
  if (payload) diagnostics::ambrion_write(*payload);
  return nullptr;
}

BridgeResult body_ambrion_get_log_dir(Call&) {
  return util::utf8_lossy(diagnostics::current_log_dir().string());
}

BridgeResult body_ambrion_open_log_dir(Call&) {
  std::filesystem::path dir = diagnostics::current_log_dir();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(util::io_error_text(ec.value()));
  }
  if (auto opened = platform::opener()->open(dir.string()); !opened) {
    return std::unexpected(opened.error());
  }
  return nullptr;
}

BridgeResult body_ambrion_read_recent_logs(Call&) {
  auto text = diagnostics::ambrion_read_recent_logs();
  if (!text) return std::unexpected(text.error());
  return *text;
}

}  // namespace commands
