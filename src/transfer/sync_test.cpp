// The installed handles are process-wide and set once, so this binary installs one cache and
// one application handle for all its tests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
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
  for (const std::string& id : {own.file_id, peer_id, unknown}) handle_remote_file_delete(id);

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

// A flood of offers or deletes writes a bounded number of lines and, once its window has
// ended, one line with the exact number of the others; each kind has its own budget, and a
// new window writes in full again. Every message is still applied and shown.
TEST(PeerFileSync, AFloodOfOffersOrDeletesWritesABoundedLog) {
  auto& w = world();
  util::FakeClock clock;
  std::vector<std::string> lines;
  PeerFileLog log(clock, [&](std::string_view line) { lines.emplace_back(line); });
  constexpr std::size_t CAP = PeerFileLog::LINES_PER_WINDOW;
  const auto id = [](std::size_t n) { return fmt::format("{:032x}", 0xf10dd0000 + n); };
  const auto offer = [&](std::size_t n) {
    TransferFileInfo r;
    r.file_id = id(n);
    r.file_name = fmt::format("f{}", n);
    r.uploader_device_name = "Flood";
    handle_remote_file_offer(r.to_json(), "mq-flood-log", log);
  };
  const auto offer_line = [](std::size_t n) {
    return fmt::format("收到来自对端的文件共享 Offer: f{} (Flood)", n);
  };
  const auto count = [&](const char* name) { return w.app.events.named(name).size(); };
  const std::size_t received = count("transfer-peer-file-received");
  const std::size_t deleted = count("transfer-peer-file-deleted");

  // What one connect brings is written in full.
  std::size_t n = 0;
  for (; n < CAP; ++n) offer(n);
  ASSERT_EQ(lines.size(), CAP);
  EXPECT_EQ(lines.back(), offer_line(CAP - 1));
  // The rest of the window writes no offer lines, but a delete still has its own.
  for (; n < CAP + 700; ++n) offer(n);
  EXPECT_EQ(lines.size(), CAP);
  handle_remote_file_delete(id(0), log);
  EXPECT_EQ(lines.size(), CAP + 1);
  EXPECT_EQ(lines.back(), "收到来自对端的文件删除广播: " + id(0));
  clock.advance(PeerFileLog::WINDOW - std::chrono::milliseconds(1));
  offer(n++);
  EXPECT_EQ(lines.size(), CAP + 1) << "still inside the window";

  // The next offer after the window names the 701 it left out and opens a new window.
  clock.advance(std::chrono::milliseconds(1));
  lines.clear();
  for (std::size_t i = 0; i < CAP; ++i) offer(n++);
  ASSERT_EQ(lines.size(), CAP + 1);
  EXPECT_EQ(lines[0], "event=peer_file_log_suppressed kind=offer count=701 window_ms=60000");
  EXPECT_EQ(lines[1], offer_line(n - CAP));

  // A flood of deletes: its summary comes with the next message of any kind once the window
  // has ended.
  clock.advance(PeerFileLog::WINDOW);
  lines.clear();
  for (std::size_t i = 0; i < CAP + 3; ++i) handle_remote_file_delete(id(i), log);
  EXPECT_EQ(lines.size(), CAP);
  clock.advance(PeerFileLog::WINDOW);
  offer(n++);
  ASSERT_EQ(lines.size(), CAP + 2);
  EXPECT_EQ(lines[CAP], "event=peer_file_log_suppressed kind=delete count=3 window_ms=60000");
  EXPECT_EQ(lines[CAP + 1], offer_line(n - 1));

  EXPECT_EQ(count("transfer-peer-file-received"), received + n);
  EXPECT_EQ(count("transfer-peer-file-deleted"), deleted + 1 + CAP + 3);
  EXPECT_TRUE(w.cache->get_peer_file(id(n - 1)));
  EXPECT_FALSE(w.cache->get_peer_file(id(0))) << "every delete is applied";
  for (std::size_t i = 0; i < n; ++i) w.cache->remove_peer_file(id(i));
}

}  // namespace
}  // namespace transfer
