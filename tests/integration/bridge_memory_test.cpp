// What a large request to the headless bridge allocates is given back once it is answered, and
// a request refused on its headers costs no memory for its body. Measured as the resident size
// of this process (the shell, the real command bridge and the client all live in it) before
// and after twenty authenticated requests at the body limit and forty refused ones.

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "platform/headless/headless_shell.hpp"
#include "resident_memory.hpp"

namespace platform {
AssetTable shell_test_asset_table();
}

namespace {

constexpr std::size_t LIMIT = 4 * 1024 * 1024;  // the bridge's body limit

// {"cmd":"runtime_status","args":{...}} of exactly `size` bytes: one long string, or as many
// small members as fit (the tree of many small pieces).
std::string request_of_size(std::size_t size, bool many_members) {
  const std::string head = R"({"cmd":"runtime_status","args":{)";
  if (!many_members) {
    const std::string open = R"("pad":")", close = R"("}})";
    return head + open + std::string(size - head.size() - open.size() - close.size(), 'a') + close;
  }
  std::string body = head;
  for (int i = 0;; ++i) {
    std::string member = "\"k" + std::to_string(i) + "\":0,";
    if (body.size() + member.size() + 3 > size) break;
    body += member;
  }
  body += "\"z\":\"";
  body += std::string(size - body.size() - 3, 'z');
  body += "\"}}";
  return body;
}

class BridgeMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = std::make_shared<platform::AppContext>();
    ctx->config.identifier = "com.example.test";
    ctx->config.content_security_policy = "default-src 'self'";
    ctx->package.name = "Marlune";
    ctx->package.version = platform::parse_semantic_version("2.10.1").value();
    ctx->assets = platform::shell_test_asset_table();
    platform::ShellConfig config;
    config.context = ctx;
    config.bridge = std::make_shared<commands::Dispatcher>(
        [](const commands::Command&, std::function<void()> task) { task(); });
    config.setup = [](platform::AppHandle& app) -> std::expected<void, std::string> {
      app.state().manage(std::make_shared<commands::AppHooks>(commands::AppHooks{[] {
        return util::OrderedJson{{"platform", "macos"}, {"appVersion", "2.10.1"}};
      }}));
      auto created = app.create_window(platform::WindowConfig{});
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
    const std::string start = url_future.get();
    const auto colon = start.find(':', 7);
    port_ = std::stoi(start.substr(colon + 1, start.find('/', colon) - colon - 1));
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    cookie_ =
        "marlune_token_" + std::to_string(port_) + "=" + start.substr(start.find("token=") + 6);
  }
  void TearDown() override {
    shell_->app().exit(0);
    runner_.join();
  }
  httplib::Result post(const std::string& body, bool with_cookie) {
    httplib::Client client("127.0.0.1", port_);
    // A tree of many members takes a while to build on a loaded machine; this is no timing.
    client.set_read_timeout(std::chrono::seconds(120));
    client.set_write_timeout(std::chrono::seconds(120));
    httplib::Headers headers{{"Origin", origin_}};
    if (with_cookie) headers.emplace("Cookie", cookie_);
    return client.Post("/.marlune/invoke", headers, body, "application/json");
  }

  std::unique_ptr<platform::Shell> shell_;
  std::thread runner_;
  std::expected<int, std::string> result_;
  int port_ = 0;
  std::string origin_, cookie_;
};

TEST_F(BridgeMemory, LargeAndRefusedRequestsLeaveNothingBehind) {
  const std::string one_string = request_of_size(LIMIT, false);
  const std::string many_members = request_of_size(LIMIT, true);
  ASSERT_EQ(one_string.size(), LIMIT);
  ASSERT_EQ(many_members.size(), LIMIT);
  // Small calls first, so that the request threads and their first allocations exist.
  for (int i = 0; i < 48; ++i) {
    auto res = post(R"({"cmd":"runtime_status"})", true);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }

  const long before = resident_kib();
  for (int i = 0; i < 20; ++i) {
    auto res = post(i % 2 == 0 ? one_string : many_members, true);
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, R"({"ok":{"platform":"macos","appVersion":"2.10.1"}})");
  }
  const long after_answered = resident_kib();
  for (int i = 0; i < 40; ++i) {
    // Refused on its headers; the connection may close before the client has sent it all.
    auto res = post(one_string, false);
    if (res) {
      EXPECT_EQ(res->status, 403);
    }
  }
  const long after = resident_kib();
  std::printf("resident KiB: before %ld, after 20 answered %ld, after 40 refused %ld\n", before,
              after_answered, after);
  EXPECT_LE(after - before, 10 * 1024);

  // One byte more than the limit is refused with a text that says the limit.
  auto over = post(one_string + " ", true);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large: the limit is 4194304 bytes (4 MiB)");
}

}  // namespace
