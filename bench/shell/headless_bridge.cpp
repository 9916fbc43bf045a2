// A "get_cached_transfers"-sized answer (10,000 records, about 5 MB of JSON) over the headless
// bridge on 127.0.0.1, end to end as a browser asks for it (accepting br and gzip): the request,
// the command's answer handed to the shell, written out, sent and received whole (decoded, if it
// came compressed).
//   BM_HeadlessBridgeListing     the headless shell as it is
//   BM_CompressedAnswerAsBefore  the same answer handed to httplib whole, as the shell once did:
//                                httplib compresses it at Brotli's top quality for such a client
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/headless/headless_shell.hpp"
#include "shell/listing_fixture.hpp"

namespace platform {
AssetTable shell_test_asset_table();
}

namespace {

constexpr int kRecords = 10'000;

const util::OrderedJson& listing() {
  static const util::OrderedJson all = bench_shell::listing_json(kRecords);
  return all;
}

class ListingBridge final : public platform::BridgeHandler {
 public:
  bool handle(platform::AppHandle&, const platform::BridgeRequest& request,
              platform::BridgeReply& reply) override {
    if (request.command != "listing") return false;
    reply.resolve(listing());  // the copy stands in for the command building its answer
    return true;
  }
};

/// One headless shell for the whole run, with its address and the cookie of its token.
struct Shell {
  std::unique_ptr<platform::Shell> shell;
  std::thread runner;
  int port = 0;
  std::string cookie, origin;

  Shell() {
    auto context = std::make_shared<platform::AppContext>();
    context->config.identifier = "com.example.bench";
    context->config.content_security_policy = "default-src 'self'";
    context->package.name = "Marlune";
    context->package.version = platform::parse_semantic_version("2.10.1").value();
    context->assets = platform::shell_test_asset_table();
    platform::ShellConfig config;
    config.context = context;
    config.bridge = std::make_shared<ListingBridge>();
    config.setup = [](platform::AppHandle& app) -> std::expected<void, std::string> {
      auto created = app.create_window(platform::WindowConfig{});
      if (!created) return std::unexpected(created.error());
      return {};
    };
    std::promise<std::string> url;
    platform::HeadlessOptions options;
    options.print_start_url = false;
    options.on_start_url = [&url](const std::string& u) { url.set_value(u); };
    shell = platform::make_headless_shell(std::move(config), options);
    runner = std::thread([this] { (void)shell->run(); });
    const std::string start = url.get_future().get();  // http://127.0.0.1:PORT/index.html?token=T
    const auto colon = start.find(':', 7);
    port = std::stoi(start.substr(colon + 1, start.find('/', colon) - colon - 1));
    origin = "http://127.0.0.1:" + std::to_string(port);
    cookie = "marlune_token_" + std::to_string(port) + "=" + start.substr(start.find("token=") + 6);
  }
  ~Shell() {
    shell->app().exit(0);
    runner.join();
  }
};

void ask(benchmark::State& state, int port, const httplib::Headers& headers,
         const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  std::string body;
  for (auto _ : state) {
    // Into one buffer of the announced length, as a browser reads it: joining the pieces as
    // they come would cost the client more than the shell.
    body.clear();
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    req.headers = headers;
    req.body = R"({"cmd":"listing","args":{}})";
    req.set_header("Content-Type", "application/json");
    req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t,
                               std::uint64_t total) {
      if (body.capacity() < total) body.reserve(total);
      body.append(data, n);
      return true;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    if (!client.send(req, res, error) || res.status != 200) {
      state.SkipWithError("the listing was not answered");
      return;
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["answer_bytes"] = double(body.size());
}

void BM_HeadlessBridgeListing(benchmark::State& state) {
  static Shell shell;
  ask(state, shell.port,
      {{"Cookie", shell.cookie},
       {"Origin", shell.origin},
       {"Accept-Encoding", "gzip, deflate, br, zstd"}},
      "/.marlune/invoke");
}
BENCHMARK(BM_HeadlessBridgeListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompressedAnswerAsBefore(benchmark::State& state) {
  httplib::Server server;
  server.Post("/invoke", [](const httplib::Request&, httplib::Response& res) {
    util::OrderedJson answer;
    answer["ok"] = listing();
    res.set_content(util::dump_lossy(answer), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  ask(state, port, {{"Accept-Encoding", "gzip, deflate, br, zstd"}}, "/invoke");
  server.stop();
  listener.join();
}
BENCHMARK(BM_CompressedAnswerAsBefore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
