#include "app/tray.hpp"

#include <gtest/gtest.h>

#include "app/window_test_support.hpp"

namespace {

using app::testing::FakeApp;
using platform::ButtonState;
using platform::MouseButton;
using platform::TrayEvent;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::store_desktop_language(i18n::DesktopLanguage::en); }
  void TearDown() override {
    i18n::set_tray_refresh(nullptr);
    i18n::store_desktop_language(i18n::DesktopLanguage::zh);
  }
  FakeApp app_;
};

TEST_F(TrayTest, BuildsMainTrayWithBothItemsInTheDesktopLanguage) {
  ASSERT_TRUE(app::build_tray(app_));
  ASSERT_NE(app_.tray("main-tray"), nullptr);
  const auto& config = app_.tray_->config;
  EXPECT_EQ(config.tooltip, "Marlune - Seamless Mouse & Keyboard Sharing");
  ASSERT_EQ(config.menu.size(), 2u);
  EXPECT_EQ(config.menu[0].id, "tray-open");
  EXPECT_EQ(config.menu[0].text, "Open Marlune");
  EXPECT_EQ(config.menu[1].id, "tray-quit");
  EXPECT_EQ(config.menu[1].text, "Quit");
  EXPECT_TRUE(config.menu[0].enabled && config.menu[1].enabled);
  EXPECT_FALSE(config.menu_on_left_click);
  EXPECT_EQ(config.icon.width, 44u);
  EXPECT_EQ(config.icon.rgba.size(), 7744u);
}

TEST_F(TrayTest, AFailedTrayStopsTheStart) {
  app_.fail_tray = "no tray";
  auto built = app::build_tray(app_);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no tray");
}

TEST_F(TrayTest, MenuAndClickEvents) {
  ASSERT_TRUE(app::build_tray(app_));
  auto& tray = app_.tray_->config;
  tray.on_menu_event("tray-quit");
  EXPECT_EQ(app_.exits, (std::vector<int>{0}));
  tray.on_menu_event("tray-open");
  EXPECT_EQ(app_.main_window.actions,
            (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  tray.on_menu_event("something-else");
  tray.on_menu_event("Tray-Quit");
  EXPECT_EQ(app_.exits.size(), 1u);

  struct Case {
    TrayEvent event;
    bool shows;
  };
  const Case cases[] = {
      {{TrayEvent::Kind::click, MouseButton::left, ButtonState::up}, true},
      {{TrayEvent::Kind::click, MouseButton::left, ButtonState::down}, false},
      {{TrayEvent::Kind::click, MouseButton::right, ButtonState::up}, false},
      {{TrayEvent::Kind::click, MouseButton::middle, ButtonState::up}, false},
      {{TrayEvent::Kind::double_click, MouseButton::left, ButtonState::up}, false},
      {{TrayEvent::Kind::enter, MouseButton::left, ButtonState::up}, false},
      {{TrayEvent::Kind::move, MouseButton::left, ButtonState::up}, false},
      {{TrayEvent::Kind::leave, MouseButton::left, ButtonState::up}, false},
  };
  for (const auto& c : cases) {
    app_.main_window.actions.clear();
    tray.on_tray_event(c.event);
    EXPECT_EQ(!app_.main_window.actions.empty(), c.shows)
        << int(c.event.kind) << int(c.event.button);
  }
}

TEST_F(TrayTest, LanguageChangeRefreshesMenuAndTooltip) {
  ASSERT_TRUE(app::build_tray(app_));
  ASSERT_TRUE(i18n::set_desktop_language("zh"));
  const auto& config = app_.tray_->config;
  EXPECT_EQ(config.menu[0].text, "打开主界面");
  EXPECT_EQ(config.menu[1].text, "退出");
  EXPECT_EQ(config.menu[1].id, "tray-quit");
  EXPECT_EQ(config.tooltip, "Marlune - 键鼠跨屏协同");
  // A failing menu update reaches the caller, and the tooltip is left alone.
  app_.tray_->fail_menu = "menu gone";
  auto refreshed = i18n::refresh_tray_menu(app_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "menu gone");
}

TEST_F(TrayTest, RefreshWithoutATrayIsASuccess) { EXPECT_TRUE(i18n::refresh_tray_menu(app_)); }

TEST_F(TrayTest, IconIsALightGlyphOnTransparentBackgroundInsideItsBox) {
  auto icon = app::tray_icon();
  int drawn = 0;
  for (std::uint32_t y = 0; y < 44; ++y)
    for (std::uint32_t x = 0; x < 44; ++x) {
      const std::uint8_t* p = &icon.rgba[(y * 44 + x) * 4];
      if (p[3] == 0) continue;
      ++drawn;
      EXPECT_GE(p[0], 0xf0);
      EXPECT_TRUE(x >= 4 && x <= 39 && y >= 6 && y <= 37) << x << "," << y;
    }
  EXPECT_GT(drawn, 200);
  // The dot in the overlap is solid; the inside of the first square, away from it, is empty.
  EXPECT_EQ(icon.rgba[(22 * 44 + 22) * 4 + 3], 255);
  EXPECT_EQ(icon.rgba[(12 * 44 + 10) * 4 + 3], 0);
}

}  // namespace
