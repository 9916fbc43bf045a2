#include "platform/headless/headless_shell.hpp"

#include <httplib.h>
#include <malloc.h>

#include <fmt/format.h>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "diagnostics/diagnostics.hpp"
#include "platform/shell/shell_base.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace platform {
namespace {

constexpr std::string_view kInvokePath = "/.marlune/invoke";
constexpr std::string_view kEventsPath = "/.marlune/events";
constexpr std::string_view kScriptPath = "/.marlune/shell.js";
constexpr std::string_view kPageLoadPath = "/.marlune/page-load";
constexpr std::size_t kMaxEventClients = 8;
// What one event stream may hold unsent. A page busy for seconds under a flood of thousands of
// events stays far inside it; a stream past it has stopped reading and is dropped (its page
// reconnects).
constexpr std::size_t kMaxQueuedEventBytes = 32 * 1024 * 1024;
// One SSE message carries the events queued together, as a JSON array of envelopes, up to about
// this much: the page delivers a message within one task, and a bounded one lets it render and
// answer input between messages.
constexpr std::size_t kEventMessageBytes = 256 * 1024;
// How long a write waits for a reader that does not take what it is sent. httplib's 5 s would
// cut off a page that is merely busy for a few seconds, and with it every event queued for it.
constexpr std::chrono::seconds kWriteTimeout{30};
// The largest body the page sends: upload_files_to_cache with the paths of a picked or dropped
// selection is its largest call, and 4 MiB carries a thousand paths of the longest kind
// (4,096 bytes) or tens of thousands of usual ones. Every other call is far smaller; the
// largest of them, a log record of an update check with its release notes, stays under 64 KiB.
constexpr std::size_t kMaxBridgeBody = 4 * 1024 * 1024;
// After a request this large, what it allocated is handed back to the system at once.
constexpr std::size_t kLargeBody = 64 * 1024;

// Keeps what the request threads allocate from staying with the process once it is freed.
// glibc raises its mmap threshold to the size of any large block freed, so afterwards a request
// body and its parsed tree land in the arena of whichever of the many request threads read
// it, and each arena keeps up to twice that size at its top: tens of megabytes per thread.
// Holding the thresholds at glibc's own starting values returns every block of 128 KiB or
// more when it is freed; give_back_freed_memory does the same for the small pieces.
void hold_allocator_thresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    (void)::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  });
}

// After a large request, on the thread that read it: its parsed tree was many small pieces in
// this thread's arena, and once they are freed they make up that arena's top, which
// malloc_trim never returns (it trims the main arena's top and the free pages inside every
// arena). glibc trims an arena's top when a block of 64 KiB or more is freed into it, so one
// such block (kept below the mmap threshold, to come from the arena) is.
void give_back_freed_memory() {
  constexpr std::size_t trim_trigger = 96 * 1024;
  if (auto* block = static_cast<volatile char*>(::malloc(trim_trigger))) {
    block[0] = 0;  // a block that is used cannot be optimised away
    ::free(const_cast<char*>(block));
  }
  (void)::malloc_trim(0);
}

constexpr std::string_view kTransport = R"JS(
  function makeTransport(deliver) {
    var opened = null;
    function ready() {
      if (!opened) {
        opened = new Promise(function (resolve) {
          var source = new EventSource("/.marlune/events");
          source.onopen = function () { resolve(); };
          source.onmessage = function (message) {
            var batch;
            try { batch = JSON.parse(message.data); } catch (error) { console.error(error); return; }
            deliver(batch);
          };
        });
      }
      return opened;
    }
    function call(command, args) {
      return fetch("/.marlune/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        credentials: "same-origin",
        body: JSON.stringify({ cmd: command, args: args }),
      }).then(function (response) {
        if (response.status !== 200) {
          return response.text().then(function (text) {
            throw text || "shell request failed with status " + response.status;
          });
        }
        return response.json();
      }, function (error) {
        throw String((error && error.message) || error);
      }).then(function (answer) {
        if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
        return answer.ok;
      });
    }
    window.addEventListener("load", function () {
      fetch("/.marlune/page-load", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        credentials: "same-origin",
        body: JSON.stringify({ url: location.href }),
      }).catch(function () {});
    });
    return { call: call, ready: ready };
  }
)JS";

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_value(const std::string& header, std::string_view name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(const WindowConfig& config) : label_(config.label), title_(config.title) {
    size_.width =
        static_cast<std::uint32_t>(std::max(config.inner_size.width, config.min_inner_size.width));
    size_.height = static_cast<std::uint32_t>(
        std::max(config.inner_size.height, config.min_inner_size.height));
    on_page_load_ = config.on_page_load;
  }
  const std::string& label() const override { return label_; }
  std::expected<bool, std::string> is_fullscreen() const override { return false; }
  std::expected<bool, std::string> is_maximized() const override { return false; }
  std::expected<double, std::string> scale_factor() const override { return 1.0; }
  std::expected<PhysicalSize, std::string> inner_size() const override { return size_; }
  std::expected<void, std::string> unminimize() override {
    minimized_ = false;
    return {};
  }
  std::expected<void, std::string> show() override {
    visible_ = true;
    return {};
  }
  std::expected<void, std::string> set_focus() override { return {}; }
  std::expected<void, std::string> minimize() override {
    minimized_ = true;
    return {};
  }
  std::expected<WindowInfo, std::string> info() const override {
    WindowInfo info;
    info.title = title_;
    info.inner_size = info.outer_size = size_;
    info.minimized = minimized_;
    info.visible = visible_;
    MonitorInfo screen{"headless", {}, {1920, 1080}, {}, {1920, 1080}, 1.0};
    info.monitors.push_back(screen);
    info.current_monitor = info.primary_monitor = 0;
    return info;
  }
  void page_load(const PageLoadEvent& event) {
    if (on_page_load_) on_page_load_(*this, event);
  }

 private:
  std::string label_;
  std::string title_;
  PhysicalSize size_;
  bool minimized_ = false;
  bool visible_ = true;
  std::function<void(Window&, const PageLoadEvent&)> on_page_load_;
};

/// Nothing to show without a display; keeps what it was told.
class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(TrayConfig config) : config_(std::move(config)) {}
  const std::string& id() const override { return config_.id; }
  std::expected<void, std::string> set_menu(std::vector<MenuItem> items) override {
    config_.menu = std::move(items);
    return {};
  }
  std::expected<void, std::string> set_tooltip(std::string text) override {
    config_.tooltip = std::move(text);
    return {};
  }

 private:
  TrayConfig config_;
};

/// One open event stream.
struct EventClient {
  std::mutex mutex;
  std::condition_variable cv;
  // The envelopes not sent yet, joined by commas into the bodies of the messages to send.
  std::deque<std::string> messages;
  std::size_t queued_bytes = 0;  // of `messages`
  bool closed = false;
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }
};

class HeadlessShell final : public ShellBase {
 public:
  HeadlessShell(ShellConfig config, HeadlessOptions options)
      : ShellBase(std::move(config)), options_(std::move(options)) {
    script_ = page_script(kTransport);
  }
  ~HeadlessShell() override { stop_backend(); }

  Window* window(std::string_view label) override {
    return window_ && window_->label() == label ? window_.get() : nullptr;
  }
  std::expected<Window*, std::string> create_window(WindowConfig config) override {
    if (window_)
      return std::unexpected(fmt::format("a window labelled {} exists already", window_->label()));
    if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
    std::string path = config.url;
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    window_ = std::make_unique<HeadlessWindow>(config);
    {
      std::lock_guard lock(label_mutex_);
      window_label_ = config.label;
    }
    start_url_ = fmt::format("{}{}?token={}", origin_, path, token_);
    if (options_.print_start_url) {
      std::fputs((start_url_ + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
    if (options_.on_start_url) options_.on_start_url(start_url_);
    return window_.get();
  }
  Tray* tray(std::string_view id) override {
    return tray_ && tray_->id() == id ? tray_.get() : nullptr;
  }
  std::expected<Tray*, std::string> create_tray(TrayConfig config) override {
    if (config.id.empty()) return std::unexpected(std::string("a tray needs an id"));
    if (tray_) return std::unexpected(fmt::format("a tray {} exists already", tray_->id()));
    tray_ = std::make_unique<HeadlessTray>(std::move(config));
    return tray_.get();
  }
  void run_on_main(std::function<void()> task) override { main_.post(std::move(task)); }

 protected:
  std::expected<void, std::string> start_backend() override {
    auto token = util::random_bytes(32);
    if (!token) return std::unexpected("no random bytes for the page token: " + token.error());
    token_ = util::hex_encode(*token);
    hold_allocator_thresholds();
    server_.new_task_queue = [] { return new httplib::ThreadPool(24); };
    // Larger bodies are answered 413 and skipped unread into memory.
    server_.set_payload_max_length(kMaxBridgeBody);
    // One request per connection. A request answered without its whole body being read (one
    // refused on its headers) leaves the rest in the connection, and the server would read it
    // as the next request's first line: into memory, however long, before any check.
    server_.set_keep_alive_max_count(1);
    server_.set_write_timeout(kWriteTimeout);
    server_.set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
          return before_body(req, res);
        });
    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });
    server_.Get(std::string(kScriptPath), [this](const httplib::Request&, httplib::Response& res) {
      send_as_is(res, script_, "text/javascript; charset=utf-8");
    });
    server_.Get(std::string(kEventsPath),
                [this](const httplib::Request&, httplib::Response& res) { open_events(res); });
    // Bodies are read by the handlers themselves, within the limit, once the guard let the
    // request through on its headers.
    server_.Post(std::string(kInvokePath),
                 [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& content) { invoke(req, res, content); });
    server_.Post(std::string(kPageLoadPath),
                 [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& content) { page_loaded(req, res, content); });
    server_.Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    int port = options_.port == 0
                   ? server_.bind_to_any_port("127.0.0.1")
                   : (server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
    if (port <= 0) return std::unexpected(std::string("headless shell: cannot bind 127.0.0.1"));
    port_ = port;
    host_ = fmt::format("127.0.0.1:{}", port_);
    origin_ = "http://" + host_;
    cookie_name_ = fmt::format("marlune_token_{}", port_);
    server_thread_ = std::thread([this] {
      server_.listen_after_bind();
      listen_returned_ = true;
    });
    diagnostics::log_info("shell",
                          fmt::format("event=headless_shell_listening origin={}", origin_));
    return {};
  }
  void run_loop() override { main_.run(); }
  void stop_loop() override {
    stopping_ = true;
    main_.stop();
  }
  void stop_backend() override {
    stopping_ = true;
    {
      std::lock_guard lock(clients_mutex_);
      for (auto& client : clients_) client->close();
      clients_.clear();
    }
    if (server_thread_.joinable()) {
      // stop() only acts on a server that is already listening: a stop that comes before the
      // thread got there (a start-up hook that failed at once) would leave it listening forever.
      while (!server_.is_running() && !listen_returned_) std::this_thread::yield();
      server_.stop();
      server_thread_.join();
    }
  }
  void deliver_event(std::string envelope) override {
    std::lock_guard lock(clients_mutex_);
    for (auto& client : clients_) {
      {
        std::lock_guard client_lock(client->mutex);
        if (client->closed) continue;
        if (client->queued_bytes + envelope.size() + 1 > kMaxQueuedEventBytes) {
          // A stream that stopped reading: drop it and what it holds; it reconnects.
          client->closed = true;
          client->messages.clear();
          client->queued_bytes = 0;
        } else if (client->messages.empty() ||
                   client->messages.back().size() >= kEventMessageBytes) {
          client->messages.push_back(envelope);
          client->queued_bytes += envelope.size();
        } else {
          std::string& body = client->messages.back();
          body += ',';
          body += envelope;
          client->queued_bytes += envelope.size() + 1;
        }
      }
      client->cv.notify_all();
    }
  }

 private:
  /// Why a request is refused, judged on its headers alone (no body has been read); nothing
  /// when it may go on. `from_query` tells whether the token came in the address.
  std::optional<std::string_view> refusal(const httplib::Request& req, bool& from_query) const {
    // A foreign Host means a page of another site reached us through its own name (DNS rebinding).
    if (req.get_header_value("Host") != host_) return "forbidden host";
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != origin_) return "forbidden origin";
    if (req.method == "POST" && origin.empty()) return "forbidden origin";
    std::string presented = cookie_value(req.get_header_value("Cookie"), cookie_name_);
    from_query = false;
    if (!constant_time_equal(presented, token_) && req.has_param("token")) {
      presented = req.get_param_value("token");
      from_query = true;
    }
    if (!constant_time_equal(presented, token_)) return "forbidden";
    return std::nullopt;
  }

  static void forbid(httplib::Response& res, std::string_view why) {
    res.status = 403;
    send_as_is(res, std::string(why), "text/plain; charset=utf-8");
  }

  static void too_large(httplib::Response& res) {
    res.status = 413;
    send_as_is(res,
               fmt::format("request body too large: the limit is {} bytes ({} MiB)", kMaxBridgeBody,
                           kMaxBridgeBody >> 20),
               "text/plain; charset=utf-8");
  }

  /// A client that waits for "100 Continue" learns of a refusal before it sends the body.
  int before_body(const httplib::Request& req, httplib::Response& res) const {
    bool from_query = false;
    if (auto why = refusal(req, from_query)) {
      forbid(res, *why);
      return res.status;
    }
    if (declared_length(req).value_or(0) > kMaxBridgeBody) {
      too_large(res);
      return res.status;
    }
    return 100;
  }

  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    bool from_query = false;
    if (auto why = refusal(req, from_query)) {
      forbid(res, *why);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (from_query && req.method == "GET") {
      // Trade the token in the address for a cookie, so the page's own URL carries no secret.
      res.set_header("Set-Cookie",
                     fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name_, token_));
      res.set_redirect(req.path, 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    auto nonce = fresh_style_nonce();
    if (!nonce) {
      res.status = 500;
      send_as_is(res, "no random bytes for the page", "text/plain; charset=utf-8");
      return;
    }
    auto asset = serve_asset(context(), req.path, *nonce,
                             accepts_brotli(req.get_header_value("Accept-Encoding")));
    if (!asset) {
      res.status = 404;
      send_as_is(res, "not found", "text/plain; charset=utf-8");
      return;
    }
    if (asset->content_security_policy) {
      res.set_header("Content-Security-Policy", *asset->content_security_policy);
      inject_script(asset->body);
      std::string url = origin_ + req.path;
      main_.post([this, url] {
        if (window_) window_->page_load({PageLoadPhase::started, url});
      });
    }
    res.set_header("Vary", "Accept-Encoding");
    if (asset->content_encoding) res.set_header("Content-Encoding", *asset->content_encoding);
    send_as_is(res, std::move(asset->body), asset->mime_type);
  }

  /// A body with a known length is sent as it is: httplib compresses any text body that it is
  /// given whole at Brotli's slowest setting (seconds for the script bundle), just to cross the
  /// loopback. A body it has to ask a provider for, with its length known, it sends untouched.
  static void send_as_is(httplib::Response& res, std::string body, const std::string& mime) {
    if (body.empty()) return res.set_content(body, mime);  // a provider needs a length
    auto bytes = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(
        bytes->size(), mime,
        [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset > bytes->size()) return false;
          return sink.write(bytes->data() + offset, std::min(length, bytes->size() - offset));
        });
  }

  /// The shell's script goes first in <head>, so window.__MARLUNE__ exists before the page's.
  static void inject_script(std::string& html) {
    std::string tag = fmt::format("<script src=\"{}\"></script>", kScriptPath);
    std::size_t head = html.find("<head");
    std::size_t at = head == std::string::npos ? std::string::npos : html.find('>', head);
    if (at == std::string::npos) {
      html.insert(0, tag);
    } else {
      html.insert(at + 1, tag);
    }
  }

  static std::optional<std::size_t> declared_length(const httplib::Request& req) {
    const std::string text = req.get_header_value("Content-Length");
    std::size_t n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
    return n;
  }

  /// The request's body, at most kMaxBridgeBody bytes; nothing, with the answer set, when it
  /// is larger (413) or cannot be read (400).
  static std::optional<std::string> read_body(const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& content) {
    std::string body;
    // One allocation of the announced size, rather than a string doubling its way up to it.
    if (auto n = declared_length(req); n && *n <= kMaxBridgeBody) body.reserve(*n);
    bool over = false;
    bool read = content([&](const char* data, std::size_t n) {
      if (n > kMaxBridgeBody - body.size()) {
        over = true;  // a body without a length, or one that grew as it was decoded
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (over || res.status == 413) {
      too_large(res);
      return std::nullopt;
    }
    if (!read) {
      res.status = 400;
      send_as_is(res, "the request body could not be read", "text/plain; charset=utf-8");
      return std::nullopt;
    }
    return body;
  }

  void invoke(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& content) {
    std::size_t size = 0;
    {
      auto body = read_body(req, res, content);
      if (!body) return;
      size = body->size();
      answer_invoke(std::move(*body), res);
    }
    // Everything the request held is freed by now.
    if (size >= kLargeBody) give_back_freed_memory();
  }

  void answer_invoke(std::string body, httplib::Response& res) {
    auto read = ShellBase::read_request(body);
    std::string().swap(body);  // the text is not needed once it is read
    if (!read) {
      res.status = 400;
      send_as_is(res, read.error(), "text/plain; charset=utf-8");
      return;
    }
    BridgeRequest request = std::move(*read);
    request.window = window_label();
    auto answer = std::make_shared<std::promise<BridgeResult>>();
    auto future = answer->get_future();
    BridgeReply reply(request.command,
                      [answer](BridgeResult result) { answer->set_value(std::move(result)); });
    // The main thread hands the request back once it is done with it (a command that answers
    // from a task keeps its own copy), so that it is freed here, by the thread that built it:
    // see give_back_freed_memory.
    auto returned = std::make_shared<std::promise<BridgeRequest>>();
    auto returned_future = returned->get_future();
    main_.post([this, request = std::move(request),
                reply = std::make_shared<BridgeReply>(std::move(reply)), returned]() mutable {
      dispatch(request, std::move(*reply), true);
      returned->set_value(std::move(request));
    });
    auto wait = [this](const auto& f) {
      while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (stopping_.load()) return false;
      }
      return true;
    };
    if (!wait(future) || !wait(returned_future)) {
      res.status = 503;
      // Written with the headers, as a provider's body would not be once the server stops.
      res.set_content("the application is closing", "text/plain; charset=utf-8");
      return;
    }
    try {
      (void)returned_future.get();  // freed here
    } catch (const std::future_error&) {
      // dropped unrun by a main thread that stopped
    }
    // Not by a provider: once the server stops, httplib writes no provider's body, and the
    // answer to a restart or an exit must still reach its caller. httplib compresses only the
    // text types and a fixed list of others, "application/json" without parameters among them.
    // The body is moved in, where set_content would copy it.
    res.body = answer_text(future.get());
    res.set_header("Content-Type", "application/json; charset=utf-8");
  }

  void page_loaded(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& content) {
    auto text = read_body(req, res, content);
    if (!text) return;
    auto body = util::parse_json_strict(*text);
    std::string url;
    if (body && body->is_object() && body->contains("url") && (*body)["url"].is_string())
      url = (*body)["url"].get<std::string>();
    main_.post([this, url] {
      if (window_) window_->page_load({PageLoadPhase::finished, url});
    });
    res.status = 204;
  }

  void open_events(httplib::Response& res) {
    auto client = std::make_shared<EventClient>();
    {
      std::lock_guard lock(clients_mutex_);
      if (clients_.size() >= kMaxEventClients) {
        clients_.front()->close();
        clients_.erase(clients_.begin());
      }
      clients_.push_back(client);
    }
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(client->mutex);
          client->cv.wait_for(lock, std::chrono::seconds(15), [&] {
            return client->closed || !client->messages.empty() || stopping_.load();
          });
          if (client->closed || stopping_.load()) return false;
          if (client->messages.empty()) {
            lock.unlock();
            constexpr std::string_view keep_alive = ": keep-alive\n\n";  // finds gone readers
            return sink.write(keep_alive.data(), keep_alive.size());
          }
          // One message per call; httplib calls again at once while the stream is open.
          std::string body = std::move(client->messages.front());
          client->messages.pop_front();
          client->queued_bytes -= body.size();
          lock.unlock();
          std::string chunk;
          chunk.reserve(body.size() + 11);
          chunk += "data: [";
          chunk += body;
          chunk += "]\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [this, client](bool) {
          std::lock_guard lock(clients_mutex_);
          std::erase(clients_, client);
        });
  }

  std::string window_label() {
    std::lock_guard lock(label_mutex_);
    return window_label_;
  }

  HeadlessOptions options_;
  MainQueue main_;
  httplib::Server server_;
  std::atomic<bool> listen_returned_{false};
  std::thread server_thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::string token_;
  std::string host_;
  std::string origin_;
  std::string cookie_name_;
  std::string start_url_;
  std::string script_;
  std::unique_ptr<HeadlessWindow> window_;  // main thread only
  std::mutex label_mutex_;
  std::string window_label_ = "main";
  std::unique_ptr<HeadlessTray> tray_;
  std::mutex clients_mutex_;
  std::vector<std::shared_ptr<EventClient>> clients_;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell(ShellConfig config, HeadlessOptions options) {
  return std::make_unique<HeadlessShell>(std::move(config), std::move(options));
}

}  // namespace platform
