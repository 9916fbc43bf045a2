#pragma once
// The desktop shell on GTK: one window with a WebKitGTK web view that loads the page from the
// embedded assets (scheme marlune://, registered secure), an Ayatana AppIndicator tray icon, the
// bridge through a script-message handler with reply, and events by evaluating script.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/shell.hpp"

namespace platform {

struct GtkOptions {
  /// WebKit's web-process sandbox needs user namespaces, which a root test run in a container
  /// may lack. Honoured only when running as root; never set it for the application.
  bool unsandboxed_test_run = false;
};

/// Hooks that tests use to drive the page of a GTK shell. Main thread only.
class GtkTestHooks {
 public:
  virtual ~GtkTestHooks() = default;
  /// Runs script in the page; `done` gets its result as JSON text, or an error.
  virtual void evaluate_for_tests(
      std::string script, std::function<void(std::expected<std::string, std::string>)> done) = 0;
  /// Loads HTML as if it came from base_uri (another origin, for tests of the origin checks).
  virtual void load_foreign_html_for_tests(std::string html, std::string base_uri) = 0;
  /// Asks to close the window as the window manager's close button does.
  virtual void request_close_for_tests() = 0;
  /// The URI the web view shows now.
  virtual std::string current_uri() const = 0;
  /// The labels of the tray menu the indicator shows, in order; empty without a tray.
  virtual std::vector<std::string> tray_menu_labels_for_tests() const = 0;
  /// Activates the tray menu's item at `index` as a click on it does; false when there is none.
  virtual bool activate_tray_item_for_tests(std::size_t index) = 0;
  /// How many scripts have carried events to the page so far.
  virtual std::size_t event_scripts_for_tests() const = 0;
  /// Saves what the web view shows as a PNG file; `done` gets the outcome.
  virtual void save_screenshot(std::string path,
                               std::function<void(std::expected<void, std::string>)> done) = 0;
};

/// Fails when no display can be opened.
std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(ShellConfig config,
                                                                  GtkOptions options = {});

/// The GTK desktop's open-files and folder dialogs (to be used while a GTK shell runs).
std::shared_ptr<Dialogs> make_gtk_dialogs();

/// The test hooks of a shell made by make_gtk_shell; null for any other shell.
GtkTestHooks* gtk_test_hooks(Shell& shell);

/// True when `dri_dir` holds a GPU render node ("renderD<n>"). Without one, OpenGL on this
/// machine is Mesa's software rasterizer, and the shell paints the page on the CPU instead.
bool has_render_node(const std::filesystem::path& dri_dir);

/// Absolute paths of the file:// entries of a text/uri-list (other entries and comments are
/// skipped), percent-decoded.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace platform
