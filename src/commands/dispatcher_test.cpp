#include "commands/dispatcher.hpp"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "commands/bodies.hpp"
#include "commands/services.hpp"
#include "diagnostics/diagnostics.hpp"
#include "input/capture_service.hpp"
#include "permissions/permissions.hpp"
#include "platform/opener.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell_base.hpp"
#include "platform/shell/test_app.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "settings/i18n.hpp"
#include "topology/topology.hpp"
#include "transfer/cache.hpp"
#include "transfer/transfer.hpp"
#include "transport/transport.hpp"
#include "validation/test_support.hpp"

namespace commands {
namespace {

using FakeApp = platform::testing::TestApp;

struct Outcome {
  bool handled = false;
  std::optional<platform::BridgeResult> result;
};

// Runs one request; tasks of asynchronous commands run on threads, joined before returning.
Outcome call(FakeApp& app, const platform::BridgeRequest& request) {
  auto answered = std::make_shared<std::promise<platform::BridgeResult>>();
  auto future = answered->get_future();
  platform::BridgeReply reply(request.command,
                              [answered](platform::BridgeResult r) { answered->set_value(r); });
  std::vector<std::thread> tasks;
  Outcome out;
  out.handled = dispatch_command(app, request, reply, [&](const Command&, std::function<void()> t) {
    tasks.emplace_back(std::move(t));
  });
  for (auto& t : tasks) t.join();
  if (out.handled) out.result = future.get();
  return out;
}

Outcome call(FakeApp& app, std::string_view name, const char* args_json) {
  return call(app, {std::string(name), *util::parse_json_strict(args_json), "main"});
}

// The request as a shell reads it from the page's text, with a key given twice noted.
Outcome call_text(FakeApp& app, std::string_view text) {
  auto request = platform::ShellBase::read_request(text);
  EXPECT_TRUE(request) << text;
  if (!request) return {};
  request->window = "main";
  return call(app, *request);
}

std::string error_of(const Outcome& o) {
  return o.result && !o.result->has_value() ? o.result->error() : std::string("<no error>");
}

class RecordingOpener final : public platform::Opener {
 public:
  std::vector<std::string> opened;
  std::optional<std::string> fail;
  std::expected<void, std::string> open(const std::string& target) override {
    if (fail) return std::unexpected(*fail);
    opened.push_back(target);
    return {};
  }
};

TEST(CommandTable, NamesAndModes) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 62u);
  std::set<std::string_view> names, async;
  for (const auto& c : table) {
    names.insert(c.name);
    if (c.mode == Mode::async) async.insert(c.name);
  }
  EXPECT_EQ(names.size(), 62u);
  EXPECT_EQ(async, (std::set<std::string_view>{
                       "disconnect_transport", "send_transport_input", "run_recovery_probe",
                       "configure_sharing_layout", "arm_remote_edge", "start_remote_control",
                       "stop_remote_control", "save_transfer_file", "cancel_transfer_download"}));
  FakeApp app;
  platform::set_opener(std::make_shared<RecordingOpener>());  // nothing may really open
  for (std::string_view name : names) EXPECT_TRUE(call(app, name, "{}").handled) << name;
  platform::set_opener(nullptr);
  for (const char* unknown : {"Runtime_Status", "scan_lan ", "", "plugin:app|version"}) {
    EXPECT_FALSE(call(app, unknown, "{}").handled) << unknown;
  }
}

TEST(CommandTable, FrontEndCommandsAreAllInTheTable) {
  // The page declares each command once, one quoted name per line.
  std::ifstream schema(std::string(MARLUNE_SOURCE_DIR) + "/frontend/src/bridge/schema.ts");
  ASSERT_TRUE(schema) << "schema.ts not found";
  std::string text((std::istreambuf_iterator<char>(schema)), std::istreambuf_iterator<char>());
  auto start = text.find("COMMAND_NAMES");
  ASSERT_NE(start, std::string::npos);
  auto end = text.find(']', start);
  std::size_t count = 0;
  for (std::size_t pos = text.find('"', start); pos < end; pos = text.find('"', pos + 1)) {
    auto close = text.find('"', pos + 1);
    std::string name = text.substr(pos + 1, close - pos - 1);
    EXPECT_NE(find_command(name), nullptr) << name;
    ++count;
    pos = close;
  }
  EXPECT_GT(count, 40u);
}

TEST(CommandDispatch, DecodingTable) {
  FakeApp app;
  struct Case {
    const char* name;
    const char* args;
    std::string error;
  };
  const Case cases[] = {
      {"rename_device", "{}",
       "invalid args `displayName` for command `rename_device`: command rename_device missing "
       "required key displayName"},
      {"set_input_loopback", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `set_input_loopback`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"clear_older_transfers", R"({"days":-1})",
       "invalid args `days` for command `clear_older_transfers`: invalid value: integer `-1`, "
       "expected u32"},
      {"clear_older_transfers", R"({"days":4294967296})",
       "invalid args `days` for command `clear_older_transfers`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"clear_older_transfers", R"({"days":1.5})",
       "invalid args `days` for command `clear_older_transfers`: invalid type: floating point "
       "`1.5`, expected u32"},
      {"send_transport_pointer", R"({"sessionId":"s","dx":2147483648,"dy":0,"timestampMicros":1})",
       "invalid args `dx` for command `send_transport_pointer`: invalid value: integer "
       "`2147483648`, expected i32"},
      // Accepted values go on to the next parameter: here the transport service.
      {"send_transport_pointer", R"({"sessionId":"s","dx":-2147483648,"dy":0,"timestampMicros":1})",
       state_not_managed("transport", "send_transport_pointer")},
      {"start_pairing", R"({"discoveryId":"d"})", state_not_managed("discovery", "start_pairing")},
      {"start_pairing", R"({"discoveryId":"d","pairingCode":null})",
       state_not_managed("discovery", "start_pairing")},
      {"device_identity", "{}", state_not_managed("identity", "device_identity")},
      {"cancel_transfer_download", "{}",
       state_not_managed("transferEndpoint", "cancel_transfer_download")},
      {"save_transfer_file", "{}",
       "invalid args `fileId` for command `save_transfer_file`: command save_transfer_file "
       "missing required key fileId"},
      {"ambrion_write", R"({"payload":{"level":"info"}})",
       "invalid args `payload` for command `ambrion_write`: missing field `module`"},
      {"request_macos_permissions", R"({"role":"admin"})",
       "invalid args `role` for command `request_macos_permissions`: unknown variant `admin`, "
       "expected `control_remote` or `accept_control`"},
      {"configure_sharing_layout", R"({"layout":{"revision":1,"placements":[],"rev":2}})",
       "invalid args `layout` for command `configure_sharing_layout`: unknown field `rev`, "
       "expected `revision` or `placements`"},
      {"configure_sharing_layout",
       R"({"layout":[1,[{"deviceId":"mq-a","direction":"Left","order":0}]]})",
       "invalid args `layout` for command `configure_sharing_layout`: unknown variant `Left`, "
       "expected one of `left`, `right`, `top`, `bottom`"},
      // Decoding does not validate: revision 0 reaches the services.
      {"configure_sharing_layout", R"({"layout":{"revision":0,"placements":[]}})",
       state_not_managed("capture", "configure_sharing_layout")},
      {"arm_remote_edge", R"({"sessionId":"s","monitorId":"m","direction":"up"})",
       "invalid args `direction` for command `arm_remote_edge`: unknown variant `up`, expected "
       "one of `left`, `right`, `top`, `bottom`"},
      {"arm_remote_edge", R"({"sessionId":"s","monitorId":"m","direction":{"top":null}})",
       state_not_managed("capture", "arm_remote_edge")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(app, c.name, c.args)), c.error) << c.name;

  auto shown = call(app, "mark_window_shown", R"({"frontendElapsedMs":12})");
  ASSERT_TRUE(shown.result && shown.result->has_value());
  EXPECT_TRUE((*shown.result)->is_null());
}

// A key given twice is refused by the argument it lies in, in the reader's words; the record's
// own checks come first, and a repeat inside a key no command reads is ignored like that key.
TEST(CommandDispatch, RepeatedKeysAreRefusedByTheArgumentTheyLieIn) {
  FakeApp app;
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"cmd":"ambrion_write","args":{"payload":{"level":"info","level":"warn","module":"m",)"
       R"("message":"x"}}})",
       "invalid args `payload` for command `ambrion_write`: duplicate field `level`"},
      {R"({"cmd":"ambrion_write","args":{"payload":{"level":"info","module":"m","message":"x",)"
       R"("data":{"k":1,"k":2}}}})",
       "invalid args `payload` for command `ambrion_write`: duplicate key `k`"},
      {R"({"cmd":"ambrion_write","args":{"payload":{"level":"a","level":"b"}}})",
       "invalid args `payload` for command `ambrion_write`: missing field `module`"},
      {R"({"cmd":"rename_device","args":{"displayName":"a","displayName":"b"}})",
       "invalid args `displayName` for command `rename_device`: duplicate field `displayName`"},
      {R"({"cmd":"start_pairing","args":{"discoveryId":"d","pairingCode":null,"pairingCode":"1"}})",
       "invalid args `pairingCode` for command `start_pairing`: duplicate field `pairingCode`"},
      {R"({"cmd":"mark_window_shown","args":{"frontendElapsedMs":12,"x":{"y":1,"y":2}}})",
       "<no error>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call_text(app, c.text)), c.error) << c.text;
}

TEST(CommandDispatch, AsyncCommandsAnswerIndependently) {
  // The services the app holds use these: they must outlive it.
  asio::io_context io;
  util::RecordingEventSink events;
  auto identity =
      identity::DeviceIdentityService::load_or_create(::testing::TempDir() + "/dispatch-identity");
  ASSERT_TRUE(identity);
  FakeApp app;
  app.state().manage(std::make_shared<transfer::TransferCacheService>(
      *transfer::TransferCacheService::create(::testing::TempDir() + "/dispatch-cache")));
  // A transport without a trusted store binds nothing; its handle is all the command needs.
  app.state().manage(
      std::make_shared<transport::TransportService>(transport::TransportService::start(
          transport::TransportSharedDeps{events, util::SystemClock::instance(), *identity, nullptr,
                                         nullptr},
          io.get_executor())));
  auto rt = std::make_shared<runtime::Runtime>(2, 1);
  app.state().manage(rt);
  app.state().manage(std::make_shared<transfer::TransferEndpointService>(
      transfer::TransferEndpointService::create(*rt, {})));
  std::vector<std::future<platform::BridgeResult>> answers;
  std::vector<std::thread> tasks;
  for (const char* id : {"a", "b"}) {
    platform::BridgeRequest request{
        "save_transfer_file",
        *util::parse_json_strict(std::string(R"({"fileId":")") + id + R"(","askLocation":false})"),
        "main"};
    auto p = std::make_shared<std::promise<platform::BridgeResult>>();
    answers.push_back(p->get_future());
    platform::BridgeReply reply(request.command,
                                [p](platform::BridgeResult r) { p->set_value(r); });
    ASSERT_TRUE(dispatch_command(app, request, reply, [&](const Command&, std::function<void()> t) {
      tasks.emplace_back(std::move(t));
    }));
    EXPECT_FALSE(reply.pending());  // moved into the task
  }
  for (auto& t : tasks) t.join();
  // Neither id is a file id: each body answers on its own without touching the network.
  EXPECT_EQ(answers[0].get().error(), "ERR_FILE_NOT_SHARED: a");
  EXPECT_EQ(answers[1].get().error(), "ERR_FILE_NOT_SHARED: b");
}

TEST(CommandBodies, OpenExternalUrlSchemes) {
  auto opener = std::make_shared<RecordingOpener>();
  platform::set_opener(opener);
  FakeApp app;
  struct Case {
    i18n::DesktopLanguage lang;
    const char* url;
    std::string error;  // "" when opened
  };
  const Case cases[] = {
      {i18n::DesktopLanguage::en, "https://example.com/a", ""},
      {i18n::DesktopLanguage::en, "http://", ""},
      {i18n::DesktopLanguage::en, "HTTPS://example.com", "Only HTTP/HTTPS URLs are supported"},
      {i18n::DesktopLanguage::en, "file:///etc/passwd", "Only HTTP/HTTPS URLs are supported"},
      {i18n::DesktopLanguage::zh, "ftp://x", "仅支持打开 HTTP/HTTPS 链接"},
      {i18n::DesktopLanguage::zh, "https://ok", ""},
  };
  for (const auto& c : cases) {
    i18n::store_desktop_language(c.lang);
    std::string args = std::string(R"({"url":")") + c.url + "\"}";
    auto out = call(app, "open_external_url", args.c_str());
    EXPECT_EQ(out.result->has_value() ? "" : out.result->error(), c.error) << c.url;
  }
  EXPECT_EQ(opener->opened,
            (std::vector<std::string>{"https://example.com/a", "http://", "https://ok"}));

  opener->fail = "No such file or directory (os error 2)";
  i18n::store_desktop_language(i18n::DesktopLanguage::en);
  EXPECT_EQ(error_of(call(app, "open_external_url", R"({"url":"https://x"})")),
            "Failed to open default system browser: No such file or directory (os error 2)");
  i18n::store_desktop_language(i18n::DesktopLanguage::zh);
  EXPECT_EQ(error_of(call(app, "open_external_url", R"({"url":"https://x"})")),
            "无法打开系统浏览器: No such file or directory (os error 2)");
  platform::set_opener(nullptr);
}

TEST(CommandBodies, WindowShownLine) {
  EXPECT_EQ(window_shown_line(850, std::nullopt),
            "[PERF] [3/3] 主窗口正常显示 (Main Window Displayed) | 总耗时: 850ms (距主进程启动)");
  EXPECT_EQ(window_shown_line(850, 1234.56),
            "[PERF] [3/3] 主窗口正常显示 (Main Window Displayed) | 总耗时: 850ms (距主进程启动) "
            "(前端首帧渲染耗时: 1234.6ms)");
}

TEST(CommandBodies, InspectTransferPathsSkipsMissingPaths) {
  std::string dir = ::testing::TempDir() + "/inspect-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/f.txt") << "abc";
  FakeApp app;
  std::string args = R"({"paths":[")" + dir + R"(/missing",")" + dir + R"(/f.txt"]})";
  auto out = call(app, "inspect_transfer_paths", args.c_str());
  ASSERT_TRUE(out.result->has_value());
  EXPECT_EQ(util::dump_lossy(**out.result),
            "[{\"path\":\"" + dir + "/f.txt\",\"size\":3,\"is_file\":true}]");
  std::filesystem::remove_all(dir);
}

TEST(CommandDispatch, BodyThatThrowsAnswersInternalErrorOnce) {
  // The first initialisation of the process fixes the log folder; keep it out of the user's.
  ::setenv("AMBRION_DIR", (::testing::TempDir() + "/dispatch-log").c_str(), 0);
  ASSERT_TRUE(diagnostics::init());
  FakeApp app;
  struct Case {
    const char* what;
    Mode mode;
    std::function<void()> fault;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sync, std::exception", Mode::sync, [] { throw std::runtime_error("disk gone"); },
       "ERR_INTERNAL: disk gone"},
      {"async, std::exception", Mode::async, [] { throw std::out_of_range("index 7"); },
       "ERR_INTERNAL: index 7"},
      {"sync, not an exception", Mode::sync, [] { throw 42; }, "ERR_INTERNAL: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("throwing_{}_{}", ::getpid(), &c - cases.data());
    Command command{name, c.mode, {}, [&](Call&) -> platform::BridgeResult {
                      c.fault();
                      return util::OrderedJson();
                    }};
    platform::BridgeRequest request{name, util::Json::object(), "main"};
    std::vector<platform::BridgeResult> answers;
    platform::BridgeReply reply(name, [&](platform::BridgeResult r) { answers.push_back(r); });
    std::vector<std::thread> tasks;
    answer_command(command, app, request, reply, [&](const Command&, std::function<void()> t) {
      tasks.emplace_back(std::move(t));
    });
    for (auto& t : tasks) t.join();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].has_value());
    EXPECT_EQ(answers[0].error(), c.expected);
    // One record in the application log, under the bridge's target.
    auto log = diagnostics::app_log_path();
    ASSERT_FALSE(log.empty());
    std::ifstream in(log);
    std::string line;
    int records = 0;
    while (std::getline(in, line)) {
      if (line.find("command=" + name + " ") != std::string::npos) {
        ++records;
        EXPECT_NE(line.find("[bridge]"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(records, 1);
  }
}

TEST(CommandPool, WaitingBodiesRunOnThePoolOnePerCommandInOrder) {
  FakeApp app;
  auto pool = std::make_shared<CommandPool>();
  const TaskSpawner spawn = [pool](const Command& c, std::function<void()> t) {
    pool->run(c, std::move(t));
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> order;  // "<command> <n>" as the bodies ran
  std::map<std::string, int> running;
  bool overlapped = false;
  std::set<std::thread::id> threads;
  auto body = [&](Call& call) -> platform::BridgeResult {
    const std::string name(call.request.command);
    {
      std::lock_guard lock(m);
      if (++running[name] > 1) overlapped = true;
      threads.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // room for an overlap
    std::lock_guard lock(m);
    --running[name];
    order.push_back(name + " " + call.request.args.value("n", std::string()));
    cv.notify_all();
    return nullptr;
  };
  const Command toggle{"toggle", Mode::sync, {}, body, /*waits=*/true};
  const Command other{"other", Mode::sync, {}, body, /*waits=*/true};
  const Command plain{"plain", Mode::sync, {}, body};
  auto send = [&](const Command& c, int n) {
    platform::BridgeRequest request{std::string(c.name), util::Json{{"n", std::to_string(n)}},
                                    "main"};
    platform::BridgeReply reply(request.command, [](platform::BridgeResult) {});
    answer_command(c, app, request, reply, spawn);
  };

  // Before a runtime is attached, a waiting body runs on the calling thread.
  send(toggle, 0);
  ASSERT_EQ(order, std::vector<std::string>{"toggle 0"});
  order.clear();

  auto rt = std::make_shared<runtime::Runtime>(2, 4);
  pool->attach(rt);
  for (int n = 1; n <= 20; ++n) {
    send(toggle, n);
    send(other, n);
  }
  send(plain, 0);  // a body that does not wait answers on the calling thread at once
  {
    std::unique_lock lock(m);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == 41; }));
  }
  EXPECT_FALSE(overlapped) << "two bodies of one command ran at once";
  std::vector<std::string> toggles;
  for (const auto& o : order)
    if (o.starts_with("toggle ")) toggles.push_back(o);
  ASSERT_EQ(toggles.size(), 20u);
  for (int n = 1; n <= 20; ++n) EXPECT_EQ(toggles[n - 1], "toggle " + std::to_string(n));
  EXPECT_GT(threads.size(), 1u) << "the waiting bodies ran on the pool";
  rt->shutdown();
}

TEST(CommandBodies, CaptureAndPermissionCommands) {
  FakeApp app;
  auto world = platform::SimWorld::create();
  world->set_probe({false, false, true, "no input monitoring here"});
  auto desktop = std::make_shared<platform::SimDesktop>(world);
  auto displays = std::make_shared<topology::DisplayCache>(desktop);
  auto injector = std::make_shared<input::MacOsInjector>(desktop, displays);
  app.state().manage(std::make_shared<input::CaptureService>(
      input::CaptureDeps{desktop, injector, displays, &util::SystemClock::instance()}));
  // As in the program, a refresh of the permissions opens or shuts the injector's gate: with it
  // shut, loopback's first replay fails and ends loopback, whenever the drain gets to it.
  permissions::PermissionHooks hooks;
  hooks.authorize_injection = [injector](bool on) { return injector->swap_authorized(on); };
  app.state().manage(std::make_shared<permissions::PermissionService>(
      desktop, std::make_shared<util::NullEventSink>(), std::move(hooks)));
  auto value = [](const Outcome& o) {
    return o.result && o.result->has_value() ? **o.result : util::OrderedJson("<error>");
  };

  EXPECT_EQ(value(call(app, "capture_status", "{}"))["running"], false);
  EXPECT_EQ(error_of(call(app, "start_input_capture", "{}")), "ERR_PERMISSION_INPUT_MONITORING");
  EXPECT_EQ(value(call(app, "permission_status", "{}"))["inputMonitoring"]["state"],
            "not_requested");
  EXPECT_EQ(value(call(app, "request_macos_permissions",
                       R"({"role":"control_remote"})"))["inputMonitoring"]["state"],
            "waiting_for_user");
  EXPECT_EQ(world->listen_requests(), 1u);
  EXPECT_EQ(error_of(call(app, "open_macos_permission_settings", R"({"kind":"input_monitoring"})")),
            "ERR_PERMISSION_OPEN_SETTINGS: no input monitoring here");
  EXPECT_TRUE(
      value(call(app, "open_macos_permission_settings", R"({"kind":"accessibility"})")).is_null());
  EXPECT_EQ(error_of(call(app, "open_macos_permission_settings", R"({"kind":"Accessibility"})")),
            "invalid args `kind` for command `open_macos_permission_settings`: unknown variant "
            "`Accessibility`, expected `input_monitoring` or `accessibility`");

  world->set_probe({true, true, true, {}});
  EXPECT_EQ(value(call(app, "start_input_capture", "{}"))["running"], true);
  EXPECT_EQ(value(call(app, "set_input_loopback", R"({"enabled":true})"))["loopbackActive"], true);
  EXPECT_EQ(value(call(app, "set_input_loopback", R"({"enabled":false})"))["loopbackActive"],
            false);
  auto stopped = value(call(app, "stop_input_capture", "{}"));
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["emergencyHotkey"], "Esc × 3");
}

TEST(CommandBodies, ValidationCommands) {
  FakeApp app;
  validation::testing_support::Bench bench;
  const std::string session = validation::testing_support::SESSION;
  app.state().manage(std::make_shared<validation::ValidationService>(bench.service));
  auto value = [](const Outcome& o) {
    return o.result && o.result->has_value() ? **o.result : util::OrderedJson("<error>");
  };
  const std::string args = R"({"sessionId":")" + session + R"("})";

  EXPECT_EQ(value(call(app, "interop_validation_status", "{}"))["phase"], "idle");
  EXPECT_EQ(value(call(app, "interop_validation_report", "{}"))["schemaVersion"], 3);
  EXPECT_EQ(error_of(call(app, "start_interop_validation", R"({"sessionId":"other"})")),
            "ERR_VALIDATION_NOT_ACTIVE");
  auto started = value(call(app, "start_interop_validation", args.c_str()));
  EXPECT_EQ(started["phase"], "running");
  EXPECT_EQ(started["sessionId"], session);
  EXPECT_EQ(error_of(call(app, "run_recovery_probe", R"({"sessionId":"other"})")),
            "ERR_VALIDATION_NOT_CONTROLLING");
  auto probe = value(call(app, "run_recovery_probe", args.c_str()));
  EXPECT_EQ(probe["detail"], "ERR_VALIDATION_RECOVERY_SLOW");
  EXPECT_EQ(bench.transport->closed, std::vector<std::string>{session});
  EXPECT_EQ(value(call(app, "interop_validation_status", "{}"))["lastRecoveryProbe"], probe);
  EXPECT_EQ(value(call(app, "stop_interop_validation", "{}"))["phase"], "cancelled");
  EXPECT_EQ(value(call(app, "interop_validation_report", "{}"))["failure"],
            "ERR_VALIDATION_USER_CANCELLED");
}

TEST(CommandBodies, DisplayTopologyAnswersTheStoredResult) {
  auto world = platform::SimWorld::create();
  world->set_displays({platform::SimDisplay{1, {0, 0, 1440, 900}, 2880, 1800, 0, {}}});
  auto displays =
      std::make_shared<topology::DisplayCache>(std::make_shared<platform::SimDesktop>(world));
  auto topology_of = [&] {
    return std::make_shared<topology::TopologyService>(
        topology::TopologyDeps{displays, std::make_shared<util::NullEventSink>(), nullptr});
  };
  {
    FakeApp app;
    app.state().manage(topology_of());
    auto shown = call(app, "display_topology", "{}");
    ASSERT_TRUE(shown.result && shown.result->has_value());
    EXPECT_EQ(util::dump_lossy(**shown.result),
              R"({"monitors":[{"id":"monitor-0-0","name":"Sim display 1","x":0,"y":0,)"
              R"("width":2880,"height":1800,"workX":0,"workY":0,"workWidth":2880,)"
              R"("workHeight":1800,"scaleFactor":2.0,"primary":true,"rotationDegrees":0}]})");
  }
  FakeApp app;
  world->fail_display_list(-5);
  app.state().manage(topology_of());
  EXPECT_EQ(error_of(call(app, "display_topology", "{}")),
            "Quartz active display enumeration failed with code -5");
}

}  // namespace
}  // namespace commands
