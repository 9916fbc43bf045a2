#include "settings/i18n.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace i18n {
namespace {

class LocaleEnv {
 public:
  LocaleEnv() {
    for (const char* n : {"LANG", "LC_ALL"}) {
      const char* v = std::getenv(n);
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(n);
    }
  }
  ~LocaleEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
    store_desktop_language(DesktopLanguage::zh);
    set_tray_refresh(nullptr);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Language, TextRule) {
  const std::vector<std::pair<const char*, DesktopLanguage>> cases = {
      {"zh_CN.UTF-8", DesktopLanguage::zh},
      {"ZH-tw", DesktopLanguage::zh},
      {"  Zh  ", DesktopLanguage::zh},
      {"\tzh\n", DesktopLanguage::zh},
      {"en_US.UTF-8", DesktopLanguage::en},
      {"fr", DesktopLanguage::en},
      {"", DesktopLanguage::en},
      {"z", DesktopLanguage::en},
      {"C", DesktopLanguage::en},
      {" x zh", DesktopLanguage::en},
  };
  for (const auto& [text, lang] : cases) EXPECT_EQ(language_from_text(text), lang) << text;
}

TEST(Language, EnvironmentReadsLangBeforeLcAll) {
  struct Case {
    const char* name;
    std::optional<std::string> lang;
    std::optional<std::string> lc_all;
    DesktopLanguage expected;
  };
  const std::vector<Case> cases = {
      {"LANG decides", "en_US.UTF-8", "zh_CN.UTF-8", DesktopLanguage::en},
      {"empty LANG still decides", "", "zh_CN.UTF-8", DesktopLanguage::en},
      {"LC_ALL when LANG unset", std::nullopt, "zh_TW", DesktopLanguage::zh},
      {"LC_ALL english", std::nullopt, "en_GB", DesktopLanguage::en},
      {"invalid LANG skipped", "\xff", "en_GB", DesktopLanguage::en},
      {"neither set", std::nullopt, std::nullopt, DesktopLanguage::zh},
  };
  for (const auto& c : cases) {
    LocaleEnv env;
    store_desktop_language(c.expected == DesktopLanguage::en ? DesktopLanguage::zh
                                                             : DesktopLanguage::en);
    if (c.lang) ::setenv("LANG", c.lang->c_str(), 1);
    if (c.lc_all) ::setenv("LC_ALL", c.lc_all->c_str(), 1);
    init_from_system();
    EXPECT_EQ(desktop_language(), c.expected) << c.name;
  }
}

TEST(Language, SetRefreshesTheTrayInTheNewLanguage) {
  LocaleEnv env;
  EXPECT_TRUE(set_desktop_language("en").has_value()) << "no tray yet is not an error";
  EXPECT_EQ(desktop_language(), DesktopLanguage::en);

  std::vector<std::string_view> seen;
  set_tray_refresh([&]() -> std::expected<void, std::string> {
    seen.push_back(native_text(NativeText::TrayOpen));
    return {};
  });
  EXPECT_TRUE(set_desktop_language(" Zh ").has_value());
  EXPECT_TRUE(set_desktop_language("fr").has_value());
  EXPECT_EQ(seen, (std::vector<std::string_view>{"打开主界面", "Open Marlune"}));

  set_tray_refresh([]() -> std::expected<void, std::string> {
    return std::unexpected(std::string("no tray host"));
  });
  auto failed = set_desktop_language("zh_CN");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "ERR_I18N_TRAY_REFRESH_FAILED: no tray host");
  EXPECT_EQ(desktop_language(), DesktopLanguage::zh) << "the new language stays in force";
  EXPECT_EQ(language_code(desktop_language()), "zh");
}

TEST(NativeTexts, EveryKeyHasBothLanguages) {
  for (int k = 0; k <= static_cast<int>(NativeText::DefaultDeviceName); ++k) {
    auto key = static_cast<NativeText>(k);
    EXPECT_FALSE(native_text(key, DesktopLanguage::en).empty()) << k;
    EXPECT_FALSE(native_text(key, DesktopLanguage::zh).empty()) << k;
    EXPECT_NE(native_text(key, DesktopLanguage::en), native_text(key, DesktopLanguage::zh)) << k;
  }
  EXPECT_EQ(native_text(NativeText::RuntimeStartFailed, DesktopLanguage::en),
            "Failed to initialize Marlune runtime");
  EXPECT_EQ(native_text(NativeText::DefaultDeviceName, DesktopLanguage::zh), "Marlune 设备");
}

}  // namespace
}  // namespace i18n
