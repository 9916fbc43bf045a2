#include "app/runtime_status.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "settings/i18n.hpp"

namespace app {
namespace {

class NameEnv {
 public:
  NameEnv() {
    for (const char* n : {"COMPUTERNAME", "HOSTNAME"}) {
      const char* v = std::getenv(n);
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(n);
    }
  }
  ~NameEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
    i18n::store_desktop_language(i18n::DesktopLanguage::zh);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(RuntimeStatus, SerialisesToTheGoldenJson) {
  NameEnv env;
  ::setenv("COMPUTERNAME", "Studio-PC", 1);
  i18n::store_desktop_language(i18n::DesktopLanguage::zh);
  const std::string golden =
      R"({"deviceName":"Studio-PC","platform":"macos","appVersion":"2.10.1",)"
      R"("captureBackend":"Core Graphics CGEventTap · permission gated",)"
      R"("injectionBackend":"Core Graphics CGEventPost · permission gated",)"
      R"("capabilities":[)"
      R"({"id":"native-runtime","label":"原生运行时","state":"available",)"
      R"("detail":"前端与原生核心之间的命令通道工作正常"},)"
      R"({"id":"device-identity","label":"设备身份","state":"available",)"
      R"("detail":"Ed25519 私钥保存在当前用户的私有文件中（权限 0600）"},)"
      R"({"id":"network-discovery","label":"局域网设备发现","state":"available",)"
      R"("detail":"匿名 mDNS、Noise 配对和 QUIC 会话复用跨平台核心"},)"
      R"({"id":"input-permissions","label":"输入权限","state":"available",)"
      R"("detail":"Input Monitoring、Post Event 与 Accessibility 已按控制角色门禁"},)"
      R"({"id":"platform-input","label":"macOS 输入后端","state":"available",)"
      R"("detail":"CGEventTap 捕获与 CGEventPost 注入已编译，使用前需要完成系统授权"}],)"
      R"("nativeRuntime":true,"isDebug":false})";
  EXPECT_EQ(runtime_status().to_json().dump(), golden);
}

TEST(RuntimeStatus, IdentityRowFollowsTheDesktopLanguage) {
  NameEnv env;
  i18n::store_desktop_language(i18n::DesktopLanguage::en);
  auto s = runtime_status();
  EXPECT_EQ(s.capabilities.at(1).detail,
            "The Ed25519 private key is kept in a private file of the current user (mode 0600)");
  EXPECT_EQ(s.capabilities.at(1).label, "设备身份");
}

TEST(RuntimeStatus, DeviceNameRule) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string fallback = host[0] != '\0' ? host : "This device";
  struct Case {
    const char* name;
    std::optional<std::string> computer;
    std::optional<std::string> hostname;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"computer name", "PC-1", "box", "PC-1"},
      {"empty computer name wins", "", "box", ""},
      {"hostname", std::nullopt, "box", "box"},
      {"invalid computer name skipped", "\xff", "box", "box"},
      {"neither: the host name", std::nullopt, std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    NameEnv env;
    if (c.computer) ::setenv("COMPUTERNAME", c.computer->c_str(), 1);
    if (c.hostname) ::setenv("HOSTNAME", c.hostname->c_str(), 1);
    EXPECT_EQ(device_name_from_environment(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace app
