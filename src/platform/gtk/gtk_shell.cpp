#include "platform/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>

#include "diagnostics/diagnostics.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/page_outbox.hpp"
#include "platform/gtk/page_text.hpp"
#include "platform/shell/shell_base.hpp"
#include "util/io.hpp"

namespace platform {
namespace {

constexpr const char* kScheme = "marlune";
constexpr std::string_view kOrigin = "marlune://localhost";
constexpr const char* kHandler = "marlune";
// Scripts of events (PageOutbox) go out one a turn, so that input, redraws and bridge replies
// get their turns in between, and at least this far apart: a steady stream of events (a peer's
// flood of deletes, say) then goes out in a few scripts a frame, not in one for the few events
// each main-loop turn finds, each a message to the page and an answer back. A reply still sends
// the events before it at once, ahead of it.
constexpr std::chrono::milliseconds kEventScriptSpacing{10};

constexpr std::string_view kTransport = R"JS(
  function makeTransport(deliver) {
    var handler = window.webkit.messageHandlers.marlune;
    Object.defineProperty(window, "__MARLUNE_DELIVER__", { value: deliver });
    // The last large answer to each command, with the tag the shell gave it: while the page
    // holds it, an equal answer comes back as "=<tag>" and is not read again.
    var held = Object.create(null);
    function call(command, args) {
      var request = JSON.stringify({ cmd: command, args: args });
      if (held[command]) request = held[command].tag + "\n" + request;
      return handler.postMessage(request).then(function (text) {
        var answer;
        if (text.charAt(0) === "=") {
          var kept = held[command];
          if (!kept || kept.tag !== text.slice(1)) throw new Error("the bridge answered with an answer not held");
          answer = kept.answer;
        } else if (text.charAt(text.length - 1) === "}") {
          answer = JSON.parse(text);
          delete held[command];
        } else {
          var cut = text.lastIndexOf("\n");
          answer = JSON.parse(text.slice(0, cut));
          held[command] = { tag: text.slice(cut + 1), answer: answer };
        }
        if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
        return answer.ok;
      });
    }
    return { call: call, ready: function () { return Promise.resolve(); } };
  }
)JS";

bool is_local(std::string_view uri) {
  return uri.size() > kOrigin.size() && uri.substr(0, kOrigin.size()) == kOrigin &&
         uri[kOrigin.size()] == '/';
}

/// Runs a std::function on the main loop.
void invoke_on_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                int(image.height), int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

util::OrderedJson position_json(double x, double y) { return {{"x", x}, {"y", y}}; }

class GtkBackendImpl;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkBackendImpl& shell, WindowConfig config, WebKitWebContext* context,
                const std::string& script);
  ~GtkWindowImpl() override;

  const std::string& label() const override { return label_; }
  std::expected<bool, std::string> is_fullscreen() const override {
    return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  std::expected<bool, std::string> is_maximized() const override {
    return (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  std::expected<double, std::string> scale_factor() const override {
    return double(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  }
  std::expected<PhysicalSize, std::string> inner_size() const override {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{std::uint32_t(std::max(w, 0) * scale),
                        std::uint32_t(std::max(h, 0) * scale)};
  }
  std::expected<void, std::string> unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }
  std::expected<void, std::string> show() override {
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    gtk_window_present(window_);
    return {};
  }
  std::expected<void, std::string> minimize() override {
    gtk_window_iconify(window_);
    return {};
  }
  std::expected<WindowInfo, std::string> info() const override;

  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return window_; }
  bool page_local() const { return is_local(current_uri()); }
  std::string current_uri() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  bool ever_loaded() const { return ever_loaded_; }
  void allow_next_foreign_load() { allow_foreign_once_ = true; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                           gpointer self);
  bool offers_files(GdkDragContext* context) const;
  void window_event(WindowEvent& event);
  util::OrderedJson drop_position(int x, int y) const;

  GtkBackendImpl& shell_;
  std::string label_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GdkWindowState state_ = GdkWindowState(0);
  PhysicalSize last_size_;
  bool ever_loaded_ = false;
  bool allow_foreign_once_ = false;
  // A file drag over the view: what it carries and whether it has been dropped.
  bool drag_active_ = false;
  bool drag_entered_ = false;
  bool drag_dropping_ = false;
  int drag_x_ = 0, drag_y_ = 0;
  GtkTargetList* file_targets_ = nullptr;
};

class GtkTrayImpl final : public Tray {
 public:
  GtkTrayImpl(TrayConfig config, AppIndicator* indicator)
      : config_(std::move(config)), indicator_(indicator) {}
  ~GtkTrayImpl() override {
    if (indicator_) g_object_unref(indicator_);
  }
  const std::string& id() const override { return config_.id; }
  std::expected<void, std::string> set_menu(std::vector<MenuItem> items) override;
  std::expected<void, std::string> set_tooltip(std::string text) override {
    config_.tooltip = std::move(text);
    app_indicator_set_title(indicator_, config_.tooltip.c_str());
    return {};
  }
  /// The items of the menu the indicator shows, in order.
  std::vector<GtkMenuItem*> menu_items() const {
    std::vector<GtkMenuItem*> out;
    GtkMenu* menu = app_indicator_get_menu(indicator_);
    if (!menu) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = children; c; c = c->next)
      if (GTK_IS_MENU_ITEM(c->data)) out.push_back(GTK_MENU_ITEM(c->data));
    g_list_free(children);
    return out;
  }

 private:
  TrayConfig config_;
  AppIndicator* indicator_;
};

class GtkBackendImpl final : public GtkBackend, public GtkTestHooks {
 public:
  GtkBackendImpl(ShellBase& host, GtkWindowEvents events, GtkOptions options, bool software_gl)
      : host_(host),
        window_events_(std::move(events)),
        options_(options),
        software_gl_(software_gl) {
    script_ = ShellBase::page_script(kTransport);
  }
  ~GtkBackendImpl() override {
    {
      std::lock_guard lock(events_mutex_);
      if (drain_source_) g_source_remove(drain_source_);
    }
    tray_.reset();
    window_.reset();
    if (web_context_) g_object_unref(web_context_);
  }

  /// The web context: the page's data folders and the scheme that serves the assets.
  std::expected<void, std::string> start();

  // What the windows ask of the shell that owns this backend.
  const AppContext& context() const { return host_.context(); }
  std::expected<std::filesystem::path, std::string> app_data_dir() const {
    return host_.app_data_dir();
  }
  void exit(int code) { host_.exit(code); }
  void emit(std::string_view name, const util::OrderedJson& payload) { host_.emit(name, payload); }

  // GtkBackend
  Window* window(std::string_view label) override {
    return window_ && window_->label() == label ? window_.get() : nullptr;
  }
  std::expected<Window*, std::string> create_window(WindowConfig config) override {
    if (window_)
      return std::unexpected(fmt::format("a window labelled {} exists already", window_->label()));
    if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
    window_ = std::make_unique<GtkWindowImpl>(*this, std::move(config), web_context_, script_);
    return window_.get();
  }
  Tray* tray(std::string_view id) override {
    return tray_ && tray_->id() == id ? tray_.get() : nullptr;
  }
  std::expected<Tray*, std::string> create_tray(TrayConfig config) override;
  std::vector<MonitorInfo> monitors() const override;
  void run_on_main(std::function<void()> task) override { invoke_on_main(std::move(task)); }

  // GtkTestHooks
  void evaluate_for_tests(
      std::string script,
      std::function<void(std::expected<std::string, std::string>)> done) override;
  void load_foreign_html_for_tests(std::string html, std::string base_uri) override {
    if (!window_) return;
    window_->allow_next_foreign_load();
    webkit_web_view_load_html(window_->view(), html.c_str(), base_uri.c_str());
  }
  std::string current_uri() const override { return window_ ? window_->current_uri() : ""; }
  void request_close_for_tests() override {
    if (window_) gtk_window_close(window_->window());
  }
  std::vector<std::string> tray_menu_labels_for_tests() const override {
    std::vector<std::string> out;
    if (!tray_) return out;
    for (GtkMenuItem* item : tray_->menu_items()) {
      const char* label = gtk_menu_item_get_label(item);
      out.emplace_back(label ? label : "");
    }
    return out;
  }
  bool activate_tray_item_for_tests(std::size_t index) override {
    if (!tray_) return false;
    auto items = tray_->menu_items();
    if (index >= items.size()) return false;
    gtk_menu_item_activate(items[index]);
    return true;
  }
  std::size_t event_scripts_for_tests() const override { return event_scripts_; }
  void save_screenshot(std::string path,
                       std::function<void(std::expected<void, std::string>)> done) override;

  GtkTestHooks* test_hooks() override { return this; }

  void on_window_event(Window& w, WindowEvent& e) {
    if (window_events_) window_events_(w, e);
  }
  void dispatch_from_page(BridgeRequest request, BridgeReply reply, bool local) {
    host_.dispatch(std::move(request), std::move(reply), local);
  }
  const std::string& script() const { return script_; }
  bool software_gl() const { return software_gl_; }
  HeldAnswers& held_answers() { return held_answers_; }  // main thread

  void run_loop() override { gtk_main(); }
  void stop_loop() override {
    invoke_on_main([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
  void deliver_event(std::string envelope) override {
    envelope = ascii_json(std::move(envelope));  // on the emitting thread
    std::lock_guard lock(events_mutex_);
    outbox_.add_event(std::move(envelope));
    // Deferred even on the main thread, so that what one turn emits goes out as one batch.
    if (!drain_source_ && outbox_.has_script()) drain_source_ = schedule_drain(G_PRIORITY_DEFAULT);
  }

  /// Holds a reply's place among the events, once its value has been taken; any thread.
  std::uint64_t hold_reply() {
    std::lock_guard lock(events_mutex_);
    return outbox_.hold_reply();
  }
  /// The reply for a held place: `send` hands it to the page, on the main thread, in its place.
  void reply_ready(std::uint64_t place, PageOutbox::Reply send) {
    {
      std::lock_guard lock(events_mutex_);
      outbox_.fill_reply(place, std::move(send));
    }
    // WebKit objects belong to the main thread; one given there is answered at once.
    invoke_on_main([this] { send_replies(); });
  }

 private:
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  /// The next drain: on a later turn, once the spacing since the last script is over.
  guint schedule_drain(int priority) {
    auto drain = [](gpointer self) -> gboolean {
      static_cast<GtkBackendImpl*>(self)->drain_events();
      return G_SOURCE_REMOVE;
    };
    const std::int64_t wait = last_script_ms_.load() + kEventScriptSpacing.count() - now_ms();
    if (wait <= 0) return g_idle_add_full(priority, drain, this, nullptr);
    return g_timeout_add_full(priority, guint(wait), drain, this, nullptr);
  }

  void drain_events() {
    std::optional<std::string> batch;
    {
      std::lock_guard lock(events_mutex_);
      drain_source_ = 0;
      batch = outbox_.take_script();
      if (batch) last_script_ms_ = now_ms();
      // The rest waits for a later turn, behind input, redraws and bridge replies; events behind
      // a reply not yet written out wait for that reply (send_replies).
      if (outbox_.has_script()) drain_source_ = schedule_drain(G_PRIORITY_DEFAULT_IDLE);
    }
    // Scripts and replies are sent on the main thread only, so they leave in the order they
    // were taken.
    if (batch) send_batch(*batch);
  }

  /// Sends every reply that is ready in its place, each after the events before it, which go
  /// out at once; main thread. The events after the last of them follow by the usual drain.
  void send_replies() {
    for (;;) {
      std::optional<std::string> batch;
      PageOutbox::Reply reply;
      {
        std::lock_guard lock(events_mutex_);
        if (!outbox_.reply_waiting()) break;
        batch = outbox_.take_script();
        if (!batch) reply = outbox_.take_reply();
      }
      if (batch)
        send_batch(*batch);
      else if (reply)
        reply();
    }
    std::lock_guard lock(events_mutex_);
    if (!drain_source_ && outbox_.has_script()) drain_source_ = schedule_drain(G_PRIORITY_DEFAULT);
  }

  void send_batch(const std::string& js) {
    // Only a page of our own origin gets events; evaluation requests run in call order.
    if (!window_ || !window_->page_local()) return;
    webkit_web_view_evaluate_javascript(window_->view(), js.c_str(), gssize(js.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    last_script_ms_ = now_ms();
    ++event_scripts_;
  }

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);

  ShellBase& host_;
  GtkWindowEvents window_events_;
  GtkOptions options_;
  bool software_gl_;
  std::string script_;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<GtkWindowImpl> window_;
  std::unique_ptr<GtkTrayImpl> tray_;
  std::mutex events_mutex_;
  PageOutbox outbox_;
  guint drain_source_ = 0;
  std::atomic<std::int64_t> last_script_ms_{std::numeric_limits<std::int64_t>::min() / 2};
  std::size_t event_scripts_ = 0;  // main thread
  HeldAnswers held_answers_;       // main thread
};

// --- shell ---

std::expected<void, std::string> GtkBackendImpl::start() {
  auto data_dir = app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  std::string base = (*data_dir / "webview").string();
  std::string cache = (*data_dir / "webview-cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  bool unsandboxed = options_.unsandboxed_test_run && ::geteuid() == 0;
  if (!unsandboxed) webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, kScheme, &GtkBackendImpl::serve_scheme, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return {};
}

void GtkBackendImpl::serve_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkBackendImpl*>(self_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Only marlune://localhost/... is ours.
  if (!is_local(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto nonce = fresh_style_nonce();
  if (!nonce) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, nonce.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto asset = serve_asset(self->context(), path ? path : "/", *nonce);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  std::string mime = asset->mime_type.substr(0, asset->mime_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                asset->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkBackendImpl::evaluate_for_tests(
    std::string script, std::function<void(std::expected<std::string, std::string>)> done) {
  if (!window_) return done(std::unexpected(std::string("no window")));
  auto* callback =
      new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      window_->view(), script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> cb(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "evaluation failed";
          if (error) g_error_free(error);
          (*cb)(std::unexpected(message));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*cb)(text);
      },
      callback);
}

void GtkBackendImpl::save_screenshot(std::string path,
                                     std::function<void(std::expected<void, std::string>)> done) {
  if (!window_) return done(std::unexpected(std::string("no window")));
  struct Job {
    std::string path;
    std::function<void(std::expected<void, std::string>)> done;
  };
  webkit_web_view_get_snapshot(
      window_->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string message = error ? error->message : "snapshot failed";
          if (error) g_error_free(error);
          return job->done(std::unexpected(message));
        }
        cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS)
          return job->done(std::unexpected(std::string(cairo_status_to_string(status))));
        job->done({});
      },
      new Job{std::move(path), std::move(done)});
}

std::expected<Tray*, std::string> GtkBackendImpl::create_tray(TrayConfig config) {
  if (config.id.empty()) return std::unexpected(std::string("a tray needs an id"));
  if (tray_) return std::unexpected(fmt::format("a tray {} exists already", tray_->id()));
  for (const auto& item : config.menu)
    if (item.id.empty()) return std::unexpected(std::string("a menu item needs an id"));
  GdkPixbuf* pixbuf = pixbuf_from(config.icon);
  if (!pixbuf) return std::unexpected(std::string("the tray icon is not a valid RGBA image"));
  // The indicator takes its icon from a file; keep it beside the application's data.
  auto data_dir = app_data_dir();
  if (!data_dir) {
    g_object_unref(pixbuf);
    return std::unexpected(data_dir.error());
  }
  std::filesystem::path icons = *data_dir / "icons";
  std::error_code ec;
  std::filesystem::create_directories(icons, ec);
  std::string icon_name = config.id + "-icon";
  GError* error = nullptr;
  bool saved =
      gdk_pixbuf_save(pixbuf, (icons / (icon_name + ".png")).c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message =
        fmt::format("cannot write the tray icon: {}", error ? error->message : "?");
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  AppIndicator* indicator =
      app_indicator_new_with_path(config.id.c_str(), icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons.c_str());
  if (!indicator) return std::unexpected(std::string("cannot create the tray indicator"));
  // An indicator opens its menu on a primary click and reports no click at all, so
  // `menu_on_left_click` and `on_tray_event` have no effect here: the menu's items are the
  // tray's only actions.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  std::vector<MenuItem> menu = config.menu;
  std::string tooltip = config.tooltip;
  auto tray = std::make_unique<GtkTrayImpl>(std::move(config), indicator);
  if (auto made = tray->set_menu(std::move(menu)); !made) return std::unexpected(made.error());
  (void)tray->set_tooltip(std::move(tooltip));
  tray_ = std::move(tray);
  return tray_.get();
}

std::vector<MonitorInfo> GtkBackendImpl::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geo, work;
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    out.push_back({model ? model : fmt::format("monitor-{}", i),
                   {geo.x * s, geo.y * s},
                   {std::uint32_t(geo.width * s), std::uint32_t(geo.height * s)},
                   {work.x * s, work.y * s},
                   {std::uint32_t(work.width * s), std::uint32_t(work.height * s)},
                   double(s)});
  }
  return out;
}

// --- tray ---

std::expected<void, std::string> GtkTrayImpl::set_menu(std::vector<MenuItem> items) {
  for (const auto& item : items)
    if (item.id.empty()) return std::unexpected(std::string("a menu item needs an id"));
  config_.menu = std::move(items);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : config_.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), "marlune-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer tray) {
                       auto* t = static_cast<GtkTrayImpl*>(tray);
                       const char* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(self), "marlune-id"));
                       if (t->config_.on_menu_event && id) t->config_.on_menu_event(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  return {};
}

// --- window ---

GtkWindowImpl::GtkWindowImpl(GtkBackendImpl& shell, WindowConfig config, WebKitWebContext* context,
                             const std::string& script)
    : shell_(shell), label_(config.label), config_(std::move(config)) {
  content_ = webkit_user_content_manager_new();
  const char* allow[] = {"marlune://localhost/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler,
                                                                         nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::marlune", G_CALLBACK(on_message),
                   this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Composited on a software rasterizer, the first frame waits seconds for shader compiles.
  if (shell_.software_gl())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  GtkTargetEntry uri_list = {const_cast<char*>("text/uri-list"), 0, 0};
  file_targets_ = gtk_target_list_new(&uri_list, 1);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  int min_w = int(config_.min_inner_size.width), min_h = int(config_.min_inner_size.height);
  gtk_window_set_default_size(window_, std::max(int(config_.inner_size.width), min_w),
                              std::max(int(config_.inner_size.height), min_h));
  GdkGeometry geometry{};
  geometry.min_width = min_w;
  geometry.min_height = min_h;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, config_.resizable);
  if (config_.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = pixbuf_from(shell_.context().default_window_icon)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);

  std::string path = config_.url;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + path).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

GtkWindowImpl::~GtkWindowImpl() {
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(content_);
  gtk_target_list_unref(file_targets_);
}

std::expected<WindowInfo, std::string> GtkWindowImpl::info() const {
  WindowInfo info;
  info.title = gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "";
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  info.scale_factor = scale;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &w, &h);
  info.outer_position = info.inner_position = {x * scale, y * scale};
  info.inner_size = info.outer_size = {std::uint32_t(w * scale), std::uint32_t(h * scale)};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    info.outer_position = {frame.x * scale, frame.y * scale};
    info.outer_size = {std::uint32_t(frame.width * scale), std::uint32_t(frame.height * scale)};
  }
  info.fullscreen = state_ & GDK_WINDOW_STATE_FULLSCREEN;
  info.maximized = state_ & GDK_WINDOW_STATE_MAXIMIZED;
  info.minimized = state_ & GDK_WINDOW_STATE_ICONIFIED;
  info.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  info.focused = gtk_window_is_active(window_);
  info.resizable = gtk_window_get_resizable(window_);
  info.decorated = gtk_window_get_decorated(window_);
  info.always_on_top = state_ & GDK_WINDOW_STATE_ABOVE;
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  info.theme = dark ? "dark" : "light";
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* current = nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)))
    current = gdk_display_get_monitor_at_window(display, gdk);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geo, work;
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    info.monitors.push_back({model ? model : fmt::format("monitor-{}", i),
                             {geo.x * s, geo.y * s},
                             {std::uint32_t(geo.width * s), std::uint32_t(geo.height * s)},
                             {work.x * s, work.y * s},
                             {std::uint32_t(work.width * s), std::uint32_t(work.height * s)},
                             double(s)});
    if (m == current) info.current_monitor = std::size_t(i);
    if (m == primary) info.primary_monitor = std::size_t(i);
  }
  if (!info.primary_monitor && !info.monitors.empty()) info.primary_monitor = 0;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int px = 0, py = 0;
      gdk_device_get_position(pointer, nullptr, &px, &py);
      info.cursor_position = PhysicalPosition{px * scale, py * scale};
    }
  }
  return info;
}

void GtkWindowImpl::window_event(WindowEvent& event) { shell_.on_window_event(*this, event); }

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  WindowEvent event;
  event.kind = WindowEventKind::close_requested;
  self->window_event(event);
  // A page that never loaded cannot offer the close flow; without this the window could not be
  // closed at all on a desktop without a tray host.
  if (!event.close_prevented || !self->ever_loaded_) self->shell_.exit(0);
  return TRUE;
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  // The event carries the new size; the window's own size is updated only after this handler.
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  PhysicalSize size{std::uint32_t(std::max(e->width, 0) * scale),
                    std::uint32_t(std::max(e->height, 0) * scale)};
  if (size != self->last_size_) {
    self->last_size_ = size;
    WindowEvent event;
    event.kind = WindowEventKind::resized;
    event.size = size;
    self->window_event(event);
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  static_cast<GtkWindowImpl*>(p)->state_ = e->new_window_state;
  return FALSE;
}

gboolean GtkWindowImpl::on_focus(GtkWidget*, GdkEventFocus* e, gpointer p) {
  WindowEvent event;
  event.kind = WindowEventKind::focused;
  event.focused = e->in != 0;
  static_cast<GtkWindowImpl*>(p)->window_event(event);
  return FALSE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
  PageLoadEvent event{
      load == WEBKIT_LOAD_STARTED ? PageLoadPhase::started : PageLoadPhase::finished,
      self->current_uri()};
  if (load == WEBKIT_LOAD_FINISHED && is_local(event.url)) self->ever_loaded_ = true;
  if (self->config_.on_page_load) self->config_.on_page_load(*self, event);
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_local(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (self->allow_foreign_once_ && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    self->allow_foreign_once_ = false;
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The window shows only the application; a link the user followed opens in the browser.
  bool followed = webkit_navigation_action_is_user_gesture(action) ||
                  type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (followed &&
      (uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:")))
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
  diagnostics::log_info("webview", fmt::format("event=navigation_refused url={}", uri));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  GtkBackendImpl* shell = &self->shell_;
  auto answer = [reply, js](std::shared_ptr<const std::string> text) {
    // The page's string is made from the text where it lies, without measuring it first.
    using Owned = std::shared_ptr<const std::string>;
    auto* owned = new Owned(std::move(text));
    GBytes* bytes =
        g_bytes_new_with_free_func((*owned)->data(), (*owned)->size(),
                                   [](gpointer p) { delete static_cast<Owned*>(p); }, owned);
    JSCValue* result = jsc_value_new_string_from_bytes(js, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  const auto message = HeldAnswers::read(text);
  auto read = ShellBase::read_request(message.text);
  if (!read) {
    auto text =
        std::make_shared<const std::string>(ShellBase::answer_text(std::unexpected(read.error())));
    shell->reply_ready(shell->hold_reply(), [answer, text] { answer(text); });
    return TRUE;
  }
  BridgeRequest request = std::move(*read);
  request.window = self->label_;
  // A page of another origin gets no answer from the application, only a refusal.
  if (!self->page_local()) {
    std::string refusal = fmt::format("{} not allowed by ACL", request.command);
    webkit_script_message_reply_return_error_message(reply, refusal.c_str());
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
    return TRUE;
  }
  BridgeReply bridge_reply(request.command, [answer, shell, command = request.command,
                                             held = message.held](BridgeResult result) {
    // The value is whole now: the reply goes out after the events emitted so far and before
    // any emitted from here on, however long it takes to write out.
    const std::uint64_t place = shell->hold_reply();
    // Written out where the answer is given: a task's answer leaves the main thread only the
    // comparison with what the page holds and the hand-over to the page.
    std::string text = ascii_json(ShellBase::answer_text(std::move(result)));
    text.reserve(text.size() + 24);  // room for a tag
    // Answers are compared in the order they reach the page.
    shell->reply_ready(place, [answer, shell, command, held, text = std::move(text)]() mutable {
      answer(shell->held_answers().reply(command, held, std::move(text)));
    });
  });
  self->shell_.dispatch_from_page(std::move(request), std::move(bridge_reply), true);
  return TRUE;
}

bool GtkWindowImpl::offers_files(GdkDragContext* context) const {
  return gtk_drag_dest_find_target(GTK_WIDGET(view_), context, file_targets_) != GDK_NONE;
}

util::OrderedJson GtkWindowImpl::drop_position(int x, int y) const {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
  return position_json(x * scale, y * scale);
}

gboolean GtkWindowImpl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                       guint time, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (!self->offers_files(context)) return FALSE;  // text and links dragged inside the page
  self->drag_x_ = x;
  self->drag_y_ = y;
  if (!self->drag_active_) {
    self->drag_active_ = true;
    self->drag_entered_ = false;
    self->drag_dropping_ = false;
    gtk_drag_get_data(widget, context,
                      gtk_drag_dest_find_target(widget, context, self->file_targets_), time);
  } else if (self->drag_entered_) {
    self->shell_.emit("marlune://drag-over", {{"position", self->drop_position(x, y)}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkWindowImpl::on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (!self->drag_active_ || !self->offers_files(context)) return;
  g_signal_stop_emission_by_name(self->view_, "drag-leave");
  // GTK reports a leave right before a drop; only a leave that no drop follows counts.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* self = static_cast<GtkWindowImpl*>(p);
        if (self->drag_active_ && !self->drag_dropping_) {
          self->drag_active_ = false;
          if (self->drag_entered_) self->shell_.emit("marlune://drag-leave", nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean GtkWindowImpl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                     guint time, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (!self->offers_files(context)) return FALSE;
  self->drag_active_ = true;
  self->drag_dropping_ = true;
  self->drag_x_ = x;
  self->drag_y_ = y;
  gtk_drag_get_data(widget, context,
                    gtk_drag_dest_find_target(widget, context, self->file_targets_), time);
  return TRUE;
}

void GtkWindowImpl::on_drag_data(GtkWidget*, GdkDragContext* context, gint x, gint y,
                                 GtkSelectionData* data, guint, guint time, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (!self->drag_active_) return;
  g_signal_stop_emission_by_name(self->view_, "drag-data-received");
  const guchar* raw = gtk_selection_data_get_data(data);
  int length = gtk_selection_data_get_length(data);
  std::string text =
      raw && length > 0 ? std::string(reinterpret_cast<const char*>(raw), length) : "";
  util::OrderedJson paths = util::OrderedJson::array();
  for (auto& path : paths_from_uri_list(text)) paths.push_back(path);
  if (self->drag_dropping_) {
    self->shell_.emit("marlune://drag-drop",
                      {{"paths", paths}, {"position", self->drop_position(x, y)}});
    gtk_drag_finish(context, TRUE, FALSE, time);
    self->drag_active_ = self->drag_dropping_ = self->drag_entered_ = false;
  } else if (!self->drag_entered_) {
    self->drag_entered_ = true;
    self->shell_.emit(
        "marlune://drag-enter",
        {{"paths", paths}, {"position", self->drop_position(self->drag_x_, self->drag_y_)}});
  }
}

}  // namespace

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri_dir, ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < uri_list.size()) {
    std::size_t end = uri_list.find('\n', pos);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string_view line = uri_list.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string uri(line);
    char* host = nullptr;
    char* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // Only files of this machine: another host's name means the path is not ours to open.
    bool local = !host || std::string_view(host) == "localhost";
    if (path && local && path[0] == '/') out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

std::expected<std::unique_ptr<GtkBackend>, std::string> open_gtk_backend(ShellBase& host,
                                                                         GtkWindowEvents events,
                                                                         GtkOptions options) {
  if (options.unsandboxed_test_run && ::geteuid() == 0)
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  // Without a GPU, GDK's probe of OpenGL at gtk_init and WebKit's of EGL for its DMA-BUF
  // renderer, at the web context's creation, each load Mesa's software rasterizer (LLVM and
  // all) into the process for nothing: the window never draws with OpenGL then. Values the
  // user set are kept.
  const bool software_gl = !has_render_node("/dev/dri");
  if (software_gl) {
    ::setenv("GDK_GL", "disable", 0);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open a display"));
  if (software_gl)
    diagnostics::log_info("shell", "event=software_rendering reason=no GPU render node");
  auto backend = std::make_unique<GtkBackendImpl>(host, std::move(events), options, software_gl);
  if (auto started = backend->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<GtkBackend>(std::move(backend));
}

std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(ShellConfig config,
                                                                  GtkOptions options) {
  auto shell = make_deferred_gtk_shell(std::move(config),
                                       [options](ShellBase& host, GtkWindowEvents events) {
                                         return open_gtk_backend(host, std::move(events), options);
                                       });
  if (auto opened = open_gtk_front(*shell); !opened) return std::unexpected(opened.error());
  return shell;
}

}  // namespace platform
