// The privacy probe of an X server from what opening it learned: Xwayland first, then XTEST,
// then the XInput version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/x11/x11_convert.hpp"

namespace platform::x11 {
namespace {

// Device names as a plain Xorg or Xvfb server lists them.
const std::vector<std::string> XVFB_DEVICES = {"Virtual core pointer",
                                               "Virtual core keyboard",
                                               "Virtual core XTEST pointer",
                                               "Virtual core XTEST keyboard",
                                               "Xvfb mouse",
                                               "Xvfb keyboard"};
// And as Xwayland does: its seat's devices carry the "xwayland-" prefix.
const std::vector<std::string> XWAYLAND_DEVICES = {
    "Virtual core pointer",        "Virtual core keyboard", "Virtual core XTEST pointer",
    "Virtual core XTEST keyboard", "xwayland-pointer:13",   "xwayland-relative-pointer:13",
    "xwayland-keyboard:13"};

TEST(X11Probe, ServerFactsGiveThePermissionsAndTheFirstMissingPiece) {
  using L = DesktopLack;
  struct Case {
    const char* what;
    ServerFacts facts;
    PrivacyProbe expected;
  };
  const Case cases[] = {
      {"full server", {":5", true, 2, 4, XVFB_DEVICES}, {true, true, true, "", L::none}},
      {"exactly 2.2", {":5", true, 2, 2, XVFB_DEVICES}, {true, true, true, "", L::none}},
      {"XInput 2.1",
       {":5", true, 2, 1, XVFB_DEVICES},
       {false, true, true, "X server :5 offers XInput 2.1; 2.2 is needed", L::xinput2}},
      {"no XInput 2",
       {":5", true, 0, 0, {}},
       {false, true, true, "X server :5 offers XInput 0.0; 2.2 is needed", L::xinput2}},
      {"no XTEST",
       {":5", false, 2, 4, XVFB_DEVICES},
       {true, false, false, "X server :5 lacks XTEST", L::xtest}},
      {"no XTEST, old XInput",
       {":5", false, 2, 0, XVFB_DEVICES},
       {false, false, false, "X server :5 lacks XTEST", L::xtest}},
      // Xwayland offers everything, yet reaches only X windows: nothing is granted.
      {"Xwayland",
       {":0", true, 2, 4, XWAYLAND_DEVICES},
       {false, false, false, "X server :0 is Xwayland: Wayland windows are out of reach",
        L::wayland}},
      {"Xwayland without XTEST",
       {":0", false, 2, 4, XWAYLAND_DEVICES},
       {false, false, false, "X server :0 is Xwayland: Wayland windows are out of reach",
        L::wayland}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PrivacyProbe probe = probe_of(c.facts);
    EXPECT_EQ(probe.listen, c.expected.listen);
    EXPECT_EQ(probe.post, c.expected.post);
    EXPECT_EQ(probe.accessibility, c.expected.accessibility);
    EXPECT_EQ(probe.reason, c.expected.reason);
    EXPECT_EQ(probe.lack, c.expected.lack);
  }
}

TEST(X11Probe, OnlyThePrefixMarksXwayland) {
  EXPECT_TRUE(is_xwayland(XWAYLAND_DEVICES));
  EXPECT_FALSE(is_xwayland(XVFB_DEVICES));
  const std::vector<std::string> lookalikes = {"my xwayland-pointer", "Xwayland pointer",
                                               "xwayland"};
  EXPECT_FALSE(is_xwayland(lookalikes));
}

}  // namespace
}  // namespace platform::x11
