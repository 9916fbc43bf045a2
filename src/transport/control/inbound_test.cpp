#include "transport/control/inbound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/runtime/task_group.hpp"
#include "platform/runtime/test_support.hpp"
#include "transport/control/frame_reader.hpp"
#include "transport/control/handshake.hpp"
#include "transport/control/test_streams.hpp"
#include "transport/control/test_support.hpp"

namespace control {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
using P = protocol::InputPayload;
using protocol::EdgeDirection;
using runtime::testing::eventually;
using runtime::testing::run;
using testing::MemoryLink;
using testing::MemoryRecvStream;
using testing::RecordingInput;

constexpr std::uint64_t ALL = KNOWN_CAPABILITIES;
constexpr std::uint64_t NO_LEASE = ALL & ~(1u << cap::INPUT_LEASE);
constexpr std::uint64_t NO_ACK = ALL & ~(1u << cap::INPUT_APPLIED_ACK);
constexpr std::uint64_t NO_TRUST = ALL & ~(1u << cap::TRUST_REVOCATION);

std::string frame_text(const char* text) {
  return std::string("ERR_TRANSPORT_CONTROL_FRAME: ") + text;
}

// A stand-in for the pacer thread: takes handoff commands and answers them as told.
class TestPacer {
 public:
  enum class Mode { Answer, Fail, Drop, Silent };
  TestPacer(ControlChannel& channel, Mode mode) : channel_(channel), mode_(mode) {
    thread_ = std::thread([this] { loop(); });
  }
  ~TestPacer() {
    stop_ = true;
    thread_.join();
  }
  int taken() const { return taken_.load(); }

 private:
  void loop() {
    while (!stop_) {
      if (mode_ != Mode::Silent) {
        if (auto command = channel_.take_handoff_command()) {
          ++taken_;
          if (mode_ == Mode::Answer) command->completion.send(TextResult{});
          if (mode_ == Mode::Fail)
            command->completion.send(std::unexpected(std::string("warp failed")));
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  ControlChannel& channel_;
  Mode mode_;
  std::atomic<bool> stop_{false};
  std::atomic<int> taken_{0};
  std::thread thread_;
};

// The controlled side of a session: its inbound loop runs on the channel; the test is the
// controlling peer at the other end of the stream.
struct Controlled {
  runtime::Runtime rt{2, 1};
  util::FakeClock clock;
  std::shared_ptr<InputOwner> owner = std::make_shared<InputOwner>();
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
  std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
  std::shared_ptr<ControlNeighbours> neighbours;  // none: no clipboard, no transfer cache
  ChannelContext context{&rt, owner, input, neighbours, &clock};
  std::shared_ptr<transport::SessionMetrics> metrics =
      std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<ControlChannel> channel = ControlChannel::create(
      std::make_unique<testing::MemorySendStream>(link->a_to_b), metrics, context);
  MemoryRecvStream peer_in{link->a_to_b};
  runtime::TaskGroup group{rt.executor()};
  std::atomic<bool> ended{false};
  std::optional<ControlResult<void>> result;  // written before `ended`

  explicit Controlled(std::uint64_t caps = ALL, std::shared_ptr<ControlNeighbours> n = nullptr)
      : neighbours(std::move(n)) {
    EXPECT_TRUE(channel->set_negotiated({1, 6, caps}));
    channel->set_peer_platform(protocol::RuntimePlatform::Macos);
  }
  ~Controlled() {
    group.abort();
    group.wait_blocking();
    link->a_to_b->end();
    link->b_to_a->end();
  }
  void start() { group.spawn(loop(std::make_unique<MemoryRecvStream>(link->b_to_a))); }
  asio::awaitable<void> loop(std::unique_ptr<MemoryRecvStream> recv) {
    result = co_await run_control_session(std::move(recv), channel);
    ended = true;
  }
  ControlResult<void> finish() {
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    return result.value_or(ControlResult<void>{});
  }
  void send(const M& message) { run(rt, link->b_to_a->write_all(encode_frame(message).value())); }
  M read() {
    auto frame = run(rt, read_control_frame(peer_in));
    EXPECT_TRUE(frame) << frame.error().display();
    return frame.value_or(M{M::FileQuery{}});
  }
  // Nothing was answered before this heartbeat's acknowledgement, and the loop goes on.
  void expect_silent_and_alive() {
    send(M{M::Heartbeat{4242}});
    EXPECT_EQ(read(), (M{M::HeartbeatAck{4242}}));
  }
  // Takes input under `epoch` through a HandoffBegin answered by the pacer.
  void take(std::uint64_t epoch, std::optional<EdgeDirection> edge = EdgeDirection::Left) {
    TestPacer pacer(*channel, TestPacer::Mode::Answer);
    send(M{M::HandoffBegin{epoch, edge, 500'000}});
    EXPECT_EQ(read(), (M{M::HandoffResult{epoch, true, std::nullopt}}));
  }
  void press(std::uint64_t epoch, std::uint64_t seq, P payload) {
    send(M{M::ReliableInput{epoch, {seq, 0, std::move(payload)}}});
    EXPECT_EQ(read(), (M{M::InputApplied{AckChannel::ReliableInput, seq}}));
  }
};

TEST(InboundRefusal, EveryKindWithAndWithoutItsCapability) {
  struct Case {
    const char* name;
    std::uint64_t caps;
    M message;
    std::optional<M> reply;  // none: nothing is answered
    const char* fatal;       // non-empty: the loop ends with this Protocol text
  };
  const protocol::InputEvent wheel{1, 0, P{P::Wheel{0, 120}}};
  const std::vector<Case> cases = {
      {"Hello", ALL, M{M::Hello{LOCAL_PROTOCOL_VERSION}}, {}, "控制流握手帧不能重复"},
      {"HelloAck", ALL, M{M::HelloAck{LOCAL_PROTOCOL_VERSION}}, {}, "控制流握手帧不能重复"},
      {"RuntimeSummary",
       ALL,
       M{M::RuntimeSummary{local_runtime_summary()}},
       {},
       "控制流握手帧不能重复"},
      {"LegacyInput", ALL, M{M::LegacyInput{wheel}}, {}, "输入缺少安全交接代次，请升级对端"},
      {"Release", ALL, M{M::Release{}}, M{M::ReleaseAck{}}, ""},
      {"ReleaseAck", ALL, M{M::ReleaseAck{}}, {}, ""},
      {"InputApplied", ALL, M{M::InputApplied{AckChannel::PointerDatagram, 64}}, {}, ""},
      {"InputApplied unnegotiated",
       NO_ACK,
       M{M::InputApplied{AckChannel::ReliableInput, 1}},
       {},
       "远端发送了未协商的输入注入确认"},
      {"LegacyPointerHandoff",
       ALL,
       M{M::LegacyPointerHandoff{}},
       {},
       "旧版指针交接没有输入租约，请升级对端"},
      {"LegacyPointerHandoff unnegotiated",
       NO_LEASE,
       M{M::LegacyPointerHandoff{}},
       {},
       "远端发送了未协商的指针边缘交接"},
      {"LegacyReturnEdge", ALL, M{M::LegacyReturnEdge{}}, {}, "旧版返回边缘没有交接代次"},
      {"LegacyReturnEdge unnegotiated",
       NO_LEASE,
       M{M::LegacyReturnEdge{}},
       {},
       "远端发送了未协商的指针边缘返回"},
      {"HandoffBegin unnegotiated", NO_LEASE, M{M::HandoffBegin{1, {}, 0}}, {}, "未协商输入租约"},
      {"HandoffCancel unnegotiated", NO_LEASE, M{M::HandoffCancel{1}}, {}, "未协商输入租约"},
      {"HandoffResult", ALL, M{M::HandoffResult{1, true, {}}}, {}, ""},
      {"HandoffResult unnegotiated",
       NO_LEASE,
       M{M::HandoffResult{1, true, {}}},
       {},
       "未协商输入租约"},
      {"ReliableInput without a lease", ALL, M{M::ReliableInput{1, wheel}}, {}, ""},
      {"ReliableInput unnegotiated", NO_LEASE, M{M::ReliableInput{1, wheel}}, {}, "未协商输入租约"},
      {"PointerBoundary", ALL, M{M::PointerBoundary{1, EdgeDirection::Left, 0}}, {}, ""},
      {"PointerBoundary unnegotiated",
       NO_LEASE,
       M{M::PointerBoundary{1, EdgeDirection::Left, 0}},
       {},
       "未协商输入租约"},
      {"LeaseRenew", ALL, M{M::LeaseRenew{1, 1}}, M{M::LeaseRenewAck{1, 1, false}}, ""},
      {"LeaseRenew unnegotiated", NO_LEASE, M{M::LeaseRenew{1, 1}}, {}, "未协商输入租约"},
      {"LeaseRenewAck", ALL, M{M::LeaseRenewAck{1, 1, true}}, {}, ""},
      {"LeaseRenewAck unnegotiated",
       NO_LEASE,
       M{M::LeaseRenewAck{1, 1, true}},
       {},
       "未协商输入租约"},
      {"StopPair", ALL, M{M::StopPair{}}, M{M::StopPairAck{}}, ""},
      {"StopPair unnegotiated", NO_TRUST, M{M::StopPair{}}, {}, "远端发送了未协商的可信关系撤销"},
      {"StopPairAck", ALL, M{M::StopPairAck{}}, {}, ""},
      {"StopPairAck unnegotiated",
       NO_TRUST,
       M{M::StopPairAck{}},
       {},
       "远端发送了未协商的可信关系撤销确认"},
      {"UserDisconnect", ALL, M{M::UserDisconnect{}}, M{M::UserDisconnectAck{}}, ""},
      {"UserDisconnectAck", ALL, M{M::UserDisconnectAck{}}, {}, ""},
      {"Heartbeat", ALL, M{M::Heartbeat{9}}, M{M::HeartbeatAck{9}}, ""},
      {"HeartbeatAck", ALL, M{M::HeartbeatAck{9}}, {}, ""},
      {"ClipboardText", ALL, M{M::ClipboardText{"hi"}}, {}, ""},
      {"FileOffer", ALL, M{M::FileOffer{"{}"}}, {}, ""},
      {"FileDelete", ALL, M{M::FileDelete{"id"}}, {}, ""},
      {"FileQuery without a cache", ALL, M{M::FileQuery{}}, {}, ""},
  };
  for (const auto& c : cases) {
    Controlled s(c.caps);
    s.start();
    s.send(c.message);
    if (*c.fatal != '\0') {
      auto result = s.finish();
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), frame_text(c.fatal)) << c.name;
      continue;
    }
    if (c.reply) {
      EXPECT_EQ(s.read(), *c.reply) << c.name;
    }
    s.expect_silent_and_alive();
    EXPECT_EQ(s.metrics->reliable_frames_received.load(), 2u) << c.name;
  }
}

TEST(Inbound, AfterAReleaseInputIsRefusedAndTheStreamsEndIsNoError) {
  {
    Controlled s;
    s.start();
    s.send(M{M::UserDisconnect{}});
    EXPECT_EQ(s.read(), (M{M::UserDisconnectAck{}}));
    EXPECT_TRUE(s.channel->closing.load());
    EXPECT_TRUE(s.channel->peer_disconnected.load());
    s.link->b_to_a->end();
    EXPECT_TRUE(s.finish()) << "the peer closing after it released is the normal end";
  }
  {
    Controlled s;
    s.start();
    s.link->b_to_a->end();
    auto result = s.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "ERR_TRANSPORT_CONTROL_TRANSPORT: stream ended by peer");
  }
  {
    Controlled s;
    s.start();
    s.send(M{M::Release{}});
    EXPECT_EQ(s.read(), (M{M::ReleaseAck{}}));
    s.send(M{M::LegacyInput{{1, 0, P{P::Wheel{0, 1}}}}});
    EXPECT_EQ(s.finish().error(), ControlError::protocol("远端释放后仍发送输入"));
  }
}

TEST(Inbound, HandoffBeginWithAPacerThatAnswersFailsDropsOrStaysSilent) {
  struct Case {
    TestPacer::Mode mode;
    const char* error;  // empty: taken
  };
  const Case cases[] = {
      {TestPacer::Mode::Answer, ""},
      {TestPacer::Mode::Fail, "ERR_TRANSPORT_INJECTION: warp failed"},
      {TestPacer::Mode::Drop, "ERR_TRANSPORT_CONTROL_TRANSPORT: 物理指针交接已取消"},
      {TestPacer::Mode::Silent, "ERR_TRANSPORT_CONTROL_TRANSPORT: 物理指针交接超时"},
  };
  for (const auto& c : cases) {
    Controlled s;
    s.start();
    TestPacer pacer(*s.channel, c.mode);
    s.send(M{M::HandoffBegin{5, EdgeDirection::Top, 250'000}});
    const bool taken = *c.error == '\0';
    EXPECT_EQ(
        s.read(),
        (M{M::HandoffResult{5, true, taken ? std::nullopt : std::optional<std::string>(c.error)}}));
    EXPECT_EQ(s.channel->lease->owns(5), taken);
    EXPECT_EQ(s.owner->holder().has_value(), taken) << "a failed handoff gives the lease back";
    EXPECT_EQ(s.channel->controller_edge.load(), taken ? 3 : 0);
    EXPECT_EQ(s.channel->handoff->highest_begin_epoch.load(), 5u);
    s.expect_silent_and_alive();
  }
}

TEST(Inbound, HandoffEpochsAndCancels) {
  Controlled s;
  s.start();
  s.take(3, std::nullopt);
  EXPECT_EQ(s.channel->controller_edge.load(), 0) << "no entry edge given";

  s.send(M{M::HandoffBegin{3, EdgeDirection::Left, 0}});
  EXPECT_EQ(s.read(), (M{M::HandoffResult{3, true, frame_text("交接代次重复或已过期")}}));
  s.send(M{M::HandoffBegin{4, EdgeDirection::Left, 0}});
  EXPECT_EQ(s.read(), (M{M::HandoffResult{4, true, frame_text("ERR_TRANSPORT_LEASE_CONFLICT")}}));
  EXPECT_EQ(s.channel->handoff->highest_begin_epoch.load(), 4u) << "the epoch is still recorded";
  EXPECT_TRUE(s.channel->lease->owns(3)) << "the lease stays as it was";

  s.send(M{M::HandoffCancel{9}});
  EXPECT_EQ(s.read(), (M{M::HandoffResult{9, false, frame_text("取消交接代次不匹配")}}));
  s.send(M{M::HandoffCancel{4}});
  EXPECT_EQ(s.read(), (M{M::HandoffResult{4, false, std::nullopt}})) << "accepted, owns nothing";
  {
    TestPacer pacer(*s.channel, TestPacer::Mode::Answer);
    s.send(M{M::HandoffCancel{3}});
    EXPECT_EQ(s.read(), (M{M::HandoffResult{3, false, std::nullopt}}));
  }
  EXPECT_FALSE(s.owner->holder());
  s.take(5);
  EXPECT_EQ(s.channel->controller_edge.load(), 1);
}

TEST(Inbound, ReturnReportsAndRenewalAnswersAreFiltered) {
  Controlled s;
  s.start();
  auto& handoff = *s.channel->handoff;
  handoff.current_epoch = 7;
  s.send(M{M::PointerBoundary{6, EdgeDirection::Right, 10}});
  s.expect_silent_and_alive();
  EXPECT_FALSE(handoff.return_edge_filled.load());
  s.send(M{M::PointerBoundary{7, EdgeDirection::Right, 250'000}});
  s.expect_silent_and_alive();
  auto edge = s.channel->take_return_edge();
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, (std::pair{EdgeDirection::Right, 0.25}));

  auto [tx, rx] = runtime::oneshot<bool>();
  handoff.pending_renewal.with([&](auto& slot) { slot = PendingRenewal{7, 2, std::move(tx)}; });
  s.send(M{M::LeaseRenewAck{7, 1, true}});
  s.send(M{M::LeaseRenewAck{6, 2, true}});
  s.expect_silent_and_alive();
  EXPECT_TRUE(handoff.pending_renewal.with([](auto& slot) { return slot.has_value(); }));
  s.send(M{M::LeaseRenewAck{7, 2, true}});
  EXPECT_EQ(rx.receive_blocking(), true);
}

TEST(Inbound, RenewalsAndInputUnderTheLease) {
  Controlled s;
  s.start();
  s.take(2);
  s.send(M{M::LeaseRenew{2, 1}});
  EXPECT_EQ(s.read(), (M{M::LeaseRenewAck{2, 1, true}}));
  s.send(M{M::LeaseRenew{2, 1}});
  EXPECT_EQ(s.read(), (M{M::LeaseRenewAck{2, 1, false}})) << "the same sequence again";
  s.press(2, 1, P{P::Wheel{0, 120}});
  s.send(M{M::ReliableInput{1, {2, 0, P{P::Wheel{0, 120}}}}});
  s.expect_silent_and_alive();
  s.clock.advance(3s);
  s.send(M{M::ReliableInput{2, {3, 0, P{P::Wheel{0, 120}}}}});
  s.expect_silent_and_alive();
  EXPECT_EQ(s.input->applied().size(), 1u) << "other epochs and an expired lease apply nothing";
}

TEST(Inbound, AnEventRemoteInputRefusesGetsNoAnswerAndTheSessionGoesOn) {
  Controlled s;
  s.start();
  s.take(2);
  s.input->refuse_applies(1);
  s.send(M{M::ReliableInput{2, {1, 0, P{P::Key{protocol::KeyboardKey::hid(7, 0x46), true}}}}});
  s.expect_silent_and_alive();
  s.press(2, 2, P{P::Key{protocol::KeyboardKey::hid(7, 4), true}});
  EXPECT_EQ(s.input->applied().size(), 1u);
  EXPECT_TRUE(s.owner->holder()) << "input stays with the peer";
}

TEST(Inbound, AKeyFromAPeerWithoutAKeyboardPlatformEndsTheSession) {
  Controlled s;
  s.channel->set_peer_platform(protocol::RuntimePlatform::Linux);
  s.start();
  s.take(2);
  s.send(M{M::ReliableInput{2, {1, 0, P{P::Key{protocol::KeyboardKey::hid(7, 4), true}}}}});
  EXPECT_EQ(s.finish().error(), ControlError::protocol("ERR_TRANSPORT_KEYBOARD_PLATFORM_UNKNOWN"));
  EXPECT_FALSE(s.owner->holder()) << "the session's end gave the lease back";
}

TEST(Inbound, TheControllerPlatformIsPinnedOnce) {
  Controlled s;
  ASSERT_TRUE(s.channel->lease->pin_controller_platform(protocol::RuntimePlatform::Windows));
  s.start();
  EXPECT_EQ(s.finish().error(),
            ControlError::protocol("ERR_TRANSPORT_CONTROLLER_PLATFORM_CHANGED"));
}

// Lets one query in before the answering task's `at`-th operation on the turns' flags, as a
// query on another thread may come between any two of them.
struct Stepper {
  int at = 0;
  int ops = 0;
  bool in_task = false;
  bool injected = false;
  std::function<void()> query;
};
Stepper* stepper = nullptr;

struct SteppedFlag {
  SteppedFlag(bool v) : value(v) {}  // as the atomic is built
  void store(bool v) {
    step();
    value = v;
  }
  bool load() {
    step();
    return value;
  }
  bool exchange(bool v) {
    step();
    return std::exchange(value, v);
  }
  bool value;

 private:
  static void step() {
    if (!stepper || !stepper->in_task || stepper->injected || stepper->ops++ != stepper->at) return;
    stepper->injected = true;
    stepper->query();
  }
};

TEST(AnswerTurns, AQueryBetweenAnyTwoStepsOfTheAnsweringTaskIsAnswered) {
  for (int at = 0;; ++at) {
    AnswerTurns<SteppedFlag> turns;
    int queries = 0, answered_up_to = 0, tasks = 0;
    Stepper st;
    st.at = at;
    st.query = [&] {
      ++queries;
      if (turns.query()) ++tasks;
    };
    stepper = &st;
    st.query();  // the first query starts the task
    ASSERT_EQ(tasks, 1);
    while (tasks > 0) {
      --tasks;
      st.in_task = true;
      while (turns.next()) {
        EXPECT_EQ(tasks, 0) << "two tasks answering, query before step " << at;
        answered_up_to = queries;  // the listing comes after these
      }
      st.in_task = false;
    }
    stepper = nullptr;
    EXPECT_EQ(answered_up_to, queries) << "query before step " << at << " not answered";
    if (!st.injected) break;  // every step of the task's life had its turn
  }
}

// The transfer side of the controlled machine: its file list, which the test changes at will.
// Each record names its listing, the frames the loop had received when it was taken, and its
// place in that listing.
class ListingNeighbours final : public ControlNeighbours {
 public:
  bool clipboard_sync_enabled() override { return false; }
  void write_remote_text(const std::string&) override {}
  void handle_remote_file_offer(const std::string&, const std::string&) override {}
  void handle_remote_file_delete(const std::string&, const std::string&) override {}
  std::optional<std::vector<std::string>> list_local_files() override {
    std::lock_guard lock(mutex_);
    const std::uint64_t received = frames_received ? frames_received->load() : 0;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      out.push_back(std::to_string(listings_) + " " + std::to_string(received) + " " +
                    std::to_string(i) + " " + std::to_string(files_.size()) + " " + files_[i]);
    }
    ++listings_;
    return out;
  }
  void set_files(std::vector<std::string> files) {
    std::lock_guard lock(mutex_);
    files_ = std::move(files);
  }
  const std::atomic<std::uint64_t>* frames_received = nullptr;

 private:
  std::mutex mutex_;
  std::vector<std::string> files_;
  std::uint64_t listings_ = 0;
};

struct FileRecord {
  std::uint64_t listing = 0, received = 0, index = 0, count = 0;
  std::string name;
};
FileRecord parse_record(const M& offer) {
  FileRecord r;
  if (const auto* o = std::get_if<M::FileOffer>(&offer.value)) {
    std::istringstream in(o->json);
    in >> r.listing >> r.received >> r.index >> r.count >> r.name;
  }
  return r;
}

// The peer asks for the list in bursts, the list changing between and during them, and asks
// again the moment it has its answer, while the answering task may be finishing: each query is
// answered by a whole listing taken after it arrived, one listing at a time, and the peer
// ends every round with the list as it stands.
TEST(Inbound, EveryFileQueryGetsAWholeListTakenAfterIt) {
  auto files = std::make_shared<ListingNeighbours>();
  Controlled s(ALL, files);
  files->frames_received = &s.metrics->reliable_frames_received;
  s.start();
  constexpr int ROUNDS = 400;
  constexpr int BURST = 4;
  auto peer = [&]() -> asio::awaitable<std::string> {
    const auto query = encode_frame(M{M::FileQuery{}}).value();
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < BURST; ++i) burst.insert(burst.end(), query.begin(), query.end());
    std::uint64_t sent = 0;
    std::optional<FileRecord> last;  // the record read before, while its listing goes on
    for (int round = 0; round < ROUNDS; ++round) {
      std::vector<std::string> current;
      for (int half = 0; half < 2; ++half) {
        current.clear();
        for (int f = 0; f <= (round + half) % 3; ++f)
          current.push_back("r" + std::to_string(round) + "h" + std::to_string(half) + "f" +
                            std::to_string(f));
        files->set_files(current);
        (void)co_await s.link->b_to_a->write_all(burst);
        sent += BURST;
      }
      // Read answers until one that was listed after the last query is whole.
      std::vector<std::string> answer;
      for (;;) {
        auto frame = co_await runtime::with_timeout(read_control_frame(s.peer_in), 2s);
        if (!frame) co_return "round " + std::to_string(round) + ": no answer after a query";
        if (!*frame) co_return frame->error().display();
        const auto r = parse_record(**frame);
        const bool continues = last && last->listing == r.listing && last->index + 1 == r.index;
        const bool starts = (!last || last->index + 1 == last->count) && r.index == 0;
        if (!continues && !starts) co_return "round " + std::to_string(round) + ": answers mixed";
        if (r.index == 0) answer.clear();
        answer.push_back(r.name);
        last = r;
        if (r.received >= sent && r.index + 1 == r.count) break;
      }
      if (answer != current) co_return "round " + std::to_string(round) + ": not the list";
    }
    co_return "";
  };
  EXPECT_EQ(run(s.rt, peer()), "");
}

// Held input: however control or the session ends, what the peer pressed is released once,
// the owner is clear and another session can take input.
TEST(HeldInput, EveryEndReleasesShiftAndTheLeftButtonOnce) {
  enum class End { StreamEnds, Release, StopPair, UserDisconnect, HandoffCancel, FutureDropped };
  const std::pair<End, const char*> ends[] = {
      {End::StreamEnds, "peer ends the stream"},
      {End::Release, "Release"},
      {End::StopPair, "StopPair"},
      {End::UserDisconnect, "UserDisconnect"},
      {End::HandoffCancel, "HandoffCancel"},
      {End::FutureDropped, "future destroyed"},
  };
  for (const auto& [end, name] : ends) {
    Controlled s;
    s.start();
    s.take(8);
    s.press(8, 1, P{P::Key{protocol::KeyboardKey::hid(7, 0xE1), true}});
    s.press(8, 2, P{P::PointerButton{protocol::PointerButton::Left, true}});
    switch (end) {
      case End::StreamEnds:
        s.link->b_to_a->end();
        EXPECT_FALSE(s.finish()) << name;
        break;
      case End::Release:
        s.send(M{M::Release{}});
        EXPECT_EQ(s.read(), (M{M::ReleaseAck{}})) << name;
        break;
      case End::StopPair:
        s.send(M{M::StopPair{}});
        EXPECT_EQ(s.read(), (M{M::StopPairAck{}})) << name;
        EXPECT_TRUE(s.channel->peer_revoked_trust.load());
        break;
      case End::UserDisconnect:
        s.send(M{M::UserDisconnect{}});
        EXPECT_EQ(s.read(), (M{M::UserDisconnectAck{}})) << name;
        break;
      case End::HandoffCancel: {
        TestPacer pacer(*s.channel, TestPacer::Mode::Answer);
        s.send(M{M::HandoffCancel{8}});
        EXPECT_EQ(s.read(), (M{M::HandoffResult{8, false, std::nullopt}})) << name;
        break;
      }
      case End::FutureDropped: {
        TestPacer silent(*s.channel, TestPacer::Mode::Silent);
        s.send(M{M::HandoffCancel{8}});  // the loop now waits for the pacer
        ASSERT_TRUE(eventually([&] {
          return s.channel->handoff->handoff_command.with([](auto& c) { return c.has_value(); });
        }));
        s.group.abort();
        s.group.wait_blocking();
        break;
      }
    }
    EXPECT_TRUE(eventually([&] { return !s.owner->holder(); })) << name;
    EXPECT_EQ(s.input->released(), 2u) << name;
    auto other = std::make_shared<InputLease>(s.owner, s.input, s.clock);
    EXPECT_TRUE(other->reserve(100)) << name;
  }
}

}  // namespace
}  // namespace control
