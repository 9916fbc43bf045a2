#pragma once
// A child process driven by lines: commands to its standard input, events read from its
// standard output with a deadline. The child is killed when the parent dies or drops it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netns {

class Process {
 public:
  /// Starts argv[0] (looked up in PATH) with the given arguments.
  static std::expected<Process, std::string> spawn(const std::vector<std::string>& argv);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  /// Writes one line (a newline is added). False once the child's input is closed.
  bool send_line(std::string_view line);
  /// The next output line, or none when the timeout passes or the output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  /// Reads lines until one satisfies `match`; none when the time runs out first.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout);
  /// Every line read so far, for failure messages.
  const std::vector<std::string>& transcript() const { return transcript_; }
  /// SIGKILL and reap; nothing when it has ended already.
  void kill();
  /// Waits for the child to exit by itself; its exit status, or none on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  Process() = default;
  // Closes the child's input, gives it a second to end by itself, then kills it.
  void end();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> transcript_;
};

/// Runs a command to completion; its standard error text on a non-zero exit.
std::expected<void, std::string> run(const std::vector<std::string>& argv);

}  // namespace netns
