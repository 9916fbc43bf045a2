#include "permissions/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostics/diagnostics.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "protocol/injector.hpp"

namespace permissions {
namespace {

using namespace std::chrono_literals;
using platform::PrivacyProbe;
using S = PermissionState;

std::string log_since(std::uintmax_t start) {
  std::ifstream in(diagnostics::app_log_path(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::uintmax_t log_size() {
  (void)diagnostics::init();
  std::error_code ec;
  auto size = std::filesystem::file_size(diagnostics::app_log_path(), ec);
  return ec ? 0 : size;
}

struct PermissionsFixture : ::testing::Test {
  std::shared_ptr<platform::SimWorld> world = platform::SimWorld::create();
  std::shared_ptr<util::RecordingEventSink> events = std::make_shared<util::RecordingEventSink>();
  util::FakeClock clock;
  bool gate = false;
  int stops = 0, summaries = 0;
  std::unique_ptr<PermissionService> service;

  PermissionsFixture() {
    world->set_probe({false, false, false, {}});
    PermissionHooks hooks;
    hooks.authorize_injection = [this](bool on) { return std::exchange(gate, on); };
    hooks.stop_remote_control = [this] { ++stops; };
    hooks.refresh_runtime_summary = [this] { ++summaries; };
    service = std::make_unique<PermissionService>(std::make_shared<platform::SimDesktop>(world),
                                                  events, std::move(hooks), clock);
  }
  std::size_t emitted() const { return events->named("permission-status-changed").size(); }
};

// Only a wait for the user makes the view change with time alone: while it lasts a watcher that
// is told of every change of the desktop's answers must still tick, and not after.
TEST_F(PermissionsFixture, RequestWaitsForTheUserThenCountsAsDenied) {
  EXPECT_EQ(service->refresh().input_monitoring.state, S::not_requested);
  EXPECT_FALSE(service->time_can_change());
  auto requested = service->request(PermissionRole::control_remote);
  ASSERT_TRUE(requested);
  EXPECT_EQ(world->listen_requests(), 1u);
  EXPECT_EQ(world->accessibility_prompts(), 1u);
  EXPECT_EQ(world->post_requests(), 0u);
  struct Step {
    std::chrono::milliseconds after;
    S state;
  };
  for (auto [after, state] :
       {Step{0ms, S::waiting_for_user}, Step{4999ms, S::waiting_for_user}, Step{1ms, S::denied}}) {
    clock.advance(after);
    auto s = service->refresh();
    EXPECT_EQ(s.input_monitoring.state, state) << after.count();
    EXPECT_EQ(s.accessibility.state, state);
    EXPECT_EQ(s.post_event.state, S::not_requested);
    EXPECT_EQ(service->time_can_change(), state == S::waiting_for_user);
  }
  auto s = service->refresh();
  EXPECT_EQ(s.input_monitoring.detail, "尚未授权；可打开系统设置手动允许");
  EXPECT_EQ(s.post_event.detail, "允许此电脑被控制时才需要发布输入事件");
  // A clock that went backwards counts as no time at all.
  clock.set_wall_millis(0);
  EXPECT_EQ(service->refresh().input_monitoring.state, S::waiting_for_user);
}

TEST_F(PermissionsFixture, GrantsRevocationsFlagsAndReactions) {
  const auto start = log_size();
  world->set_probe({true, true, true, {}});
  auto first = service->refresh();  // counts as changed, but no reaction runs
  EXPECT_TRUE(first.capture_ready);
  EXPECT_TRUE(first.injection_ready);
  EXPECT_TRUE(gate);
  EXPECT_TRUE(protocol::capture_ready());
  EXPECT_TRUE(protocol::injection_ready());
  EXPECT_EQ(emitted(), 1u);
  EXPECT_EQ(stops + summaries, 0);

  clock.advance(1s);
  service->refresh();  // identical answers: nothing emitted although the time differs
  EXPECT_EQ(emitted(), 1u);

  world->set_probe({true, true, false, {}});  // Accessibility withdrawn
  auto revoked = service->refresh();
  EXPECT_EQ(revoked.accessibility.state, S::revoked);
  EXPECT_EQ(revoked.accessibility.detail, "运行中授权已撤销，输入会话已安全停止");
  EXPECT_FALSE(revoked.capture_ready);
  EXPECT_FALSE(gate);
  EXPECT_FALSE(protocol::injection_ready());
  EXPECT_EQ(emitted(), 2u);
  EXPECT_EQ(stops, 1);
  service->refresh();
  EXPECT_EQ(stops, 1);

  world->set_probe({true, true, true, {}});  // granted again
  EXPECT_EQ(service->refresh().accessibility.state, S::granted);
  EXPECT_EQ(summaries, 1);
  EXPECT_EQ(emitted(), 3u);
  EXPECT_EQ(events->named("permission-status-changed").back(), service->refresh().to_json());

  const std::string log = log_since(start);
  EXPECT_THAT(log, ::testing::HasSubstr("event=macos_injection_authorized authorized=true"));
  const auto off = log.find("event=macos_injection_authorized authorized=false");
  ASSERT_NE(off, std::string::npos);
  EXPECT_NE(log.find("injection permission revoked; native injector gated", off),
            std::string::npos);
}

TEST_F(PermissionsFixture, WatcherTicksEveryTwoSeconds) {
  world->set_probe({true, false, true, {}});
  const auto first = service->next_deadline();
  service->tick(first - 1ms);
  EXPECT_EQ(emitted(), 0u);
  service->tick(first);
  EXPECT_EQ(emitted(), 1u);
  EXPECT_EQ(service->next_deadline(), first + WATCH_PERIOD);
}

TEST_F(PermissionsFixture, OpenSettingsStartsNothingAndCaptureNeedsBoth) {
  world->set_probe({false, false, true, "no X server"});
  EXPECT_TRUE(service->open_permission_settings(PermissionKind::accessibility));
  EXPECT_EQ(service->open_permission_settings(PermissionKind::input_monitoring).error(),
            "ERR_PERMISSION_OPEN_SETTINGS: no X server");
  EXPECT_EQ(service->ensure_capture_ready().error(), "ERR_PERMISSION_INPUT_MONITORING");
  world->set_probe({true, false, true, {}});
  EXPECT_TRUE(service->ensure_capture_ready());
}

// Where the desktop cannot serve at all, the kinds it does not grant carry a code the page has
// words for, then the desktop's reason; a kind it grants keeps its own text. The view changes
// (and is told) when only the reason does.
TEST_F(PermissionsFixture, WhatTheDesktopLacksLeadsTheDetailOfEveryKindItDoesNotGrant) {
  using L = platform::DesktopLack;
  struct Case {
    PrivacyProbe probe;
    const char* code;
  };
  const Case cases[] = {
      {{false, false, false, "DISPLAY is not set", L::no_x_server}, "ERR_DESKTOP_NO_X_SERVER"},
      {{false, false, false, "Wayland session", L::wayland}, "ERR_DESKTOP_WAYLAND"},
      {{false, true, true, "old XInput", L::xinput2}, "ERR_DESKTOP_XINPUT2_MISSING"},
      {{true, false, false, "no XTEST", L::xtest}, "ERR_DESKTOP_XTEST_MISSING"},
      {{false, false, false, "no XKB", L::x_extension}, "ERR_DESKTOP_X_EXTENSION_MISSING"},
      {{false, false, false, "gone", L::connection_lost}, "ERR_DESKTOP_X_CONNECTION_LOST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    world->set_probe(c.probe);
    const std::size_t before = emitted();
    const PermissionStatus status = service->refresh();
    EXPECT_EQ(emitted(), before + 1);
    const std::string detail = std::string(c.code) + ": " + c.probe.reason;
    for (const auto& [entry, granted] : {std::pair{&status.input_monitoring, c.probe.listen},
                                         std::pair{&status.post_event, c.probe.post},
                                         std::pair{&status.accessibility, c.probe.accessibility}}) {
      EXPECT_EQ(entry->detail, granted ? std::string("系统授权已就绪") : detail);
    }
  }
  // A desktop that names nothing it lacks (a simulated one) keeps the texts of the states.
  world->set_probe({false, false, false, "no X server"});
  EXPECT_EQ(service->refresh().accessibility.detail, "运行中授权已撤销，输入会话已安全停止");
}

TEST(PermissionStatus, GoldenView) {
  PermissionStatus s;
  s.input_monitoring = {S::granted, "系统授权已就绪"};
  s.post_event = {S::not_requested, "x"};
  s.accessibility = {S::denied, "y"};
  s.injection_ready = true;
  s.last_checked_millis = 17;
  EXPECT_EQ(s.to_json().dump(),
            R"({"supported":true,"inputMonitoring":{"state":"granted","detail":"系统授权已就绪"},)"
            R"("postEvent":{"state":"not_requested","detail":"x"},)"
            R"("accessibility":{"state":"denied","detail":"y"},"captureReady":false,)"
            R"("injectionReady":true,"lastCheckedMillis":17})");
}

}  // namespace
}  // namespace permissions
