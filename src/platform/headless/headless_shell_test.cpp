#include "platform/headless/headless_shell.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace platform {
AssetTable shell_test_asset_table();
}

namespace {

/// "ping" answers at once; "burst" emits {n} events from a worker thread and then answers
/// (each payload {i}, or {i, pad} with {pad} bytes of padding when asked).
class TestBridge final : public platform::BridgeHandler {
 public:
  bool handle(platform::AppHandle& app, const platform::BridgeRequest& request,
              platform::BridgeReply& reply) override {
    if (request.command == "ping") {
      ran_ping = true;
      reply.resolve({{"pong", request.args.value("n", 0)}});
      return true;
    }
    if (request.command == "burst") {
      int n = request.args.value("n", 1);
      std::size_t pad = request.args.value("pad", std::size_t(0));
      workers.emplace_back([&app, n, pad, r = std::move(reply)]() mutable {
        for (int i = 0; i < n; ++i) {
          util::OrderedJson payload{{"i", i}};
          if (pad > 0) payload["pad"] = std::string(pad, 'p');
          app.emit("test-event", payload);
        }
        r.resolve(n);
      });
      return true;
    }
    return false;
  }
  ~TestBridge() override {
    for (auto& w : workers) w.join();
  }
  std::atomic<bool> ran_ping{false};
  std::vector<std::thread> workers;
};

platform::AppContext test_context() {
  platform::AppContext ctx;
  ctx.config.identifier = "com.example.test";
  ctx.config.content_security_policy = "default-src 'self'";
  ctx.package.name = "Marlune";
  ctx.package.version = platform::parse_semantic_version("2.10.1").value();
  ctx.assets = platform::shell_test_asset_table();
  ctx.access.grants["plugin:app|version"] = platform::Grant{{"main"}, {}, true};
  ctx.access.grants["plugin:event|listen"] = platform::Grant{{"main"}, {}, true};
  return ctx;
}

class HeadlessShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ShellConfig config;
    config.context = std::make_shared<platform::AppContext>(test_context());
    config.bridge = bridge_;
    config.setup = [this](platform::AppHandle& app) -> std::expected<void, std::string> {
      platform::WindowConfig window;
      window.title = "Marlune";
      window.on_page_load = [this](platform::Window&, const platform::PageLoadEvent& e) {
        {
          std::lock_guard lock(mutex_);
          page_loads_.push_back(e);
        }
        page_load_cv_.notify_all();
      };
      auto created = app.create_window(window);
      if (!created) return std::unexpected(created.error());
      return {};
    };
    std::promise<std::string> url;
    auto url_future = url.get_future();
    platform::HeadlessOptions options;
    options.print_start_url = false;
    options.on_start_url = [&url](const std::string& u) { url.set_value(u); };
    shell_ = platform::make_headless_shell(std::move(config), options);
    runner_ = std::thread([this] { result_ = shell_->run(); });
    start_url_ = url_future.get();
    // http://127.0.0.1:PORT/index.html?token=T
    auto colon = start_url_.find(':', 7);
    auto slash = start_url_.find('/', colon);
    port_ = std::stoi(start_url_.substr(colon + 1, slash - colon - 1));
    token_ = start_url_.substr(start_url_.find("token=") + 6);
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    cookie_ = "marlune_token_" + std::to_string(port_) + "=" + token_;
  }
  void TearDown() override {
    shell_->app().exit(0);
    runner_.join();
    ASSERT_TRUE(result_);
    EXPECT_EQ(*result_, 0);
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }
  httplib::Result post_invoke(const std::string& body, const std::string& origin) {
    httplib::Headers headers{{"Cookie", cookie_}};
    if (!origin.empty()) headers.emplace("Origin", origin);
    auto c = client();
    // A burst is answered once it has emitted all its events, on a loaded machine later than
    // httplib's 5 s: a bound on a hang, not a measurement.
    c.set_read_timeout(60, 0);
    return c.Post("/.marlune/invoke", headers, body, "application/json");
  }

  std::shared_ptr<TestBridge> bridge_ = std::make_shared<TestBridge>();
  std::unique_ptr<platform::Shell> shell_;
  std::thread runner_;
  std::expected<int, std::string> result_;
  std::string start_url_, token_, origin_, cookie_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable page_load_cv_;
  std::vector<platform::PageLoadEvent> page_loads_;
};

TEST_F(HeadlessShellTest, TheTokenOpensThePageAndNothingElseDoes) {
  EXPECT_EQ(start_url_.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(token_.size(), 64u);
  auto c = client();
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const Case refused[] = {
      {"/", {}, 403},
      {"/index.html?token=" + std::string(64, '0'), {}, 403},
      {"/.marlune/shell.js", {}, 403},
      {"/", {{"Cookie", "marlune_token_1=" + token_}}, 403},
      {"/", {{"Cookie", cookie_}, {"Host", "attacker.example:" + std::to_string(port_)}}, 403},
      {"/", {{"Cookie", cookie_}, {"Origin", "http://attacker.example"}}, 403},
  };
  for (const auto& r : refused) {
    auto res = c.Get(r.path, r.headers);
    ASSERT_TRUE(res) << r.path;
    EXPECT_EQ(res->status, r.status) << r.path;
    EXPECT_EQ(res->body.find("fixture"), std::string::npos);
  }
  // The start URL trades its token for a cookie and sends the browser on without it.
  auto first = c.Get("/index.html?token=" + token_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/index.html");
  EXPECT_EQ(first->get_header_value("Set-Cookie"), cookie_ + "; Path=/; HttpOnly; SameSite=Strict");

  auto page = c.Get("/index.html", {{"Cookie", cookie_}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u) << csp;
  EXPECT_NE(csp.find("style-src 'self' 'nonce-"), std::string::npos) << csp;
  // The shell's script comes first, before the page's own.
  EXPECT_LT(page->body.find("<script src=\"/.marlune/shell.js\"></script>"),
            page->body.find("<style nonce="));
  auto script = c.Get("/.marlune/shell.js", {{"Cookie", cookie_}});
  ASSERT_TRUE(script);
  EXPECT_NE(script->body.find("__MARLUNE__"), std::string::npos);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // The hook runs on the shell's main thread, a moment after the page went out.
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(
      page_load_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !page_loads_.empty(); }));
  EXPECT_EQ(page_loads_.back().phase, platform::PageLoadPhase::started);
  EXPECT_EQ(page_loads_.back().url, origin_ + "/index.html");
}

TEST_F(HeadlessShellTest, AssetsLeaveAsStoredAndAreNeverCompressedAgain) {
  const platform::AssetTable table = platform::shell_test_asset_table();
  const std::string bundle = "/assets/index-Bmain001.js";
  const std::string stored = *table.find(bundle);
  const std::string plain = platform::brotli_decompress(stored).value();
  auto c = client();
  c.set_decompress(false);
  struct Case {
    std::string accept;
    std::string encoding;  // of the answer
    std::string body;
  };
  const Case cases[] = {
      {"gzip, deflate, br, zstd", "br", stored},
      {"gzip, deflate", "", plain},
      {"identity", "", plain},
      {"br;q=0, gzip", "", plain},
  };
  for (const auto& k : cases) {
    auto res = c.Get(bundle, {{"Cookie", cookie_}, {"Accept-Encoding", k.accept}});
    ASSERT_TRUE(res) << k.accept;
    EXPECT_EQ(res->status, 200) << k.accept;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), k.encoding) << k.accept;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(res->body, k.body) << k.accept;
  }
  // The page carries this load's nonce and the shell's script: written out afresh, uncompressed.
  auto page = c.Get("/index.html", {{"Cookie", cookie_}, {"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Encoding"), "");
  EXPECT_NE(page->body.find("<script src=\"/.marlune/shell.js\"></script>"), std::string::npos);
}

TEST_F(HeadlessShellTest, BridgeAnswersSameOriginCallsAndRefusesOthers) {
  auto ok = post_invoke(R"({"cmd":"ping","args":{"n":4}})", origin_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":{"pong":4}})");
  bridge_->ran_ping = false;

  struct Case {
    std::string body, origin;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"cmd":"ping"})", "http://attacker.example", 403, ""},
      {R"({"cmd":"ping"})", "", 403, ""},
      {R"({"cmd":"ping"})", "http://127.0.0.1:1", 403, ""},
      // A request the shell cannot read says why.
      {R"({"args":{}})", origin_, 400, R"(invalid request: expected {"cmd": text, "args": value})"},
      {R"({"cmd":"ping","cmd":"ping"})", origin_, 400, "invalid request: duplicate key `cmd`"},
      {R"({"cmd":"ping","args":{},"args":{"n":1}})", origin_, 400,
       "invalid request: duplicate key `args`"},
      {R"(not json)", origin_, 400,
       "invalid request: syntax error while parsing value - invalid literal; last read: 'no' at "
       "byte 2"},
      // One inside the arguments is the command's to refuse; the shell's own calls refuse it.
      {R"({"cmd":"plugin:app|version","args":{"a":1,"a":2}})", origin_, 200,
       R"({"err":"invalid args for command `plugin:app|version`: duplicate key `a`"})"},
      {R"({"cmd":"nope"})", origin_, 200, R"({"err":"Command nope not found"})"},
      {R"({"cmd":"plugin:window|set_title"})", origin_, 200,
       R"({"err":"plugin:window|set_title not allowed by ACL"})"},
      {R"({"cmd":"plugin:app|version"})", origin_, 200, R"({"ok":"2.10.1"})"},
  };
  for (const auto& c : cases) {
    auto res = post_invoke(c.body, c.origin);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body << " from " << c.origin;
    if (!c.answer.empty()) {
      EXPECT_EQ(res->body, c.answer) << c.body;
    }
  }
  EXPECT_FALSE(bridge_->ran_ping) << "a refused request reached the handler";
}

// A browser accepts every encoding, but on the loopback compressing costs far more than it
// saves: answers, refusals and the shell's script leave exactly as written.
TEST_F(HeadlessShellTest, AnswersLeaveUncompressedWhateverTheBrowserAccepts) {
  auto c = client();
  c.set_decompress(false);
  const httplib::Headers headers{
      {"Cookie", cookie_}, {"Origin", origin_}, {"Accept-Encoding", "br, gzip, deflate"}};
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string pad(20000, 'x');  // long enough that any compressor would take it
  const Case cases[] = {
      {R"({"cmd":"ping","args":{"n":4}})", 200, R"({"ok":{"pong":4}})"},
      {R"({"cmd":"plugin:app|version"})", 200, R"({"ok":"2.10.1"})"},
      {R"({"cmd":"nope)" + pad + R"("})", 200, R"({"err":"Command nope)" + pad + R"( not found"})"},
      {R"({"args":{}})", 400, R"(invalid request: expected {"cmd": text, "args": value})"},
  };
  for (const auto& k : cases) {
    auto res = c.Post("/.marlune/invoke", headers, k.body, "application/json");
    ASSERT_TRUE(res) << k.answer;
    EXPECT_EQ(res->status, k.status) << k.answer;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "") << k.answer;
    EXPECT_EQ(res->body, k.answer);
  }
  auto script = c.Get("/.marlune/shell.js", headers);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Encoding"), "");
  EXPECT_NE(script->body.find("__MARLUNE__"), std::string::npos);
}

// The body limit fits the largest call of the page; one byte more is refused, unread, with a
// text that says the limit.
TEST_F(HeadlessShellTest, BodiesUpToTheLimitAreAnsweredAndLargerOnesRefusedWithTheLimit) {
  constexpr std::size_t limit = 4 * 1024 * 1024;
  const std::string head = R"({"cmd":"ping","args":{"n":7,"pad":")", tail = R"("}})";
  const std::string at_limit = head + std::string(limit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_limit.size(), limit);
  auto ok = post_invoke(at_limit, origin_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":{"pong":7}})");
  bridge_->ran_ping = false;
  auto over = post_invoke(at_limit + " ", origin_);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large: the limit is 4194304 bytes (4 MiB)");
  EXPECT_FALSE(bridge_->ran_ping);
}

// On one connection: sends `head`, reads one whole answer, then sends `more` and reads what
// follows until the connection ends. Answers the two readings.
std::pair<std::string, std::string> answer_then_more(int port, const std::string& head,
                                                     const std::string& more) {
  std::pair<std::string, std::string> got;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return got;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval bound{30, 0};  // a bound on a hang, not a measurement
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  auto receive = [fd](std::string& into) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return got;
  }
  std::size_t end = std::string::npos;
  while ((end = got.first.find("\r\n\r\n")) == std::string::npos && receive(got.first)) {
  }
  if (end != std::string::npos) {
    // An answer without a length runs to the end of the connection.
    const auto at = got.first.find("Content-Length: ");
    const std::size_t length =
        at == std::string::npos ? std::string::npos : std::stoul(got.first.substr(at + 16));
    while ((length == std::string::npos || got.first.size() < end + 4 + length) &&
           receive(got.first)) {
    }
    (void)::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
    while (receive(got.second)) {
    }
  }
  ::close(fd);
  return got;
}

// A refused request is answered from its headers, without waiting for the body it announces,
// and the connection ends there: what the client sends after the answer is never read, not
// even as a request of its own (here one that carries the cookie).
TEST_F(HeadlessShellTest, RefusalsAreAnsweredFromTheHeadersAndEndTheConnection) {
  struct Case {
    std::string host, origin, cookie, expect, why;
  };
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const Case cases[] = {
      {host, origin_, "", "", "forbidden"},
      {host, "http://attacker.example", cookie_, "", "forbidden origin"},
      {"attacker.example", origin_, cookie_, "", "forbidden host"},
      {host, origin_, "", "Expect: 100-continue\r\n", "forbidden"},
  };
  const std::string smuggled =
      "GET /.marlune/shell.js HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie_ + "\r\n\r\n";
  for (const auto& c : cases) {
    std::string head = "POST /.marlune/invoke HTTP/1.1\r\nHost: " + c.host +
                       "\r\nOrigin: " + c.origin + "\r\nContent-Type: application/json\r\n" +
                       "Content-Length: 4194304\r\n" + c.expect;
    if (!c.cookie.empty()) head += "Cookie: " + c.cookie + "\r\n";
    head += "\r\n";
    const auto [answer, after] = answer_then_more(port_, head, smuggled);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.why)) << answer;
    EXPECT_EQ(after, "") << c.why;
  }
  EXPECT_FALSE(bridge_->ran_ping);
}

// What an event stream brought: the `i` of each test event in arrival order, and how many
// messages carried them (a message's data is a JSON array of envelopes).
struct StreamSeen {
  std::vector<int> order;
  std::size_t messages = 0;
  std::string problem;  // the first thing that was not as expected
};

StreamSeen read_stream(const std::string& text) {
  StreamSeen seen;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string_view message(text.data() + pos, end - pos);
    pos = end + 2;
    if (message.starts_with(":")) continue;  // keep-alive
    if (!message.starts_with("data: ")) {
      seen.problem = "not a data line: " + std::string(message.substr(0, 80));
      break;
    }
    ++seen.messages;
    auto batch = util::Json::parse(message.substr(6), nullptr, false);
    if (!batch.is_array() || batch.empty()) {
      seen.problem = "not an array of envelopes: " + std::string(message.substr(0, 80));
      break;
    }
    for (const auto& envelope : batch) {
      if (envelope.value("event", "") != "test-event") seen.problem = envelope.dump();
      seen.order.push_back(envelope["payload"].value("i", -1));
    }
  }
  return seen;
}

std::vector<int> first_n(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

class EventStreamTest : public HeadlessShellTest {
 protected:
  /// Opens the event stream, calls `stall` once at the first bytes (it may wait there, reading
  /// nothing meanwhile) and reads until `enough` says so or the stream ends; runs `burst` once
  /// the stream is open. Answers everything read.
  std::string read_events(const std::string& burst, std::function<void()> stall,
                          std::function<bool(std::string_view)> enough) {
    std::promise<void> opened;
    std::string received;
    std::thread reader([&] {
      bool first = true;
      auto c = client();
      c.set_read_timeout(60, 0);  // a bound on a hang, not a measurement
      // Loopback's 64 KiB segments let the shell's side of the stream buffer up to 4 MiB, some
      // 4,000 events of a burst that a writer keeping pace would send one to a message before a
      // stall ever stopped it. Small segments and a small receive buffer (set before the
      // connection, so that the shell sizes its side by them) keep what the sockets hold to a
      // few hundred KiB: a page that stalls soon stops the writer, and what comes meanwhile
      // waits for it, as across a network once a page's buffers are full.
      c.set_socket_options([](int fd) {
        const int segment = 536, buffer = 4096;
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      });
      c.Get(
          "/.marlune/events", {{"Cookie", cookie_}},
          [&](const httplib::Response& res) {
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(res.get_header_value("Content-Type"), "text/event-stream");
            opened.set_value();
            return true;
          },
          [&](const char* data, std::size_t len) {
            if (first && stall) stall();
            first = false;
            // Only what came now, with a little before it, is searched: the whole would be
            // searched again at every piece of a long stream.
            const std::size_t from = received.size() - std::min<std::size_t>(received.size(), 64);
            received.append(data, len);
            return !enough(std::string_view(received).substr(from));
          });
    });
    opened.get_future().wait();
    auto res = post_invoke(burst, origin_);
    EXPECT_TRUE(res && res->status == 200);
    reader.join();
    return received;
  }
  /// Whether the text holds test event i (its payload unpadded or padded).
  static bool has_event(std::string_view text, int i) {
    const std::string needle = "\"i\":" + std::to_string(i);
    return text.find(needle + "}") != std::string::npos ||
           text.find(needle + ",") != std::string::npos;
  }
  /// Until the message that holds event i has come whole: one cut short would not read.
  /// Messages hold no blank line, so a text that ends in one after the event ends its message.
  static std::function<bool(std::string_view)> until_event(int i) {
    return [i, seen = false](std::string_view text) mutable {
      seen = seen || has_event(text, i);
      return seen && text.ends_with("\n\n");
    };
  }
};

TEST_F(EventStreamTest, EventsEmittedFromAnotherThreadArriveInOrderAndWhole) {
  std::string text = read_events(R"({"cmd":"burst","args":{"n":40}})", {}, until_event(39));
  StreamSeen seen = read_stream(text);
  EXPECT_EQ(seen.problem, "");
  EXPECT_EQ(seen.order, first_n(40));
  EXPECT_NE(text.find(R"({"event":"test-event","payload":{"i":7}})"), std::string::npos);
}

// Events that pile up while the page reads nothing go out together, a few hundred KiB to a
// message; and a page that is busy for longer than a write would wait by default (5 s) still
// gets every one of them, in order.
TEST_F(EventStreamTest, APageBusyForSecondsGetsEveryEventInBatches) {
  constexpr int kEvents = 20000;  // about 20 MB: more than the sockets hold
  std::string text = read_events(R"({"cmd":"burst","args":{"n":20000,"pad":1000}})",
                                 [] { std::this_thread::sleep_for(std::chrono::seconds(6)); },
                                 until_event(kEvents - 1));
  ASSERT_TRUE(has_event(text, kEvents - 1)) << "the stream was cut short";
  StreamSeen seen = read_stream(text);
  EXPECT_EQ(seen.problem, "");
  EXPECT_EQ(seen.order, first_n(kEvents));
  // What waited went out in messages of about 256 KiB (some 250 events) each.
  EXPECT_LT(seen.messages, std::size_t(kEvents) / 10) << seen.messages;
}

// A stream that holds more than its bound unsent has stopped reading: it is dropped with what
// it holds, rather than keep growing.
TEST_F(EventStreamTest, AStreamThatReadsNothingIsDroppedOnceItHoldsTooMuch) {
  std::promise<void> emitted;
  auto emitted_future = emitted.get_future().share();
  std::thread poster;
  std::string text = read_events(
      R"({"cmd":"burst","args":{"n":1}})",
      [&] {
        // 40 events of 1 MiB while this stream reads nothing: past the 32 MiB bound.
        poster = std::thread([&] {
          auto res = post_invoke(R"({"cmd":"burst","args":{"n":40,"pad":1048576}})", origin_);
          EXPECT_TRUE(res && res->body == R"({"ok":40})");
          emitted.set_value();
        });
        emitted_future.wait();
      },
      until_event(39));
  poster.join();
  StreamSeen seen = read_stream(text);
  EXPECT_FALSE(has_event(text, 39)) << "the stream was kept, " << seen.order.size() << " events";
}

}  // namespace
