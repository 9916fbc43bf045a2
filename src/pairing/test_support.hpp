#pragma once
// Test helpers for the pairing tests: temporary devices, a sink that can be waited on,
// connected loopback streams and fresh loopback addresses.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "identity/identity.hpp"
#include "pairing/service.hpp"
#include "pairing/socket.hpp"
#include "util/event_sink.hpp"
#include "util/random.hpp"

namespace pairing::testing {

class FixedNames final : public identity::ComputerNameSource {
 public:
  explicit FixedNames(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> query(std::string_view key) const override {
    if (key == "ComputerName") return name_;
    return std::nullopt;
  }

 private:
  std::string name_;
};

/// Records every event and lets a test wait for a condition that events make true.
class WaitingSink final : public util::EventSink {
 public:
  void emit(std::string_view name, const util::OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
    cv_.notify_all();
  }
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, done);
  }
  std::vector<std::pair<std::string, util::OrderedJson>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, util::OrderedJson>> events_;
};

inline std::filesystem::path make_temp_dir() {
  char tmpl[] = "/tmp/marlune-pairing-XXXXXX";
  return ::mkdtemp(tmpl);
}

/// One device: a data folder with its identity and trusted store, and a sink.
struct TestDevice {
  explicit TestDevice(const std::string& name,
                      const std::filesystem::path& copy_identity_from = {}) {
    dir = make_temp_dir();
    if (!copy_identity_from.empty()) {
      for (const char* f : {"identity.key", "identity.json"})
        std::filesystem::copy_file(copy_identity_from / f, dir / f);
    }
    FixedNames names(name);
    auto loaded = identity::DeviceIdentityService::load_or_create(dir, names);
    if (!loaded) ADD_FAILURE() << loaded.error().display();
    identity.emplace(std::move(*loaded));
    sink = std::make_shared<WaitingSink>();
  }
  ~TestDevice() {
    if (shared) shared->wait_for_session_threads(std::chrono::seconds(10));
    shared.reset();
    std::filesystem::remove_all(dir);
  }

  /// A shared state without listener (for driving sessions by hand).
  std::shared_ptr<PairingShared> make_shared_state(PairingOptions options = {}) {
    auto store = TrustedDeviceStore::load(dir);
    if (!store) ADD_FAILURE() << store.error().display();
    shared = std::make_shared<PairingShared>(*identity, store ? *store : nullptr, sink,
                                             std::move(options), std::nullopt);
    return shared;
  }

  identity::PublicKey public_key() const { return identity->local_identity()->public_key; }
  std::string device_id() const { return identity->status()->device_id; }
  std::string device_code() const { return identity->status()->device_code; }

  /// Waits until the session is in `state`.
  bool wait_state(const std::string& id, PairingSessionState state,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return sink->wait_until(
        [&] {
          auto s = shared->status();
          const auto* v = s.find(id);
          return v && v->state == state;
        },
        timeout);
  }
  PairingSessionView view(const std::string& id) const {
    auto s = shared->status();
    const auto* v = s.find(id);
    return v ? *v : PairingSessionView{};
  }

  std::filesystem::path dir;
  std::optional<identity::DeviceIdentityService> identity;
  std::shared_ptr<WaitingSink> sink;
  std::shared_ptr<PairingShared> shared;
};

/// Two ends of one loopback TCP connection: (connecting side, accepting side).
inline std::pair<PairingStream, PairingStream> tcp_pair() {
  auto any = SocketAddress::parse("127.0.0.1:0");
  auto listener = ListeningSocket::bind(*any);
  EXPECT_TRUE(listener) << listener.error();
  auto bound = listener->local_address();
  auto client = connect_stream(*bound, std::chrono::seconds(5));
  EXPECT_TRUE(client) << client.error().display();
  auto accepted = listener->accept();
  EXPECT_TRUE(accepted);
  return {std::move(*client), std::move(accepted->stream)};
}

/// "127.a.b.2" and "127.a.b.3" with random a, b: test processes that run at the same time
/// each get their own addresses on the fixed pairing port.
inline std::pair<std::string, std::string> loopback_pair() {
  auto r = util::random_bytes(2).value();
  std::string base = "127." + std::to_string(1 + r[0] % 250) + "." + std::to_string(1 + r[1] % 250);
  return {base + ".2", base + ".3"};
}

}  // namespace pairing::testing
