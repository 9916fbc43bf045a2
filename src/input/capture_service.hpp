#pragma once
// The controlling machine's owner of local input capture: starts and stops the event-tap and
// input-drain threads, holds the queue between them, the counters, the last error and the
// forwarder through which captured input leaves.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "input/capture.hpp"
#include "input/capture_runtime.hpp"
#include "topology/display_cache.hpp"

namespace input {

/// What capture runs on.
struct CaptureDeps {
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<MacOsInjector> injector;
  std::shared_ptr<topology::DisplayCache> displays;
  util::Clock* clock = &util::SystemClock::instance();
  /// How long `start` waits for the tap to report ready.
  std::chrono::milliseconds ready_timeout{5000};
};

/// State shared with the capture threads.
struct CaptureShared {
  std::atomic<std::uint64_t> captured{0};
  std::atomic<std::uint64_t> injected{0};
  std::atomic<std::uint64_t> forwarded{0};
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;
  std::shared_mutex forwarder_mutex;
  std::shared_ptr<CaptureForwarder> forwarder;

  void record_capture_error(std::string text);
};

/// One per process. Every operation but the constructor and `set_forwarder` is serialised.
class CaptureService {
 public:
  /// No threads, counters 0, no forwarder; touches nothing of the desktop.
  explicit CaptureService(CaptureDeps deps);
  /// Stops capture, ignoring the result.
  ~CaptureService();
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  /// Installs the forwarder for both threads (once, at start-up).
  std::expected<void, std::string> set_forwarder(std::shared_ptr<CaptureForwarder> forwarder);
  /// Idempotent: a running capture is left as it is.
  std::expected<CaptureStatus, std::string> start();
  /// Always allowed, also when capture never started.
  std::expected<CaptureStatus, std::string> stop();
  std::expected<CaptureStatus, std::string> status();
  std::expected<CaptureStatus, std::string> set_loopback(bool enabled);
  std::expected<CaptureStatus, std::string> set_remote_control(bool enabled);

  /// The mode flags and switches sharing reads and calls directly.
  const std::shared_ptr<CaptureRuntime>& runtime() const { return runtime_; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<std::atomic<bool>> panicked;
    bool running() const { return thread.joinable() && !finished->load(); }
  };

  CaptureStatus status_locked() const;
  void reset_capture_state();
  bool capture_running() const { return tap_ && tap_->running(); }

  CaptureDeps deps_;
  std::shared_ptr<CaptureRuntime> runtime_;
  std::shared_ptr<CaptureShared> shared_;

  std::mutex mutex_;  // before the runtime's own locks
  std::optional<std::uint64_t> started_at_millis_;
  std::optional<Worker> tap_;
  std::optional<Worker> drain_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
};

}  // namespace input
