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

TEST(RuntimeStatus, SerialisesToTheGoldenJsonWithoutAnInputBackend) {
  NameEnv env;
  ::setenv("COMPUTERNAME", "Studio-PC", 1);
  i18n::store_desktop_language(i18n::DesktopLanguage::zh);
  const std::string golden =
      R"({"deviceName":"Studio-PC","platform":"macos","appVersion":"2.10.1",)"
      R"("captureBackend":"unavailable: no backend here",)"
      R"("injectionBackend":"unavailable: no backend here",)"
      R"("capabilities":[)"
      R"({"id":"native-runtime","label":"原生运行时","state":"available",)"
      R"("detail":"前端与原生核心之间的命令通道工作正常"},)"
      R"({"id":"device-identity","label":"设备身份","state":"available",)"
      R"("detail":"Ed25519 私钥保存在当前用户的私有文件中（权限 0600）"},)"
      R"({"id":"network-discovery","label":"局域网设备发现","state":"available",)"
      R"("detail":"匿名 mDNS、Noise 配对和 QUIC 会话复用跨平台核心"},)"
      R"({"id":"input-permissions","label":"输入权限","state":"unavailable",)"
      R"("detail":"unavailable: no backend here"},)"
      R"({"id":"platform-input","label":"输入后端","state":"unavailable",)"
      R"("detail":"unavailable: no backend here"}],)"
      R"("nativeRuntime":true,"isDebug":false})";
  EXPECT_EQ(runtime_status(unavailable_desktop_input("no backend here")).to_json().dump(), golden);
}

TEST(RuntimeStatus, ABackendReportTakesTheInputRowsInPlace) {
  NameEnv env;
  DesktopInputReport x11{"X11 XInput2 · XTest",
                         "X11 XInput2 · XTest",
                         {"platform-input", "输入后端", CapabilityState::available, "X11"},
                         {"input-permissions", "输入权限", CapabilityState::available, "granted"}};
  auto j = runtime_status(x11).to_json();
  EXPECT_EQ(j["captureBackend"], "X11 XInput2 · XTest");
  EXPECT_EQ(j["injectionBackend"], "X11 XInput2 · XTest");
  ASSERT_EQ(j["capabilities"].size(), 5u);
  EXPECT_EQ(
      j["capabilities"][3].dump(),
      R"({"id":"input-permissions","label":"输入权限","state":"available","detail":"granted"})");
  EXPECT_EQ(j["capabilities"][4].dump(),
            R"({"id":"platform-input","label":"输入后端","state":"available","detail":"X11"})");
}

TEST(RuntimeStatus, IdentityRowFollowsTheDesktopLanguage) {
  NameEnv env;
  i18n::store_desktop_language(i18n::DesktopLanguage::en);
  auto s = runtime_status(unavailable_desktop_input("none"));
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
