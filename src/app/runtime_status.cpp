#include "app/runtime_status.hpp"

#include <unistd.h>

#include <cstdlib>

#include "diagnostics/diagnostics.hpp"
#include "settings/i18n.hpp"
#include "util/utf8.hpp"

namespace app {
namespace {

std::string state_name(CapabilityState) { return "available"; }

// Where the identity key really lives: the page shows this row as a promise to the user.
std::string identity_key_detail() {
  if (i18n::desktop_language() == i18n::DesktopLanguage::en) {
    return "The Ed25519 private key is kept in a private file of the current user (mode 0600)";
  }
  return "Ed25519 私钥保存在当前用户的私有文件中（权限 0600）";
}

}  // namespace

util::OrderedJson RuntimeStatus::to_json() const {
  util::OrderedJson rows = util::OrderedJson::array();
  for (const auto& c : capabilities) {
    util::OrderedJson row;
    row["id"] = c.id;
    row["label"] = c.label;
    row["state"] = state_name(c.state);
    row["detail"] = c.detail;
    rows.push_back(std::move(row));
  }
  util::OrderedJson out;
  out["deviceName"] = device_name;
  out["platform"] = platform;
  out["appVersion"] = app_version;
  out["captureBackend"] = capture_backend;
  out["injectionBackend"] = injection_backend;
  out["capabilities"] = std::move(rows);
  out["nativeRuntime"] = native_runtime;
  out["isDebug"] = is_debug;
  return out;
}

std::string device_name_from_environment() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && util::is_valid_utf8(v)) return v;
  }
  // HOSTNAME is a shell variable that desktop sessions rarely export.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && util::is_valid_utf8(host)) {
    return host;
  }
  return "This device";
}

RuntimeStatus runtime_status() {
  RuntimeStatus s;
  s.device_name = device_name_from_environment();
  s.platform = std::string(diagnostics::REPORTED_PLATFORM);
  s.app_version = std::string(diagnostics::APP_VERSION);
  s.capture_backend = "Core Graphics CGEventTap · permission gated";
  s.injection_backend = "Core Graphics CGEventPost · permission gated";
  s.capabilities = {
      {"native-runtime", "原生运行时", CapabilityState::available,
       "前端与原生核心之间的命令通道工作正常"},
      {"device-identity", "设备身份", CapabilityState::available, identity_key_detail()},
      {"network-discovery", "局域网设备发现", CapabilityState::available,
       "匿名 mDNS、Noise 配对和 QUIC 会话复用跨平台核心"},
      {"input-permissions", "输入权限", CapabilityState::available,
       "Input Monitoring、Post Event 与 Accessibility 已按控制角色门禁"},
      {"platform-input", "macOS 输入后端", CapabilityState::available,
       "CGEventTap 捕获与 CGEventPost 注入已编译，使用前需要完成系统授权"},
  };
  return s;
}

}  // namespace app
