#pragma once
// Scripted transport and hooks for the validation's tests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "transport/capability.hpp"
#include "validation/shared.hpp"
#include "validation/validation.hpp"

namespace validation::testing_support {

inline constexpr const char* SESSION = "0123456789abcdef0123456789abcdef";
inline constexpr const char* GENERATION = "00112233aabbccdd";

inline transport::ProtocolVersionView protocol_view(std::uint16_t major, std::uint16_t minor,
                                                    std::uint64_t bits = 0x1ff) {
  return {major, minor, transport::capability_names(bits)};
}

inline transport::RemoteRuntimeView runtime_view(protocol::RuntimePlatform platform,
                                                 protocol::RuntimeArchitecture arch,
                                                 bool capture = true, bool injection = true) {
  return *transport::RemoteRuntimeView::from_summary(capture, injection, platform, arch);
}

inline transport::SessionMetricsView metrics_with(std::uint64_t frames_sent) {
  transport::SessionMetricsView m;
  m.reliable_frames_sent = frames_sent;
  return m;
}

/// An authenticated Windows peer on protocol 1.7 with every capability.
inline transport::TransportSessionView session_view(std::string id = SESSION,
                                                    std::string generation = GENERATION) {
  transport::TransportSessionView v;
  v.session_id = std::move(id);
  v.generation = std::move(generation);
  v.direction = transport::TransportDirection::outgoing;
  v.state = transport::TransportSessionState::authenticated;
  v.remote_address = "127.0.0.3:24816";
  v.remote_name = "Office PC";
  v.protocol = protocol_view(1, 7);
  v.remote_runtime =
      runtime_view(protocol::RuntimePlatform::Windows, protocol::RuntimeArchitecture::X86_64);
  v.metrics = metrics_with(1);
  return v;
}

class ScriptedTransport final : public ValidationTransport {
 public:
  transport::TransportStatus status() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = std::exchange(on_status, nullptr);
    }
    if (hook) hook();  // once: what happens between a tick's read and its apply
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::optional<transport::TransportSessionView> authenticated_session(
      const std::string& session_id) const override {
    std::lock_guard lock(mutex_);
    return find_authenticated_session(status_, session_id);
  }
  std::expected<void, std::string> trigger_recovery_probe(
      const std::string& session_id) const override {
    std::lock_guard lock(mutex_);
    closed.push_back(session_id);
    if (close_error) return std::unexpected(*close_error);
    return {};
  }

  void set_sessions(std::vector<transport::TransportSessionView> sessions) {
    std::lock_guard lock(mutex_);
    status_.sessions = std::move(sessions);
  }

  mutable std::function<void()> on_status;
  mutable std::vector<std::string> closed;
  std::optional<std::string> close_error;

 private:
  mutable std::mutex mutex_;
  transport::TransportStatus status_;
};

class ScriptedHooks final : public ValidationHooks {
 public:
  SharingSnapshot sharing_status() override { return sharing; }
  bool remote_control_active() override { return remote_control; }
  bool capture_ready() override { return capture; }
  bool injection_ready() override { return injection; }

  SharingSnapshot sharing{SESSION, true, false};
  bool remote_control = true;
  bool capture = true;
  bool injection = false;
};

/// A file with known content in a scratch folder, standing in for the executable.
struct ScratchFile {
  std::filesystem::path dir;
  std::filesystem::path file;
  explicit ScratchFile(const std::string& content = "abc") {
    char tmpl[] = "/tmp/marlune-validation-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir / "program";
    std::ofstream(file) << content;
  }
  ~ScratchFile() { std::filesystem::remove_all(dir); }
};

/// SHA-256 of "abc".
inline constexpr const char* ABC_SHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

/// A service over scripted parts with a fake clock; the probe's pauses advance the clock.
struct Bench {
  util::FakeClock clock;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
  std::shared_ptr<util::RecordingEventSink> events = std::make_shared<util::RecordingEventSink>();
  ScratchFile program;
  /// Called after each probe pause with the clock already advanced.
  std::function<void()> on_pause;
  std::size_t pauses = 0;
  ValidationService service;

  explicit Bench(std::optional<std::string> executable = std::nullopt)
      : service(ValidationService::start(deps(executable))) {
    transport->set_sessions({session_view()});
  }

  ValidationDeps deps(const std::optional<std::string>& executable) {
    ValidationDeps d;
    d.transport = transport;
    d.hooks = hooks;
    d.events = events;
    d.clock = &clock;
    d.executable_path = executable.value_or(program.file.string());
    d.sleep = [this](std::chrono::milliseconds ms) {
      clock.advance(ms);
      ++pauses;
      if (on_pause) on_pause();
    };
    return d;
  }
  std::vector<util::OrderedJson> emitted() const { return events->named(VALIDATION_EVENT); }
  void advance(std::chrono::microseconds d) { clock.advance(d); }
  void tick() { service.shared()->tick(); }
};

}  // namespace validation::testing_support
