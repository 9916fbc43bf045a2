#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <string>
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
// Starts a program with an argument vector; `after` gets its exit status on a detached
// thread that reaps it.
std::expected<void, std::string> start(std::vector<std::string> args,
                                       std::function<void(int status)> after = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(util::io_error_text(rc));
  std::thread([pid, after = std::move(after)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (after) after(status);
  }).detach();
  return {};
}

std::string parent_folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// file:// with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::string& path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

class XdgOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    return start({"xdg-open", target});
  }
  // Asks the file manager over D-Bus to select the item; when nobody answers that call, the
  // folder holding it opens instead.
  std::expected<void, std::string> reveal(const std::string& path) override {
    std::string folder = parent_folder(path);
    auto asked =
        start({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
               "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
               "array:string:" + file_uri(path), "string:"},
              [folder](int status) {
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                  (void)start({"xdg-open", folder});
                }
              });
    if (asked) return {};
    return open(folder);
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

std::expected<void, std::string> Opener::reveal(const std::string& path) {
  return open(parent_folder(path));
}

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
