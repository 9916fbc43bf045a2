// A peer for the multi-process input tests: a transport service on <ip>, its identity and
// trusted store in <dir>, driven by line commands on standard input.
//
//   input_peer controller|controlled <ip> <dir>
//   trust <public key hex> | hold <address:port> | quit
//
// Output: "ready <port> <public key hex>", "ok <cmd>" or "fail <cmd> <error>". The controller
// prints "renewed <ns>" for each renewal the peer confirmed; the controlled side, whose
// desktop is simulated, prints "held <n> <ns>" whenever the number of keys and buttons held
// down on it changes. <ns> is the monotonic clock, which every namespace shares.
//
// "hold" (controller): connect, take the pointer at the peer's left edge and press Shift, A
// and the left button.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "identity/identity.hpp"
#include "input/injector.hpp"
#include "input/remote_input.hpp"
#include "input/sim_held.hpp"
#include "pairing/store.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "topology/display_cache.hpp"
#include "transport/control/channel.hpp"
#include "transport/test_hooks.hpp"
#include "transport/transport.hpp"
#include "util/hex.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::InputEvent;
using protocol::InputPayload;
using protocol::KeyboardKey;

constexpr std::uint64_t EPOCH = 10;

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

long long nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

class NullSink final : public util::EventSink {
 public:
  void emit(std::string_view, const util::OrderedJson&) override {}
};

/// The simulated desktop's remote input, reporting the held count after every change.
class ReportingInput final : public control::RemoteInput {
 public:
  ReportingInput(std::shared_ptr<control::RemoteInput> inner,
                 std::shared_ptr<platform::SimWorld> world)
      : inner_(std::move(inner)), world_(std::move(world)) {}
  control::ControlResult<bool> apply_reliable_input(protocol::InputState& state,
                                                    const protocol::InputEvent& event) override {
    auto r = inner_->apply_reliable_input(state, event);
    report();
    return r;
  }
  control::ControlResult<void> release_remote_input(protocol::InputState& state) override {
    auto r = inner_->release_remote_input(state);
    report();
    return r;
  }
  void invalidate_pointer_cache() override { inner_->invalidate_pointer_cache(); }
  std::expected<void, std::string> inject_pointer_move(std::int32_t dx, std::int32_t dy) override {
    return inner_->inject_pointer_move(dx, dy);
  }
  std::expected<std::unique_ptr<control::HandoffPlacement>, std::string> begin_pointer_handoff(
      protocol::EdgeDirection edge, double ratio) override {
    return inner_->begin_pointer_handoff(edge, ratio);
  }

 private:
  void report() {
    const auto held = input::testing::held_after(world_->posts()).count();
    if (held_.exchange(held) != held)
      say("held " + std::to_string(held) + " " + std::to_string(nanos(Clock::now())));
  }
  std::shared_ptr<control::RemoteInput> inner_;
  std::shared_ptr<platform::SimWorld> world_;
  std::atomic<std::size_t> held_{0};
};

template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(rt.executor()), std::move(body), asio::use_future).get();
}

std::optional<std::string> authenticated(const transport::TransportService& s) {
  for (const auto& v : s.status().sessions)
    if (v.state == transport::TransportSessionState::authenticated) return v.session_id;
  return std::nullopt;
}

std::expected<void, std::string> hold(runtime::Runtime& rt, transport::TransportService& service,
                                      const std::string& address, std::atomic<bool>& stop,
                                      std::thread& watcher) {
  if (auto r = service.connect("disc-peer", address); !r) return std::unexpected(r.error());
  const auto end = Clock::now() + 15s;
  std::optional<std::string> id;
  while (!(id = authenticated(service))) {
    if (Clock::now() > end) return std::unexpected(std::string("not authenticated"));
    std::this_thread::sleep_for(10ms);
  }
  if (auto r = run(
          rt, service.begin_pointer_edge_handoff(*id, EPOCH, protocol::EdgeDirection::Left, 0.5));
      !r)
    return r;
  const InputEvent held[] = {
      {1, 0, {InputPayload::Key{KeyboardKey::hid(7, 0xE1), true}}},
      {2, 0, {InputPayload::Key{KeyboardKey::hid(7, 0x04), true}}},
      {3, 0, {InputPayload::PointerButton{protocol::PointerButton::Left, true}}},
  };
  for (const auto& e : held)
    if (auto r = run(rt, service.send_reliable_input(*id, EPOCH, e)); !r) return r;
  // The renewals the peer confirms, as they come (the controller renews every 750 ms).
  auto live = service.shared()->active(*id);
  auto channel = live && live->control ? live->control->channel() : nullptr;
  if (!channel) return std::unexpected(std::string("no control channel"));
  watcher = std::thread([channel, &stop] {
    std::optional<Clock::time_point> last;
    while (!stop) {
      auto c = channel->handoff->confirmed_renewal.with([](const auto& r) { return r; });
      if (c && c->at != last) {
        last = c->at;
        say("renewed " + std::to_string(nanos(c->at)));
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    say("fail usage: input_peer controller|controlled <ip> <dir>");
    return 2;
  }
  const std::string role = argv[1];
  const std::filesystem::path dir = argv[3];
  auto identity = identity::DeviceIdentityService::load_or_create(dir);
  auto store = pairing::TrustedDeviceStore::load(dir);
  if (!identity || !store) {
    say("fail identity or trusted store");
    return 1;
  }
  const auto key = identity->local_identity()->public_key;

  runtime::Runtime rt(2, 1);
  auto world = platform::SimWorld::create();
  world->set_displays({platform::SimDisplay{1, {0, 0, 1440, 900}, 1440, 900, 0, {}}});
  auto desktop = std::make_shared<platform::SimDesktop>(world);
  auto injector = std::make_shared<input::MacOsInjector>(
      desktop, std::make_shared<topology::DisplayCache>(desktop));
  injector->swap_authorized(true);

  control::ChannelContext context;
  context.runtime = &rt;
  context.owner = std::make_shared<control::InputOwner>();
  context.input = std::make_shared<ReportingInput>(input::make_remote_input(injector), world);
  NullSink sink;
  auto service = transport::TransportService::start(
      {sink, util::SystemClock::instance(), *identity, *store,
       std::make_shared<transport::testing_support::NoHooks>(), [](std::string_view) {}},
      rt.executor(), {asio::ip::make_address(argv[2]), 0}, context);
  auto bundle = service.shared()->endpoint();
  if (!bundle) {
    say("fail no endpoint");
    return 1;
  }
  say("ready " + std::to_string(bundle->endpoint.local_endpoint().port()) + " " +
      util::hex_encode(key));

  std::atomic<bool> stop{false};
  std::thread watcher;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "quit") break;
    std::expected<void, std::string> result;
    if (cmd == "trust") {
      auto bytes = util::hex_decode(arg);
      if (!bytes || bytes->size() != 32) {
        result = std::unexpected(std::string("bad key"));
      } else if (auto r = (*store)->upsert(std::span<const std::uint8_t, 32>(bytes->data(), 32),
                                           "Peer", 1);
                 !r) {
        result = std::unexpected(r.error().display());
      }
    } else if (cmd == "hold" && role == "controller" && !watcher.joinable()) {
      result = hold(rt, service, arg, stop, watcher);
    } else {
      result = std::unexpected(std::string("unknown command"));
    }
    say(result ? "ok " + cmd : "fail " + cmd + " " + result.error());
  }
  stop = true;
  if (watcher.joinable()) watcher.join();
  service.shutdown();
  service.wait_stopped();
  rt.shutdown();
  return 0;
}
