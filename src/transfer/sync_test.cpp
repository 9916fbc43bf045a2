// The installed handles are process-wide and set once, so this binary installs one cache and
// one application handle for all its tests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/test_support.hpp"
#include "platform/runtime/test_support.hpp"
#include "platform/shell.hpp"
#include "platform/shell/test_app.hpp"
#include "transfer/cache.hpp"
#include "transfer/peer_file_log.hpp"
#include "transfer/transfer.hpp"
#include "transport/control/channel.hpp"
#include "transport/control/frame_reader.hpp"
#include "transport/control/test_streams.hpp"
#include "transport/control/test_support.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace transfer {
namespace {

namespace fs = std::filesystem;
using M = control::ControlMessage;

std::string read_log() {
  std::ifstream in(diagnostics::app_log_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using FakeApp = platform::testing::TestApp;

struct World {
  fs::path dir;
  std::shared_ptr<TransferCacheService> cache;
  FakeApp app;
  World() {
    char tmpl[] = "/tmp/marlune-sync-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cache = std::make_shared<TransferCacheService>(*TransferCacheService::create(dir / "data"));
    init_transfer_service(cache, &app);
  }
  ~World() { fs::remove_all(dir); }
  TransferFileInfo share(const std::string& name) {
    fs::path p = dir / name;
    std::ofstream(p) << name;
    return *cache->upload_file(p.string(), "mq-me", "Desk");
  }
};

World& world() {
  static World w;
  return w;
}

TEST(PeerFileSync, OffersEveryLocalFileThenOneQuery) {
  auto& w = world();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "empty cache" : "three files");
    if (round == 1) {
      for (const char* name : {"a.txt", "b.txt", "c.txt"}) w.share(name);
    }
    runtime::Runtime rt{2, 1};
    auto link = std::make_shared<control::testing::MemoryLink>();
    control::ChannelContext context{&rt, std::make_shared<control::InputOwner>(),
                                    std::make_shared<control::testing::RecordingInput>(), nullptr};
    auto channel = control::ControlChannel::create(
        std::make_unique<control::testing::MemorySendStream>(link->a_to_b),
        std::make_shared<transport::SessionMetrics>(), context);
    control::testing::MemoryRecvStream peer{link->a_to_b};
    runtime::testing::run(rt, push_local_files(channel));
    std::set<std::string> offered;
    for (std::size_t i = 0; i < w.cache->list_local_files().size(); ++i) {
      auto frame = runtime::testing::run(rt, control::read_control_frame(peer));
      ASSERT_TRUE(frame) << frame.error().display();
      auto* offer = std::get_if<M::FileOffer>(&frame->value);
      ASSERT_NE(offer, nullptr);
      offered.insert(offer->json);
    }
    std::set<std::string> expected;
    for (const auto& record : w.cache->list_local_files()) expected.insert(record.to_json());
    EXPECT_EQ(offered, expected);
    auto last = runtime::testing::run(rt, control::read_control_frame(peer));
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<M::FileQuery>(last->value));
  }
}

TEST(PeerFileSync, OffersAreStoredAndShownAndBadOnesChangeNothing) {
  auto& w = world();
  const std::string id = "abcdefabcdefabcdefabcdefabcdef01";
  const std::string minimal = R"({"fileId":")" + id +
                              R"(","fileName":"peer.txt","fileSize":4,"fastHash":"h",)"
                              R"("createdAtMillis":7,"isInstant":false})";
  const std::size_t before = w.app.events.named("transfer-peer-file-received").size();
  for (const std::string& bad :
       {std::string("{not json"),
        std::string(R"({"fileId":"../x","fileName":"p","fileSize":4,)"
                    R"("fastHash":"h","createdAtMillis":7,"isInstant":false})"),
        std::string(R"({"fileId":"ABCDEFABCDEFABCDEFABCDEFABCDEF01","fileName":"p","fileSize":4,)"
                    R"("fastHash":"h","createdAtMillis":7,"isInstant":false})")}) {
    handle_remote_file_offer(bad, "mq-peer");
  }
  EXPECT_EQ(w.app.events.named("transfer-peer-file-received").size(), before);
  EXPECT_EQ(w.cache->list_files().size(), w.cache->list_local_files().size());

  handle_remote_file_offer(minimal, "mq-peer");
  handle_remote_file_offer(minimal, "mq-peer");
  auto stored = w.cache->get_peer_file(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->file_name, "peer.txt");
  EXPECT_EQ(stored->uploader_device_name, "");
  auto shown = w.app.events.named("transfer-peer-file-received");
  ASSERT_EQ(shown.size(), before + 2);
  EXPECT_EQ(shown.back().dump(), stored->to_ordered_json().dump());
  EXPECT_NE(read_log().find("收到来自对端的文件共享 Offer: peer.txt ()"), std::string::npos);
}

TEST(PeerFileSync, ADeleteRemovesOwnFilesAndPeerRecordsAndIsAlwaysShown) {
  auto& w = world();
  const auto own = w.share("mine.txt");
  const std::string peer_id = "99999999999999999999999999999999";
  TransferFileInfo offered;
  offered.file_id = peer_id;
  offered.file_name = "theirs";
  w.cache->add_peer_file(offered, "mq-peer");
  const std::string unknown = "00000000000000000000000000000077";
  for (const std::string& id : {own.file_id, peer_id, unknown})
    handle_remote_file_delete(id, "mq-peer");

  EXPECT_FALSE(w.cache->is_locally_cached(own.file_id));
  EXPECT_FALSE(fs::exists(own.cache_path));
  EXPECT_FALSE(w.cache->get_peer_file(peer_id));
  auto deleted = w.app.events.named("transfer-peer-file-deleted");
  ASSERT_GE(deleted.size(), 3u);
  EXPECT_EQ(deleted[deleted.size() - 3], own.file_id);
  EXPECT_EQ(deleted.back(), unknown);
  const auto log = read_log();
  EXPECT_NE(log.find("该文件为本机上传，正在执行本地物理缓存删除: " + own.file_id),
            std::string::npos);
  EXPECT_NE(log.find("收到来自对端的文件删除广播: " + unknown), std::string::npos);
  EXPECT_EQ(log.find("该文件为本机上传，正在执行本地物理缓存删除: " + unknown), std::string::npos);
}

// Over the sending device's limit an offer changes nothing and is neither logged nor shown,
// whatever uploader it names (here each its own, or none); the cache logs one line naming the
// device. A refresh of a held id still lands and is shown, and another device's session has
// room of its own.
TEST(PeerFileSync, AnOfferOverThePeersLimitIsDroppedUnshown) {
  auto& w = world();
  diagnostics::testing::LogTail log("transfer");
  auto record = [](std::size_t n) {
    TransferFileInfo r;
    r.file_id = fmt::format("{:032x}", 0xf100d0000 + n);
    r.file_name = fmt::format("flood {}", n);
    r.uploader_device_id = n % 2 == 0 ? "" : fmt::format("mq-flood-{}", n);
    r.uploader_device_name = "Flood";
    return r;
  };
  constexpr std::size_t LIMIT = TransferCacheService::PEER_RECORD_LIMIT;
  for (std::size_t n = 0; n + 1 < LIMIT; ++n) {
    ASSERT_TRUE(w.cache->add_peer_file(record(n), "mq-flood"));
  }
  const auto received = [&] { return w.app.events.named("transfer-peer-file-received").size(); };
  const std::size_t before = received();

  handle_remote_file_offer(record(LIMIT - 1).to_json(), "mq-flood");  // the last one that fits
  handle_remote_file_offer(record(LIMIT).to_json(), "mq-flood");
  handle_remote_file_offer(record(LIMIT + 1).to_json(), "mq-flood");
  auto refreshed = record(3);
  refreshed.file_name = "flood 3 again";
  handle_remote_file_offer(refreshed.to_json(), "mq-flood");
  handle_remote_file_offer(record(LIMIT + 2).to_json(), "mq-other");

  EXPECT_TRUE(w.cache->get_peer_file(record(LIMIT - 1).file_id));
  EXPECT_FALSE(w.cache->get_peer_file(record(LIMIT).file_id));
  EXPECT_FALSE(w.cache->get_peer_file(record(LIMIT + 1).file_id));
  EXPECT_EQ(w.cache->get_peer_file(refreshed.file_id), refreshed);
  EXPECT_EQ(w.cache->get_peer_file(record(LIMIT + 2).file_id), record(LIMIT + 2));
  EXPECT_EQ(received(), before + 3);
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{
                fmt::format("收到来自对端的文件共享 Offer: flood {} (Flood)", LIMIT - 1),
                fmt::format("event=peer_offers_dropped reason=record_limit peer=mq-flood limit={}",
                            LIMIT),
                "收到来自对端的文件共享 Offer: flood 3 again (Flood)",
                fmt::format("收到来自对端的文件共享 Offer: flood {} (Flood)", LIMIT + 2)}));
  for (std::size_t n = 0; n < LIMIT + 3; ++n) w.cache->remove_peer_file(record(n).file_id);
}

// Work scheduled for an instant, run when the test moves the clock to it.
class FakeSchedule {
 public:
  explicit FakeSchedule(util::FakeClock& clock) : clock_(clock) {}
  PeerFileLog::Schedule schedule() {
    return [this](std::chrono::steady_clock::time_point at, std::function<void()> work) {
      due_.emplace(at, std::move(work));
    };
  }
  /// Moves the clock on and runs the work that has come due, in the order of its instants.
  void advance(std::chrono::steady_clock::duration d) {
    clock_.advance(std::chrono::duration_cast<std::chrono::microseconds>(d));
    while (!due_.empty() && due_.begin()->first <= clock_.now()) {
      auto work = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      work();
    }
  }
  std::size_t waiting() const { return due_.size(); }

 private:
  util::FakeClock& clock_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
};

// Device ids as sessions authenticate them, and how the summary names them.
const std::string FLOODER = "mq-f100df100df100df100df100df100d00";
const std::string HONEST = "mq-0000000000000000000000000000001a";
constexpr std::string_view FLOODER_SHOWN = "mq-f100df10";

struct LogWorld {
  util::FakeClock clock;
  FakeSchedule timers{clock};
  std::vector<std::string> lines;
  PeerFileLog log{clock, timers.schedule(),
                  [this](std::string_view line) { lines.emplace_back(line); }};
};

std::string flood_id(std::size_t n) { return fmt::format("{:032x}", 0xf10dd0000 + n); }

void offer(std::size_t n, const std::string& source, PeerFileLog& log) {
  TransferFileInfo r;
  r.file_id = flood_id(n);
  r.file_name = fmt::format("f{}", n);
  r.uploader_device_name = "Flood";
  handle_remote_file_offer(r.to_json(), source, log);
}

std::string offer_line(std::size_t n) {
  return fmt::format("收到来自对端的文件共享 Offer: f{} (Flood)", n);
}

std::string summary(std::string_view kind, std::uint64_t count) {
  return fmt::format("event=peer_file_log_suppressed kind={} count={} window_ms=60000 peer={}",
                     kind, count, FLOODER_SHOWN);
}

// A flood of offers or deletes writes a bounded number of lines and, once its window has
// ended, one line with the exact number of the others; each kind has its own budget, and a
// new window writes in full again. A line arriving after the window, before its timer has
// run, brings the summary first. Every message is still applied and shown.
TEST(PeerFileSync, AFloodOfOffersOrDeletesWritesABoundedLog) {
  auto& w = world();
  LogWorld l;
  auto& lines = l.lines;
  constexpr std::size_t CAP = PeerFileLog::LINES_PER_WINDOW;
  const auto count = [&](const char* name) { return w.app.events.named(name).size(); };
  const std::size_t received = count("transfer-peer-file-received");
  const std::size_t deleted = count("transfer-peer-file-deleted");

  // What one connect brings is written in full.
  std::size_t n = 0;
  for (; n < CAP; ++n) offer(n, FLOODER, l.log);
  ASSERT_EQ(lines.size(), CAP);
  EXPECT_EQ(lines.back(), offer_line(CAP - 1));
  // The rest of the window writes no offer lines, but a delete still has its own.
  for (; n < CAP + 700; ++n) offer(n, FLOODER, l.log);
  EXPECT_EQ(lines.size(), CAP);
  handle_remote_file_delete(flood_id(0), FLOODER, l.log);
  EXPECT_EQ(lines.size(), CAP + 1);
  EXPECT_EQ(lines.back(), "收到来自对端的文件删除广播: " + flood_id(0));
  l.clock.advance(PeerFileLog::WINDOW - std::chrono::milliseconds(1));
  offer(n++, FLOODER, l.log);
  EXPECT_EQ(lines.size(), CAP + 1) << "still inside the window";

  // The next offer after the window names the 701 it left out and opens a new window.
  l.clock.advance(std::chrono::milliseconds(1));
  lines.clear();
  for (std::size_t i = 0; i < CAP; ++i) offer(n++, FLOODER, l.log);
  ASSERT_EQ(lines.size(), CAP + 1);
  EXPECT_EQ(lines[0], summary("offer", 701));
  EXPECT_EQ(lines[1], offer_line(n - CAP));
  l.timers.advance({});
  EXPECT_EQ(lines.size(), CAP + 1) << "the timer of that window finds it summed up";

  // A flood of deletes, summed up by its timer.
  l.timers.advance(PeerFileLog::WINDOW);
  lines.clear();
  for (std::size_t i = 0; i < CAP + 3; ++i) handle_remote_file_delete(flood_id(i), FLOODER, l.log);
  EXPECT_EQ(lines.size(), CAP);
  l.timers.advance(PeerFileLog::WINDOW);
  offer(n++, FLOODER, l.log);
  ASSERT_EQ(lines.size(), CAP + 2);
  EXPECT_EQ(lines[CAP], summary("delete", 3));
  EXPECT_EQ(lines[CAP + 1], offer_line(n - 1));

  EXPECT_EQ(count("transfer-peer-file-received"), received + n);
  EXPECT_EQ(count("transfer-peer-file-deleted"), deleted + 1 + CAP + 3);
  EXPECT_TRUE(w.cache->get_peer_file(flood_id(n - 1)));
  EXPECT_FALSE(w.cache->get_peer_file(flood_id(0))) << "every delete is applied";
  for (std::size_t i = 0; i < n; ++i) w.cache->remove_peer_file(flood_id(i));
}

// A flood that stops is summed up when its window ends, with nothing more arriving: one
// timer per flooded window, none for a window that left nothing out, and the ended windows
// are forgotten. Work that outlives its log does nothing.
TEST(PeerFileSync, AFloodThatStopsIsSummedUpWhenItsWindowEnds) {
  auto& w = world();
  constexpr std::size_t CAP = PeerFileLog::LINES_PER_WINDOW;
  {
    LogWorld l;
    for (std::size_t n = 0; n < CAP; ++n) offer(n, FLOODER, l.log);
    EXPECT_EQ(l.timers.waiting(), 0u) << "nothing left out yet";
    for (std::size_t n = CAP; n < CAP + 5; ++n) offer(n, FLOODER, l.log);
    EXPECT_EQ(l.timers.waiting(), 1u);

    l.timers.advance(PeerFileLog::WINDOW - std::chrono::milliseconds(1));
    EXPECT_EQ(l.lines.size(), CAP);
    l.timers.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(l.lines.size(), CAP + 1);
    EXPECT_EQ(l.lines.back(), summary("offer", 5));
    EXPECT_EQ(l.log.windows(), 0u);
    // The next flood starts a budget of its own, and is summed up once.
    for (std::size_t n = 0; n < CAP + 2; ++n) offer(n, FLOODER, l.log);
    l.timers.advance(PeerFileLog::WINDOW);
    l.timers.advance(PeerFileLog::WINDOW);
    ASSERT_EQ(l.lines.size(), 2 * CAP + 2);
    EXPECT_EQ(l.lines.back(), summary("offer", 2));
  }
  {
    util::FakeClock clock;
    FakeSchedule timers(clock);
    std::size_t written = 0;
    {
      PeerFileLog log(clock, timers.schedule(), [&](std::string_view) { ++written; });
      for (std::size_t n = 0; n < CAP + 1; ++n) offer(n, FLOODER, log);
    }
    timers.advance(PeerFileLog::WINDOW);
    EXPECT_EQ(written, CAP);
  }
  for (std::size_t n = 0; n < CAP + 5; ++n) w.cache->remove_peer_file(flood_id(n));
}

// A flooding device spends only its own budgets: another device's offers and deletes are
// written line by line meanwhile, in their order, and are in no summary; the windows of
// devices that went quiet are forgotten with the next line.
TEST(PeerFileSync, AFloodingPeerSpendsOnlyItsOwnBudget) {
  auto& w = world();
  const auto own = w.share("flooded.txt");
  constexpr std::size_t CAP = PeerFileLog::LINES_PER_WINDOW;
  const auto honest_id = [](std::size_t n) { return fmt::format("{:032x}", 0xa0e5700000 + n); };
  LogWorld l;
  std::vector<std::string> honest;
  for (std::size_t n = 0; n < 3 * CAP; ++n) {
    offer(n, FLOODER, l.log);
    handle_remote_file_delete(flood_id(n), FLOODER, l.log);
    if (n % 100 == 0) {
      TransferFileInfo r;
      r.file_id = honest_id(n);
      r.file_name = fmt::format("h{}", n);
      r.uploader_device_name = "Honest";
      handle_remote_file_offer(r.to_json(), HONEST, l.log);
      handle_remote_file_delete(honest_id(n), HONEST, l.log);
      honest.push_back(fmt::format("收到来自对端的文件共享 Offer: h{} (Honest)", n));
      honest.push_back("收到来自对端的文件删除广播: " + honest_id(n));
    }
  }
  handle_remote_file_delete(own.file_id, HONEST, l.log);
  honest.push_back("收到来自对端的文件删除广播: " + own.file_id);
  honest.push_back("该文件为本机上传，正在执行本地物理缓存删除: " + own.file_id);
  l.timers.advance(PeerFileLog::WINDOW);

  std::vector<std::string> honest_seen;
  std::size_t flooder_lines = 0;
  for (const auto& line : l.lines) {
    const bool from_honest = line.find("(Honest)") != std::string::npos ||
                             line.find("0a0e57") != std::string::npos ||
                             line.find(own.file_id) != std::string::npos;
    if (from_honest)
      honest_seen.push_back(line);
    else if (!line.starts_with("event="))
      ++flooder_lines;
  }
  EXPECT_EQ(honest_seen, honest);
  EXPECT_EQ(flooder_lines, 2 * CAP);
  ASSERT_EQ(l.lines.size(), 2 * CAP + honest.size() + 2);
  EXPECT_EQ(l.lines[l.lines.size() - 2], summary("offer", 2 * CAP));
  EXPECT_EQ(l.lines.back(), summary("delete", 2 * CAP));
  EXPECT_EQ(l.log.windows(), 0u);

  // Many devices' windows, each ended: gone once the next line comes, timer or not.
  LogWorld many;
  for (int d = 0; d < 50; ++d) offer(0, fmt::format("mq-{:032x}", d), many.log);
  EXPECT_EQ(many.log.windows(), 50u);
  many.clock.advance(PeerFileLog::WINDOW);
  offer(1, HONEST, many.log);
  EXPECT_EQ(many.log.windows(), 1u);
  EXPECT_EQ(many.lines.size(), 51u) << "none left anything out";
  for (std::size_t n = 0; n < 2; ++n) w.cache->remove_peer_file(flood_id(n));
}

// A peer's texts are cut short where they enter a log line, on a character boundary; the
// record kept and the events shown hold them whole.
TEST(PeerFileSync, APeersLongTextsAreCutInItsLinesButKeptWhole) {
  auto& w = world();
  std::string wide;
  for (int i = 0; i < 30'000; ++i) wide += "é";
  TransferFileInfo long_name;
  long_name.file_id = flood_id(900);
  long_name.file_name = std::string(100'000, 'n');
  long_name.uploader_device_name = "Desk";
  TransferFileInfo long_device = long_name;
  long_device.file_id = flood_id(901);
  long_device.file_name = "a.txt";
  long_device.uploader_device_name = wide;
  const std::string long_id(2'000'000, 'd');
  struct Case {
    const char* name;
    std::function<void(PeerFileLog&)> send;
    std::string head;  // what the line begins with
    std::string tail;  // and ends with
  };
  const std::string offered = "收到来自对端的文件共享 Offer: ";
  const std::vector<Case> cases = {
      {"a long file name",
       [&](PeerFileLog& log) { handle_remote_file_offer(long_name.to_json(), HONEST, log); },
       offered + "nnnn", " (Desk)"},
      {"a long device name",
       [&](PeerFileLog& log) { handle_remote_file_offer(long_device.to_json(), HONEST, log); },
       offered + "a.txt (éé", ")"},
      {"a long id to delete",
       [&](PeerFileLog& log) { handle_remote_file_delete(long_id, HONEST, log); },
       "收到来自对端的文件删除广播: dddd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWorld l;
    c.send(l.log);
    ASSERT_EQ(l.lines.size(), 1u);
    const auto& line = l.lines[0];
    EXPECT_LT(line.size(), c.head.size() + 2 * diagnostics::MAX_REMOTE_TEXT_BYTES + 64);
    EXPECT_TRUE(line.starts_with(c.head)) << line.substr(0, 80);
    EXPECT_TRUE(line.ends_with(c.tail)) << line;
    EXPECT_TRUE(util::is_valid_utf8(line));
  }
  EXPECT_EQ(w.cache->get_peer_file(long_name.file_id), long_name);
  EXPECT_EQ(w.cache->get_peer_file(long_device.file_id), long_device);
  const auto shown = w.app.events.named("transfer-peer-file-received");
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2]["fileName"], long_name.file_name);
  EXPECT_EQ(shown.back()["uploaderDeviceName"], wide);
  EXPECT_EQ(w.app.events.named("transfer-peer-file-deleted").back(), long_id);
  for (const auto& r : {long_name, long_device}) w.cache->remove_peer_file(r.file_id);
}

}  // namespace
}  // namespace transfer
