#include "transfer/stream.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"
#include "transfer/cache.hpp"
#include "transfer/memory_pipe.hpp"
#include "transfer/names.hpp"
#include "transfer/test_support.hpp"
#include "util/clock.hpp"

namespace transfer::stream {
namespace {

namespace fs = std::filesystem;

using runtime::testing::eventually;
using testing::Pipe;
using transfer::testing::error_of;
using transfer::testing::listing;
using transfer::testing::read_log;

std::string be(std::uint64_t v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = char(v & 0xff);
  return out;
}
std::string error_response(std::string_view text) {
  return std::string(1, '\0') + be(text.size(), 4) + std::string(text);
}
std::string ok_header(std::uint64_t size) { return std::string(1, '\x01') + be(size, 8); }

class StreamTest : public transfer::testing::CacheFolderTest {
 protected:
  void SetUp() override {
    CacheFolderTest::SetUp();
    if (HasFatalFailure()) return;
  }

  TransferFileInfo share(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / "src" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    auto r = cache_->upload_file(p.string(), "mq-me", "Desk");
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
  std::string hash_of(const std::string& bytes) {
    fs::path p = dir_ / "hash-input";
    std::ofstream(p, std::ios::binary) << bytes;
    auto h = hash::compute_fast_hash(p.string());
    fs::remove(p);
    return h.value();
  }

  runtime::Runtime rt_{2, 2};
};

// ---- serving side ---------------------------------------------------------------------------

TEST_F(StreamTest, ServerAnswersEachKindOfRequest) {
  const auto shared = share("report.pdf", "0123456789");
  const auto empty = share("empty.txt", "");
  const std::string peer_only = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  TransferFileInfo offered;
  offered.file_id = peer_only;
  offered.file_name = "theirs.bin";
  offered.uploader_device_id = "mq-peer";
  cache_->add_peer_file(offered, offered.uploader_device_id);
  const std::string long_line = "GET " + std::string(296, 'x');

  struct Case {
    const char* name;
    std::string request;
    bool trusted;
    bool cache_installed;
    std::optional<std::string> response;  // nullopt: no byte written
    std::string log_line;
    std::size_t consumed;  // request bytes the server read
    bool cache_asked;
  };
  const std::string missing = "未在本地缓存中找到文件: ";
  const std::vector<Case> cases = {
      {"carriage return trimmed", "GET " + shared.file_id + "\r\n", true, true,
       ok_header(10) + "0123456789", "文件 " + shared.file_id + " (10 字节) 局域网极速推流完成", 38,
       true},
      {"doubled space trimmed", "GET  " + shared.file_id + "\n", true, true,
       ok_header(10) + "0123456789", "", 38, true},
      {"lower-case verb", "get " + shared.file_id + "\n", true, true,
       error_response("ERR_TRANSFER_BAD_REQUEST"), "处理传输流失败: ERR_TRANSFER_BAD_REQUEST", 37,
       false},
      {"300 bytes without line feed", long_line, true, true,
       error_response("ERR_TRANSFER_FILE_MISSING: " + missing + std::string(252, 'x')),
       "处理传输流失败: ERR_TRANSFER_FILE_MISSING: " + missing, 256, true},
      {"ends after GE", "GE", true, true, std::nullopt,
       "处理传输流失败: ERR_TRANSFER_READ_HEADER: stream ended early", 2, false},
      {"invalid UTF-8", "GET \xff\n", true, true, std::nullopt,
       "处理传输流失败: ERR_TRANSFER_HEADER_UTF8", 6, false},
      {"no authenticated session", "GET " + shared.file_id + "\n", false, true,
       error_response("ERR_TRANSPORT_UNTRUSTED_DEVICE"),
       "处理传输流失败: ERR_TRANSPORT_UNTRUSTED_DEVICE", 37, false},
      {"cache not installed", "GET " + shared.file_id + "\n", true, false,
       error_response("ERR_TRANSFER_SERVICE_NOT_READY"),
       "处理传输流失败: ERR_TRANSFER_SERVICE_NOT_READY", 37, true},
      {"only offered by a peer", "GET " + peer_only + "\n", true, true,
       error_response("ERR_TRANSFER_FILE_MISSING: " + missing + peer_only), "", 37, true},
      {"empty file", "GET " + empty.file_id + "\n", true, true, ok_header(0),
       "文件 " + empty.file_id + " (0 字节) 局域网极速推流完成", 37, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.to_server->push(c.request);
    pipe.to_server->finish();
    bool asked = false;
    ServeContext ctx;
    ctx.runtime = &rt_;
    ctx.peer_trusted = [&](const asio::ip::address& ip) {
      EXPECT_EQ(ip.to_string(), "127.0.0.3");
      return c.trusted;
    };
    ctx.cache = [&]() -> std::shared_ptr<TransferCacheService> {
      asked = true;
      return c.cache_installed ? cache_ : nullptr;
    };
    auto server = pipe.server();
    runtime::testing::run(rt_, serve_file_request(std::move(server.send), std::move(server.recv),
                                                  asio::ip::make_address("127.0.0.3"), ctx));
    if (c.response) {
      EXPECT_EQ(pipe.to_client->contents(), *c.response);
      EXPECT_TRUE(pipe.to_client->finished);
    } else {
      EXPECT_EQ(pipe.to_client->written, 0u);
    }
    EXPECT_EQ(pipe.to_server->consumed, c.consumed);
    EXPECT_EQ(asked, c.cache_asked);
    if (!c.log_line.empty()) {
      EXPECT_NE(read_log().find(c.log_line), std::string::npos);
    }
  }
}

TEST_F(StreamTest, ServerReportsAFileGoneBeforeTheOpenAndAStoppedReader) {
  // A failing write of the body: the reader asked the server to stop after the header.
  const auto shared = share("big.bin", std::string(600 * 1024, 'b'));
  Pipe pipe;
  pipe.to_server->push("GET " + shared.file_id + "\n");
  pipe.to_server->finish();
  pipe.to_client->write_fail_at = 9 + SEND_CHUNK;
  ServeContext ctx{[](const asio::ip::address&) { return true; }, [&] { return cache_; }, &rt_};
  auto server = pipe.server();
  runtime::testing::run(rt_, serve_file_request(std::move(server.send), std::move(server.recv),
                                                asio::ip::make_address("127.0.0.3"), ctx));
  EXPECT_EQ(pipe.to_client->written, 9 + SEND_CHUNK);
  EXPECT_NE(read_log().find("处理传输流失败: ERR_TRANSFER_SEND_DATA: write refused"),
            std::string::npos);
}

TEST_F(StreamTest, ServerSendsALargeFileWholeInChunks) {
  // Read a megabyte at a time, sent in chunks: a size that is a multiple of neither.
  std::string body(2 * READ_BUFFER + SEND_CHUNK / 2 + 7, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i * 131 + (i >> 12));
  const auto shared = share("large.bin", body);
  Pipe pipe;
  pipe.to_server->push("GET " + shared.file_id + "\n");
  pipe.to_server->finish();
  ServeContext ctx{[](const asio::ip::address&) { return true; }, [&] { return cache_; }, &rt_};
  auto server = pipe.server();
  runtime::testing::run(rt_, serve_file_request(std::move(server.send), std::move(server.recv),
                                                asio::ip::make_address("127.0.0.3"), ctx));
  const std::string out = pipe.to_client->contents();
  ASSERT_EQ(out.size(), 9 + body.size());
  EXPECT_EQ(out.substr(0, 9), ok_header(body.size()));
  EXPECT_TRUE(out.substr(9) == body) << "the body differs";
  EXPECT_EQ(pipe.to_client->largest_write, SEND_CHUNK);
  EXPECT_TRUE(pipe.to_client->finished);
}

// ---- downloading side -----------------------------------------------------------------------

TEST(PartialFileName, ReplacesOnlyTheLastExtension) {
  const std::string id = "0123abcdef0123456789abcdef012345";
  struct Case {
    const char* target;
    std::string id;
    const char* partial;
  };
  for (const Case& c : std::vector<Case>{{"/d/report.pdf", id, "/d/report.part_0123abcd"},
                                         {"/d/archive.tar.gz", id, "/d/archive.tar.part_0123abcd"},
                                         {"/d/README", id, "/d/README.part_0123abcd"},
                                         {"/d/.profile", id, "/d/.profile.part_0123abcd"},
                                         {"/d/x.bin", "0123a", "/d/x.part_0123a"}}) {
    EXPECT_EQ(partial_file_path(c.target, c.id).string(), c.partial) << c.target;
  }
}

TEST(FileId, OnlyThirtyTwoLowerCaseHexDigits) {
  EXPECT_TRUE(is_file_id("0123456789abcdef0123456789abcdef"));
  for (const char* bad : {"", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "../../../../etc/passwd/aaaaaaaaaa",
                          "0123456789abcdef\n123456789abcdef"}) {
    EXPECT_FALSE(is_file_id(bad)) << bad;
  }
}

class ClientTest : public StreamTest {
 protected:
  struct Outcome {
    std::expected<std::string, std::string> result;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
  };
  // Runs one download against a pipe whose server side the caller scripts.
  Outcome download(Pipe& pipe, const std::string& id, Expected expected, fs::path target,
                   CancelReceiver cancel, bool replace = true) {
    ReceiveRequest req;
    req.open_stream = [&pipe]() -> asio::awaitable<std::expected<ByteStream, std::string>> {
      co_return pipe.client();
    };
    req.file_id = id;
    req.target = std::move(target);
    req.replace_existing = replace;
    req.expected = std::move(expected);
    req.events = events_.get();
    req.runtime = &rt_;
    // A clock that stands still: on a loaded machine the real one can pass the 100 ms between
    // two progress events inside a test's download and add one the case does not expect.
    req.clock = &clock_;
    Outcome out{runtime::testing::run(rt_, receive_file(std::move(req), std::move(cancel))), {}};
    for (const auto& e : events_->named("transfer-progress")) {
      EXPECT_EQ(e.dump(), util::OrderedJson(
                              {{"fileId", id}, {"received", e["received"]}, {"total", e["total"]}})
                              .dump());
      out.events.emplace_back(e["received"].get<std::uint64_t>(), e["total"].get<std::uint64_t>());
    }
    return out;
  }
  std::unique_ptr<util::RecordingEventSink> events_ = std::make_unique<util::RecordingEventSink>();
  util::FakeClock clock_;
};

TEST_F(ClientTest, ResponsesAndWhatTheyLeaveOnDisk) {
  const std::string id = "0123abcdef0123456789abcdef012345";
  const std::string body(1000, 'q');
  const Expected offer{1000, hash_of(body)};
  std::string cut_text = std::string(4095, 'a') + "\xc3\xa9" + std::string(903, 'b');
  using Events = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* name;
    std::string response;
    std::string result;  // the error text, or "" for success
    Events events;
    std::set<std::string> left;  // names in the target folder afterwards
    Expected offer;
  };
  const std::vector<Case> cases = {
      {"served", ok_header(1000) + body, "", {{0, 1000}, {1000, 1000}}, {"report.pdf"}, offer},
      {"empty file", ok_header(0), "", {{0, 0}, {0, 0}}, {"report.pdf"}, {0, hash_of("")}},
      {"status 0", error_response("nope"), "ERR_TRANSFER_PEER_REJECTED: nope", {}, {}, offer},
      {"status 2", "\x02" + be(4, 4) + "nope", "ERR_TRANSFER_PEER_REJECTED: nope", {}, {}, offer},
      {"empty error text", error_response(""), "ERR_TRANSFER_PEER_REJECTED: ", {}, {}, offer},
      {"5000 bytes cut inside a character",
       std::string(1, '\0') + be(5000, 4) + cut_text,
       "ERR_TRANSFER_PEER_REJECTED: ERR_TRANSFER_UNKNOWN",
       {},
       {},
       offer},
      {"error text not UTF-8",
       error_response("\xff\xfe"),
       "ERR_TRANSFER_PEER_REJECTED: ERR_TRANSFER_UNKNOWN",
       {},
       {},
       offer},
      {"error text ends early",
       std::string(1, '\0') + be(10, 4) + "abc",
       "ERR_TRANSFER_READ_ERR_DETAIL: stream ended early",
       {},
       {},
       offer},
      {"no response", "", "ERR_TRANSFER_READ_RESPONSE: stream ended early", {}, {}, offer},
      {"end inside the size",
       "\x01\x00\x00",
       "ERR_TRANSFER_READ_FILESIZE: stream ended early",
       {},
       {},
       offer},
      {"600 of 1000",
       ok_header(1000) + body.substr(0, 600),
       "ERR_TRANSFER_INCOMPLETE: expected 1000, received 600",
       {{0, 1000}},
       {},
       offer},
      {"1200 of 1000",
       ok_header(1000) + body + std::string(200, 'q'),
       "ERR_TRANSFER_INCOMPLETE: expected 1000, received 1200",
       {{0, 1000}},
       {},
       offer},
      {"size unlike the offer",
       ok_header(1000) + body,
       "ERR_TRANSFER_INTEGRITY: size 1000, offered 999",
       {},
       {},
       {999, offer.fast_hash}},
      {"other bytes",
       ok_header(1000) + std::string(1000, 'z'),
       "ERR_TRANSFER_INTEGRITY: fast hash mismatch",
       {{0, 1000}},
       {},
       offer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir_ / "out" / std::to_string(&c - cases.data());
    fs::create_directories(folder);
    events_ = std::make_unique<util::RecordingEventSink>();
    Pipe pipe;
    pipe.to_client->push(c.response);
    pipe.to_client->finish();
    auto [tx, rx] = cancel_signal();
    auto out = download(pipe, id, c.offer, folder / "report.pdf", std::move(rx));
    if (c.result.empty()) {
      ASSERT_TRUE(out.result) << out.result.error();
      EXPECT_EQ(*out.result, (folder / "report.pdf").string());
    } else {
      EXPECT_EQ(error_of(out.result), c.result);
    }
    EXPECT_EQ(out.events, c.events);
    EXPECT_EQ(listing(folder), c.left);
    EXPECT_EQ(pipe.to_server->contents(), "GET " + id + "\n");
    EXPECT_TRUE(pipe.to_server->finished);
  }
  // Of the 5000-byte text only 4096 bytes were read.
  Pipe pipe;
  pipe.to_client->push(std::string(1, '\0') + be(5000, 4) + cut_text);
  auto [tx, rx] = cancel_signal();
  (void)download(pipe, id, offer, dir_ / "out" / "x", std::move(rx));
  EXPECT_EQ(pipe.to_client->consumed, 5u + 4096u);
}

TEST_F(ClientTest, ABadIdIsRefusedBeforeAnyRequest) {
  for (const char* id : {"../../escape", "0123ABCDEF0123456789abcdef012345", ""}) {
    Pipe pipe;
    auto [tx, rx] = cancel_signal();
    auto out = download(pipe, id, {}, dir_ / "out" / "f", std::move(rx));
    EXPECT_EQ(error_of(out.result), std::string("ERR_FILE_NOT_SHARED: ") + id);
    EXPECT_EQ(pipe.to_server->written, 0u);
    EXPECT_TRUE(listing(dir_ / "out").empty());
  }
}

TEST_F(ClientTest, CancelBeforeAndDuringTheBodyDeletesThePartialFile) {
  const std::string id = "fedcba9876543210fedcba9876543210";
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "before the body" : "during the body");
    fs::path folder = dir_ / "out" / (before ? "before" : "during");
    fs::create_directories(folder);
    events_ = std::make_unique<util::RecordingEventSink>();
    Pipe pipe;
    pipe.to_client->push(ok_header(5000) + std::string(100, 'c'));
    auto [tx, rx] = cancel_signal();
    if (before) tx.send();
    std::optional<Outcome> out;
    std::thread downloading([&, rx = std::move(rx)]() mutable {
      out = download(pipe, id, {5000, "unused"}, folder / "big.bin", std::move(rx));
    });
    if (!before) {
      // The body's first bytes were read and the stream waits for more: cancel now.
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(pipe.to_client->mutex);
        return pipe.to_client->consumed == 109;
      }));
      EXPECT_TRUE(fs::exists(folder / "big.part_fedcba98"));
      EXPECT_TRUE(tx.send());
    }
    downloading.join();
    ASSERT_TRUE(out);
    EXPECT_EQ(error_of(out->result), "ERR_USER_CANCELLED");
    EXPECT_EQ(out->events, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 5000}}));
    EXPECT_TRUE(listing(folder).empty());
    EXPECT_EQ(pipe.to_client->stopped, std::optional<std::uint64_t>(0));
    // A cancel that fired first wins over data that is already waiting.
    if (before) {
      EXPECT_EQ(pipe.to_client->consumed, 9u);
    }
  }
  EXPECT_NE(read_log().find("event=download_stream_cancelled file_id=" + id), std::string::npos);
}

TEST_F(ClientTest, WithoutReplacingAnExistingFileGetsTheNextFreeName) {
  const std::string id = "0123abcdef0123456789abcdef012345";
  const std::string body = "fresh";
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "keep");
    fs::path folder = dir_ / "out" / (replace ? "r" : "k");
    fs::create_directories(folder);
    std::ofstream(folder / "a.txt") << "old";
    Pipe pipe;
    pipe.to_client->push(ok_header(5) + body);
    pipe.to_client->finish();
    auto [tx, rx] = cancel_signal();
    auto out = download(pipe, id, {5, hash_of(body)}, folder / "a.txt", std::move(rx), replace);
    ASSERT_TRUE(out.result) << out.result.error();
    fs::path saved = replace ? folder / "a.txt" : folder / "a (1).txt";
    EXPECT_EQ(*out.result, saved.string());
    std::ifstream in(saved);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "fresh");
    std::ifstream old(folder / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), replace ? "fresh" : "old");
  }
}

TEST_F(ClientTest, ServedAndReceivedOverOnePipe) {
  const std::string bytes(700 * 1024 + 3, 'm');
  const auto shared = share("movie.bin", bytes);
  Pipe pipe;
  auto server = pipe.server();
  ServeContext ctx{[](const asio::ip::address&) { return true; }, [&] { return cache_; }, &rt_};
  rt_.spawn(serve_file_request(std::move(server.send), std::move(server.recv),
                               asio::ip::make_address("127.0.0.3"), ctx));
  auto [tx, rx] = cancel_signal();
  auto out = download(pipe, shared.file_id, {shared.file_size, shared.fast_hash},
                      dir_ / "out" / "new" / "movie.bin", std::move(rx));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(fs::file_size(dir_ / "out" / "new" / "movie.bin"), bytes.size());
  EXPECT_EQ(out.events.back(),
            std::make_pair(std::uint64_t{bytes.size()}, std::uint64_t{bytes.size()}));
}

}  // namespace
}  // namespace transfer::stream
