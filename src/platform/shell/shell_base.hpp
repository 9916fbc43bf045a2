#pragma once
// What both shells share: the shell calls of the page with their grant-list check, the event
// envelope, listener ids, the run sequence (setup, loop, flush, relaunch) and the page script.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/shell.hpp"

namespace platform {

/// What plugin:app|shell_version answers.
inline constexpr std::string_view kShellVersion = "1.0.0";

class ShellBase : public AppHandle, public Shell {
 public:
  explicit ShellBase(ShellConfig config);

  // AppHandle
  StateRegistry& state() override { return state_; }
  const AppContext& context() const override { return *config_.context; }
  void emit(std::string_view name, const util::OrderedJson& payload) override;
  void exit(int code) override;
  void restart() override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;

  // Shell
  std::expected<int, std::string> run() override;
  AppHandle& app() override { return *this; }

  /// Routes one request of the page (main thread): shell calls after the grant-list check,
  /// everything else to the bridge handler. `local_origin` says whether the calling page came
  /// from the application's own assets.
  void dispatch(const BridgeRequest& request, BridgeReply reply, bool local_origin);

  /// The script every page gets before its own: it defines window.__MARLUNE__ over
  /// `transport_js`, which must define `function makeTransport(deliver)` returning
  /// {call(command, args) -> Promise, ready() -> Promise}; `deliver` takes an array of event
  /// envelopes and hands them to the listeners in order.
  static std::string page_script(std::string_view transport_js);

  /// The page's request {"cmd": text, "args": value} from its JSON text (the window is left
  /// empty). The error says what is wrong with the text and names a key given twice, except
  /// one inside "args", which is left to the command (BridgeRequest::repeated).
  static std::expected<BridgeRequest, std::string> read_request(std::string_view text);

  /// What the page's transport reads as a reply: {"ok": value} or {"err": text}, as one line
  /// of JSON.
  static std::string answer_text(BridgeResult result);

  /// {"event": name, "payload": payload} as one line of JSON.
  static std::string event_envelope(std::string_view name, const util::OrderedJson& payload);

  /// Code run() returns once the loop has ended.
  int exit_code() const { return exit_code_.load(); }

 protected:
  /// Prepares the backend before setup runs (open the display, bind the server).
  virtual std::expected<void, std::string> start_backend() = 0;
  /// Completes what start_backend left to do once setup has run (a backend that opens late).
  virtual std::expected<void, std::string> finish_backend() { return {}; }
  /// Runs the event loop until stop_loop() is called.
  virtual void run_loop() = 0;
  /// Makes run_loop() return; any thread.
  virtual void stop_loop() = 0;
  /// Closes what start_backend opened; after the loop.
  virtual void stop_backend() = 0;
  /// Sends one event envelope to the page; any thread; must keep call order.
  virtual void deliver_event(std::string envelope) = 0;

  const ShellConfig& config() const { return config_; }

 private:
  void answer_shell_call(const BridgeRequest& request, BridgeReply reply);
  void answer_window_query(const BridgeRequest& request, std::string_view query,
                           BridgeReply& reply);

  ShellConfig config_;
  StateRegistry state_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint32_t> next_listener_id_{1};
};

/// A queue of tasks for a main thread that has no toolkit loop of its own.
class MainQueue {
 public:
  void post(std::function<void()> task);
  /// Runs tasks until stop(); tasks posted after stop() are dropped.
  void run();
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
};

}  // namespace platform
