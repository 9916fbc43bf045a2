// The validation's views and the pure rules a run is checked by.

#include <fmt/format.h>

#include <algorithm>

#include "validation/validation.hpp"

namespace validation {
namespace {

template <class T>
util::OrderedJson json_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (requires { value->to_json(); }) {
    return value->to_json();
  } else {
    return util::OrderedJson(*value);
  }
}

// The protocol a validated session must speak at least.
constexpr std::uint16_t REQUIRED_MAJOR = 1;
constexpr std::uint16_t REQUIRED_MINOR = 6;
constexpr std::string_view REQUIRED_CAPABILITIES[] = {
    "reliable_input", "pointer_datagram", "heartbeat", "physical_hid_keys", "peer_runtime_summary"};

}  // namespace

std::string_view phase_json(ValidationPhase phase) {
  switch (phase) {
    case ValidationPhase::idle:
      return "idle";
    case ValidationPhase::running:
      return "running";
    case ValidationPhase::completed:
      return "completed";
    case ValidationPhase::interrupted:
      return "interrupted";
    case ValidationPhase::cancelled:
      return "cancelled";
  }
  return "idle";
}

util::OrderedJson ValidationStatus::to_json() const {
  util::OrderedJson j;
  j["phase"] = phase_json(phase);
  j["sessionId"] = json_or_null(session_id);
  j["generation"] = json_or_null(generation);
  j["remoteName"] = json_or_null(remote_name);
  j["startedAtMillis"] = json_or_null(started_at_millis);
  j["elapsedSeconds"] = elapsed_seconds;
  j["requiredSeconds"] = required_seconds;
  j["failure"] = json_or_null(failure);
  j["metrics"] = json_or_null(metrics);
  j["lastRecoveryProbe"] = json_or_null(last_recovery_probe);
  return j;
}

util::OrderedJson ValidationReport::to_json() const {
  util::OrderedJson j;
  j["schemaVersion"] = REPORT_SCHEMA_VERSION;
  j["appVersion"] = app_version;
  j["executableSha256"] = executable_sha256;
  j["generatedAtMillis"] = generated_at_millis;
  j["phase"] = phase_json(status.phase);
  j["remoteName"] = json_or_null(status.remote_name);
  j["localRuntime"] = local_runtime.to_json();
  j["remoteRuntime"] = json_or_null(remote_runtime);
  j["controlPath"] = json_or_null(control_path);
  j["protocol"] = json_or_null(protocol);
  j["elapsedSeconds"] = status.elapsed_seconds;
  j["requiredSeconds"] = status.required_seconds;
  j["failure"] = json_or_null(status.failure);
  j["metrics"] = json_or_null(status.metrics);
  j["recoveryProbe"] = json_or_null(status.last_recovery_probe);
  return j;
}

bool apply_observation(ValidationStatus& status, std::uint64_t elapsed_seconds,
                       const ValidationObservation& observation) {
  status.elapsed_seconds = std::min(elapsed_seconds, status.required_seconds);
  if (observation.failure) {
    status.phase = ValidationPhase::interrupted;
    status.failure = observation.failure;
    return true;
  }
  status.metrics = observation.metrics;
  if (elapsed_seconds >= status.required_seconds) {
    status.phase = ValidationPhase::completed;
    return true;
  }
  return false;
}

bool is_supported_runtime(const transport::RemoteRuntimeView& runtime) {
  if (runtime.platform == "macos")
    return runtime.architecture == "x86_64" || runtime.architecture == "aarch64";
  return runtime.platform == "windows" && runtime.architecture == "x86_64";
}

std::expected<std::string, std::string> check_validation_preconditions(
    const transport::RemoteRuntimeView& local,
    const std::optional<transport::RemoteRuntimeView>& remote,
    const std::optional<transport::ProtocolVersionView>& protocol) {
  if (!remote) return std::unexpected(std::string("ERR_VALIDATION_NO_REMOTE_RUNTIME"));
  if (!protocol) return std::unexpected(std::string("ERR_VALIDATION_NO_PROTOCOL"));
  if (protocol->major != REQUIRED_MAJOR || protocol->minor < REQUIRED_MINOR) {
    return std::unexpected(fmt::format("ERR_VALIDATION_PROTOCOL_VERSION: required {}.{}, got {}.{}",
                                       REQUIRED_MAJOR, REQUIRED_MINOR, protocol->major,
                                       protocol->minor));
  }
  std::vector<std::string_view> missing;
  for (auto name : REQUIRED_CAPABILITIES) {
    const auto& have = protocol->capabilities;
    if (std::find(have.begin(), have.end(), name) == have.end()) missing.push_back(name);
  }
  if (!missing.empty()) {
    return std::unexpected(
        fmt::format("ERR_VALIDATION_MISSING_CAPABILITIES: {}", fmt::join(missing, ", ")));
  }
  if (!is_supported_runtime(local) || !is_supported_runtime(*remote)) {
    return std::unexpected(
        fmt::format("ERR_VALIDATION_UNSUPPORTED_RUNTIME: local {} {} -> remote {} {}",
                    local.platform, local.architecture, remote->platform, remote->architecture));
  }
  if (!local.capture_ready) return std::unexpected(std::string("ERR_PERMISSION_LOCAL_CAPTURE"));
  if (!remote->injection_ready) {
    return std::unexpected(std::string("ERR_PERMISSION_REMOTE_INJECTION"));
  }
  return fmt::format("{}_to_{}", local.platform, remote->platform);
}

transport::RemoteRuntimeView local_runtime_view(bool capture_ready, bool injection_ready) {
  // Peers are told macos/x86_64 whatever this build runs on; the report says the same.
  return *transport::RemoteRuntimeView::from_summary(capture_ready, injection_ready,
                                                     protocol::RuntimePlatform::Macos,
                                                     protocol::RuntimeArchitecture::X86_64);
}

std::optional<transport::TransportSessionView> find_authenticated_session(
    const transport::TransportStatus& status, const std::string& session_id) {
  for (const auto& view : status.sessions) {
    if (view.session_id == session_id &&
        view.state == transport::TransportSessionState::authenticated)
      return view;
  }
  return std::nullopt;
}

std::uint64_t unix_time_millis(const util::Clock& clock) {
  const std::int64_t ms = clock.wall_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace validation
