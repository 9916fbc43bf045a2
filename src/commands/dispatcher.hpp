#pragma once
// The command bridge: the table of every command the page may call, argument decoding in the
// table's order, and dispatch to synchronous bodies on the main thread or to tasks.
// Synchronous bodies that wait (network, a pause, a disk flush) run as tasks too and answer
// from there: the page sees the same answer, and the main loop never stalls.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "platform/shell.hpp"

namespace runtime {
class Runtime;
}

namespace commands {

enum class Mode { sync, async };

/// One parameter of a command, in decoding order.
struct Param {
  enum class Kind {
    text,
    optional_text,
    flag,
    u32,
    i32,
    u64,
    optional_number,
    text_list,
    enumeration,
    record,
    service,
    app,
    window,
  };
  Kind kind;
  std::string_view key;
  /// enumeration: the accepted names; record/service: unused.
  std::span<const std::string_view> names = {};
  std::string_view type_name = {};
  /// record: checks the value with the record's reader; service: true when registered.
  std::function<std::expected<void, std::string>(const util::Json&)> check_record = {};
  std::function<bool(platform::StateRegistry&)> registered = {};
};

/// What a body receives: the decoded request (already checked against the parameters).
struct Call {
  platform::AppHandle& app;
  const platform::BridgeRequest& request;
  Args args;

  /// A service the parameters listed, so it is registered.
  template <class T>
  std::shared_ptr<T> service() const {
    return app.state().template get<T>();
  }
};

using Body = std::function<platform::BridgeResult(Call&)>;

struct Command {
  std::string_view name;
  Mode mode;
  std::vector<Param> params;
  Body body;
  /// A synchronous body that can wait: it runs as a task, like an asynchronous one.
  bool waits = false;
};

/// Starts a task for the command's body (asynchronous bodies and the waiting ones run there).
using TaskSpawner = std::function<void(const Command&, std::function<void()>)>;

/// Where the application's tasks for command bodies run: the blocking pool of the runtime
/// once one is attached (before that, the calling thread). Asynchronous bodies run side by
/// side; the waiting synchronous ones run one at a time per command, in the order they came,
/// so that two quick changes of one setting are stored in that order.
class CommandPool {
 public:
  CommandPool();
  ~CommandPool();
  void attach(std::shared_ptr<runtime::Runtime> runtime);
  void run(const Command& command, std::function<void()> task);

 private:
  struct Serial;
  std::mutex mutex_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::map<std::string_view, std::shared_ptr<Serial>> serial_;  // by command name
};

/// Every command of the program, in table order.
const std::vector<Command>& command_table();
/// The command with exactly this name, or null.
const Command* find_command(std::string_view name);

/// Checks the parameters in order; the first failure is the reply's error text.
std::expected<void, std::string> check_params(const Command& command, platform::AppHandle& app,
                                              const platform::BridgeRequest& request);

/// Handles one request: false (no reply) for an unknown name; otherwise answers `reply`
/// exactly once, now for a synchronous command or later from a task.
bool dispatch_command(platform::AppHandle& app, const platform::BridgeRequest& request,
                      platform::BridgeReply& reply, const TaskSpawner& spawn);

/// Runs one command of the table (or one built by a test) as dispatch_command does. A body that
/// throws is logged and answered "ERR_INTERNAL: <what>".
void answer_command(const Command& command, platform::AppHandle& app,
                    const platform::BridgeRequest& request, platform::BridgeReply& reply,
                    const TaskSpawner& spawn);

/// The shell's bridge handler.
class Dispatcher final : public platform::BridgeHandler {
 public:
  explicit Dispatcher(TaskSpawner spawn) : spawn_(std::move(spawn)) {}
  bool handle(platform::AppHandle& app, const platform::BridgeRequest& request,
              platform::BridgeReply& reply) override {
    return dispatch_command(app, request, reply, spawn_);
  }

 private:
  TaskSpawner spawn_;
};

// Parameter builders for the table.
Param text(std::string_view key);
Param optional_text(std::string_view key);
Param flag(std::string_view key);
Param u32(std::string_view key);
Param i32(std::string_view key);
Param u64(std::string_view key);
Param optional_number(std::string_view key);
Param text_list(std::string_view key);
Param enumeration(std::string_view key, std::span<const std::string_view> names,
                  std::string_view type_name);
Param record(std::string_view key,
             std::function<std::expected<void, std::string>(const util::Json&)> check);
Param app();
Param window();
template <class T>
Param service(std::string_view key) {
  Param p{Param::Kind::service, key};
  p.registered = [](platform::StateRegistry& r) { return r.get<T>() != nullptr; };
  return p;
}

}  // namespace commands
