#include "settings/i18n.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace i18n {
namespace {

std::atomic<std::uint8_t> g_language{0};

// Never destroyed: other threads may read the language hook while the process exits.
std::mutex& g_refresh_mutex = *new std::mutex;
TrayRefresh& g_refresh = *new TrayRefresh;

struct Row {
  std::string_view en;
  std::string_view zh;
};

// Indexed by NativeText.
constexpr std::array<Row, 11> TEXTS = {{
    {"Open Marlune", "打开主界面"},
    {"Quit", "退出"},
    {"Marlune - Seamless Mouse & Keyboard Sharing", "Marlune - 键鼠跨屏协同"},
    {"Only HTTP/HTTPS URLs are supported", "仅支持打开 HTTP/HTTPS 链接"},
    {"Failed to open default system browser", "无法打开系统浏览器"},
    {"The selected display no longer exists. Please refresh and try again",
     "所选显示器已不存在，请刷新后重试"},
    {"Failed to initialize Marlune runtime", "Marlune 运行时启动失败"},
    {"Select download folder", "选择文件下载保存目录"},
    {"Save as", "另存为"},
    {"Select files to upload and share", "选择要上传并共享的文件"},
    {"Marlune Device", "Marlune 设备"},
}};
static_assert(TEXTS.size() == static_cast<std::size_t>(NativeText::DefaultDeviceName) + 1);

}  // namespace

DesktopLanguage desktop_language() {
  return g_language.load(std::memory_order_relaxed) == 1 ? DesktopLanguage::en
                                                         : DesktopLanguage::zh;
}

void store_desktop_language(DesktopLanguage lang) {
  g_language.store(static_cast<std::uint8_t>(lang), std::memory_order_relaxed);
}

std::string_view language_code(DesktopLanguage lang) {
  return lang == DesktopLanguage::en ? "en" : "zh";
}

DesktopLanguage language_from_text(std::string_view text) {
  std::string valid = util::utf8_lossy(text);
  std::string_view trimmed = util::trim_unicode_whitespace(valid);
  if (trimmed.size() >= 2) {
    if (util::ascii_iequals(trimmed.substr(0, 2), "zh")) return DesktopLanguage::zh;
  }
  return DesktopLanguage::en;
}

void init_from_system() {
  for (const char* name : {"LANG", "LC_ALL"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && util::is_valid_utf8(value)) {
      store_desktop_language(language_from_text(value));
      return;
    }
  }
  store_desktop_language(DesktopLanguage::zh);
}

void set_tray_refresh(TrayRefresh refresh) {
  std::lock_guard lock(g_refresh_mutex);
  g_refresh = std::move(refresh);
}

std::expected<void, std::string> set_desktop_language(std::string_view lang) {
  store_desktop_language(language_from_text(lang));
  TrayRefresh refresh;
  {
    std::lock_guard lock(g_refresh_mutex);
    refresh = g_refresh;
  }
  if (!refresh) return {};
  auto done = refresh();
  if (!done) return std::unexpected("ERR_I18N_TRAY_REFRESH_FAILED: " + done.error());
  return {};
}

std::string_view native_text(NativeText key, DesktopLanguage lang) {
  const Row& row = TEXTS[static_cast<std::size_t>(key)];
  return lang == DesktopLanguage::en ? row.en : row.zh;
}

std::string_view native_text(NativeText key) { return native_text(key, desktop_language()); }

}  // namespace i18n
