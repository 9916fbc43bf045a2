#include "platform/shell/shell_base.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>

#include "util/io.hpp"

namespace platform {

// --- BridgeReply ---

BridgeReply& BridgeReply::operator=(BridgeReply&& other) noexcept {
  if (this != &other) {
    if (sink_) send(std::unexpected(fmt::format("command {} was not answered", command_)));
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

BridgeReply::~BridgeReply() {
  if (sink_) send(std::unexpected(fmt::format("command {} was not answered", command_)));
}

void BridgeReply::send(BridgeResult result) {
  Sink sink = std::exchange(sink_, nullptr);
  if (sink) sink(std::move(result));
}

// --- data folder ---

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(
    std::string_view identifier,
    const std::function<std::optional<std::string>(const char*)>& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return std::filesystem::path(*xdg) / identifier;
  auto home = env("HOME");
  if (!home || home->empty())
    return std::unexpected(std::string("unknown home directory: HOME is not set"));
  return std::filesystem::path(*home) / ".local" / "share" / identifier;
}

// --- MainQueue ---

// Both notify under the lock: once it is released the queue may run the task, stop and be
// destroyed, and a notify after that would touch a condition variable that is gone.
void MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  tasks_.push_back(std::move(task));
  cv_.notify_one();
}

void MainQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
    if (stopped_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  // Tasks may own bridge replies; release them outside the lock (they answer with an error).
  auto left = std::move(tasks_);
  lock.unlock();
  left.clear();
}

void MainQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

// --- ShellBase ---

ShellBase::ShellBase(ShellConfig config) : config_(std::move(config)) {}

std::expected<BridgeRequest, std::string> ShellBase::read_request(std::string_view text) {
  auto parsed = util::parse_json_noting_repeats(text);
  if (!parsed) return std::unexpected("invalid request: " + parsed.error());
  if (parsed->repeated && (parsed->repeated->path.empty() || parsed->repeated->path[0] != "args"))
    return std::unexpected(
        fmt::format("invalid request: duplicate key `{}`", parsed->repeated->key));
  util::Json& body = parsed->value;
  auto cmd = body.is_object() ? body.find("cmd") : body.end();
  if (!body.is_object() || cmd == body.end() || !cmd->is_string())
    return std::unexpected(
        std::string(R"(invalid request: expected {"cmd": text, "args": value})"));
  BridgeRequest request;
  request.command = cmd->get<std::string>();
  // Moved, not copied: the arguments may be most of a large request.
  if (auto args = body.find("args"); args != body.end()) request.args = std::move(*args);
  if (parsed->repeated) {
    request.repeated = std::move(parsed->repeated);
    request.repeated->path.erase(request.repeated->path.begin());
  }
  return request;
}

std::string ShellBase::answer_text(BridgeResult result) {
  if (!result) {
    util::OrderedJson out;
    out["err"] = std::move(result.error());
    return util::dump_lossy(out);
  }
  // {"ok":value} around the value's own text, as dumping the whole would write it, without
  // copying a large value into a wrapper first.
  const std::string value = util::dump_lossy(*result);
  std::string text;
  text.reserve(value.size() + 32);  // and room for what a shell may append (the GTK shell's tag)
  text += R"({"ok":)";
  text += value;
  text += '}';
  return text;
}

std::string ShellBase::event_envelope(std::string_view name, const util::OrderedJson& payload) {
  util::OrderedJson envelope;
  envelope["event"] = std::string(name);
  envelope["payload"] = payload;
  return util::dump_lossy(envelope);
}

void ShellBase::emit(std::string_view name, const util::OrderedJson& payload) {
  deliver_event(event_envelope(name, payload));
}

void ShellBase::exit(int code) {
  if (stopping_.exchange(true)) return;
  exit_code_ = code;
  stop_loop();
}

void ShellBase::restart() {
  if (stopping_.exchange(true)) return;
  restart_ = true;
  exit_code_ = 0;
  stop_loop();
}

std::expected<std::filesystem::path, std::string> ShellBase::app_data_dir() const {
  return resolve_app_data_dir(context().config.identifier,
                              [](const char* name) -> std::optional<std::string> {
                                const char* value = std::getenv(name);
                                if (!value) return std::nullopt;
                                return std::string(value);
                              });
}

std::expected<int, std::string> ShellBase::run() {
  if (!config_.context) return std::unexpected(std::string("the shell has no application context"));
  if (auto started = start_backend(); !started) return std::unexpected(started.error());
  if (config_.setup) {
    if (auto done = config_.setup(*this); !done) {
      stop_backend();
      if (config_.on_stop) config_.on_stop(*this);
      return std::unexpected(done.error());
    }
  }
  if (auto ready = finish_backend(); !ready) {
    stop_backend();
    if (config_.on_stop) config_.on_stop(*this);
    return std::unexpected(ready.error());
  }
  if (!stopping_.load()) run_loop();
  stop_backend();
  if (config_.on_stop) config_.on_stop(*this);
  if (config_.flush_logs) config_.flush_logs();
  if (restart_.load()) {
    if (config_.argv.empty()) return std::unexpected(std::string("restart: no program to run"));
    std::vector<char*> args;
    for (auto& arg : config_.argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // The new program must find its ports and files free: sockets and files of this run that
    // were not opened close-on-exec would otherwise live on in it.
    ::close_range(3, ~0U, 0);
    const std::string program =
        config_.program_path.empty() ? std::string("/proc/self/exe") : config_.program_path;
    ::execv(program.c_str(), args.data());
    ::execvp(args[0], args.data());
    return std::unexpected(fmt::format("restart failed: {}", util::io_error_text(errno)));
  }
  return exit_code_.load();
}

void ShellBase::dispatch(const BridgeRequest& given, BridgeReply reply, bool local_origin) {
  // Arguments that are not an object count as none.
  BridgeRequest without_args;
  if (!given.args.is_object()) {
    without_args.command = given.command;
    without_args.args = util::Json::object();
    without_args.window = given.window;
  }
  const BridgeRequest& request = given.args.is_object() ? given : without_args;
  if (request.command.starts_with("plugin:")) {
    if (auto refused = context().access.check(request.command, request.window, local_origin)) {
      reply.reject(*refused);
      return;
    }
    // The shell's own calls read their arguments loosely; a repeated key is refused for them.
    if (request.repeated) {
      reply.reject(fmt::format("invalid args for command `{}`: duplicate key `{}`", request.command,
                               request.repeated->key));
      return;
    }
    answer_shell_call(request, std::move(reply));
    return;
  }
  if (!local_origin) {
    reply.reject(fmt::format("{} not allowed by ACL", request.command));
    return;
  }
  if (config_.bridge && config_.bridge->handle(*this, request, reply)) return;
  if (reply.pending()) reply.reject(fmt::format("Command {} not found", request.command));
}

namespace {
util::OrderedJson size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
util::OrderedJson position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
util::OrderedJson monitor_json(const MonitorInfo& m) {
  return {{"name", m.name},
          {"size", size_json(m.size)},
          {"position", position_json(m.position)},
          {"workArea",
           {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
          {"scaleFactor", m.scale_factor}};
}
std::string group_of(std::string_view command) {
  auto bar = command.find('|');
  return std::string(command.substr(7, bar - 7));
}
}  // namespace

void ShellBase::answer_shell_call(const BridgeRequest& request, BridgeReply reply) {
  const std::string& command = request.command;
  if (auto it = config_.plugin_commands.find(command); it != config_.plugin_commands.end()) {
    it->second(*this, request, std::move(reply));
    return;
  }
  const std::string group = group_of(command);
  const std::string_view name = std::string_view(command).substr(command.find('|') + 1);
  const AppContext& ctx = context();
  const util::Json& args = request.args;

  if (group == "app") {
    if (name == "version") return reply.resolve(ctx.package.version.text());
    if (name == "name") return reply.resolve(ctx.package.name);
    if (name == "identifier") return reply.resolve(ctx.config.identifier);
    if (name == "shell_version") return reply.resolve(std::string(kShellVersion));
    if (name == "supports_multiple_windows") return reply.resolve(false);
    if (name == "bundle_type") return reply.resolve(nullptr);
    if (name == "register_listener" || name == "remove_listener") return reply.resolve(nullptr);
  } else if (group == "event") {
    if (name == "listen") {
      auto event = args.find("event");
      if (event == args.end() || !event->is_string())
        return reply.reject("invalid args `event` for command `listen`: missing event name");
      return reply.resolve(next_listener_id_++);
    }
    if (name == "unlisten") return reply.resolve(nullptr);
    if (name == "emit" || name == "emit_to") {
      auto event = args.find("event");
      if (event == args.end() || !event->is_string())
        return reply.reject(fmt::format("invalid args `event` for command `{}`", name));
      util::OrderedJson payload = util::OrderedJson::parse(
          args.contains("payload") ? args["payload"].dump() : std::string("null"));
      emit(event->get<std::string>(), payload);
      return reply.resolve(nullptr);
    }
  } else if (group == "window") {
    return answer_window_query(request, name, reply);
  } else if (group == "webview") {
    Window* w = window(request.window);
    if (name == "get_all_webviews")
      return reply.resolve(
          util::OrderedJson::array({{{"label", request.window}, {"windowLabel", request.window}}}));
    if (name == "internal_toggle_devtools") return reply.resolve(nullptr);
    if (w && (name == "webview_position" || name == "webview_size")) {
      auto info = w->info();
      if (!info) return reply.reject(info.error());
      return reply.resolve(name == "webview_size" ? size_json(info->inner_size)
                                                  : position_json(PhysicalPosition{}));
    }
  } else if (group == "process") {
    if (name == "exit") {
      int code = 0;
      if (auto c = args.find("code"); c != args.end() && c->is_number_integer())
        code = c->get<int>();
      reply.resolve(nullptr);
      exit(code);
      return;
    }
    if (name == "restart") {
      reply.resolve(nullptr);
      restart();
      return;
    }
  } else if (group == "updater") {
    return reply.reject("ERR_UPDATER_UNAVAILABLE: updates are not available in this build");
  }
  reply.reject(fmt::format("{} is not available in this shell", command));
}

void ShellBase::answer_window_query(const BridgeRequest& request, std::string_view query,
                                    BridgeReply& reply) {
  std::string label = request.window;
  if (auto l = request.args.find("label"); l != request.args.end() && l->is_string())
    label = l->get<std::string>();
  if (query == "get_all_windows") {
    util::OrderedJson all = util::OrderedJson::array();
    if (window(label)) all.push_back(label);
    return reply.resolve(all);
  }
  Window* w = window(label);
  if (!w) return reply.reject(fmt::format("window not found: {}", label));
  auto got = w->info();
  if (!got) return reply.reject(got.error());
  const WindowInfo& info = *got;
  auto monitor_at = [&](std::optional<std::size_t> index) -> util::OrderedJson {
    if (!index || *index >= info.monitors.size()) return nullptr;
    return monitor_json(info.monitors[*index]);
  };
  if (query == "title") return reply.resolve(info.title);
  if (query == "inner_size") return reply.resolve(size_json(info.inner_size));
  if (query == "outer_size") return reply.resolve(size_json(info.outer_size));
  if (query == "inner_position") return reply.resolve(position_json(info.inner_position));
  if (query == "outer_position") return reply.resolve(position_json(info.outer_position));
  if (query == "scale_factor") return reply.resolve(info.scale_factor);
  if (query == "is_fullscreen") return reply.resolve(info.fullscreen);
  if (query == "is_maximized") return reply.resolve(info.maximized);
  if (query == "is_minimized") return reply.resolve(info.minimized);
  if (query == "is_visible") return reply.resolve(info.visible);
  if (query == "is_focused") return reply.resolve(info.focused);
  if (query == "is_resizable" || query == "is_maximizable") return reply.resolve(info.resizable);
  if (query == "is_decorated") return reply.resolve(info.decorated);
  if (query == "is_always_on_top") return reply.resolve(info.always_on_top);
  if (query == "is_enabled") return reply.resolve(info.enabled);
  if (query == "is_closable" || query == "is_minimizable") return reply.resolve(true);
  if (query == "theme") return reply.resolve(info.theme);
  if (query == "current_monitor") return reply.resolve(monitor_at(info.current_monitor));
  if (query == "primary_monitor") return reply.resolve(monitor_at(info.primary_monitor));
  if (query == "available_monitors") {
    util::OrderedJson all = util::OrderedJson::array();
    for (const auto& m : info.monitors) all.push_back(monitor_json(m));
    return reply.resolve(all);
  }
  if (query == "monitor_from_point") {
    auto x = request.args.find("x");
    auto y = request.args.find("y");
    if (x == request.args.end() || y == request.args.end() || !x->is_number() || !y->is_number())
      return reply.reject("invalid args for command `monitor_from_point`: x and y are required");
    double px = x->get<double>(), py = y->get<double>();
    for (const auto& m : info.monitors)
      if (px >= m.position.x && py >= m.position.y && px < m.position.x + double(m.size.width) &&
          py < m.position.y + double(m.size.height))
        return reply.resolve(monitor_json(m));
    return reply.resolve(nullptr);
  }
  if (query == "cursor_position") {
    if (!info.cursor_position) return reply.reject("the cursor position is unknown");
    return reply.resolve(position_json(*info.cursor_position));
  }
  reply.reject(fmt::format("plugin:window|{} is not available on this platform", query));
}

std::string ShellBase::page_script(std::string_view transport_js) {
  static constexpr std::string_view kCore = R"JS(
  var listeners = new Map();
  function deliverOne(message) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== message.event) return;
      try {
        entry.handler({ event: message.event, id: id, payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    });
  }
  // A batch of events, in order, within one task: a burst costs the page one turn, not one
  // each.
  function deliver(messages) {
    for (var i = 0; i < messages.length; i++) deliverOne(messages[i]);
  }
  var transport = makeTransport(deliver);
  function invoke(command, args) {
    return transport.call(String(command), args === undefined || args === null ? {} : args);
  }
  function listen(event, handler) {
    var name = String(event);
    return transport.ready().then(function () {
      return invoke("plugin:event|listen", { event: name });
    }).then(function (id) {
      listeners.set(id, { event: name, handler: handler });
      return id;
    });
  }
  function unlisten(id) {
    var entry = listeners.get(id);
    if (!entry) return Promise.resolve();
    listeners.delete(id);
    return invoke("plugin:event|unlisten", { event: entry.event, eventId: id }).then(function () {});
  }
  function appVersion() {
    return invoke("plugin:app|version");
  }
  Object.defineProperty(window, "__MARLUNE__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, appVersion: appVersion }),
    writable: false,
    configurable: false,
  });
)JS";
  std::string out = "(function () {\n  \"use strict\";\n  if (window.__MARLUNE__) return;\n";
  out += transport_js;
  out += kCore;
  out += "})();\n";
  return out;
}

}  // namespace platform
