// The permissions of the program on private Xvfb servers: what each server grants, the
// settings pane that cannot help, and a server that goes away under a running program.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with gtest names.
#include "platform/x11/x11_test_server.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "permissions/permissions.hpp"
#include "platform/x11/desktop_x11.hpp"
#include "protocol/injector.hpp"
#include "util/event_sink.hpp"

namespace permissions {
namespace {

using platform::x11::testing::XvfbServer;
using State = PermissionState;

std::shared_ptr<platform::Desktop> open_on(const XvfbServer& server) {
  ::setenv("DISPLAY", server.name().c_str(), 1);
  auto desktop = platform::open_x11_desktop({});
  EXPECT_TRUE(desktop) << desktop.error().reason;
  return desktop ? *desktop : nullptr;
}

TEST(X11Permissions, EachServerGrantsWhatItOffers) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;  // Xvfb options
    State listen, post;
    bool capture_ready, injection_ready;
    const char* lacking;  // the reason's tail, or null when everything is granted
    const char* code;     // what the kinds not granted name first
  };
  const Case cases[] = {
      {"full server", {}, State::granted, State::granted, true, true, nullptr, nullptr},
      // Listening alone does not make capture ready: it needs control (XTEST) as well.
      {"without XTEST",
       {"-extension", "XTEST"},
       State::granted,
       State::not_requested,
       false,
       false,
       " lacks XTEST",
       "ERR_DESKTOP_XTEST_MISSING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XvfbServer server("320x240", c.extra);
    ASSERT_TRUE(server.started());
    auto desktop = open_on(server);
    ASSERT_TRUE(desktop);
    auto events = std::make_shared<util::RecordingEventSink>();
    PermissionService service(desktop, events, {});
    const PermissionStatus status = service.refresh();
    EXPECT_EQ(status.input_monitoring.state, c.listen);
    EXPECT_EQ(status.post_event.state, c.post);
    EXPECT_EQ(status.accessibility.state, c.post);
    EXPECT_EQ(status.input_monitoring.detail, "系统授权已就绪");
    EXPECT_EQ(status.accessibility.detail,
              c.code ? std::string(c.code) + ": X server " + server.name() + c.lacking
                     : std::string("系统授权已就绪"));
    EXPECT_EQ(status.capture_ready, c.capture_ready);
    EXPECT_EQ(status.injection_ready, c.injection_ready);
    EXPECT_EQ(protocol::capture_ready(), c.capture_ready);
    EXPECT_EQ(protocol::injection_ready(), c.injection_ready);
    // No pane to open: granted kinds succeed, the others name what the server lacks.
    EXPECT_TRUE(service.open_permission_settings(PermissionKind::input_monitoring));
    auto opened = service.open_permission_settings(PermissionKind::accessibility);
    if (c.lacking) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(),
                "ERR_PERMISSION_OPEN_SETTINGS: X server " + server.name() + c.lacking);
    } else {
      EXPECT_TRUE(opened);
    }
  }
}

// Only the backend's own connections here: any other client would end the process with
// Xlib's default handler once the server is gone.
TEST(X11Permissions, AServerThatGoesAwayShowsEveryGrantRevoked) {
  XvfbServer server("320x240");
  ASSERT_TRUE(server.started());
  auto desktop = open_on(server);
  ASSERT_TRUE(desktop);
  PermissionService service(desktop, std::make_shared<util::RecordingEventSink>(), {});
  // The loss is the only change of this desktop's answers, and it is told: the watcher needs
  // no tick to see it.
  auto notices = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(desktop->on_privacy_change([notices] { ++*notices; }));
  ASSERT_TRUE(service.refresh().capture_ready);
  EXPECT_EQ(*notices, 0);
  server.stop();
  // The backend learns of the loss on its next request.
  (void)desktop->cursor_location();
  EXPECT_EQ(*notices, 1);
  const PermissionStatus status = service.refresh();
  EXPECT_EQ(status.input_monitoring.state, State::revoked);
  EXPECT_EQ(status.post_event.state, State::revoked);
  EXPECT_EQ(status.accessibility.state, State::revoked);
  EXPECT_EQ(status.accessibility.detail, "ERR_DESKTOP_X_CONNECTION_LOST: X server connection lost");
  EXPECT_FALSE(status.capture_ready || status.injection_ready);
  EXPECT_FALSE(protocol::injection_ready());
  EXPECT_EQ(service.open_permission_settings(PermissionKind::accessibility).error(),
            "ERR_PERMISSION_OPEN_SETTINGS: X server connection lost");
}

}  // namespace
}  // namespace permissions
