#pragma once
// The interop validation: a supervised 30-minute run over one controlled session, its status
// and report, and the recovery probe that closes the session's connection and measures how
// quickly local input and the session table recover.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/transport.hpp"
#include "transport/views.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "validation/probe.hpp"

namespace validation {

/// Seconds a run must last without a break to complete.
inline constexpr std::uint64_t REQUIRED_SECONDS = 1800;
/// The report's format version.
inline constexpr std::uint64_t REPORT_SCHEMA_VERSION = 3;
inline constexpr std::string_view VALIDATION_EVENT = "interop-validation-changed";
inline constexpr std::string_view DEFAULT_EXECUTABLE_PATH = "/proc/self/exe";

enum class ValidationPhase : std::uint8_t {
  idle = 0,
  running = 1,
  completed = 2,
  interrupted = 3,
  cancelled = 4
};
/// "idle", "running", "completed", "interrupted", "cancelled".
std::string_view phase_json(ValidationPhase phase);

struct ValidationStatus {
  ValidationPhase phase = ValidationPhase::idle;
  std::optional<std::string> session_id;
  std::optional<std::string> generation;  // the session's connection when the run began
  std::optional<std::string> remote_name;
  std::optional<std::uint64_t> started_at_millis;  // ms since the Unix epoch
  std::uint64_t elapsed_seconds = 0;
  std::uint64_t required_seconds = REQUIRED_SECONDS;
  std::optional<std::string> failure;
  std::optional<transport::SessionMetricsView> metrics;
  std::optional<RecoveryProbeResult> last_recovery_probe;

  util::OrderedJson to_json() const;
};

/// What the last successful begin checked, kept for the report.
struct ValidationPreconditions {
  std::string control_path;  // "macos_to_windows"
  transport::RemoteRuntimeView local_runtime;
  transport::RemoteRuntimeView remote_runtime;
  transport::ProtocolVersionView protocol;
};

struct ValidationReport {
  std::string app_version;
  std::string executable_sha256;          // 64 lower-case hex digits
  std::uint64_t generated_at_millis = 0;  // ms since the Unix epoch
  ValidationStatus status;
  transport::RemoteRuntimeView local_runtime;
  std::optional<transport::RemoteRuntimeView> remote_runtime;
  std::optional<std::string> control_path;
  std::optional<transport::ProtocolVersionView> protocol;

  util::OrderedJson to_json() const;
};

/// One check of a running validation: the session's metrics (possibly none) or why the run
/// broke.
struct ValidationObservation {
  std::optional<transport::SessionMetricsView> metrics;
  std::optional<std::string> failure;
};

/// Applies one observation at `elapsed_seconds`; true when the run has ended.
bool apply_observation(ValidationStatus& status, std::uint64_t elapsed_seconds,
                       const ValidationObservation& observation);

/// The control path "{local}_to_{remote}", or the first unmet requirement.
std::expected<std::string, std::string> check_validation_preconditions(
    const transport::RemoteRuntimeView& local,
    const std::optional<transport::RemoteRuntimeView>& remote,
    const std::optional<transport::ProtocolVersionView>& protocol);
/// macOS on x86_64 or aarch64, or Windows on x86_64.
bool is_supported_runtime(const transport::RemoteRuntimeView& runtime);
/// This machine as peers see it (macos, x86_64) with the given readiness flags.
transport::RemoteRuntimeView local_runtime_view(bool capture_ready, bool injection_ready);
/// The authenticated view of `session_id` in the snapshot, if any.
std::optional<transport::TransportSessionView> find_authenticated_session(
    const transport::TransportStatus& status, const std::string& session_id);
/// Wall-clock milliseconds since the Unix epoch; 0 for a clock before the epoch.
std::uint64_t unix_time_millis(const util::Clock& clock = util::SystemClock::instance());

/// SHA-256 of the file `path` opens, as 64 lower-case hex digits, or the error text.
std::expected<std::string, std::string> hash_executable(
    const std::string& path = std::string(DEFAULT_EXECUTABLE_PATH));

/// What the validation needs of the transport; the real one forwards to TransportService.
class ValidationTransport {
 public:
  virtual ~ValidationTransport() = default;
  virtual transport::TransportStatus status() const = 0;
  virtual std::optional<transport::TransportSessionView> authenticated_session(
      const std::string& session_id) const = 0;
  /// Closes the session's connection with code 7 "recovery probe".
  virtual std::expected<void, std::string> trigger_recovery_probe(
      const std::string& session_id) const = 0;
};

/// The transport's own operations behind ValidationTransport.
std::shared_ptr<ValidationTransport> transport_access(transport::TransportService service);

/// What sharing says about the route, as the validation reads it.
struct SharingSnapshot {
  std::optional<std::string> session_id;
  bool active = false;      // this machine controls that session
  bool edge_armed = false;  // an edge is armed for that session
};

/// Layers above the validation (sharing, capture, permissions), implemented by the application.
class ValidationHooks {
 public:
  virtual ~ValidationHooks() = default;
  virtual SharingSnapshot sharing_status() = 0;
  /// True while capture diverts local input to a peer.
  virtual bool remote_control_active() = 0;
  virtual bool capture_ready() = 0;
  virtual bool injection_ready() = 0;
};

/// Everything the service is built from; tests script the transport, hooks and clock.
struct ValidationDeps {
  std::shared_ptr<ValidationTransport> transport;
  std::shared_ptr<ValidationHooks> hooks;
  std::shared_ptr<util::EventSink> events;
  const util::Clock* clock = &util::SystemClock::instance();
  std::string executable_path = std::string(DEFAULT_EXECUTABLE_PATH);
  /// The probe's pause between polls (the real one sleeps the calling thread).
  std::function<void(std::chrono::milliseconds)> sleep = {};
};

class ValidationShared;

/// A cheap copyable handle on the validation's shared state.
class ValidationService {
 public:
  /// Hashes the executable, builds the idle state and starts the 1 s loop on `executor`.
  /// Never fails: a failed hash is kept as the report's error.
  static ValidationService start(transport::TransportService transport,
                                 std::shared_ptr<ValidationHooks> hooks,
                                 std::shared_ptr<util::EventSink> events,
                                 asio::any_io_executor executor);
  /// The same over scripted parts; without an executor no loop runs (tests call tick()).
  static ValidationService start(ValidationDeps deps,
                                 std::optional<asio::any_io_executor> executor = std::nullopt);

  std::expected<ValidationStatus, std::string> begin(const std::string& session_id) const;
  /// The status after cancelling a running run, or unchanged; emitted either way.
  ValidationStatus cancel() const;
  ValidationStatus status() const;
  std::expected<ValidationReport, std::string> report() const;
  /// Blocks the calling thread for up to 1.5 s (the asynchronous command's own thread).
  std::expected<RecoveryProbeResult, std::string> run_recovery_probe(
      const std::string& session_id) const;

  const std::shared_ptr<ValidationShared>& shared() const { return shared_; }

 private:
  explicit ValidationService(std::shared_ptr<ValidationShared> shared)
      : shared_(std::move(shared)) {}
  std::shared_ptr<ValidationShared> shared_;
};

}  // namespace validation
