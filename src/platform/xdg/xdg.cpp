#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "util/io.hpp"

extern char** environ;

namespace platform {
namespace {

// Starts xdg-open with an argument vector (no shell, so the target cannot become a command)
// and reaps it from a detached thread so no zombie is left behind.
class XdgOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(util::io_error_text(rc));
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

class NoDialogs final : public Dialogs {
 public:
  std::vector<std::string> pick_files(const std::string&) override { return {}; }
  std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
};

std::mutex g_mutex;
std::shared_ptr<Opener> g_opener;
std::shared_ptr<Dialogs> g_dialogs;

}  // namespace

std::shared_ptr<Opener> opener() {
  std::lock_guard lock(g_mutex);
  if (!g_opener) g_opener = std::make_shared<XdgOpener>();
  return g_opener;
}

void set_opener(std::shared_ptr<Opener> replacement) {
  std::lock_guard lock(g_mutex);
  g_opener = std::move(replacement);
}

std::shared_ptr<Dialogs> dialogs() {
  std::lock_guard lock(g_mutex);
  if (!g_dialogs) g_dialogs = std::make_shared<NoDialogs>();
  return g_dialogs;
}

void set_dialogs(std::shared_ptr<Dialogs> replacement) {
  std::lock_guard lock(g_mutex);
  g_dialogs = std::move(replacement);
}

}  // namespace platform
