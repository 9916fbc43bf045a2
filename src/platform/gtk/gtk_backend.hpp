#pragma once
// The GTK shell in two halves. The front (gtk_front.cpp) is the shell the application sees:
// the state registry, the bridge, the run sequence. It carries no GTK. The backend is GTK,
// WebKit and the indicator; the program loads it as a module (gtk_module.hpp) only when it
// shows a window, so a start without one never loads or relocates those libraries, and a start
// with one runs its first start-up steps while they load.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/shell.hpp"

namespace platform {

class ShellBase;

/// The toolkit side of a GTK shell. Main thread only, except run_on_main, stop_loop and
/// deliver_event, which any thread may call.
class GtkBackend {
 public:
  virtual ~GtkBackend() = default;
  virtual Window* window(std::string_view label) = 0;
  virtual std::expected<Window*, std::string> create_window(WindowConfig config) = 0;
  virtual Tray* tray(std::string_view id) = 0;
  virtual std::expected<Tray*, std::string> create_tray(TrayConfig config) = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
  virtual void run_on_main(std::function<void()> task) = 0;
  virtual void run_loop() = 0;
  virtual void stop_loop() = 0;
  virtual void deliver_event(std::string envelope) = 0;
  virtual GtkTestHooks* test_hooks() = 0;
};

/// What a backend reports of its window to the front, which hands it to the window-event hook.
using GtkWindowEvents = std::function<void(Window&, WindowEvent&)>;

/// Initialises GTK on the calling thread, which becomes GTK's main thread, and makes the
/// backend of `host` (its web context included). Fails when no display can be opened.
std::expected<std::unique_ptr<GtkBackend>, std::string> open_gtk_backend(ShellBase& host,
                                                                         GtkWindowEvents events,
                                                                         GtkOptions options);

/// Opens the backend of a front: on the main thread, at the first call that needs GTK.
using GtkBackendOpener = std::function<std::expected<std::unique_ptr<GtkBackend>, std::string>(
    ShellBase& host, GtkWindowEvents events)>;

/// A GTK shell whose backend `open` makes at the first call that needs GTK (the displays, a
/// window or a tray), or at the latest before the event loop. An opening that fails makes that
/// call fail; when no call needed GTK, run() returns the failure. `prepare`, when given, runs
/// when the shell starts running, right before the start-up hook (to start loading GTK).
std::unique_ptr<Shell> make_deferred_gtk_shell(ShellConfig config, GtkBackendOpener open,
                                               std::function<void()> prepare = {});

/// Opens the front's backend now, on the calling thread; the failure of `open`, or nothing for
/// a shell that is not a GTK front.
std::expected<void, std::string> open_gtk_front(Shell& shell);

/// Dialogs that `make` provides at the first dialog (on the main thread); until it gives some,
/// every dialog answers as cancelled.
std::shared_ptr<Dialogs> make_deferred_dialogs(std::function<std::shared_ptr<Dialogs>()> make);

/// What the module gives the program: its two entry points.
struct GtkModuleApi {
  std::expected<std::unique_ptr<GtkBackend>, std::string> (*open_backend)(ShellBase& host,
                                                                          GtkWindowEvents events,
                                                                          GtkOptions options);
  std::shared_ptr<Dialogs> (*make_dialogs)();
};

}  // namespace platform

/// The module's only exported symbol.
extern "C" const platform::GtkModuleApi* marlune_gtk_module_api();
