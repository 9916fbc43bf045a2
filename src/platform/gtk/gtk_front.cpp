// The front of the GTK shell: the shell the application holds, with the backend opened when GTK
// is first needed (see gtk_backend.hpp).

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/shell/shell_base.hpp"

namespace platform {
namespace {

class GtkShellFront final : public ShellBase {
 public:
  GtkShellFront(ShellConfig config, GtkBackendOpener open, std::function<void()> prepare)
      : ShellBase(std::move(config)), open_(std::move(open)), prepare_(std::move(prepare)) {}

  ~GtkShellFront() override {
    // The backend's windows report to this front until they are gone.
    live_.store(nullptr);
    backend_.reset();
  }

  /// Main thread. The backend, opened now when it is not yet.
  std::expected<GtkBackend*, std::string> open() {
    if (backend_) return backend_.get();
    if (open_error_) return std::unexpected(*open_error_);
    auto made = open_(*this, [this](Window& window, WindowEvent& event) {
      if (config().on_window_event) config().on_window_event(*this, window, event);
    });
    if (!made) {
      open_error_ = made.error();
      return std::unexpected(made.error());
    }
    backend_ = std::move(*made);
    // What was asked before the backend existed goes first, in order; what those tasks ask
    // meanwhile joins them. Only then do other threads reach the backend directly.
    for (;;) {
      std::deque<std::function<void()>> early;
      {
        std::lock_guard lock(mutex_);
        if (early_tasks_.empty()) {
          live_.store(backend_.get());
          break;
        }
        early.swap(early_tasks_);
      }
      for (auto& task : early) backend_->run_on_main(std::move(task));
    }
    return backend_.get();
  }

  GtkTestHooks* test_hooks() {
    GtkBackend* backend = live_.load();
    return backend ? backend->test_hooks() : nullptr;
  }

  // AppHandle. Nothing exists before the backend does, so the lookups open nothing.
  Window* window(std::string_view label) override {
    return backend_ ? backend_->window(label) : nullptr;
  }
  std::expected<Window*, std::string> create_window(WindowConfig config) override {
    auto backend = open();
    if (!backend) return std::unexpected(backend.error());
    return (*backend)->create_window(std::move(config));
  }
  Tray* tray(std::string_view id) override { return backend_ ? backend_->tray(id) : nullptr; }
  std::expected<Tray*, std::string> create_tray(TrayConfig config) override {
    auto backend = open();
    if (!backend) return std::unexpected(backend.error());
    return (*backend)->create_tray(std::move(config));
  }
  std::vector<MonitorInfo> monitors() const override {
    // Main thread, as the backend's own answer would be.
    auto backend = const_cast<GtkShellFront*>(this)->open();
    return backend ? (*backend)->monitors() : std::vector<MonitorInfo>{};
  }
  void run_on_main(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      if (!live_.load()) {
        // Handed to the backend when it opens, in the order given.
        early_tasks_.push_back(std::move(task));
        return;
      }
    }
    live_.load()->run_on_main(std::move(task));
  }

 protected:
  std::expected<void, std::string> start_backend() override {
    if (prepare_) prepare_();
    return {};
  }
  std::expected<void, std::string> finish_backend() override {
    auto backend = open();
    if (!backend) return std::unexpected(backend.error());
    return {};
  }
  void run_loop() override { backend_->run_loop(); }
  void stop_loop() override {
    // Without a backend there is no loop yet; run() sees the stop before it would start one.
    if (GtkBackend* backend = live_.load()) backend->stop_loop();
  }
  void stop_backend() override {}
  void deliver_event(std::string envelope) override {
    // Before the backend there is no page to deliver to, as there is none before its window.
    if (GtkBackend* backend = live_.load()) backend->deliver_event(std::move(envelope));
  }

 private:
  GtkBackendOpener open_;
  std::function<void()> prepare_;
  std::unique_ptr<GtkBackend> backend_;  // main thread
  std::optional<std::string> open_error_;
  std::atomic<GtkBackend*> live_{nullptr};  // any thread
  std::mutex mutex_;
  std::deque<std::function<void()>> early_tasks_;
};

class DeferredDialogs final : public Dialogs {
 public:
  explicit DeferredDialogs(std::function<std::shared_ptr<Dialogs>()> make)
      : make_(std::move(make)) {}
  std::vector<std::string> pick_files(const std::string& title) override {
    auto real = get();
    return real ? real->pick_files(title) : std::vector<std::string>{};
  }
  std::optional<std::string> pick_folder(const std::string& title) override {
    auto real = get();
    return real ? real->pick_folder(title) : std::nullopt;
  }
  std::optional<std::string> save_file(const std::string& title,
                                       const std::string& proposed_name) override {
    auto real = get();
    return real ? real->save_file(title, proposed_name) : std::nullopt;
  }

 private:
  std::shared_ptr<Dialogs> get() {
    std::lock_guard lock(mutex_);
    if (!real_ && make_) real_ = make_();
    return real_;
  }
  std::mutex mutex_;
  std::function<std::shared_ptr<Dialogs>()> make_;
  std::shared_ptr<Dialogs> real_;
};

}  // namespace

std::unique_ptr<Shell> make_deferred_gtk_shell(ShellConfig config, GtkBackendOpener open,
                                               std::function<void()> prepare) {
  return std::make_unique<GtkShellFront>(std::move(config), std::move(open), std::move(prepare));
}

std::expected<void, std::string> open_gtk_front(Shell& shell) {
  auto* front = dynamic_cast<GtkShellFront*>(&shell);
  if (!front) return {};
  auto opened = front->open();
  if (!opened) return std::unexpected(opened.error());
  return {};
}

GtkTestHooks* gtk_test_hooks(Shell& shell) {
  auto* front = dynamic_cast<GtkShellFront*>(&shell);
  return front ? front->test_hooks() : nullptr;
}

std::shared_ptr<Dialogs> make_deferred_dialogs(std::function<std::shared_ptr<Dialogs>()> make) {
  return std::make_shared<DeferredDialogs>(std::move(make));
}

}  // namespace platform
