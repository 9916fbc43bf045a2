// Input a controller holds down on a peer over real loopback QUIC (127.0.0.2 controls
// 127.0.0.3, whose desktop is simulated): every way control ends leaves nothing held there.

#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "input/injector.hpp"
#include "input/remote_input.hpp"
#include "input/sim_held.hpp"
#include "platform/quic/quic.hpp"
#include "platform/quic/testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "topology/display_cache.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/test_support.hpp"
#include "transport/endpoint.hpp"
#include "transport/test_support.hpp"
#include "transport/transport.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::InputEvent;
using protocol::InputPayload;
using protocol::KeyboardKey;
using transport::TransportService;
using transport::TransportSessionState;
using transport::testing_support::Device;
using transport::testing_support::NoHooks;
using transport::testing_support::wait_until;

class HeldInput : public ::testing::Test {
 public:
  /// `controller_capabilities`: what the controlling side offers in its handshake.
  explicit HeldInput(std::uint64_t controller_capabilities = control::KNOWN_CAPABILITIES)
      : rt_(2, 1) {
    a_.trust(b_);
    b_.trust(a_);
    world_->set_displays({platform::SimDisplay{1, {0, 0, 1440, 900}, 1440, 900, 0, {}}});
    injector_->swap_authorized(true);
    controller_.emplace(
        start(a_, "127.0.0.2", controller_input_, controller_owner_, controller_capabilities));
    controlled_.emplace(start(b_, "127.0.0.3", input::make_remote_input(injector_), owner_));
  }
  ~HeldInput() override {
    for (auto* s : {&controller_, &controlled_}) {
      (*s)->shutdown();
      (*s)->wait_stopped();
    }
    rt_.shutdown();
  }

  TransportService start(Device& d, const char* ip, std::shared_ptr<control::RemoteInput> input,
                         std::shared_ptr<control::InputOwner> owner,
                         std::uint64_t capabilities = control::KNOWN_CAPABILITIES) {
    control::ChannelContext c;
    c.runtime = &rt_;
    c.owner = std::move(owner);
    c.input = std::move(input);
    c.offered_capabilities = capabilities;
    return TransportService::start({events_, util::SystemClock::instance(), *d.identity, d.store,
                                    std::make_shared<NoHooks>(), [](std::string_view) {}},
                                   rt_.executor(), {asio::ip::make_address(ip), 0}, c);
  }
  template <class T>
  T run(asio::awaitable<T> body, Clock::duration limit = 20s) {
    auto fut = asio::co_spawn(asio::make_strand(rt_.executor()), std::move(body), asio::use_future);
    EXPECT_EQ(fut.wait_for(limit), std::future_status::ready) << "test coroutine timed out";
    return fut.get();
  }
  static std::optional<std::string> authenticated(TransportService& s) {
    for (const auto& v : s.status().sessions)
      if (v.state == TransportSessionState::authenticated) return v.session_id;
    return std::nullopt;
  }
  std::string address(TransportService& s) {
    return transport::format_socket_address(s.shared()->endpoint()->endpoint.local_endpoint());
  }
  /// Connects (the controller dials, or the controlled side does), hands the pointer over
  /// under `epoch` and holds Shift, A and the left button.
  std::string connect_and_hold(std::uint64_t epoch, bool controlled_dials = false) {
    if (controlled_dials)
      EXPECT_TRUE(controlled_->connect("disc-a", address(*controller_)));
    else
      EXPECT_TRUE(controller_->connect("disc-b", address(*controlled_)));
    EXPECT_TRUE(
        wait_until([&] { return authenticated(*controller_) && authenticated(*controlled_); }));
    const std::string id = *authenticated(*controller_);
    generation_ = controller_->authenticated_session(id)->generation;
    auto begun =
        run(controller_->begin_pointer_edge_handoff(id, epoch, protocol::EdgeDirection::Left, 0.5));
    EXPECT_TRUE(begun) << begun.error();
    const InputEvent held[] = {
        {next_++, 0, {InputPayload::Key{KeyboardKey::hid(7, 0xE1), true}}},
        {next_++, 0, {InputPayload::Key{KeyboardKey::hid(7, 0x04), true}}},
        {next_++, 0, {InputPayload::PointerButton{protocol::PointerButton::Left, true}}},
    };
    for (const auto& e : held) {
      auto sent = run(controller_->send_reliable_input(id, epoch, e));
      EXPECT_TRUE(sent) << sent.error();
    }
    EXPECT_TRUE(wait_until([&] { return held_count() == 3; }));
    return id;
  }
  std::size_t held_count() const { return input::testing::held_after(world_->posts()).count(); }
  bool nothing_held() const { return held_count() == 0; }

  runtime::Runtime rt_;
  util::RecordingEventSink events_;
  Device a_, b_;
  std::shared_ptr<platform::SimWorld> world_ = platform::SimWorld::create();
  std::shared_ptr<platform::SimDesktop> desktop_ = std::make_shared<platform::SimDesktop>(world_);
  std::shared_ptr<input::MacOsInjector> injector_ = std::make_shared<input::MacOsInjector>(
      desktop_, std::make_shared<topology::DisplayCache>(desktop_));
  std::shared_ptr<control::InputOwner> owner_ = std::make_shared<control::InputOwner>();
  std::shared_ptr<control::InputOwner> controller_owner_ = std::make_shared<control::InputOwner>();
  std::shared_ptr<control::testing::RecordingInput> controller_input_ =
      std::make_shared<control::testing::RecordingInput>();
  std::optional<TransportService> controller_, controlled_;
  std::uint64_t next_ = 1;
  std::uint64_t epoch_ = 10;
  /// The generation of the connection that connect_and_hold made.
  std::optional<std::string> generation_;
};

struct EndCase {
  const char* name;
  std::function<void(HeldInput&, const std::string& id)> end;
  /// The session survives, so the next handoff runs on it.
  bool session_stays = false;
  /// The controller can still dial (its trust was kept).
  bool redial = true;
  /// What the controller offers in its handshake.
  std::uint64_t controller_capabilities = control::KNOWN_CAPABILITIES;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class HeldInputEnds : public HeldInput, public ::testing::WithParamInterface<EndCase> {
 public:
  HeldInputEnds() : HeldInput(GetParam().controller_capabilities) {}
};

TEST_P(HeldInputEnds, NothingStaysHeldAndTheNextHandoffWorks) {
  const auto& c = GetParam();
  const auto id = connect_and_hold(epoch_);
  c.end(*this, id);
  EXPECT_TRUE(wait_until([&] { return nothing_held(); }, 5s)) << held_count() << " still held";
  EXPECT_TRUE(wait_until([&] { return !owner_->holder(); }, 5s)) << "the input owner is kept";
  if (!c.redial) return;
  std::string next = id;
  if (!c.session_stays) {
    // A connection of its own: the first one is over, on its own retry path or dialled anew.
    const auto first = generation_;
    auto newer = [&] {
      for (const auto& v : controller_->status().sessions)
        if (v.state == TransportSessionState::authenticated && v.generation != first)
          return std::optional(v.session_id);
      return std::optional<std::string>();
    };
    ASSERT_TRUE(wait_until([&] { return !authenticated(*controller_) || newer(); }));
    (void)controller_->connect("disc-b", address(*controlled_));
    ASSERT_TRUE(wait_until([&] { return newer() && authenticated(*controlled_); }));
    next = *newer();
  }
  auto again = run(controller_->begin_pointer_edge_handoff(next, epoch_ + 1,
                                                           protocol::EdgeDirection::Left, 0.5));
  EXPECT_TRUE(again) << again.error();
}

std::uint64_t millis_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

/// The controller's last confirmed renewal of the current handoff.
Clock::time_point last_renewal(TransportService& controller, const std::string& id) {
  auto channel = controller.shared()->active(id)->control->channel();
  auto c = channel->handoff->confirmed_renewal.with([](auto& r) { return r; });
  return c ? c->at : Clock::now();
}

/// The controlled side gives input up by itself 3 s after the last renewal it granted.
void expect_released_by_lease_expiry(HeldInput& t, Clock::time_point renewed) {
  EXPECT_TRUE(wait_until([&] { return t.held_count() == 0; }, 8s));
  const auto after = millis_since(renewed);
  std::printf("released %llu ms after the last confirmed renewal\n",
              static_cast<unsigned long long>(after));
  EXPECT_GE(after, 2'500u) << "released before the grant ran out";
  EXPECT_LT(after, 4'000u) << "3 s grant plus one pacer pass";
}

const EndCase END_CASES[] = {
    {"ControllerDisconnects",
     [](HeldInput& t, const std::string& id) {
       ASSERT_TRUE(t.controller_->disconnect_blocking(id));
     }},
    {"ControlledSideDisconnects",
     [](HeldInput& t, const std::string&) {
       ASSERT_TRUE(t.controlled_->disconnect_blocking(*HeldInput::authenticated(*t.controlled_)));
     }},
    {"HandoffCancelled",
     [](HeldInput& t, const std::string& id) {
       auto r = t.run(t.controller_->cancel_pointer_edge_handoff(id, t.epoch_));
       ASSERT_TRUE(r) << r.error();
     },
     true},
    {"ControlledSideRefreshesItsRuntime",
     [](HeldInput& t, const std::string&) { t.controlled_->refresh_runtime_summary(); }},
    {"ControllerRevokesTrust",
     [](HeldInput& t, const std::string&) { t.controller_->revoke_local_trust(t.b_.device_id); },
     false, false},
    {"ControllerWithoutStopPairRevokesTrust",
     [](HeldInput& t, const std::string& id) {
       // A peer that cannot take StopPair is sent Release instead.
       auto channel = t.controller_->shared()->active(id)->control->channel();
       ASSERT_FALSE(channel->has_capability(control::cap::TRUST_REVOCATION));
       t.controller_->revoke_local_trust(t.b_.device_id);
     },
     false, false,
     control::KNOWN_CAPABILITIES & ~(std::uint64_t{1} << control::cap::TRUST_REVOCATION)},
    {"ControllerShutsDown", [](HeldInput& t, const std::string&) { t.controller_->shutdown(); },
     false, false},
    {"PointerReturnsThroughTheEntryEdge",
     [](HeldInput& t, const std::string& id) {
       std::this_thread::sleep_for(400ms);  // the return edge counts 350 ms after the handoff
       ASSERT_TRUE(t.controller_->send_pointer(id, -40, 0));
       ASSERT_TRUE(wait_until([&] { return t.controller_->take_return_edge(id).has_value(); }));
       EXPECT_TRUE(t.nothing_held()) << "released before the report went out";
       auto r = t.run(t.controller_->cancel_pointer_edge_handoff(id, t.epoch_));
       ASSERT_TRUE(r) << r.error();
     },
     true},
    {"OneReleaseFails",
     [](HeldInput& t, const std::string& id) {
       t.world_->fail_posts(1);
       ASSERT_TRUE(t.controller_->disconnect_blocking(id));
     }},
    {"RenewalsStop",
     [](HeldInput& t, const std::string& id) {
       // The controller forgets its handoff: heartbeats go on, renewals do not.
       auto channel = t.controller_->shared()->active(id)->control->channel();
       channel->handoff->current_epoch = 0;
       expect_released_by_lease_expiry(t, last_renewal(*t.controller_, id));
     }},
    {"ControllerFallsSilent",
     [](HeldInput& t, const std::string& id) {
       const auto renewed = last_renewal(*t.controller_, id);
       quic::drop_received_for_testing(t.controlled_->shared()->endpoint()->endpoint, 1.0, 1);
       expect_released_by_lease_expiry(t, renewed);
       quic::drop_received_for_testing(t.controlled_->shared()->endpoint()->endpoint, 0, 1);
     }},
    {"LinkCutForFiveSeconds",
     [](HeldInput& t, const std::string& id) {
       const auto renewed = last_renewal(*t.controller_, id);
       for (auto* s : {&t.controller_, &t.controlled_})
         quic::drop_received_for_testing((*s)->shared()->endpoint()->endpoint, 1.0, 2);
       expect_released_by_lease_expiry(t, renewed);
       std::this_thread::sleep_for(5s - std::chrono::milliseconds(millis_since(renewed)));
       for (auto* s : {&t.controller_, &t.controlled_})
         quic::drop_received_for_testing((*s)->shared()->endpoint()->endpoint, 0, 2);
     }},
};

INSTANTIATE_TEST_SUITE_P(Ends, HeldInputEnds, ::testing::ValuesIn(END_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

/// The way home from a peer that went silent: nothing comes back from the controlled side, so
/// it frees the input itself when its grant runs out, while the controller refuses input at once
/// and takes its release as done once the grant is surely over.
TEST_F(HeldInput, ASilentPeerFreesInputAndTheControllerWaitsOutItsGrant) {
  const auto id = connect_and_hold(epoch_);
  auto b_live = controlled_->shared()->active(*authenticated(*controlled_));
  ASSERT_TRUE(b_live);
  const auto* b_quic = dynamic_cast<const transport::QuicLiveConnection*>(b_live->connection.get());
  ASSERT_NE(b_quic, nullptr);
  const quic::Connection b_connection = b_quic->connection();
  b_live.reset();
  auto channel = controller_->shared()->active(id)->control->channel();

  for (auto* s : {&controller_, &controlled_})
    quic::drop_received_for_testing((*s)->shared()->endpoint()->endpoint, 1.0, 3);
  const auto renewed = last_renewal(*controller_, id);

  // The controlled side: released within its grant plus one pacer pass, the session closed
  // with the pointer receiver's code.
  expect_released_by_lease_expiry(*this, renewed);
  ASSERT_TRUE(wait_until([&] { return b_connection.close_error().has_value(); }, 2s));
  EXPECT_EQ(b_connection.close_error()->kind, quic::ErrorKind::local_closed);
  EXPECT_EQ(b_connection.close_error()->code, 5u);

  // The controller gave the lease up 2.4 s after its last confirmed renewal.
  ASSERT_TRUE(wait_until([&] { return channel->handoff->current_epoch.load() == 0; }, 1s));
  std::printf("the controller refuses input %llu ms after the last confirmed renewal\n",
              static_cast<unsigned long long>(millis_since(renewed)));
  const InputEvent key{next_++, 0, {InputPayload::Key{KeyboardKey::hid(7, 0x05), true}}};
  auto typed = run(controller_->send_reliable_input(id, epoch_, key));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NO_LEASE");
  auto moved = controller_->send_pointer(id, 5, 0);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "ERR_TRANSPORT_DATAGRAM_INVALID: ERR_TRANSPORT_POINTER_LEASE_EXPIRED");

  // The cancel gets no answer, so it waits until 6 s after the last confirmed renewal.
  auto cancelled = run(controller_->cancel_pointer_edge_handoff(id, epoch_));
  const auto returned = millis_since(renewed);
  EXPECT_TRUE(cancelled) << cancelled.error();
  std::printf("cancel returned %llu ms after the last confirmed renewal\n",
              static_cast<unsigned long long>(returned));
  EXPECT_GE(returned, 5'990u) << "the peer's grant may still run";
  EXPECT_LT(returned, 6'750u) << "waited past the grant";
  auto confirmed = channel->handoff->confirmed_renewal.with([](auto& c) { return c; });
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->at, renewed) << "a renewal was confirmed after the cut";
  for (auto* s : {&controller_, &controlled_})
    quic::drop_received_for_testing((*s)->shared()->endpoint()->endpoint, 0, 3);
}

// The controlled side dialled, as a peer that connects to the computer it is placed beside
// does. Its controller falls silent while it holds keys there: the lease runs out, the keys
// are released, and the session comes back with no command.
TEST_F(HeldInput, ALapsedLeaseSendsTheDiallingSideBackToItsRetries) {
  const auto id = connect_and_hold(epoch_, true);
  const auto first = controlled_->authenticated_session(*authenticated(*controlled_))->generation;
  auto& endpoint = controlled_->shared()->endpoint()->endpoint;
  const auto renewed = last_renewal(*controller_, id);
  quic::drop_received_for_testing(endpoint, 1.0, 3);
  expect_released_by_lease_expiry(*this, renewed);
  quic::drop_received_for_testing(endpoint, 0, 3);
  auto newer = [&]() -> std::optional<std::string> {
    for (const auto& v : controlled_->status().sessions)
      if (v.state == TransportSessionState::authenticated && v.generation != first)
        return v.session_id;
    return std::nullopt;
  };
  // The controller accepted the new connection as a session of its own.
  auto controllers = [&]() -> std::optional<std::string> {
    auto mine = authenticated(*controller_);
    if (!newer() || !mine || *mine == id) return std::nullopt;
    return mine;
  };
  ASSERT_TRUE(wait_until([&] { return controllers().has_value(); })) << "the session stays apart";
  EXPECT_FALSE(owner_->holder());
  const auto next = *controllers();
  auto again = run(controller_->begin_pointer_edge_handoff(next, epoch_ + 1,
                                                           protocol::EdgeDirection::Left, 0.5));
  EXPECT_TRUE(again) << again.error();
}

/// Key presses and releases, modifiers among them, with a state sync now and then.
std::vector<InputEvent> typing(std::size_t pairs) {
  // Neither Shift nor A, which stay held from before.
  const std::uint16_t keys[] = {0xE0, 0x05, 0x06, 0xE2, 0x07, 0x2C, 0xE3, 0x28, 0x08, 0xE5};
  std::vector<InputEvent> events;
  std::uint64_t seq = 1;
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto usage = keys[i % std::size(keys)];
    events.push_back({seq++, 0, {InputPayload::Key{KeyboardKey::hid(7, usage), true}}});
    events.push_back({seq++, 0, {InputPayload::Key{KeyboardKey::hid(7, usage), false}}});
  }
  return events;
}

/// What the desktop was asked to do, without the instants and positions of the events.
std::vector<std::tuple<std::uint32_t, std::int64_t, std::uint64_t>> key_trace(
    const std::vector<platform::SimPost>& posts) {
  std::vector<std::tuple<std::uint32_t, std::int64_t, std::uint64_t>> out;
  for (const auto& p : posts)
    out.emplace_back(p.event.type, p.event.integer_field(platform::field::KEY_CODE), p.event.flags);
  return out;
}

TEST_F(HeldInput, TypingArrivesWholeAndInOrderThroughLoss) {
  const auto id = connect_and_hold(epoch_);
  const auto typed_from = world_->posts().size();
  for (auto* s : {&controller_, &controlled_})
    quic::drop_received_for_testing((*s)->shared()->endpoint()->endpoint, 0.02, 7);
  // 10,000 events after the three held ones.
  auto events = typing(5'000);
  for (auto& e : events) e.sequence += 3;
  for (const auto& e : events) {
    auto sent = run(controller_->send_reliable_input(id, epoch_, e));
    ASSERT_TRUE(sent) << sent.error();
  }
  auto metrics = controller_->shared()->active(id)->metrics;
  ASSERT_TRUE(wait_until([&] { return metrics->pending_reliable_count() == 0; }, 60s));

  // The same events on a desktop of our own give the sequence the peer must have injected.
  auto world = platform::SimWorld::create();
  world->set_displays({platform::SimDisplay{1, {0, 0, 1440, 900}, 1440, 900, 0, {}}});
  auto desktop = std::make_shared<platform::SimDesktop>(world);
  input::MacOsInjector reference(desktop, std::make_shared<topology::DisplayCache>(desktop));
  reference.swap_authorized(true);
  {
    protocol::ControllerPlatformScope mac(protocol::RuntimePlatform::Macos);
    protocol::InputState state;
    const InputEvent before[] = {
        {1, 0, {InputPayload::Key{KeyboardKey::hid(7, 0xE1), true}}},
        {2, 0, {InputPayload::Key{KeyboardKey::hid(7, 0x04), true}}},
        {3, 0, {InputPayload::PointerButton{protocol::PointerButton::Left, true}}},
    };
    for (const auto& e : before) ASSERT_TRUE(input::apply_reliable_input(state, e, reference));
    world->clear_posts();
    for (const auto& e : events) ASSERT_TRUE(input::apply_reliable_input(state, e, reference));
  }
  auto posts = world_->posts();
  posts.erase(posts.begin(), posts.begin() + static_cast<std::ptrdiff_t>(typed_from));
  EXPECT_EQ(posts.size(), world->posts().size());
  EXPECT_EQ(key_trace(posts), key_trace(world->posts()));
  EXPECT_EQ(held_count(), 3u) << "Shift, A and the button from before; every typed key came up";
  ASSERT_TRUE(controller_->disconnect_blocking(id));
  EXPECT_TRUE(wait_until([&] { return nothing_held(); }, 5s));
  for (auto* s : {&controller_, &controlled_})
    quic::drop_received_for_testing((*s)->shared()->endpoint()->endpoint, 0, 7);
}

}  // namespace
