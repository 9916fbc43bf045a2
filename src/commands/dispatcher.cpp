#include "commands/dispatcher.hpp"

#include <exception>
#include <unordered_map>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/runtime.hpp"

namespace commands {

Param text(std::string_view key) { return {Param::Kind::text, key}; }
Param optional_text(std::string_view key) { return {Param::Kind::optional_text, key}; }
Param flag(std::string_view key) { return {Param::Kind::flag, key}; }
Param u32(std::string_view key) { return {Param::Kind::u32, key}; }
Param i32(std::string_view key) { return {Param::Kind::i32, key}; }
Param u64(std::string_view key) { return {Param::Kind::u64, key}; }
Param optional_number(std::string_view key) { return {Param::Kind::optional_number, key}; }
Param text_list(std::string_view key) { return {Param::Kind::text_list, key}; }
Param enumeration(std::string_view key, std::span<const std::string_view> names,
                  std::string_view type_name) {
  return {Param::Kind::enumeration, key, names, type_name};
}
Param record(std::string_view key,
             std::function<std::expected<void, std::string>(const util::Json&)> check) {
  Param p{Param::Kind::record, key};
  p.check_record = std::move(check);
  return p;
}
Param app() { return {Param::Kind::app, "app"}; }
Param window() { return {Param::Kind::window, "window"}; }

namespace {

template <typename T>
std::expected<void, std::string> ok_or(const Decoded<T>& d) {
  if (!d) return std::unexpected(d.error());
  return {};
}

}  // namespace

std::expected<void, std::string> check_params(const Command& command, platform::AppHandle& app,
                                              const platform::BridgeRequest& request) {
  Args args(command.name, request.args, request.repeated ? &*request.repeated : nullptr);
  for (const Param& p : command.params) {
    std::expected<void, std::string> r;
    switch (p.kind) {
      case Param::Kind::text:
        r = ok_or(args.text(p.key));
        break;
      case Param::Kind::optional_text:
        r = ok_or(args.optional_text(p.key));
        break;
      case Param::Kind::flag:
        r = ok_or(args.flag(p.key));
        break;
      case Param::Kind::u32:
        r = ok_or(args.u32(p.key));
        break;
      case Param::Kind::i32:
        r = ok_or(args.i32(p.key));
        break;
      case Param::Kind::u64:
        r = ok_or(args.u64(p.key));
        break;
      case Param::Kind::optional_number:
        r = ok_or(args.optional_number(p.key));
        break;
      case Param::Kind::text_list:
        r = ok_or(args.text_list(p.key));
        break;
      case Param::Kind::enumeration:
        r = ok_or(args.enumeration(p.key, p.names, p.type_name));
        break;
      case Param::Kind::record: {
        auto v = args.required(p.key);
        if (!v) {
          r = std::unexpected(v.error());
        } else if (auto checked = p.check_record(**v); !checked) {
          r = std::unexpected(args.invalid(p.key, checked.error()));
        } else if (auto twice = args.repeated_inside(p.key)) {
          r = std::unexpected(*twice);
        }
        break;
      }
      case Param::Kind::service:
        if (!p.registered(app.state())) r = std::unexpected(state_not_managed(p.key, command.name));
        break;
      case Param::Kind::app:
        break;
      case Param::Kind::window:
        break;
    }
    if (!r) return r;
  }
  return {};
}

const Command* find_command(std::string_view name) {
  static const std::unordered_map<std::string_view, const Command*> index = [] {
    std::unordered_map<std::string_view, const Command*> m;
    for (const Command& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

namespace {

platform::BridgeResult run_command(const Command& command, platform::AppHandle& app,
                                   const platform::BridgeRequest& request) {
  if (auto checked = check_params(command, app, request); !checked) {
    return std::unexpected(checked.error());
  }
  Call call{app, request,
            Args(command.name, request.args, request.repeated ? &*request.repeated : nullptr)};
  return command.body(call);
}

// A body that throws answers with the exception's text. Nothing may unwind past this point:
// on the main thread the caller is the shell's C event loop, and on a task the reply would
// never be sent.
platform::BridgeResult run_guarded(const Command& command, platform::AppHandle& app,
                                   const platform::BridgeRequest& request) {
  std::string what;
  try {
    return run_command(command, app, request);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  diagnostics::log_info("bridge", fmt::format("command={} failed: {}", command.name, what));
  return std::unexpected("ERR_INTERNAL: " + what);
}

}  // namespace

void answer_command(const Command& command, platform::AppHandle& app,
                    const platform::BridgeRequest& request, platform::BridgeReply& reply,
                    const TaskSpawner& spawn) {
  if (command.mode == Mode::sync && !command.waits) {
    reply.send(run_guarded(command, app, request));
    return;
  }
  // The task owns copies of what it reads; the reply answers from the task's thread.
  auto owned = std::make_shared<platform::BridgeRequest>(request);
  auto pending = std::make_shared<platform::BridgeReply>(std::move(reply));
  spawn(command,
        [&command, &app, owned, pending] { pending->send(run_guarded(command, app, *owned)); });
}

bool dispatch_command(platform::AppHandle& app, const platform::BridgeRequest& request,
                      platform::BridgeReply& reply, const TaskSpawner& spawn) {
  const Command* command = find_command(request.command);
  if (command == nullptr) return false;
  answer_command(*command, app, request, reply, spawn);
  return true;
}

// One command's queue on the pool: a strand keeps its bodies apart and in order.
struct CommandPool::Serial {
  explicit Serial(asio::any_io_executor pool) : strand(asio::make_strand(std::move(pool))) {}
  asio::strand<asio::any_io_executor> strand;
};

CommandPool::CommandPool() = default;
CommandPool::~CommandPool() = default;

void CommandPool::attach(std::shared_ptr<runtime::Runtime> runtime) {
  std::lock_guard lock(mutex_);
  runtime_ = std::move(runtime);
  serial_.clear();
}

void CommandPool::run(const Command& command, std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (!runtime_) {
    lock.unlock();
    task();
    return;
  }
  if (command.mode == Mode::async) {
    asio::post(runtime_->blocking_executor(), std::move(task));
    return;
  }
  auto& serial = serial_[command.name];
  if (!serial) serial = std::make_shared<Serial>(runtime_->blocking_executor());
  asio::post(serial->strand, std::move(task));
}

}  // namespace commands
