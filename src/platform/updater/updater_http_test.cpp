// The updater against loopback HTTP and HTTPS servers of the test's own: manifests, packages
// signed by Debian's minisign, broken packages, stalls and redirects.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "platform/updater/test_support.hpp"
#include "platform/updater/updater.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPlatform = "linux-x86_64";

/// A server thread on 127.0.0.1 with a free port; stalled responses are released on teardown.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {}
  ~LoopbackServer() { stop(); }
  httplib::Server& routes() { return *server_; }
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  /// Waits until teardown (or `limit`), for handlers that stall.
  void stall(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [this] { return released_; });
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

struct Outcome {
  std::expected<void, std::string> result;
  std::vector<Progress> events;
};

class UpdaterFixture : public ::testing::Test {
 protected:
  fs::path dir = test::fresh_test_dir();
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path program = dir / "bin" / "marlune";
  std::unique_ptr<test::KeyPair> keys;
  LoopbackServer server;
  std::string manifest_body;
  std::string package_body;  // what /package serves

  void SetUp() override {
    fs::create_directories(program.parent_path());
    test::write_text(program, "old program bytes");
    fs::permissions(program, fs::perms(0755));
    keys = std::make_unique<test::KeyPair>(dir / "keys");
    server.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_body, "application/json");
    });
    server.routes().Get("/package", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_body, "application/octet-stream");
    });
    server.routes().Get("/stalled", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         sink.write("0123456789", 10);
                                         server.stall();
                                         return false;
                                       });
    });
    server.start();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoint = url("/latest.json");
    s.pubkey = keys->configured();
    s.running_version = platform::parse_semantic_version("2.10.1").value();
    s.platform_key = kPlatform;
    s.program_path = program;
    return s;
  }

  /// Signs `bytes` as release `version` and publishes the manifest for it.
  void publish(const std::string& bytes, const std::string& manifest_version = "2.11.0",
               const std::string& signed_version = "2.11.0", const std::string& path = "/package") {
    fs::path file = dir / "release.bin";
    test::write_text(file, bytes);
    std::string sig = keys->sign(file, "marlune " + signed_version + " " + kPlatform);
    util::OrderedJson entry = {{"url", url(path)}, {"size", bytes.size()}, {"signature", sig}};
    manifest_body =
        util::OrderedJson{
            {"version", manifest_version}, {"notes", "Better"}, {"platforms", {{kPlatform, entry}}}}
            .dump();
    package_body = bytes;
  }

  static std::expected<std::optional<UpdateInfo>, std::string> check(Updater& u) {
    std::promise<std::expected<std::optional<UpdateInfo>, std::string>> done;
    auto future = done.get_future();
    u.check([&](auto result) { done.set_value(std::move(result)); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  static Outcome install(Updater& u, const std::string& version) {
    auto events = std::make_shared<std::vector<Progress>>();
    std::promise<std::expected<void, std::string>> done;
    auto future = done.get_future();
    u.download_and_install(
        version, [events](const Progress& p) { events->push_back(p); },
        [&](auto result) { done.set_value(std::move(result)); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return {future.get(), *events};
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(program.parent_path()))
      if (entry.path().filename().string().starts_with(".marlune-update-"))
        found.push_back(entry.path().filename().string());
    return found;
  }

  struct FileFacts {
    std::string bytes;
    ino_t inode = 0;
    mode_t mode = 0;
    timespec mtime{};
  };
  FileFacts facts() const {
    struct stat st {};
    ::stat(program.c_str(), &st);
    return {test::read_text(program), st.st_ino, st.st_mode, st.st_mtim};
  }
};

TEST_F(UpdaterFixture, CheckAnswersFromTheManifest) {
  publish("new program");
  Updater u(settings());
  auto found = check(u);
  ASSERT_TRUE(found && *found) << found.error();
  EXPECT_EQ((*found)->version, "2.11.0");
  EXPECT_EQ((*found)->current_version, "2.10.1");
  EXPECT_EQ((*found)->notes, "Better");
  EXPECT_FALSE((*found)->date);

  publish("same", "2.10.1");
  auto none = check(u);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  manifest_body = R"({"version": "2.11.0", "platforms": {"linux-aarch64": {}}})";
  EXPECT_EQ(check(u).error(), "Could not find a release for your platform (linux-x86_64)");
  manifest_body = "{";
  EXPECT_TRUE(check(u).error().starts_with("The release manifest is invalid: "))
      << check(u).error();

  struct Case {
    const char* name;
    UpdaterSettings settings;
    std::string prefix;
  };
  UpdaterSettings missing = settings(), bad_key = settings(), refused = settings();
  missing.endpoint = url("/nothing-here");
  bad_key.pubkey = "AAAA";
  LoopbackServer closed;  // bound, then gone: its port refuses connections
  closed.start();
  refused.endpoint = "http://127.0.0.1:" + std::to_string(closed.port()) + "/latest.json";
  closed.stop();
  for (const Case& c : {Case{"404", missing, "The update server answered HTTP 404"},
                        Case{"key", bad_key, "The update service is not configured: "},
                        Case{"refused", refused, "Could not reach the update server: "}}) {
    Updater other(c.settings);
    auto result = check(other);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << c.name << ": " << result.error();
  }
}

TEST_F(UpdaterFixture, DownloadAndInstallReplacesTheProgramFileAtomically) {
  std::string package(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = char(i * 13 + 5);
  publish(package);
  auto before = facts();
  Updater u(settings());

  // Nothing was checked yet, then a version other than the checked one.
  EXPECT_EQ(install(u, "2.11.0").result.error(),
            "No update has been found yet; check for updates first");
  ASSERT_TRUE(check(u));
  EXPECT_EQ(install(u, "2.12.0").result.error(),
            "No update has been found yet; check for updates first");

  Outcome done = install(u, "2.11.0");
  ASSERT_TRUE(done.result) << done.result.error();
  ASSERT_GE(done.events.size(), 3u);
  EXPECT_EQ(done.events.front().kind, Progress::Kind::started);
  EXPECT_EQ(done.events.front().length, package.size());
  EXPECT_EQ(done.events.back().kind, Progress::Kind::finished);
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < done.events.size(); ++i) {
    EXPECT_EQ(done.events[i].kind, Progress::Kind::progress);
    sum += done.events[i].length;
  }
  EXPECT_EQ(sum, package.size());

  auto after = facts();
  EXPECT_EQ(after.bytes, package);
  EXPECT_NE(after.inode, before.inode);
  EXPECT_EQ(after.mode & 07777, before.mode & 07777);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterFixture, DownloadThenInstallInTwoSteps) {
  publish("two step program");
  Updater u(settings());
  ASSERT_TRUE(check(u));
  std::promise<std::expected<void, std::string>> downloaded, installed;
  u.download(
      "2.11.0", [](const Progress&) {}, [&](auto r) { downloaded.set_value(r); });
  auto d = downloaded.get_future().get();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(leftovers().size(), 1u) << "the verified package waits beside the program";
  EXPECT_EQ(test::read_text(program), "old program bytes");
  u.install("2.11.0", [&](auto r) { installed.set_value(r); });
  auto i = installed.get_future().get();
  ASSERT_TRUE(i) << i.error();
  EXPECT_EQ(test::read_text(program), "two step program");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterFixture, BrokenPackagesLeaveTheProgramUntouched) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string prefix;
  };
  const std::string good(200000, 'p');
  const Case cases[] = {
      {"tampered",
       [&] {
         publish(good);
         package_body[1000] = 'q';
       },
       "The update package's signature is not valid: the signature does not match the package"},
      {"longer",
       [&] {
         publish(good);
         package_body += "extra";
       },
       "The update package does not have the size the manifest gives"},
      {"shorter",
       [&] {
         publish(good);
         package_body.resize(good.size() - 1);
       },
       "The update package does not have the size the manifest gives (199999 of 200000 bytes)"},
      {"older package under a newer manifest", [&] { publish(good, "2.11.0", "2.9.0"); },
       "The update package's signature is not valid: the trusted comment reads"},
      {"404", [&] { publish(good, "2.11.0", "2.11.0", "/missing"); },
       "The update server answered HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto before = facts();
    Updater u(settings());
    ASSERT_TRUE(check(u));
    Outcome done = install(u, "2.11.0");
    ASSERT_FALSE(done.result);
    EXPECT_TRUE(done.result.error().starts_with(c.prefix)) << done.result.error();
    auto after = facts();
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(UpdaterFixture, AProgramFileReplacedWhileRunningRefusesInstalls) {
  publish("new program");
  UpdaterSettings replaced = settings();
  replaced.program_path = program.string() + " (deleted)";
  Updater u(replaced);
  ASSERT_TRUE(check(u));
  EXPECT_EQ(install(u, "2.11.0").result.error(),
            "Installing the update failed: the running program's file was removed; the program "
            "was not changed");
  EXPECT_EQ(test::read_text(program), "old program bytes");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterFixture, StalledTransfersEndByTimeoutOrStop) {
  publish(std::string(5000, 's'), "2.11.0", "2.11.0", "/stalled");
  UpdaterSettings quick = settings();
  quick.low_speed_time = 2s;
  {
    Updater u(quick);
    ASSERT_TRUE(check(u));
    auto started = std::chrono::steady_clock::now();
    std::promise<std::expected<void, std::string>> done;
    u.download_and_install(
        "2.11.0", [](const Progress&) {}, [&](auto r) { done.set_value(r); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the call hands over at once";
    std::promise<std::expected<std::optional<UpdateInfo>, std::string>> second;
    u.check([&](auto r) { second.set_value(r); });
    EXPECT_EQ(second.get_future().get().error(), "An update check or download is already running");
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Could not reach the update server: "))
        << result.error();
    EXPECT_TRUE(leftovers().empty());
  }
  {
    Updater u(settings());
    ASSERT_TRUE(check(u));
    std::promise<std::expected<void, std::string>> done;
    u.download_and_install(
        "2.11.0", [](const Progress&) {}, [&](auto r) { done.set_value(r); });
    std::this_thread::sleep_for(300ms);  // let the transfer reach the stalled body
    auto stopping = std::chrono::steady_clock::now();
    u.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(future.get().error(), "The update download was stopped");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(test::read_text(program), "old program bytes");
  }
}

TEST_F(UpdaterFixture, HttpsNeedsATrustedCertificateAndRedirectsStayOnHttps) {
  fs::path tls = dir / "tls";
  fs::create_directories(tls);
  test::write_text(tls / "san.ext", "subjectAltName=IP:127.0.0.1\n");
  auto p = [&](const char* name) { return "'" + (tls / name).string() + "'"; };
  ASSERT_EQ(test::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout " +
                      p("ca.key") + " -out " + p("ca.crt") + " -subj /CN=marlune-test-ca -days 2"),
            0);
  ASSERT_EQ(test::run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout " +
                      p("srv.key") + " -out " + p("srv.csr") + " -subj /CN=127.0.0.1"),
            0);
  ASSERT_EQ(test::run("openssl x509 -req -in " + p("srv.csr") + " -CA " + p("ca.crt") + " -CAkey " +
                      p("ca.key") + " -CAcreateserial -days 2 -out " + p("srv.crt") + " -extfile " +
                      p("san.ext")),
            0);
  LoopbackServer https(
      std::make_unique<httplib::SSLServer>((tls / "srv.crt").c_str(), (tls / "srv.key").c_str()));
  publish("over tls");
  https.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest_body, "application/json");
  });
  https.routes().Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(url("/latest.json"));
  });
  https.start();
  const std::string base = "https://127.0.0.1:" + std::to_string(https.port());

  UpdaterSettings untrusted = settings(), trusted = settings(), redirected = settings();
  untrusted.endpoint = trusted.endpoint = base + "/latest.json";
  trusted.ca_file = redirected.ca_file = (tls / "ca.crt").string();
  redirected.endpoint = base + "/to-http";

  Updater a(untrusted), b(trusted), c(redirected);
  auto refused = check(a);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not reach the update server: "))
      << refused.error();
  auto accepted = check(b);
  ASSERT_TRUE(accepted && *accepted) << (accepted ? "no update" : accepted.error());
  auto downgraded = check(c);
  ASSERT_FALSE(downgraded) << "a redirect from https to http must not be followed";
  EXPECT_TRUE(downgraded.error().starts_with("Could not reach the update server: "))
      << downgraded.error();
}

}  // namespace
}  // namespace updater
