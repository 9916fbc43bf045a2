// The layout commands through the dispatcher, on the real pairing, permission, capture, topology
// and sharing services over a simulated desktop and a scripted transport.

#include <unistd.h>

#include <array>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "identity/identity.hpp"
#include "input/capture_service.hpp"
#include "pairing/service.hpp"
#include "pairing/store.hpp"
#include "permissions/permissions.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/test_app.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "settings/i18n.hpp"
#include "sharing/test_support.hpp"
#include "topology/topology.hpp"

namespace commands {
namespace {

class Names final : public identity::ComputerNameSource {
 public:
  std::optional<std::string> query(std::string_view key) const override {
    if (key == "ComputerName") return std::string("Desk");
    return std::nullopt;
  }
};

class LayoutCommands : public ::testing::Test {
 protected:
  LayoutCommands() {
    char tmpl[] = "/tmp/marlune-layout-cmd-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // One trusted peer in the store before the pairing service loads it.
    {
      auto store = pairing::TrustedDeviceStore::load(dir);
      std::array<std::uint8_t, 32> key{};
      key.fill(0x5a);
      EXPECT_TRUE(store && (*store)->upsert(key, "Peer", 1));
      peer_id = identity::derive_device_id(key).first;
    }
    Names names;
    auto identity = identity::DeviceIdentityService::load_or_create(dir, names);
    EXPECT_TRUE(identity);
    pairing::PairingOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    app.state().manage(std::make_shared<pairing::PairingService>(pairing::PairingService::start(
        dir, std::move(*identity), std::make_shared<util::NullEventSink>(), options)));

    world->set_probe({false, false, true, "no input monitoring here"});
    auto desktop = std::make_shared<platform::SimDesktop>(world);
    auto displays = std::make_shared<topology::DisplayCache>(desktop);
    auto injector = std::make_shared<input::MacOsInjector>(desktop, displays);
    capture = std::make_shared<input::CaptureService>(
        input::CaptureDeps{desktop, injector, displays, &util::SystemClock::instance()});
    auto events = std::make_shared<util::NullEventSink>();
    app.state().manage(capture);
    app.state().manage(std::make_shared<permissions::PermissionService>(
        desktop, events, permissions::PermissionHooks{}));
    auto topology = std::make_shared<topology::TopologyService>(
        topology::TopologyDeps{displays, events, nullptr});
    app.state().manage(topology);
    transport = std::make_shared<sharing::testing::FakeTransport>();
    sharing = std::make_shared<sharing::SharingService>(
        sharing::SharingService::start(sharing::SharingDeps{
            transport, events, capture->runtime(), injector, displays,
            asio::make_strand(tasks->executor()), &util::SystemClock::instance(), false}));
    capture->runtime()->set_tap_ready(true);
    EXPECT_TRUE(capture->set_forwarder(sharing->forwarder()));
    app.state().manage(sharing);
    app.state().manage(tasks);
  }
  ~LayoutCommands() override {
    if (capture) capture->stop();
    std::filesystem::remove_all(dir);
    i18n::store_desktop_language(language_before);
  }

  // Runs one request; the task of an asynchronous command runs on a thread joined here.
  platform::BridgeResult call(std::string_view name, const std::string& args) {
    platform::BridgeRequest request{std::string(name), *util::parse_json_strict(args), "main"};
    auto answered = std::make_shared<std::promise<platform::BridgeResult>>();
    auto future = answered->get_future();
    platform::BridgeReply reply(request.command,
                                [answered](platform::BridgeResult r) { answered->set_value(r); });
    std::vector<std::thread> threads;
    EXPECT_TRUE(dispatch_command(app, request, reply, [&](const Command&, std::function<void()> t) {
      threads.emplace_back(std::move(t));
    }));
    for (auto& t : threads) t.join();
    return future.get();
  }
  std::string error_of(const platform::BridgeResult& r) {
    return r ? std::string("<no error>") : r.error();
  }
  std::string layout(std::uint64_t revision, const std::string& placements) {
    return R"({"layout":{"revision":)" + std::to_string(revision) + R"(,"placements":[)" +
           placements + "]}}";
  }
  std::string placement(const std::string& device, const char* side, int order) {
    return R"({"deviceId":")" + device + R"(","direction":")" + side + R"(","order":)" +
           std::to_string(order) + "}";
  }
  void grant() { world->set_probe({true, true, true, {}}); }
  bool capture_running() { return capture->status() && capture->status()->running; }

  const i18n::DesktopLanguage language_before = i18n::desktop_language();
  std::shared_ptr<runtime::Runtime> tasks = std::make_shared<runtime::Runtime>(2, 1);
  std::filesystem::path dir;
  std::string peer_id;
  std::shared_ptr<platform::SimWorld> world = platform::SimWorld::create();
  std::shared_ptr<input::CaptureService> capture;
  std::shared_ptr<sharing::testing::FakeTransport> transport;
  std::shared_ptr<sharing::SharingService> sharing;
  platform::testing::TestApp app;
};

TEST_F(LayoutCommands, ConfigureChecksLayoutThenTrustThenPermissionThenCapture) {
  std::string upper = peer_id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, peer_id);
  const std::string five_left = placement(peer_id, "left", 0) + "," +
                                placement("dev-2", "left", 1) + "," +
                                placement("dev-3", "left", 2) + "," +
                                placement("dev-4", "left", 3) + "," + placement("dev-5", "left", 4);
  struct Case {
    const char* what;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"layout checked first", layout(1, five_left), "ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED"},
      {"unknown device", layout(1, placement("dev-unknown", "right", 0)),
       "ERR_LAYOUT_UNTRUSTED_DEVICE"},
      {"other letter case", layout(1, placement(upper, "right", 0)), "ERR_LAYOUT_UNTRUSTED_DEVICE"},
      {"trusted, no permission", layout(1, placement(peer_id, "right", 0)),
       "ERR_CAPTURE_PERMISSION_REQUIRED:ERR_PERMISSION_INPUT_MONITORING"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(call("configure_sharing_layout", c.args)), c.error) << c.what;
  }
  EXPECT_EQ(sharing->status().layout_revision, 0u);
  EXPECT_FALSE(capture_running());

  // An empty layout needs neither trust nor permission, and starts nothing.
  auto empty = call("configure_sharing_layout", layout(1, ""));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["layoutRevision"], 1);
  EXPECT_FALSE(capture_running());

  grant();
  auto placed = call("configure_sharing_layout", layout(2, placement(peer_id, "right", 0)));
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ((*placed)["layoutRevision"], 2);
  EXPECT_EQ((*placed)["edgeMonitors"].size(), 1u);
  EXPECT_TRUE(capture_running());
  EXPECT_EQ(error_of(call("configure_sharing_layout", layout(2, placement(peer_id, "left", 0)))),
            "ERR_LAYOUT_REVISION_OUTDATED");
}

TEST_F(LayoutCommands, ConfigureReportsACaptureThatCannotStart) {
  grant();
  world->fail_tap_step(platform::TapStep::enable);
  EXPECT_EQ(error_of(call("configure_sharing_layout", layout(1, placement(peer_id, "top", 0)))),
            "ERR_CAPTURE_START_FAILED:macOS CGEventTap was created but could not be enabled");
  EXPECT_EQ(sharing->status().layout_revision, 0u);
}

TEST_F(LayoutCommands, ArmPlacesTheSessionsDeviceAfterTheDisplayCheck) {
  auto shown = call("display_topology", "{}");
  ASSERT_TRUE(shown && (*shown)["monitors"].size() == 1u);
  const std::string monitor = (*shown)["monitors"][0]["id"].get<std::string>();
  auto arm = [&](const std::string& session, const std::string& monitor_id, const char* side) {
    return call("arm_remote_edge", R"({"sessionId":")" + session + R"(","monitorId":")" +
                                       monitor_id + R"(","direction":")" + side + R"("})");
  };
  EXPECT_EQ(error_of(arm("sess-b-0001", monitor, "right")), "ERR_PERMISSION_INPUT_MONITORING");
  EXPECT_FALSE(capture_running());

  grant();
  for (auto [language, text] :
       {std::pair{i18n::DesktopLanguage::en,
                  "The selected display no longer exists. Please refresh and try again"},
        std::pair{i18n::DesktopLanguage::zh, "所选显示器已不存在，请刷新后重试"}}) {
    i18n::store_desktop_language(language);
    EXPECT_EQ(error_of(arm("sess-b-0001", "monitor-9-9", "right")), text);
  }
  // The display check comes after capture was started.
  EXPECT_TRUE(capture_running());
  EXPECT_EQ(error_of(arm("sess-b-0001", monitor, "right")), "ERR_SHARING_NOT_AUTHED");

  transport->add_session("sess-b-0001", peer_id);
  auto armed = arm("sess-b-0001", monitor, "right");
  ASSERT_TRUE(armed) << armed.error();
  EXPECT_EQ((*armed)["layoutRevision"], 1);
  EXPECT_EQ((*armed)["edgeArmed"], true);
  EXPECT_EQ(error_of(arm("sess-b-0001", monitor, "Right")),
            "invalid args `direction` for command `arm_remote_edge`: unknown variant `Right`, "
            "expected one of `left`, `right`, `top`, `bottom`");
}

}  // namespace
}  // namespace commands
