// The validation service: begin, cancel, the 1 s loop, the report and the recovery probe.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "validation/shared.hpp"

namespace validation {
namespace {

constexpr std::chrono::seconds TICK_PERIOD{1};

class TransportAccess final : public ValidationTransport {
 public:
  explicit TransportAccess(transport::TransportService service) : service_(std::move(service)) {}
  transport::TransportStatus status() const override { return service_.status(); }
  std::optional<transport::TransportSessionView> authenticated_session(
      const std::string& session_id) const override {
    return service_.authenticated_session(session_id);
  }
  std::expected<void, std::string> trigger_recovery_probe(
      const std::string& session_id) const override {
    return service_.trigger_recovery_probe(session_id);
  }

 private:
  transport::TransportService service_;
};

bool names_session(const SharingSnapshot& sharing, const std::string& session_id) {
  return sharing.session_id && *sharing.session_id == session_id;
}

}  // namespace

std::shared_ptr<ValidationTransport> transport_access(transport::TransportService service) {
  return std::make_shared<TransportAccess>(std::move(service));
}

ValidationShared::ValidationShared(ValidationDeps deps,
                                   std::expected<std::string, std::string> executable_hash)
    : deps_(std::move(deps)),
      executable_hash_(std::move(executable_hash)),
      wake_(std::make_shared<runtime::Notify>()) {}

ValidationShared::~ValidationShared() { wake_->notify_one(); }

void ValidationShared::emit(const ValidationStatus& status) const {
  if (deps_.events) deps_.events->emit(VALIDATION_EVENT, status.to_json());
}

std::optional<transport::TransportSessionView> ValidationShared::find_authenticated_session(
    const std::string& session_id) const {
  return validation::find_authenticated_session(deps_.transport->status(), session_id);
}

std::uint64_t ValidationShared::whole_seconds_since(
    std::chrono::steady_clock::time_point start) const {
  const auto d = deps_.clock->now() - start;
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

ValidationObservation ValidationShared::observe(const std::string& session_id,
                                                const std::string& generation) const {
  auto view = find_authenticated_session(session_id);
  if (!view) return {std::nullopt, "ERR_VALIDATION_SESSION_LOST"};
  if (!view->generation || *view->generation != generation)
    return {std::nullopt, "ERR_VALIDATION_SESSION_RECONNECTED"};
  const SharingSnapshot sharing = deps_.hooks->sharing_status();
  if (!names_session(sharing, session_id) || !(sharing.active || sharing.edge_armed))
    return {std::nullopt, "ERR_VALIDATION_CONTROL_STOPPED"};
  return {view->metrics, std::nullopt};
}

bool ValidationShared::running() const {
  std::lock_guard lock(mutex_);
  return status_.phase == ValidationPhase::running;
}

void ValidationShared::tick() {
  std::string session_id, generation;
  std::chrono::steady_clock::time_point start;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    if (status_.phase != ValidationPhase::running || !status_.session_id || !status_.generation ||
        !start_)
      return;
    session_id = *status_.session_id;
    generation = *status_.generation;
    start = *start_;
    serial = run_serial_;
  }
  const std::uint64_t elapsed = whole_seconds_since(start);
  const ValidationObservation observation = observe(session_id, generation);

  std::lock_guard emitting(emit_mutex_);
  ValidationStatus copy;
  {
    std::lock_guard lock(mutex_);
    const bool same_run = status_.phase == ValidationPhase::running &&
                          status_.session_id == session_id && status_.generation == generation &&
                          run_serial_ == serial;
    if (same_run && apply_observation(status_, elapsed, observation)) start_.reset();
    copy = status_;
  }
  emit(copy);
}

std::expected<ValidationStatus, std::string> ValidationShared::begin(
    const std::string& session_id) {
  const SharingSnapshot sharing = deps_.hooks->sharing_status();
  if (!names_session(sharing, session_id) || !(sharing.active || sharing.edge_armed))
    return std::unexpected(std::string("ERR_VALIDATION_NOT_ACTIVE"));
  auto view = find_authenticated_session(session_id);
  if (!view) return std::unexpected(std::string("ERR_VALIDATION_NO_SESSION"));
  if (!view->generation) return std::unexpected(std::string("ERR_VALIDATION_NO_EPOCH"));
  const transport::RemoteRuntimeView local =
      local_runtime_view(deps_.hooks->capture_ready(), deps_.hooks->injection_ready());

  std::lock_guard emitting(emit_mutex_);
  ValidationStatus copy;
  {
    std::lock_guard lock(mutex_);
    if (status_.phase == ValidationPhase::running)
      return std::unexpected(std::string("ERR_VALIDATION_ALREADY_RUNNING"));
    auto path = check_validation_preconditions(local, view->remote_runtime, view->protocol);
    if (!path) return std::unexpected(path.error());
    preconditions_ = ValidationPreconditions{*path, local, *view->remote_runtime, *view->protocol};
    ValidationStatus next;
    next.phase = ValidationPhase::running;
    next.session_id = session_id;
    next.generation = view->generation;
    next.remote_name = view->remote_name;
    next.started_at_millis = unix_time_millis(*deps_.clock);
    next.metrics = view->metrics;
    status_ = std::move(next);
    start_ = deps_.clock->now();
    ++run_serial_;
    copy = status_;
  }
  emit(copy);
  wake_->notify_one();
  return copy;
}

ValidationStatus ValidationShared::cancel() {
  std::lock_guard emitting(emit_mutex_);
  ValidationStatus copy;
  {
    std::lock_guard lock(mutex_);
    if (status_.phase == ValidationPhase::running) {
      status_.elapsed_seconds = start_ ? whole_seconds_since(*start_) : status_.elapsed_seconds;
      status_.phase = ValidationPhase::cancelled;
      status_.failure = "ERR_VALIDATION_USER_CANCELLED";
      start_.reset();
    }
    copy = status_;
  }
  emit(copy);
  return copy;
}

ValidationStatus ValidationShared::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::expected<ValidationReport, std::string> ValidationShared::report() const {
  ValidationReport report;
  std::optional<ValidationPreconditions> preconditions;
  {
    std::lock_guard lock(mutex_);
    report.status = status_;
    preconditions = preconditions_;
  }
  if (preconditions) {
    report.local_runtime = preconditions->local_runtime;
    report.remote_runtime = preconditions->remote_runtime;
    report.control_path = preconditions->control_path;
    report.protocol = preconditions->protocol;
  } else {
    report.local_runtime =
        local_runtime_view(deps_.hooks->capture_ready(), deps_.hooks->injection_ready());
  }
  if (!executable_hash_) return std::unexpected(executable_hash_.error());
  report.app_version = std::string(diagnostics::APP_VERSION);
  report.executable_sha256 = *executable_hash_;
  report.generated_at_millis = unix_time_millis(*deps_.clock);
  return report;
}

std::expected<RecoveryProbeResult, std::string> ValidationShared::run_recovery_probe(
    const std::string& session_id) {
  const SharingSnapshot sharing = deps_.hooks->sharing_status();
  if (!sharing.active || !names_session(sharing, session_id))
    return std::unexpected(std::string("ERR_VALIDATION_NOT_CONTROLLING"));
  if (!deps_.transport->authenticated_session(session_id))
    return std::unexpected(std::string("ERR_VALIDATION_NO_SESSION"));
  RecoveryProbeTracker tracker(unix_time_millis(*deps_.clock));
  const auto t0 = deps_.clock->now();
  if (auto closed = deps_.transport->trigger_recovery_probe(session_id); !closed)
    return std::unexpected(closed.error());

  while (true) {
    const std::uint64_t elapsed = elapsed_millis(deps_.clock->now() - t0);
    // Input is back once capture stopped diverting it and sharing holds no route to this
    // session; sharing may go on naming the session until the route's release has run out.
    bool local = false;
    if (!tracker.local_seen()) {
      const SharingSnapshot now = deps_.hooks->sharing_status();
      local =
          !deps_.hooks->remote_control_active() && !(now.active && names_session(now, session_id));
    }
    const bool gone =
        !tracker.session_seen() && !deps_.transport->authenticated_session(session_id);
    if (tracker.poll(elapsed, local, gone)) break;
    if (deps_.sleep) {
      deps_.sleep(PROBE_POLL_INTERVAL);
    } else {
      std::this_thread::sleep_for(PROBE_POLL_INTERVAL);
    }
  }
  const RecoveryProbeResult result = tracker.result();
  diagnostics::log_info(
      "transport.validation",
      fmt::format(
          "event=recovery_probe session={} local_ms={} session_ms={} detail={}",
          session_id.substr(0, 8),
          result.local_recovery_millis ? std::to_string(*result.local_recovery_millis) : "none",
          result.session_transition_millis ? std::to_string(*result.session_transition_millis)
                                           : "none",
          result.detail));

  std::lock_guard emitting(emit_mutex_);
  ValidationStatus copy;
  {
    std::lock_guard lock(mutex_);
    status_.last_recovery_probe = result;
    copy = status_;
  }
  emit(copy);
  return result;
}

asio::awaitable<void> run_validation_loop(std::weak_ptr<ValidationShared> weak,
                                          std::shared_ptr<runtime::Notify> wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    bool running = false;
    {
      auto shared = weak.lock();
      if (!shared) co_return;
      running = shared->running();
    }
    if (!running) {
      // Nothing to check: no timer runs until a run begins (or the state goes).
      co_await wake->notified();
      continue;
    }
    timer.expires_after(TICK_PERIOD);
    co_await timer.async_wait(asio::use_awaitable);
    auto shared = weak.lock();
    if (!shared) co_return;
    shared->tick();
  }
}

ValidationService ValidationService::start(transport::TransportService transport,
                                           std::shared_ptr<ValidationHooks> hooks,
                                           std::shared_ptr<util::EventSink> events,
                                           asio::any_io_executor executor) {
  ValidationDeps deps;
  deps.transport = transport_access(std::move(transport));
  deps.hooks = std::move(hooks);
  deps.events = std::move(events);
  return start(std::move(deps), std::move(executor));
}

ValidationService ValidationService::start(ValidationDeps deps,
                                           std::optional<asio::any_io_executor> executor) {
  auto hash = hash_executable(deps.executable_path);
  if (!hash) {
    diagnostics::log_info("transport.validation",
                          "event=executable_hash_failed error=" + hash.error());
  }
  auto shared = std::make_shared<ValidationShared>(std::move(deps), std::move(hash));
  if (executor) {
    asio::co_spawn(asio::make_strand(*executor), run_validation_loop(shared, shared->wake()),
                   asio::detached);
  }
  return ValidationService(std::move(shared));
}

std::expected<ValidationStatus, std::string> ValidationService::begin(
    const std::string& session_id) const {
  return shared_->begin(session_id);
}
ValidationStatus ValidationService::cancel() const { return shared_->cancel(); }
ValidationStatus ValidationService::status() const { return shared_->status(); }
std::expected<ValidationReport, std::string> ValidationService::report() const {
  return shared_->report();
}
std::expected<RecoveryProbeResult, std::string> ValidationService::run_recovery_probe(
    const std::string& session_id) const {
  return shared_->run_recovery_probe(session_id);
}

}  // namespace validation
