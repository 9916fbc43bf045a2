// The lab's scripted peer (see peer.hpp). As a paired device it keeps its identity and trust
// store in --data, pairs with a real program by that program's device code, holds a session
// with it through the program's own transport and sends file messages when told: offers,
// deletes, a flood of deletes for ids it never offered, or offers and deletes whose texts are
// as long as a control frame allows. It reads one command a line on standard input and answers
// each with one line; the lab's labpeer.py drives it.

#include "peer.hpp"

#include <signal.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "identity/identity.hpp"
#include "pairing/service.hpp"
#include "platform/runtime/runtime.hpp"
#include "transfer/record.hpp"
#include "transport/control/channel.hpp"
#include "transport/control/neighbours.hpp"
#include "transport/control/remote_input.hpp"
#include "transport/transport.hpp"
#include "util/event_sink.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace lab_peer {

std::optional<asio::ip::udp::endpoint> parse_target(std::string_view text,
                                                    std::uint16_t default_port) {
  std::string host(text);
  std::uint16_t port = default_port;
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    try {
      const auto value = std::stoul(host.substr(colon + 1));
      if (value == 0 || value > 65535) return std::nullopt;
      port = static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    host.resize(colon);
  }
  asio::error_code error;
  auto address = asio::ip::make_address_v4(host, error);
  if (error) return std::nullopt;
  return asio::ip::udp::endpoint(address, port);
}

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using M = control::ControlMessage;

constexpr std::string_view USAGE =
    "usage: marlune_lab_peer --data DIR [--name NAME] identity\n"
    "       marlune_lab_peer --data DIR [--name NAME] peer   (commands on standard input)\n"
    "       marlune_lab_peer connect-flood ADDRESS SECONDS [PARALLEL]\n";

/// The name a new identity takes; the tool has no desktop to ask.
class FixedName final : public identity::ComputerNameSource {
 public:
  explicit FixedName(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> query(std::string_view) const override { return name_; }

 private:
  std::string name_;
};

/// A lab peer is never controlled: whatever input arrives is refused.
class NoInput final : public control::RemoteInput {
 public:
  control::ControlResult<bool> apply_reliable_input(protocol::InputState&,
                                                    const protocol::InputEvent&) override {
    return std::unexpected(control::ControlError::injection("lab peer takes no input"));
  }
  control::ControlResult<void> release_remote_input(protocol::InputState&) override { return {}; }
  void invalidate_pointer_cache() override {}
  std::expected<void, std::string> inject_pointer_move(std::int32_t, std::int32_t) override {
    return std::unexpected(std::string("lab peer takes no input"));
  }
  std::expected<std::unique_ptr<control::HandoffPlacement>, std::string> begin_pointer_handoff(
      protocol::EdgeDirection, double) override {
    return std::unexpected(std::string("lab peer takes no input"));
  }
};

/// The files this peer offers (answered to every file query, as a real peer's list is) and
/// what the other side announced.
class Shelf final : public control::ControlNeighbours {
 public:
  bool clipboard_sync_enabled() override { return false; }
  void write_remote_text(const std::string&) override {}
  void handle_remote_file_offer(const std::string&, const std::string&) override {}
  void handle_remote_file_delete(const std::string&, const std::string&) override {}
  std::optional<std::vector<std::string>> list_local_files() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, json] : offered_) out.push_back(json);
    return out;
  }
  void add(const std::string& id, std::string json) {
    std::lock_guard lock(mutex_);
    offered_[id] = std::move(json);
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    offered_.erase(id);
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, json] : offered_) out.push_back(id);
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> offered_;
};

/// Pairing marks its sessions paired; nothing else of the program's neighbours is here.
class Hooks final : public transport::SessionHooks {
 public:
  explicit Hooks(pairing::PairingService pairing) : pairing_(std::move(pairing)) {}
  void reset_clipboard_sync() override {}
  void start_peer_file_sync(const std::shared_ptr<transport::LiveControl>&) override {}
  void sync_files_with_peer(const std::shared_ptr<transport::LiveControl>&) override {}
  void mark_paired_by_device_id(std::string_view device_id) override {
    pairing_.mark_paired_by_device_id(std::string(device_id));
  }
  std::expected<void, std::string> delete_trusted(std::string_view device_id) override {
    auto r = pairing_.delete_trusted(std::string(device_id));
    if (!r) return std::unexpected(r.error().display());
    return {};
  }

 private:
  pairing::PairingService pairing_;
};

/// 16 random bytes as 32 lower-case hex digits, from a generator seeded once: a flood needs
/// ids nobody offered, not secret ones, and a system call for each would slow it.
class IdSource {
 public:
  IdSource() {
    std::array<std::uint8_t, 8> seed{};
    (void)util::fill_random(seed);
    std::uint64_t value = 0;
    for (auto b : seed) value = value << 8 | b;
    engine_.seed(value);
  }
  std::string next() {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t v = engine_();
      for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return util::hex_encode(bytes);
  }

 private:
  std::mt19937_64 engine_;
};

std::string error_line(std::string_view text) { return "error " + std::string(text); }

std::string identity_line(const identity::DeviceIdentityService& identity) {
  auto status = identity.status();
  auto local = identity.local_identity();
  if (!status || !local) return error_line((status ? local.error() : status.error()).display());
  auto j = status->to_json();
  j["publicKey"] = util::hex_encode(local->public_key);
  return "identity " + j.dump();
}

class Peer {
 public:
  Peer(const std::filesystem::path& dir, identity::DeviceIdentityService identity)
      : rt_(2, 1),
        identity_(identity),
        pairing_(pairing::PairingService::start(
            dir, identity, std::make_shared<util::NullEventSink>(), pairing_options())) {
    control::ChannelContext context;
    context.runtime = &rt_;
    context.owner = std::make_shared<control::InputOwner>();
    context.input = std::make_shared<NoInput>();
    context.neighbours = shelf_;
    transport_.emplace(transport::TransportService::start(
        {events_, util::SystemClock::instance(), identity_, pairing_.shared()->store(),
         std::make_shared<Hooks>(pairing_)},
        rt_.executor(), {asio::ip::address_v4::any(), std::uint16_t{0}}, std::move(context)));
  }

  void stop() {
    transport_->shutdown();
    transport_->wait_stopped();
    pairing_.stop();
    rt_.shutdown();
  }
  const transport::TransportService& transport() const { return *transport_; }

  /// One command line; the answer line.
  std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    if (word == "pair" && args.size() == 2) return pair(args[0], args[1]);
    if (word == "connect" && args.size() == 1) return connect(args[0]);
    if (word == "offer" && args.size() == 1) return offer(number(args[0]));
    if (word == "delete") return remove(args);
    if (word == "delete-offered" && args.empty()) return remove(shelf_->ids());
    if (word == "delete-long" && args.size() == 2)
      return delete_long(number(args[0]), number(args[1]));
    if (word == "offer-long" && args.size() == 3)
      return offer_long(args[0], number(args[1]), number(args[2]));
    if (word == "flood-deletes" && (args.size() == 1 || args.size() == 2))
      return flood_deletes(number(args[0]), args.size() == 2 ? number(args[1]) : 1);
    if (word == "status" && args.empty()) return "status " + transport_->status().to_json().dump();
    return error_line("unknown command: " + line);
  }

 private:
  static pairing::PairingOptions pairing_options() {
    // Only outgoing pairings: the listener the service insists on takes any free port.
    pairing::PairingOptions options;
    options.port = 0;
    return options;
  }
  static std::uint64_t number(const std::string& text) {
    try {
      return std::stoull(text);
    } catch (const std::exception&) {
      return 0;
    }
  }

  std::string pair(const std::string& address, const std::string& code) {
    const std::string discovery = "lab-" + address;
    auto started = pairing_.start_outgoing(discovery, {address + ":24816"}, code);
    if (!started) return error_line(started.error().display());
    std::string id;
    for (const auto& s : started->sessions) {  // newest first
      if (s.discovery_id == discovery && pairing::is_active(s.state)) {
        id = s.session_id;
        break;
      }
    }
    bool confirmed = false;
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      const auto status = pairing_.shared()->status();
      const auto* s = status.find(id);
      if (!s) return error_line("the pairing session is gone");
      using S = pairing::PairingSessionState;
      if (s->state == S::awaiting_confirmation && !confirmed) {
        confirmed = true;
        if (auto r = pairing_.confirm(id); !r) return error_line(r.error().display());
      } else if (s->state == S::paired) {
        return "paired " + s->remote_device_id.value_or("");
      } else if (!pairing::is_active(s->state)) {
        return error_line(fmt::format("{} {}", s->error_code.value_or(""), s->error.value_or("")));
      }
    }
    return error_line("no pairing within 30 s");
  }

  std::string connect(const std::string& address) {
    const std::string discovery = "lab-" + address;
    auto started = transport_->connect(discovery, address + ":24816");
    if (!started) return error_line(started.error());
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      for (const auto& v : transport_->status().sessions) {
        if (v.discovery_id != discovery) continue;
        if (v.state == transport::TransportSessionState::authenticated)
          return "authenticated " + v.to_json().dump();
        if (v.state == transport::TransportSessionState::failed ||
            v.state == transport::TransportSessionState::closed)
          return error_line(v.error.value_or("the session ended"));
        break;  // the newest session of this target decides
      }
    }
    return error_line("no authenticated session within 20 s");
  }

  std::shared_ptr<control::ControlChannel> channel() const {
    for (const auto& [id, live] : transport_->shared()->active_sessions())
      if (auto ch = live.control ? live.control->channel() : nullptr; ch && !ch->closing.load())
        return ch;
    return nullptr;
  }

  /// Sends each message in turn, awaiting its write; answers how many went and the error that
  /// stopped the rest.
  template <class Make>
  std::pair<std::uint64_t, std::optional<std::string>> send_each(std::uint64_t count, Make make) {
    auto ch = channel();
    if (!ch) return {0, "no authenticated session"};
    auto body =
        [ch, count,
         make]() mutable -> asio::awaitable<std::pair<std::uint64_t, std::optional<std::string>>> {
      for (std::uint64_t i = 0; i < count; ++i) {
        M message = make(i);
        if (auto sent = co_await ch->sender->send(std::move(message)); !sent)
          co_return std::pair{i, std::optional(sent.error().display())};
      }
      co_return std::pair{count, std::optional<std::string>()};
    };
    return rt_.spawn_joinable(body()).wait();
  }

  std::string offer(std::uint64_t n) {
    const auto me = identity_.status();
    if (!me) return error_line(me.error().display());
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    std::vector<std::string> ids;
    std::vector<std::string> jsons;
    for (std::uint64_t i = 0; i < n; ++i) {
      transfer::TransferFileInfo r;
      r.file_id = ids_.next();
      r.file_name = fmt::format("lab note {:05d}.txt", next_file_++);
      r.file_size = 100 + i % 900;
      r.fast_hash = ids_.next() + ids_.next();
      r.created_at_millis = now - i;
      r.cache_path = fmt::format("/lab-peer/cache/{}_{}", r.file_id.substr(0, 8), r.file_name);
      r.source_path = "/lab-peer/files/" + r.file_name;
      r.uploader_device_id = me->device_id;
      r.uploader_device_name = me->display_name;
      ids.push_back(r.file_id);
      jsons.push_back(r.to_json());
      shelf_->add(r.file_id, jsons.back());
    }
    auto [sent, error] =
        send_each(n, [&jsons](std::uint64_t i) { return M{M::FileOffer{jsons[i]}}; });
    if (error) return error_line(fmt::format("after {} offers: {}", sent, *error));
    std::string line = fmt::format("offered {}", n);
    for (const auto& id : ids) line += " " + id;
    return line;
  }

  std::string remove(std::vector<std::string> ids) {
    for (const auto& id : ids) shelf_->remove(id);
    auto [sent, error] =
        send_each(ids.size(), [&ids](std::uint64_t i) { return M{M::FileDelete{ids[i]}}; });
    if (error) return error_line(fmt::format("after {} deletes: {}", sent, *error));
    return fmt::format("deleted {}", sent);
  }

  /// Text number `n` of `bytes` bytes: the number, then letters with an "é" now and then.
  static std::string long_text(std::uint64_t n, std::uint64_t bytes) {
    std::string text = fmt::format("{:08d}-", n);
    text.reserve(bytes);
    while (text.size() + 2 <= bytes) text += text.size() % 16 == 0 ? "\xc3\xa9" : "x";
    if (text.size() < bytes) text += 'x';
    text.resize(bytes);
    return text;
  }

  /// `count` FileDeletes, each for an id of `bytes` bytes that nobody offered.
  std::string delete_long(std::uint64_t count, std::uint64_t bytes) {
    auto [sent, error] = send_each(
        count, [bytes](std::uint64_t i) { return M{M::FileDelete{long_text(i, bytes)}}; });
    if (error) return error_line(fmt::format("after {} deletes: {}", sent, *error));
    return fmt::format("deleted {}", sent);
  }

  /// `count` offers of plausible records whose `field` (id, name or device: the file id, the
  /// file name or the uploader's device name) is `bytes` bytes long; kept off the shelf.
  std::string offer_long(const std::string& field, std::uint64_t bytes, std::uint64_t count) {
    const auto me = identity_.status();
    if (!me) return error_line(me.error().display());
    if (field != "id" && field != "name" && field != "device")
      return error_line("offer-long id|name|device BYTES COUNT");
    std::vector<std::string> jsons;
    for (std::uint64_t i = 0; i < count; ++i) {
      transfer::TransferFileInfo r;
      r.file_id = ids_.next();
      r.file_name = fmt::format("lab long {:05d}.txt", next_file_++);
      r.file_size = 100;
      r.fast_hash = ids_.next() + ids_.next();
      r.created_at_millis = 1;
      r.uploader_device_id = me->device_id;
      r.uploader_device_name = me->display_name;
      std::string& chosen = field == "id"     ? r.file_id
                            : field == "name" ? r.file_name
                                              : r.uploader_device_name;
      chosen = long_text(i, bytes);
      jsons.push_back(r.to_json());
    }
    auto [sent, error] =
        send_each(count, [&jsons](std::uint64_t i) { return M{M::FileOffer{jsons[i]}}; });
    if (error) return error_line(fmt::format("after {} offers: {}", sent, *error));
    return fmt::format("offered {}", sent);
  }

  /// FileDeletes of ids nobody offered for `seconds`, `inflight` sends waiting at a time.
  std::string flood_deletes(std::uint64_t seconds, std::uint64_t inflight) {
    auto ch = channel();
    if (!ch) return error_line("no authenticated session");
    if (seconds == 0 || inflight == 0) return error_line("flood-deletes SECONDS [INFLIGHT]");
    const auto began = Clock::now();
    const auto end = began + std::chrono::seconds(seconds);
    auto sender = [ch, end]() -> asio::awaitable<std::pair<std::uint64_t, std::string>> {
      IdSource ids;
      std::uint64_t sent = 0;
      while (Clock::now() < end) {
        M message{M::FileDelete{ids.next()}};
        if (auto r = co_await ch->sender->send(std::move(message)); !r)
          co_return std::pair{sent, r.error().display()};
        ++sent;
      }
      co_return std::pair{sent, std::string()};
    };
    std::vector<runtime::JoinHandle<std::pair<std::uint64_t, std::string>>> senders;
    for (std::uint64_t i = 0; i < inflight; ++i) senders.push_back(rt_.spawn_joinable(sender()));
    std::uint64_t sent = 0;
    std::string error;
    for (auto& s : senders) {
      auto [n, e] = s.wait();
      sent += n;
      if (error.empty()) error = e;
    }
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    if (!error.empty()) return error_line(fmt::format("after {} deletes: {}", sent, error));
    return fmt::format("flooded sent={} seconds={:.2f} per_second={:.0f}", sent, took, sent / took);
  }

  runtime::Runtime rt_;
  util::NullEventSink events_;
  identity::DeviceIdentityService identity_;
  pairing::PairingService pairing_;
  std::shared_ptr<Shelf> shelf_ = std::make_shared<Shelf>();
  std::optional<transport::TransportService> transport_;
  IdSource ids_;
  std::uint64_t next_file_ = 0;
};

/// The signals that end the peer as "quit" does: its sessions are closed, not dropped. Blocked
/// before any thread starts, so that every thread inherits the mask and only the waiter takes
/// them.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void stop_on_signal(Peer& peer, sigset_t set) {
  std::thread([set, &peer] {
    int sig = 0;
    sigwait(&set, &sig);
    peer.transport().shutdown();
    peer.transport().wait_stopped();
    say("bye");
    std::_Exit(0);
  }).detach();
}

int run_peer(const std::filesystem::path& dir, identity::DeviceIdentityService identity) {
  const sigset_t signals = stop_signals();
  Peer peer(dir, identity);
  stop_on_signal(peer, signals);
  say(identity_line(identity));
  say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    if (line == "quit") break;
    say(peer.run(line));
  }
  peer.stop();
  say("bye");
  return 0;
}

int usage() {
  std::fputs(USAGE.data(), stderr);
  return 2;
}

int main_of(std::vector<std::string> args) {
  std::optional<std::filesystem::path> dir;
  std::string name = "Lab Peer";
  while (args.size() >= 2 && args[0].starts_with("--")) {
    if (args[0] == "--data")
      dir = args[1];
    else if (args[0] == "--name")
      name = args[1];
    else
      return usage();
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  if (args[0] == "connect-flood" && (args.size() == 3 || args.size() == 4)) {
    auto target = parse_target(args[1], transport::TRANSPORT_UDP_PORT);
    const auto seconds = std::strtod(args[2].c_str(), nullptr);
    const auto parallel = args.size() == 4 ? std::strtoul(args[3].c_str(), nullptr, 10) : 8;
    if (!target || seconds <= 0 || parallel == 0) return usage();
    return run_connect_flood(*target, std::chrono::milliseconds(std::llround(seconds * 1000)),
                             static_cast<unsigned>(parallel));
  }
  if (!dir || args.size() != 1 || (args[0] != "identity" && args[0] != "peer")) return usage();
  std::filesystem::create_directories(*dir);
  FixedName names(name);
  auto identity = identity::DeviceIdentityService::load_or_create(*dir, names);
  if (!identity) {
    say(error_line(identity.error().display()));
    return 1;
  }
  if (args[0] == "identity") {
    say(identity_line(*identity));
    return 0;
  }
  return run_peer(*dir, *identity);
}

}  // namespace
}  // namespace lab_peer

int main(int argc, char** argv) {
  return lab_peer::main_of(std::vector<std::string>(argv + 1, argv + argc));
}
