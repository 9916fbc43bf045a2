#include "input/capture_service.hpp"

#include <condition_variable>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "input/physical_key.hpp"
#include "input/remote_input.hpp"
#include "protocol/input_state.hpp"
#include "util/thread.hpp"

namespace input {

using protocol::InputPayload;
using namespace std::chrono_literals;

namespace {

// The tap thread's run-loop slice while its tap is not enabled: the next re-enable is due.
// An enabled tap waits for its events, its alarm or a wake (the stop) instead, whatever
// long: the hour only bounds the wait.
constexpr auto RUN_LOOP_SLICE = 50ms;
constexpr std::chrono::milliseconds WAIT_FOR_EVENTS = 1h;
// The drain's wait while loopback is on, for loopback's end (which comes without a payload).
constexpr auto DRAIN_TIMEOUT = 20ms;
constexpr int REENABLE_LIMIT = 3;

constexpr std::string_view TAP_CREATE_FAILED =
    "failed to create macOS session CGEventTap; verify Input Monitoring and Accessibility "
    "permissions";
constexpr std::string_view TAP_SOURCE_FAILED = "failed to create macOS CGEventTap run loop source";
constexpr std::string_view TAP_RUN_LOOP_FAILED =
    "failed to access the macOS capture thread run loop";
constexpr std::string_view TAP_ENABLE_FAILED =
    "macOS CGEventTap was created but could not be enabled";
constexpr std::string_view TAP_REENABLE_FAILED =
    "macOS CGEventTap repeatedly failed to re-enable; input control was stopped safely";
constexpr std::string_view UNSUPPORTED_LOOPBACK = "local loopback input is unsupported: ";

// The one-message channel through which the tap thread reports its start.
struct ReadyChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<void, std::string>> message;
  bool sender_gone = false;
  bool receiver_gone = false;

  // False when the receiver stopped waiting.
  bool send(std::expected<void, std::string> m) {
    std::lock_guard lock(mutex);
    if (receiver_gone) return false;
    message = std::move(m);
    changed.notify_all();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mutex);
    sender_gone = true;
    changed.notify_all();
  }
  // The message, or the channel's own text for a time-out or a closed channel.
  std::expected<std::expected<void, std::string>, std::string> receive(
      std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return message.has_value() || sender_gone; });
    receiver_gone = true;
    if (message) return *message;
    if (sender_gone)
      return std::unexpected(std::string("channel is empty and sending half is closed"));
    return std::unexpected(std::string("timed out waiting on channel"));
  }
};

// Runs a thread body, marking a throw as a panic and the end in either case.
std::thread spawn_worker(std::string name, std::function<void()> body,
                         std::shared_ptr<std::atomic<bool>> finished,
                         std::shared_ptr<std::atomic<bool>> panicked) {
  return util::spawn_named_thread(std::move(name), [body = std::move(body), finished, panicked] {
    try {
      body();
    } catch (...) {
      panicked->store(true);
    }
    finished->store(true);
  });
}

std::uint64_t wall_millis(util::Clock& clock) {
  const auto ms = clock.wall_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void run_event_tap(std::shared_ptr<CaptureRuntime> runtime, std::shared_ptr<ReadyChannel> ready,
                   std::shared_ptr<std::atomic<bool>> stop_flag,
                   std::shared_ptr<CaptureShared> shared) {
  auto& desktop = *runtime->desktop();
  std::optional<std::string> error;
  auto fail = [&](std::string_view log_event, std::string_view text) {
    diagnostics::log_info("capture", fmt::format("event={} error={}", log_event, text));
    error = std::string(text);
    (void)ready->send(std::unexpected(*error));
  };
  auto tap = desktop.create_tap(TAP_EVENT_MASK, [runtime](const platform::PlatformEvent& e) {
    return runtime->event_tap_callback(e);
  });
  if (!tap) {
    switch (tap.error().step) {
      case platform::TapStep::source:
        fail("macos_event_tap_source_failed", TAP_SOURCE_FAILED);
        break;
      case platform::TapStep::run_loop:
        fail("macos_event_tap_run_loop_failed", TAP_RUN_LOOP_FAILED);
        break;
      case platform::TapStep::enable:
        fail("macos_event_tap_enable_failed", TAP_ENABLE_FAILED);
        break;
      default:
        fail("macos_event_tap_create_failed", TAP_CREATE_FAILED);
        break;
    }
  } else {
    (*tap)->enable();
    if (!(*tap)->is_enabled()) fail("macos_event_tap_enable_failed", TAP_ENABLE_FAILED);
  }
  if (!error) {
    diagnostics::log_info("capture", "event=macos_event_tap_ready");
    runtime->set_tap_ready(true);
    if (!ready->send({})) error = "capture service dropped the macOS startup channel";
  }
  ready->close_sender();
  int failures = 0;
  while (!error && !stop_flag->load()) {
    (*tap)->run_slice((*tap)->is_enabled() ? WAIT_FOR_EVENTS : RUN_LOOP_SLICE);
    const bool disabled = runtime->tap_disabled.exchange(false);
    if (!disabled && (*tap)->is_enabled()) continue;
    (*tap)->enable();
    if ((*tap)->is_enabled()) {
      diagnostics::log_info("capture", "event=macos_event_tap_reenabled");
      runtime->tap_ready.store(true);
      failures = 0;
    } else if (++failures >= REENABLE_LIMIT) {
      error = std::string(TAP_REENABLE_FAILED);
    }
  }
  if (tap) (*tap)->invalidate();
  runtime->set_tap_ready(false);
  if (!error) {
    runtime->leave_modes();
  } else {
    runtime->abort_remote_control(*error);
    shared->record_capture_error(*error);
  }
}

// The drain thread's own state: what loopback holds down and its sequence.
class Drain {
 public:
  Drain(std::shared_ptr<PayloadQueue> queue, std::shared_ptr<CaptureShared> shared,
        std::shared_ptr<CaptureRuntime> runtime, std::shared_ptr<topology::DisplayCache> displays,
        util::Clock& clock)
      : queue_(std::move(queue)),
        shared_(std::move(shared)),
        runtime_(std::move(runtime)),
        displays_(std::move(displays)),
        clock_(clock) {}

  void run() {
    while (true) {
      const bool loopback = runtime_->loopback.load();
      if (was_loopback_ && !loopback) release_loopback();
      was_loopback_ = loopback;
      // Only loopback's end is noticed without a payload: with loopback off the drain
      // sleeps until a payload comes or the queue closes.
      auto payload = loopback ? queue_->pop_for(DRAIN_TIMEOUT) : queue_->pop();
      if (!payload) {
        if (payload.error() == runtime::PopError::closed) break;
        continue;
      }
      shared_->captured.fetch_add(1);
      handle(*payload);
    }
    runtime_->leave_modes();
    release_loopback();
  }

 private:
  template <class F>
  std::expected<void, std::string> with_forwarder(F&& f) {
    std::shared_lock lock(shared_->forwarder_mutex);
    if (!shared_->forwarder)
      return std::unexpected(std::string("remote input forwarder is unavailable"));
    return f(*shared_->forwarder);
  }

  void handle(const InputPayload& payload) {
    const auto* move = std::get_if<InputPayload::PointerMove>(&payload.value);
    const bool remote = runtime_->remote_control.load();
    if (!remote && move) {
      if (auto at = runtime_->pointer_position()) {
        const auto [x, y] = displays_->display_for_logical_point(at->x, at->y);
        auto r = with_forwarder(
            [&](CaptureForwarder& f) { return f.observe_pointer(x, y, move->dx, move->dy); });
        if (!r) {
          diagnostics::log_info("capture", "event=pointer_observe_error error=" + r.error());
          shared_->record_capture_error("pointer edge observation failed: " + r.error());
        }
      }
    }
    if (remote) {
      const auto* sync = std::get_if<InputPayload::StateSync>(&payload.value);
      auto r = with_forwarder([&](CaptureForwarder& f) {
        return sync && sync->locks ? f.forward_lock_state(*sync->locks) : f.forward(payload);
      });
      if (r) {
        shared_->forwarded.fetch_add(1);
      } else {
        runtime_->macos_set_remote_control(false);
        shared_->record_capture_error("remote input forwarding failed: " + r.error());
      }
    } else if (runtime_->loopback.load()) {
      replay(payload);
    }
  }

  void replay(InputPayload payload) {
    protocol::ControllerPlatformScope mac(protocol::RuntimePlatform::Macos);
    if (const auto* sync = std::get_if<InputPayload::StateSync>(&payload.value);
        sync && sync->locks) {
      payload = state_.state_sync_payload(sync->locks);
    }
    sequence_ = sequence_ == UINT64_MAX ? sequence_ : sequence_ + 1;
    const auto micros = clock_.wall_micros();
    protocol::InputEvent event{sequence_, micros < 0 ? 0 : static_cast<std::uint64_t>(micros),
                               payload};
    if (!replayable(payload)) {
      return fail_out(std::string(UNSUPPORTED_LOOPBACK) +
                      protocol::InputError::unsupported().display());
    }
    if (auto applied = state_.apply(event); !applied) {
      runtime_->leave_modes();
      shared_->record_capture_error("local loopback protocol state failed: " +
                                    applied.error().message());
      return;
    }
    auto injected = runtime_->injector()->inject(payload);
    if (!injected)
      return fail_out("local loopback injection failed: " + injected.error().display());
    shared_->injected.fetch_add(1);
  }

  static bool replayable(const InputPayload& payload) {
    auto ok = [](const protocol::KeyboardKey& k) {
      return to_macos_key_code(k, protocol::RuntimePlatform::Macos) || to_macos_media_key(k);
    };
    if (const auto* key = std::get_if<InputPayload::Key>(&payload.value)) return ok(key->key);
    if (const auto* sync = std::get_if<InputPayload::StateSync>(&payload.value)) {
      return std::ranges::all_of(sync->pressed_keys, ok);
    }
    return true;
  }

  void fail_out(std::string error) {
    runtime_->leave_modes();
    shared_->record_capture_error(std::move(error));
    release_loopback();
  }

  void release_loopback() {
    protocol::ControllerPlatformScope mac(protocol::RuntimePlatform::Macos);
    auto released = release_held_input(state_, *runtime_->injector());
    if (released) {
      shared_->injected.fetch_add(*released);
    } else {
      shared_->record_capture_error("failed to release local loopback input: " +
                                    released.error().display());
    }
  }

  std::shared_ptr<PayloadQueue> queue_;
  std::shared_ptr<CaptureShared> shared_;
  std::shared_ptr<CaptureRuntime> runtime_;
  std::shared_ptr<topology::DisplayCache> displays_;
  util::Clock& clock_;
  protocol::InputState state_;
  std::uint64_t sequence_ = 0;
  bool was_loopback_ = false;
};

}  // namespace

void CaptureShared::record_capture_error(std::string text) {
  std::lock_guard lock(last_error_mutex);
  last_error = std::move(text);
}

util::OrderedJson CaptureStatus::to_json() const {
  util::OrderedJson j;
  j["supported"] = true;
  j["running"] = running;
  j["rawInputActive"] = raw_input_active;
  j["loopbackActive"] = loopback_active;
  j["remoteControlActive"] = remote_control_active;
  j["suppressionActive"] = suppression_active;
  j["capturedEvents"] = captured_events;
  j["injectedEvents"] = injected_events;
  j["forwardedEvents"] = forwarded_events;
  j["rawInputBatches"] = raw_input_batches;
  j["droppedEvents"] = dropped_events;
  j["emergencyReleases"] = emergency_releases;
  j["startedAtMillis"] = started_at_millis ? util::OrderedJson(*started_at_millis) : nullptr;
  j["lastError"] = last_error ? util::OrderedJson(*last_error) : nullptr;
  j["emergencyHotkey"] = "Esc × 3";
  return j;
}

CaptureService::CaptureService(CaptureDeps deps)
    : deps_(std::move(deps)),
      runtime_(std::make_shared<CaptureRuntime>(deps_.desktop, deps_.injector, *deps_.clock)),
      shared_(std::make_shared<CaptureShared>()) {}

CaptureService::~CaptureService() { (void)stop(); }

std::expected<void, std::string> CaptureService::set_forwarder(
    std::shared_ptr<CaptureForwarder> forwarder) {
  runtime_->set_forwarder(forwarder);
  std::unique_lock lock(shared_->forwarder_mutex);
  shared_->forwarder = std::move(forwarder);
  return {};
}

void CaptureService::reset_capture_state() {
  runtime_->leave_modes();
  runtime_->tap_ready.store(false);
  runtime_->set_queue(nullptr);  // ends the drain thread
}

CaptureStatus CaptureService::status_locked() const {
  CaptureStatus s;
  s.running = capture_running();
  s.raw_input_active = runtime_->tap_ready.load();
  s.loopback_active = runtime_->loopback.load();
  s.remote_control_active = runtime_->remote_control.load();
  s.suppression_active = runtime_->suppression.load();
  s.captured_events = shared_->captured.load();
  s.injected_events = shared_->injected.load();
  s.forwarded_events = shared_->forwarded.load();
  s.raw_input_batches = runtime_->raw_input_batches.load();
  s.dropped_events = runtime_->dropped_events.load();
  s.emergency_releases = runtime_->emergency_releases.load();
  s.started_at_millis = started_at_millis_;
  std::lock_guard lock(shared_->last_error_mutex);
  s.last_error = shared_->last_error;
  return s;
}

std::expected<CaptureStatus, std::string> CaptureService::start() {
  std::lock_guard lock(mutex_);
  if (capture_running()) return status_locked();
  if (tap_) {
    tap_->thread.join();
    tap_.reset();
    reset_capture_state();
    if (drain_ && drain_->thread.joinable()) drain_->thread.join();
    drain_.reset();
    stop_flag_.reset();
    started_at_millis_.reset();
  }
  shared_->captured.store(0);
  shared_->injected.store(0);
  shared_->forwarded.store(0);
  {
    std::lock_guard error_lock(shared_->last_error_mutex);
    shared_->last_error.reset();
  }
  auto queue = std::make_shared<PayloadQueue>(CAPTURE_QUEUE_CAPACITY);
  runtime_->set_queue(queue);
  runtime_->reset_for_start();

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<ReadyChannel>();
  Worker tap{
      {}, std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  try {
    tap.thread = spawn_worker(
        "marlune-macos-event-tap",
        [runtime = runtime_, ready, stop_flag, shared = shared_] {
          run_event_tap(runtime, ready, stop_flag, shared);
        },
        tap.finished, tap.panicked);
  } catch (const std::system_error& e) {
    reset_capture_state();
    return std::unexpected(fmt::format("failed to spawn macOS event tap thread: {}", e.what()));
  }
  auto abandon = [&](std::string error) -> std::expected<CaptureStatus, std::string> {
    stop_flag->store(true);
    runtime_->desktop()->wake_taps();
    tap.thread.join();
    reset_capture_state();
    return std::unexpected(std::move(error));
  };
  auto message = ready->receive(deps_.ready_timeout);
  if (!message) return abandon("macOS event tap startup timed out: " + message.error());
  if (!*message) return abandon(message->error());

  Worker drain{
      {}, std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  try {
    drain.thread = spawn_worker(
        "marlune-macos-input-drain",
        [queue, shared = shared_, runtime = runtime_, displays = deps_.displays,
         clock = deps_.clock] { Drain(queue, shared, runtime, displays, *clock).run(); },
        drain.finished, drain.panicked);
  } catch (const std::system_error& e) {
    return abandon(fmt::format("failed to spawn macOS input drain thread: {}", e.what()));
  }
  if (drain_ && drain_->thread.joinable()) drain_->thread.detach();
  tap_ = std::move(tap);
  drain_ = std::move(drain);
  stop_flag_ = stop_flag;
  started_at_millis_ = wall_millis(*deps_.clock);
  diagnostics::log_info("capture", "event=macos_capture_started");
  return status_locked();
}

std::expected<CaptureStatus, std::string> CaptureService::stop() {
  std::lock_guard lock(mutex_);
  runtime_->abort_remote_control("ERR_CAPTURE_STOPPED");
  if (auto flag = std::exchange(stop_flag_, nullptr)) {
    flag->store(true);
    runtime_->desktop()->wake_taps();
  }
  if (tap_) {
    Worker tap = std::move(*tap_);
    tap_.reset();
    if (tap.thread.joinable()) tap.thread.join();
    if (tap.panicked->load())
      return std::unexpected(std::string("macOS event tap thread panicked"));
  }
  reset_capture_state();
  if (drain_) {
    Worker drain = std::move(*drain_);
    drain_.reset();
    if (drain.thread.joinable()) drain.thread.join();
    if (drain.panicked->load()) {
      return std::unexpected(std::string("macOS input drain thread panicked"));
    }
  }
  started_at_millis_.reset();
  diagnostics::log_info("capture", "event=macos_capture_stopped");
  return status_locked();
}

std::expected<CaptureStatus, std::string> CaptureService::status() {
  std::lock_guard lock(mutex_);
  return status_locked();
}

std::expected<CaptureStatus, std::string> CaptureService::set_loopback(bool enabled) {
  std::lock_guard lock(mutex_);
  if (enabled) {
    if (!capture_running() || !runtime_->tap_ready.load()) {
      return std::unexpected(std::string("start input capture before enabling local loopback"));
    }
    runtime_->enter_loopback();
  } else {
    runtime_->leave_loopback();
  }
  return status_locked();
}

std::expected<CaptureStatus, std::string> CaptureService::set_remote_control(bool enabled) {
  std::lock_guard lock(mutex_);
  if (enabled) {
    if (!capture_running() || !runtime_->tap_ready.load()) {
      return std::unexpected(std::string("start input capture before enabling remote control"));
    }
    {
      std::shared_lock forwarder_lock(shared_->forwarder_mutex);
      if (!shared_->forwarder) {
        return std::unexpected(std::string("remote input forwarder is unavailable"));
      }
    }
  }
  runtime_->macos_set_remote_control(enabled);
  return status_locked();
}

}  // namespace input
