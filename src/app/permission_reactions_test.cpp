// The program as start-up wires it, on the simulated desktop: what a permission that changes
// while it runs does to remote control and to the sessions with its peers (two bare transport
// services over loopback QUIC).

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup_test_support.hpp"
#include "diagnostics/diagnostics.hpp"
#include "identity/identity.hpp"
#include "input/capture_service.hpp"
#include "pairing/store.hpp"
#include "permissions/permissions.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "sharing/sharing.hpp"
#include "topology/topology.hpp"
#include "transport/control/test_support.hpp"
#include "transport/test_support.hpp"
#include "transport/transport.hpp"
#include "util/event_sink.hpp"
#include "util/io.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using testing::FakeApp;
using testing::isolated_state;
using transport::TransportSessionState;
using transport::testing_support::Device;
using transport::testing_support::NoHooks;
using transport::testing_support::wait_until;

// Long enough for a reaction that was wrongly started to have run.
constexpr auto SETTLE = 500ms;

class PermissionReactions : public testing::StartupDir {
 protected:
  void SetUp() override {
    StartupDir::SetUp();
    ::setenv("MARLUNE_DESKTOP", "sim", 1);
    (void)diagnostics::init();
    log_start_ = util::read_file(diagnostics::app_log_path()).value_or("").size();
  }
  void TearDown() override {
    for (auto& peer : peers_) {
      peer.service->shutdown();
      peer.service->wait_stopped();
    }
    // The program's transport tasks end before the application that receives their events:
    // a session task still dialling a peer would otherwise emit into a destroyed sink.
    if (transport_) {
      transport_->shutdown();
      transport_->wait_stopped();
    }
    transport_.reset();
    capture_.reset();
    permissions_.reset();
    app_.reset();
    state_.reset();
    peers_.clear();
    rt_.shutdown();
    ::unsetenv("MARLUNE_DESKTOP");
    StartupDir::TearDown();
  }

  // The program on 127.0.0.5, trusting `peers` and trusted by them, each peer listening on an
  // address of its own.
  void start_program(std::size_t peers) {
    const fs::path data = dir_ / "data";
    fs::create_directories(data);
    auto identity = identity::DeviceIdentityService::load_or_create(data);
    ASSERT_TRUE(identity);
    const identity::PublicKey key = identity->local_identity()->public_key;
    auto store = pairing::TrustedDeviceStore::load(data);
    ASSERT_TRUE(store);
    for (std::size_t i = 0; i < peers; ++i) {
      Peer& peer = peers_.emplace_back();
      ASSERT_TRUE((*store)->upsert(peer.device.key, "Peer", 1));
      ASSERT_TRUE(peer.device.store->upsert(key, "Program", 1));
      peer.input->place_pointer(true);
      control::ChannelContext context;
      context.runtime = &rt_;
      context.owner = peer.owner;
      context.input = peer.input;
      const std::string ip = "127.0.0." + std::to_string(6 + i);
      peer.service.emplace(transport::TransportService::start(
          {peer.events, util::SystemClock::instance(), *peer.device.identity, peer.device.store,
           std::make_shared<NoHooks>(), [](std::string_view) {}},
          rt_.executor(), {asio::ip::make_address(ip), 0}, context));
    }
    state_ = isolated_state();
    state_->transport_bind = {asio::ip::make_address("127.0.0.5"), 0};
    app_.emplace(data);
    ASSERT_TRUE(setup_app(*app_, *state_));
    transport_ = app_->state().get<transport::TransportService>();
    capture_ = app_->state().get<input::CaptureService>();
    permissions_ = app_->state().get<permissions::PermissionService>();
    ASSERT_TRUE(transport_ && capture_ && permissions_);
    auto sim = std::dynamic_pointer_cast<platform::SimDesktop>(capture_->runtime()->desktop());
    ASSERT_TRUE(sim) << "the program runs on the simulated desktop";
    world_ = sim->world();
  }

  // The program dials every peer and waits until each session is authenticated on both sides.
  void connect_peers() {
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      auto bundle = peers_[i].service->shared()->endpoint();
      ASSERT_TRUE(bundle);
      ASSERT_TRUE(
          transport_->connect("disc-" + std::to_string(i),
                              transport::format_socket_address(bundle->endpoint.local_endpoint())));
    }
    ASSERT_TRUE(wait_until([&] { return live_sessions().size() == peers_.size(); }));
  }

  // The program's authenticated sessions as "id/generation".
  std::vector<std::string> live_sessions() const {
    std::vector<std::string> out;
    for (const auto& v : transport_->status().sessions) {
      if (v.state == TransportSessionState::authenticated && v.generation) {
        out.push_back(v.session_id + "/" + *v.generation);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string log() const {
    return util::read_file(diagnostics::app_log_path()).value_or("").substr(log_start_);
  }
  std::size_t logged(std::string_view part) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // How often the program closed one of its live sessions for a runtime-summary refresh: its
  // sessions are the outgoing ones, which leave Authenticated with the connection closed
  // locally with code 3 and dial again.
  std::size_t refreshes_of(const std::string& session_id) const {
    const std::string text = log();
    const std::string id = "session=" + session_id.substr(0, 8) + " ";
    std::size_t n = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + begin, end - begin);
      n += line.find(id) != std::string_view::npos &&
           line.find("state=Authenticated->") != std::string_view::npos &&
           line.ends_with("connection closed locally (code 3)");
      begin = end + 1;
    }
    return n;
  }

  void answer(bool listen, bool accessibility) {
    world_->set_probe({listen, true, accessibility, listen && accessibility ? "" : "withdrawn"});
  }

  struct Peer {
    Device device;
    util::RecordingEventSink events;
    std::shared_ptr<control::testing::RecordingInput> input =
        std::make_shared<control::testing::RecordingInput>();
    std::shared_ptr<control::InputOwner> owner = std::make_shared<control::InputOwner>();
    std::optional<transport::TransportService> service;
  };

  // Runs one of the program's asynchronous operations on its own task runtime.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto tasks = app_->state().get<runtime::Runtime>();
    auto done = asio::co_spawn(tasks->executor(), std::move(body), asio::use_future);
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready) << "the operation never ended";
    return done.get();
  }

  runtime::Runtime rt_{2, 1};
  std::deque<Peer> peers_;  // never moved: each holds its identity folder
  std::optional<FakeApp> app_;
  std::optional<StartupState> state_;
  std::shared_ptr<transport::TransportService> transport_;
  std::shared_ptr<input::CaptureService> capture_;
  std::shared_ptr<permissions::PermissionService> permissions_;
  std::shared_ptr<platform::SimWorld> world_;
  std::size_t log_start_ = 0;
};

TEST_F(PermissionReactions, ALostCapturePermissionEndsDirectControlOfAPeer) {
  ASSERT_NO_FATAL_FAILURE(start_program(1));
  ASSERT_NO_FATAL_FAILURE(connect_peers());
  // Start-up's first refresh is the only change so far.
  EXPECT_EQ(app_->emitted("permission-status-changed"), 1u);
  const std::string live = live_sessions().front();
  const std::string session = live.substr(0, live.find('/'));
  auto sharing = app_->state().get<sharing::SharingService>();
  auto topology = app_->state().get<topology::TopologyService>();
  ASSERT_TRUE(sharing && topology);
  auto displays = topology->status();
  ASSERT_TRUE(displays) << displays.error();
  auto armed = run(sharing->arm_edge(session, sharing::EdgeDirection::Right, *displays));
  ASSERT_TRUE(armed) << armed.error();
  auto started = run(sharing->start_remote_control(session, *capture_, *permissions_));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->active);
  const auto& runtime = *capture_->runtime();
  ASSERT_TRUE(runtime.remote_control.load());
  ASSERT_TRUE(wait_until([&] { return peers_[0].owner->holder().has_value(); }));

  // Identical answers: no reaction, no event.
  permissions_->refresh();
  permissions_->refresh();
  std::this_thread::sleep_for(SETTLE);
  EXPECT_TRUE(runtime.remote_control.load());
  EXPECT_TRUE(sharing->status().active);
  EXPECT_EQ(app_->emitted("permission-status-changed"), 1u);

  // Input Monitoring withdrawn while this machine controls the peer: sharing's stop ends it
  // and the peer gives its input lease up.
  answer(false, true);
  EXPECT_FALSE(permissions_->refresh().capture_ready);
  ASSERT_TRUE(wait_until([&] { return !runtime.remote_control.load(); }));
  ASSERT_TRUE(wait_until([&] { return logged("event=sharing_deactivated") == 1; })) << log();
  EXPECT_FALSE(sharing->status().active);
  EXPECT_FALSE(runtime.suppression.load());
  ASSERT_TRUE(wait_until([&] { return !peers_[0].owner->holder().has_value(); }));
  EXPECT_EQ(app_->emitted("permission-status-changed"), 2u);
  // Capture itself goes on; only its remote-control mode ended.
  EXPECT_TRUE(capture_->status()->running);

  // The same withdrawn answer again, and the grant coming back, stop nothing further.
  permissions_->refresh();
  answer(true, true);
  EXPECT_TRUE(permissions_->refresh().capture_ready);
  std::this_thread::sleep_for(SETTLE);
  EXPECT_EQ(logged("event=sharing_deactivated"), 1u);
  EXPECT_EQ(app_->emitted("permission-status-changed"), 3u);
  EXPECT_EQ(peers_[0].input->count("handoff"), 1u);
  EXPECT_TRUE(capture_->stop());
}

TEST_F(PermissionReactions, AGainedInjectionPermissionReconnectsEachSessionOnce) {
  ASSERT_NO_FATAL_FAILURE(start_program(2));
  ASSERT_NO_FATAL_FAILURE(connect_peers());
  const std::vector<std::string> first = live_sessions();
  ASSERT_EQ(first.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& s : first) ids.push_back(s.substr(0, s.find('/')));

  // Identical answers leave the sessions alone.
  permissions_->refresh();
  permissions_->refresh();
  std::this_thread::sleep_for(SETTLE);
  EXPECT_EQ(live_sessions(), first);

  // Accessibility withdrawn: the gate closes, the sessions stay.
  answer(true, false);
  EXPECT_FALSE(permissions_->refresh().injection_ready);
  std::this_thread::sleep_for(SETTLE);
  EXPECT_EQ(logged("injection permission revoked; native injector gated"), 1u);
  EXPECT_EQ(live_sessions(), first);
  for (const auto& id : ids) EXPECT_EQ(refreshes_of(id), 0u) << id;

  // Granted again: every session is closed once for the refresh and dials again.
  answer(true, true);
  EXPECT_TRUE(permissions_->refresh().injection_ready);
  ASSERT_TRUE(wait_until([&] {
    const auto now = live_sessions();
    if (now.size() != 2) return false;
    for (const auto& s : now)
      if (std::find(first.begin(), first.end(), s) != first.end()) return false;
    return true;
  })) << log();
  for (const auto& id : ids) EXPECT_EQ(refreshes_of(id), 1u) << id;
  // The same answer once more: nothing closes again.
  const std::vector<std::string> second = live_sessions();
  permissions_->refresh();
  std::this_thread::sleep_for(SETTLE);
  EXPECT_EQ(live_sessions(), second);
  for (const auto& id : ids) EXPECT_EQ(refreshes_of(id), 1u) << id;
}

}  // namespace
}  // namespace app
