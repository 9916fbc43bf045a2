#include "util/thread.hpp"

#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace util {
namespace {

thread_local std::string t_name;
thread_local bool t_main = false;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

std::uint64_t thread_wakeups(std::string_view prefix) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with(prefix.substr(0, 15))) continue;
    std::ifstream status(task.path() / "status");
    constexpr std::string_view KEY = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(KEY)) total += std::stoull(line.substr(KEY.size()));
    }
  }
  return total;
}

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_name; }

void mark_main_thread() { t_main = true; }

std::string thread_log_name() {
  if (!t_name.empty()) return t_name;
  if (t_main) return "main";
  return "unnamed";
}

std::thread spawn_named_thread(std::string name, std::function<void()> body,
                               std::size_t stack_bytes) {
  if (stack_bytes == 0) {
    return std::thread([name = std::move(name), body = std::move(body)] {
      set_current_thread_name(name);
      body();
    });
  }
  // std::thread cannot choose a stack size: the body runs on a pthread of that size, and the
  // returned std::thread only joins it. A failure throws what std::thread would throw.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid;
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  if (rc == 0) rc = pthread_create(&tid, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  (void)start.release();  // the trampoline owns it now
  return std::thread([tid] { pthread_join(tid, nullptr); });
}

}  // namespace util
