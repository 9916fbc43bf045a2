#pragma once
// Test support: a private Xvfb server per fixture, and xclip as the other program on it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::testing_support {

// One Xvfb server of this test alone; it picks a free display number and tells us.
class Xvfb {
 public:
  explicit Xvfb(const std::string& geometry = "320x240", std::vector<std::string> extra = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      std::vector<std::string> args = {"Xvfb",     "-displayfd", fd,  "-nolisten",     "tcp",
                                       "-noreset", "-screen",    "0", geometry + "x24"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0) break;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  /// Ends the programs started on the server, then the server.
  void stop() {
    for (pid_t child : children_) {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
    }
    children_.clear();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& name() const { return name_; }
  bool started() const { return !name_.empty(); }

  /// Runs a shell command with DISPLAY set to this server; its exit status.
  int run(const std::string& command) const {
    const std::string line = "DISPLAY=" + name_ + " timeout 30 " + command + " >/dev/null 2>&1";
    return std::system(line.c_str());
  }

  // Starts xclip serving the file's bytes as the clipboard, under the given target.
  void xclip_serve(const std::filesystem::path& file, const std::string& target) {
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("DISPLAY", name_.c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", target.c_str(), "-i",
               file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children_.push_back(child);
  }
  // What `xclip -o` prints for the target.
  std::vector<std::uint8_t> xclip_output(const std::string& target) {
    const std::string cmd = "DISPLAY=" + name_ + " timeout 30 xclip -selection clipboard -t '" +
                            target + "' -o 2>/dev/null";
    std::vector<std::uint8_t> out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      out.insert(out.end(), buffer, buffer + n);
    }
    ::pclose(pipe);
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::vector<pid_t> children_;
};

}  // namespace platform::testing_support
