#include "transfer/cache.hpp"

#include <unistd.h>
#include <functional>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/test_support.hpp"
#include "util/io.hpp"
#include "util/json_text.hpp"

namespace transfer {
namespace {

namespace fs = std::filesystem;

class CacheDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-cache-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override {
    util::set_atomic_write_fault_for_tests(0);
    util::set_durable_copy_fault_for_tests(0);
    fs::remove_all(dir_);
  }
  std::string source(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / "src" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  TransferCacheService open() {
    auto s = TransferCacheService::create(dir_ / "data");
    EXPECT_TRUE(s) << s.error();
    return *s;
  }
  std::string manifest_text() {
    return util::read_file(dir_ / "data" / "transfers" / "manifest.json").value_or("<absent>");
  }
  fs::path dir_;
};

TransferFileInfo peer(const std::string& id, const std::string& uploader, std::uint64_t at = 5) {
  TransferFileInfo r;
  r.file_id = id;
  r.file_name = "peer.bin";
  r.uploader_device_id = uploader;
  r.created_at_millis = at;
  return r;
}

TEST_F(CacheDir, StartWritesACompactManifest) {
  auto cache = open();
  EXPECT_EQ(manifest_text(), "{\"files\":{}}");
  auto r = cache.upload_file(source("a.txt", "hello"), "mq-me", "Desk");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(manifest_text().starts_with("{\n  \"files\": {\n"));
  EXPECT_EQ(r->cache_path, (cache.cache_dir() / (r->file_id.substr(0, 8) + "_a.txt")).string());

  // A record whose cached copy vanished is dropped at the next start.
  auto gone = cache.upload_file(source("b.txt", "other"), "mq-me", "Desk");
  ASSERT_TRUE(gone);
  fs::remove(gone->cache_path);
  auto again = open();
  auto files = again.list_local_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], *r);
  EXPECT_EQ(manifest_text(), "{\"files\":{\"" + r->file_id + "\":" + r->to_json() + "}}");
}

TEST_F(CacheDir, InstantUploads) {
  auto cache = open();
  std::string path = source("a.txt", "same bytes");
  auto first = cache.upload_file(path, "mq-me", "Desk");
  ASSERT_TRUE(first);
  std::string other = source("renamed.txt", "same bytes");
  auto second = cache.upload_file(other, "mq-me", "Desk");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_instant);
  EXPECT_EQ(second->file_id, first->file_id);
  EXPECT_EQ(second->file_name, "a.txt");
  EXPECT_EQ(second->source_path, other);
  auto listed = cache.list_files();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].is_instant);
  EXPECT_EQ(listed[0].source_path, path);

  // A candidate whose copy was removed behind the cache's back is not a hit.
  fs::remove(first->cache_path);
  auto third = cache.upload_file(path, "mq-me", "Desk");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->is_instant);
  EXPECT_NE(third->file_id, first->file_id);
  EXPECT_EQ(cache.list_files().size(), 2u);

  auto batch = cache.upload_files({path, (dir_ / "missing").string(), dir_.string()}, "mq", "D");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_TRUE(batch[0].is_instant);
  EXPECT_EQ(cache.upload_file(dir_.string(), "mq", "D").error(),
            "源文件不存在或非普通文件: " + dir_.string());
}

TEST_F(CacheDir, AgeCleaningBoundary) {
  auto cache = open();
  auto r = cache.upload_file(source("a.txt", "x"), "mq-me", "Desk");
  ASSERT_TRUE(r);
  cache.add_peer_file(peer("p1", "mq-peer", r->created_at_millis - 1), "mq-peer");
  std::string before = manifest_text();
  auto none = cache.delete_older_than_millis(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(manifest_text(), before);

  auto kept = cache.delete_older_than_millis(r->created_at_millis);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<std::string>{"p1"});
  EXPECT_TRUE(cache.is_locally_cached(r->file_id));
  auto gone = cache.delete_older_than_millis(r->created_at_millis + 1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::vector<std::string>{r->file_id});
  EXPECT_FALSE(fs::exists(r->cache_path));
}

TEST_F(CacheDir, DeleteNeverLeavesTheCacheFolder) {
  auto cache = open();
  fs::path outside = dir_ / "precious.txt";
  std::ofstream(outside) << "keep";
  auto r = cache.upload_file(source("a.txt", "x"), "mq-me", "Desk");
  ASSERT_TRUE(r);
  // Hand-edit the manifest so the record names a file outside the cache through "..".
  std::string text = manifest_text();
  std::string escaped = (cache.cache_dir() / ".." / ".." / ".." / "precious.txt").string();
  auto pos = text.find(r->cache_path);
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, r->cache_path.size(), escaped);
  ASSERT_TRUE(util::atomic_write_file(cache.manifest_path(), text, 0644));
  std::ofstream(escaped) << "keep";  // the start drops records whose path does not exist
  auto reopened = open();
  ASSERT_TRUE(reopened.is_locally_cached(r->file_id));
  ASSERT_TRUE(reopened.delete_file(r->file_id));
  EXPECT_FALSE(reopened.is_locally_cached(r->file_id));
  EXPECT_TRUE(fs::exists(outside));

  // Ids only a peer offers, or nobody, succeed without writing the manifest.
  reopened.add_peer_file(peer("p", "mq-peer"), "mq-peer");
  std::string before = manifest_text();
  EXPECT_TRUE(reopened.delete_file("p"));
  EXPECT_TRUE(reopened.delete_file("nobody"));
  EXPECT_FALSE(reopened.get_peer_file("p"));
  EXPECT_EQ(manifest_text(), before);
}

TEST_F(CacheDir, ClearAllKeepsSubFolders) {
  auto cache = open();
  ASSERT_TRUE(cache.upload_file(source("a.txt", "x"), "mq-me", "Desk"));
  std::ofstream(cache.cache_dir() / "stray.bin") << "s";
  fs::create_directories(cache.cache_dir() / "sub");
  std::ofstream(cache.cache_dir() / "sub" / "inner") << "i";
  cache.add_peer_file(peer("p", "mq-peer"), "mq-peer");
  ASSERT_TRUE(cache.clear_all());
  EXPECT_TRUE(cache.list_files().empty());
  EXPECT_FALSE(fs::exists(cache.cache_dir() / "stray.bin"));
  EXPECT_TRUE(fs::exists(cache.cache_dir() / "sub" / "inner"));
  EXPECT_EQ(manifest_text(), "{\n  \"files\": {}\n}");
}

TEST_F(CacheDir, VisibleFilesMatchActivePeers) {
  auto cache = open();
  auto local = cache.upload_file(source("a.txt", "x"), "mq-me", "Desk");
  ASSERT_TRUE(local);
  cache.add_peer_file(peer("lower", "mq-abcdef", 1), "mq-abcdef");
  cache.add_peer_file(peer("empty", "", 2), "mq-abcdef");
  cache.add_peer_file(peer(local->file_id, "mq-abcdef", 3), "mq-abcdef");  // hidden by the local
  auto ids = [&](const std::vector<std::string>& active) {
    std::vector<std::string> out;
    for (const auto& r : cache.list_visible_files(active)) out.push_back(r.file_id);
    return out;
  };
  EXPECT_EQ(ids({}), std::vector<std::string>{local->file_id});
  EXPECT_EQ(ids({"MQ-ABCDEF"}), (std::vector<std::string>{local->file_id, "empty", "lower"}));
  EXPECT_EQ(ids({"MQ-ABC"}), (std::vector<std::string>{local->file_id, "empty"}));
  EXPECT_EQ(ids({"mq-abc"}), (std::vector<std::string>{local->file_id, "empty", "lower"}));
  EXPECT_EQ(cache.list_files().size(), 3u);
}

// The listing's result on records whose ids repeat or collide: which record is listed, which
// one wins, and in what order. Local records come from a hand-edited manifest, so one file id
// may stand under two keys, or a key may differ from its record's id.
TEST_F(CacheDir, ListingsOfDuplicateAndCollidingIds) {
  const std::string copy = source("copy.bin", "c");  // every local record's cached copy
  struct Local {
    std::string key, id, tag;
    std::uint64_t at;
  };
  struct Peer {
    std::string id, uploader, tag;
    std::uint64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Local> locals;
    std::vector<Peer> peers;                         // offered in this order
    std::optional<std::vector<std::string>> active;  // none: list_files
    std::vector<std::string> expected;               // tags, in listing order
  };
  constexpr std::uint64_t MAX = ~std::uint64_t{0};
  const std::vector<Case> cases = {
      {"a local record hides a newer peer record of its id",
       {{"x", "x", "L", 1}},
       {{"x", "mq-a", "P", 9}},
       std::nullopt,
       {"L"}},
      {"hidden by the record's id, not by its manifest key",
       {{"k", "x", "L", 5}},
       {{"x", "mq-a", "Px", 9}, {"k", "mq-a", "Pk", 8}},
       std::vector<std::string>{"mq-a"},
       {"Pk", "L"}},
      {"two local records of one id both stay and hide the peer's",
       {{"k1", "x", "L1", 3}, {"k2", "x", "L2", 4}},
       {{"x", "mq-a", "P", 5}},
       std::vector<std::string>{"mq-a"},
       {"L2", "L1"}},
      {"equal times: locals first, each group in key order",
       {{"b", "b", "Lb", 7}, {"a", "a", "La", 7}},
       {{"d", "mq-a", "Pd", 7}, {"c", "mq-a", "Pc", 7}},
       std::nullopt,
       {"La", "Lb", "Pc", "Pd"}},
      {"newest first, times compared unsigned",
       {{"l0", "l0", "L0", 0}},
       {{"pmax", "mq-a", "Pmax", MAX}, {"p1", "mq-a", "P1", 1}, {"pm", "mq-a", "Pm", MAX - 1}},
       std::nullopt,
       {"Pmax", "Pm", "P1", "L0"}},
      {"a re-offer replaces the record, the last one wins",
       {},
       {{"x", "mq-a", "old", 9}, {"y", "mq-a", "Y", 5}, {"x", "mq-b", "new", 1}},
       std::nullopt,
       {"Y", "new"}},
      {"the re-offer from an inactive uploader is not listed",
       {},
       {{"x", "mq-a", "old", 9}, {"x", "mq-b", "new", 1}},
       std::vector<std::string>{"mq-a"},
       {}},
      {"only active uploaders' records, locals hide them all the same",
       {{"x", "x", "L", 1}},
       {{"x", "mq-a", "Px", 9}, {"y", "mq-b", "Py", 8}, {"z", "mq-c", "Pz", 7}},
       std::vector<std::string>{"mq-b", "mq-a"},
       {"Py", "L"}},
      {"no active id: the local records only, duplicates included",
       {{"k1", "x", "L1", 1}, {"k2", "x", "L2", 1}},
       {{"y", "", "P", 9}},
       std::vector<std::string>{},
       {"L1", "L2"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir_ / fmt::format("case{}", n++);
    TransferManifest manifest;
    std::map<std::string, TransferFileInfo> by_tag;
    for (const auto& l : c.locals) {
      TransferFileInfo r{l.id, l.tag, 1, "h", l.at, false, copy, copy, "mq-me", "Desk"};
      manifest.files[l.key] = r;
      by_tag[l.tag] = r;
    }
    fs::create_directories(data / "transfers");
    ASSERT_TRUE(util::atomic_write_file(data / "transfers" / "manifest.json",
                                        manifest_to_compact(manifest), 0644));
    auto cache = TransferCacheService::create(data);
    ASSERT_TRUE(cache);
    for (const auto& p : c.peers) {
      TransferFileInfo r = peer(p.id, p.uploader, p.at);
      r.file_name = p.tag;
      cache->add_peer_file(r, p.uploader);
      by_tag[p.tag] = r;
    }
    std::vector<TransferFileInfo> expected;
    for (const auto& tag : c.expected) expected.push_back(by_tag.at(tag));
    auto listed = c.active ? cache->list_visible_files(*c.active) : cache->list_files();
    EXPECT_EQ(records_to_json(listed), records_to_json(expected));
    if (c.active) {
      EXPECT_EQ(*cache->visible_files_json(*c.active), records_to_json(expected));
    }
  }
}

// The page's listing is written as text; its bytes are those of the records built as JSON
// values and written by dump_lossy, as the listing was answered before, for any content.
TEST_F(CacheDir, TheListingTextIsTheListingWrittenValueByValue) {
  const std::string copy = source("copy.bin", "c");
  constexpr std::uint64_t MAX = ~std::uint64_t{0};
  const std::string controls("\x01\x1f\x7f\0end", 7);
  TransferManifest manifest;
  const TransferFileInfo locals[] = {
      {"l1", "报告 ✓ 😀.txt", MAX, std::string(64, 'a'), 0, true, copy, "/home/用户/a", "mq-me",
       "我的电脑"},
      {"l2", "quote \" back \\ slash / tab \t nl \n", 0, "", MAX, false, copy, "", "", ""},
      {"l3", controls, 1, "h", 7, false, copy, controls, "mq-me", "\"Desk\""},
  };
  for (const auto& r : locals) manifest.files[r.file_id] = r;
  fs::create_directories(dir_ / "data" / "transfers");
  ASSERT_TRUE(util::atomic_write_file(dir_ / "data" / "transfers" / "manifest.json",
                                      manifest_to_compact(manifest), 0644));
  auto cache = open();
  ASSERT_EQ(cache.list_local_files().size(), 3u);
  const TransferFileInfo peers[] = {
      {"p1", "invalid \xff byte", 5, "h", 7, false, "", "", "mq-a", "Peer \xe4\xb8"},
      {"p2", "", 0, "", 0, false, "", "", "", ""},
      {"p3", "newest", MAX, "h", MAX, true, "C:\\cache\\x", "D:\\x", "mq-b-longer", "Win"},
      {"l1", "hidden by the local record", 1, "h", 9, false, "", "", "mq-a", "Peer"},
      {"p4", "inactive uploader", 1, "h", 9, false, "", "", "mq-c", "Peer"},
  };
  for (const auto& r : peers) cache.add_peer_file(r, "mq-a");

  for (const std::vector<std::string>& active :
       {std::vector<std::string>{"mq-a", "mq-b"}, std::vector<std::string>{}}) {
    util::OrderedJson rows = util::OrderedJson::array();
    for (const auto& r : cache.list_visible_files(active)) rows.push_back(r.to_ordered_json());
    util::OrderedJson before;
    before["ok"] = rows;
    util::OrderedJson now;
    now["ok"] = util::verbatim_json(*cache.visible_files_json(active));
    EXPECT_EQ(util::dump_lossy(now), util::dump_lossy(before)) << active.size();
  }
}

// The listing is kept between calls while nothing changes; every change to either map, and
// other active ids, give the listing made afresh.
TEST_F(CacheDir, AKeptListingFollowsEveryChange) {
  auto cache = open();
  const std::vector<std::string> both = {"mq-a", "mq-b"}, one = {"mq-a"};
  struct Step {
    const char* what;
    std::function<void()> change;
    const std::vector<std::string>* active;
  };
  auto renamed = peer("p1", "mq-a", 9);
  renamed.file_name = "renamed.bin";
  std::string local_id;
  const Step steps[] = {
      {"a peer's offer", [&] { cache.add_peer_file(peer("p1", "mq-a", 9), "mq-a"); }, &both},
      {"another peer's", [&] { cache.add_peer_file(peer("p2", "mq-b", 8), "mq-b"); }, &both},
      {"other active ids", [] {}, &one},
      {"a refresh that renames", [&] { cache.add_peer_file(renamed, "mq-a"); }, &one},
      {"an upload",
       [&] { local_id = cache.upload_file(source("a.txt", "hi"), "mq-me", "Desk")->file_id; },
       &both},
      {"a peer record removed", [&] { cache.remove_peer_file("p2"); }, &both},
      {"a local file deleted", [&] { (void)cache.delete_file(local_id); }, &both},
      {"an offer again", [&] { cache.add_peer_file(peer("p3", "mq-b", 1), "mq-b"); }, &both},
      {"older ones cleaned", [&] { (void)cache.delete_older_than_millis(5); }, &both},
      {"an upload again", [&] { (void)cache.upload_file(source("b.txt", "yo"), "mq-me", "D"); },
       &both},
      {"all cleared", [&] { (void)cache.clear_all(); }, &both},
  };
  for (const auto& step : steps) {
    (void)cache.visible_files_json(*step.active);  // kept
    step.change();
    const std::string fresh = records_to_json(cache.list_visible_files(*step.active));
    EXPECT_EQ(*cache.visible_files_json(*step.active), fresh) << step.what;
    EXPECT_EQ(*cache.visible_files_json(*step.active), fresh) << step.what << ", asked again";
  }
}

// A peer's records are capped, counted by the device whose session sent them whatever the
// records' uploader fields say (varied, empty, or another peer's): over the limit an offer is
// dropped and logged once per stretch, a refresh of a held id still lands, each device has
// room of its own, and every way a record goes frees room for the device that sent it.
TEST_F(CacheDir, APeerHoldsAtMostTheLimit) {
  constexpr std::size_t LIMIT = TransferCacheService::PEER_RECORD_LIMIT;
  auto cache = open();
  diagnostics::testing::LogTail log("transfer");
  auto dropped = [&](const std::string& source) {
    return fmt::format("event=peer_offers_dropped reason=record_limit peer={} limit={}", source,
                       LIMIT);
  };
  using Lines = std::vector<std::string>;
  // Record n sent by mq-a or mq-b, created at 10 + n (mq-a) or 100,000 + n (mq-b); its
  // uploader in turn empty, one of its own, or the other device's.
  auto record = [](char who, std::size_t n) {
    const std::string uploader = n % 3 == 0   ? ""
                                 : n % 3 == 1 ? fmt::format("mq-u{}", n)
                                              : fmt::format("mq-{}", who == 'a' ? 'b' : 'a');
    return peer(fmt::format("{}-{:05d}", who, n), uploader, (who == 'a' ? 10 : 100'000) + n);
  };
  auto offer = [&](char who, std::size_t n) {
    return cache.add_peer_file(record(who, n), fmt::format("mq-{}", who));
  };
  for (std::size_t n = 0; n < LIMIT; ++n) ASSERT_TRUE(offer('a', n)) << n;
  for (std::size_t n = LIMIT; n < LIMIT + 3; ++n) EXPECT_FALSE(offer('a', n)) << n;
  EXPECT_EQ(log.take(), Lines{dropped("mq-a")}) << "one line, not one per offer";
  EXPECT_FALSE(cache.get_peer_file("a-10000"));
  EXPECT_EQ(cache.get_peer_file("a-00002"), record('a', 2)) << "kept as sent";
  for (std::size_t n = 0; n < LIMIT; ++n) ASSERT_TRUE(offer('b', n)) << n;
  EXPECT_FALSE(offer('b', LIMIT));
  EXPECT_EQ(log.take(), Lines{dropped("mq-b")});
  EXPECT_EQ(cache.list_files().size(), 2 * LIMIT);

  // At the limit a re-offer of an id the device holds replaces it, whatever uploader it names;
  // the other device, at its limit too, cannot take that id over.
  auto refreshed = peer("a-00007", "mq-z", 17);
  refreshed.file_name = "renamed.bin";
  EXPECT_TRUE(cache.add_peer_file(refreshed, "mq-a"));
  EXPECT_EQ(cache.get_peer_file("a-00007"), refreshed);
  EXPECT_FALSE(cache.add_peer_file(peer("a-00008", "mq-b", 18), "mq-b"));
  EXPECT_EQ(cache.get_peer_file("a-00008"), record('a', 8));
  EXPECT_TRUE(log.take().empty()) << "still the same stretches at the limit";

  // A removal frees room for its sender only; a new stretch at the limit is logged again.
  cache.remove_peer_file("a-00000");
  EXPECT_FALSE(offer('b', LIMIT));
  EXPECT_TRUE(offer('a', LIMIT));
  EXPECT_FALSE(offer('a', LIMIT + 1));
  EXPECT_EQ(log.take(), Lines{dropped("mq-a")});
  // So does a delete; with room, mq-b takes an id of mq-a's over, which frees one for mq-a.
  ASSERT_TRUE(cache.delete_file("b-00001"));
  EXPECT_FALSE(offer('a', LIMIT + 1));
  EXPECT_TRUE(cache.add_peer_file(peer("a-00008", "mq-b", 18), "mq-b"));
  EXPECT_FALSE(offer('b', LIMIT));
  EXPECT_TRUE(offer('a', LIMIT + 1));
  EXPECT_FALSE(offer('a', LIMIT + 2));
  EXPECT_EQ(log.take(), (Lines{dropped("mq-b"), dropped("mq-a")}));
  // The record taken over now counts for mq-b: its removal frees mq-b, not mq-a.
  cache.remove_peer_file("a-00008");
  EXPECT_FALSE(offer('a', LIMIT + 2));
  EXPECT_TRUE(offer('b', LIMIT));
  EXPECT_FALSE(offer('b', LIMIT + 1));
  // The age cleaning frees what it removes: two of mq-a's records.
  auto aged = cache.delete_older_than_millis(13);
  ASSERT_TRUE(aged);
  EXPECT_EQ(*aged, (std::vector<std::string>{"a-00001", "a-00002"}));
  EXPECT_FALSE(offer('b', LIMIT + 1));
  EXPECT_TRUE(offer('a', LIMIT + 2));
  EXPECT_TRUE(offer('a', LIMIT + 3));
  EXPECT_FALSE(offer('a', LIMIT + 4));
  // The clearing frees everyone.
  log.take();
  ASSERT_TRUE(cache.clear_all());
  EXPECT_TRUE(offer('a', LIMIT + 4));
  EXPECT_TRUE(offer('b', LIMIT + 1));
  EXPECT_EQ(cache.list_files().size(), 2u);
}

TEST_F(CacheDir, SavesCopyUnderUniqueNames) {
  auto cache = open();
  auto r = cache.upload_file(source("a.txt", "payload"), "mq-me", "Desk");
  ASSERT_TRUE(r);
  fs::path out = dir_ / "out" / "deeper";
  auto first = cache.save_file_to(r->file_id, out);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (out / "a.txt").string());
  EXPECT_EQ(*cache.save_file_to(r->file_id, out), (out / "a (1).txt").string());
  EXPECT_EQ(util::read_file(out / "a (1).txt").value(), "payload");
  EXPECT_EQ(*cache.save_file_as(r->file_id, dir_ / "as" / "b.bin"),
            (dir_ / "as" / "b.bin").string());
  EXPECT_EQ(cache.save_file_to("nope", out).error(), "未在本地缓存中找到文件: nope");
  fs::remove(r->cache_path);
  EXPECT_EQ(cache.save_file_to(r->file_id, out).error(),
            "缓存文件在磁盘上已不存在: \"" + r->cache_path + "\"");
  EXPECT_EQ(cache.get_local_file_path(r->file_id).error(),
            "本地缓存文件已丢失: \"" + r->cache_path + "\"");
}

TEST_F(CacheDir, ACrashedSaveLeavesThePreviousManifest) {
  auto cache = open();
  auto r = cache.upload_file(source("a.txt", "x"), "mq-me", "Desk");
  ASSERT_TRUE(r);
  std::string before = manifest_text();
  util::set_atomic_write_fault_for_tests(EIO);
  auto second = cache.upload_file(source("b.txt", "y"), "mq-me", "Desk");
  util::set_atomic_write_fault_for_tests(0);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with("写入 manifest.json 失败: "));
  EXPECT_EQ(manifest_text(), before);
  EXPECT_EQ(parse_manifest(manifest_text()).files.size(), 1u);
  EXPECT_EQ(cache.list_local_files().size(), 2u);  // memory keeps the change
}

// A crash between copying the file and putting it in place leaves neither a record nor a file
// under the cache's name.
TEST_F(CacheDir, ACrashedCopyLeavesNoRecordAndNoPartialFile) {
  auto cache = open();
  std::string before = manifest_text();
  util::set_durable_copy_fault_for_tests(EIO);
  auto r = cache.upload_file(source("a.txt", "payload"), "mq-me", "Desk");
  util::set_durable_copy_fault_for_tests(0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("复制文件到安全缓存失败: ")) << r.error();
  EXPECT_TRUE(cache.list_local_files().empty());
  EXPECT_EQ(manifest_text(), before);
  EXPECT_TRUE(fs::is_empty(cache.cache_dir())) << "no copy and no temporary file remain";
}

TEST_F(CacheDir, ParallelWorkEndsWithAManifestEqualToMemory) {
  auto cache = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        std::string name = fmt::format("t{}-{}", t, i);
        auto r = cache.upload_file(source(name, name), "mq-me", "Desk");
        ASSERT_TRUE(r);
        if (i % 3 == 0) {
          ASSERT_TRUE(cache.delete_file(r->file_id));
        }
        if (i % 4 == 0) {
          ASSERT_TRUE(cache.save_manifest());
        }
        cache.add_peer_file(peer("peer-" + name, "mq-peer"), "mq-peer");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto on_disk = parse_manifest(manifest_text());
  std::map<std::string, TransferFileInfo> in_memory;
  for (const auto& r : cache.list_local_files()) in_memory[r.file_id] = r;
  EXPECT_EQ(on_disk.files, in_memory);
  EXPECT_EQ(in_memory.size(), 8u * 8u);
}

}  // namespace
}  // namespace transfer
