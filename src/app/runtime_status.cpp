#include "app/runtime_status.hpp"

#include <unistd.h>

#include <cstdlib>

#include "diagnostics/diagnostics.hpp"
#include "settings/i18n.hpp"
#include "util/utf8.hpp"

namespace app {
namespace {

std::string state_name(CapabilityState state) {
  return state == CapabilityState::available ? "available" : "unavailable";
}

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

DesktopInputReport unavailable_desktop_input(const std::string& reason) {
  const std::string text = "unavailable: " + reason;
  return {text,
          text,
          {"platform-input", "输入后端", CapabilityState::unavailable, text},
          {"input-permissions", "输入权限", CapabilityState::unavailable, text}};
}

RuntimeStatus runtime_status(const DesktopInputReport& input) {
  RuntimeStatus s;
  s.device_name = device_name_from_environment();
  // The platform stays the one peers and the page expect (see the diagnostics constants).
  s.platform = std::string(diagnostics::REPORTED_PLATFORM);
  s.app_version = std::string(diagnostics::APP_VERSION);
  s.capture_backend = input.capture_backend;
  s.injection_backend = input.injection_backend;
  s.capabilities = {
      {"native-runtime", "原生运行时", CapabilityState::available,
       "前端与原生核心之间的命令通道工作正常"},
      {"device-identity", "设备身份", CapabilityState::available, identity_key_detail()},
      {"network-discovery", "局域网设备发现", CapabilityState::available,
       "匿名 mDNS、Noise 配对和 QUIC 会话复用跨平台核心"},
      input.input_permissions,
      input.platform_input,
  };
  return s;
}

}  // namespace app
