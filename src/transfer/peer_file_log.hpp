#pragma once
// The log lines of the offers and deletes that peers send, bounded under a flood: a peer that
// sends control frames as fast as it can must not rotate the user's earlier logs away, nor
// keep another peer's lines out of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace transfer {

/// Each peer has a budget of its own per kind: a line is written unless that peer's lines of
/// that kind have numbered LINES_PER_WINDOW in the window of WINDOW that their first one
/// opened. The rest are counted, and when the window ends one line gives their number and the
/// peer, whether or not anything more arrives. A peer that stays quiet for a window writes in
/// full again; the windows of peers that have ended are forgotten.
class PeerFileLog {
 public:
  enum class Kind : std::size_t { offer, remote_delete, local_delete };
  /// Far above what one connect brings (each of the peer's files offered twice: its push and
  /// its answer to our query), far below a flood.
  static constexpr std::size_t LINES_PER_WINDOW = 500;
  static constexpr std::chrono::milliseconds WINDOW{60'000};

  using Writer = std::function<void(std::string_view)>;
  /// Runs `work` once, at `at` or soon after, on a thread of its own; may run it never when it
  /// cannot (the summary then waits for the next line).
  using Schedule =
      std::function<void(std::chrono::steady_clock::time_point at, std::function<void()> work)>;

  /// `write` receives every line; empty means the application log under "transfer". Work
  /// handed to `schedule` may outlive the log: it then does nothing.
  PeerFileLog(const util::Clock& clock, Schedule schedule, Writer write = {});

  /// Writes the line that `make` formats, unless the peer's budget of that kind is spent.
  /// `peer` is the authenticated device the message came on.
  void write(Kind kind, std::string_view peer, const std::function<std::string()>& make);

  /// Writes the summaries of the windows that have ended and forgets those windows; what the
  /// scheduled work runs.
  void flush();

  /// Windows held now: at most three per peer that sent a line within the last WINDOW.
  std::size_t windows() const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point opened;
    std::size_t written = 0;
    std::uint64_t suppressed = 0;
  };
  struct State {
    const util::Clock& clock;
    Writer write;
    mutable std::mutex mutex;
    std::map<std::pair<std::string, Kind>, Window> windows;
    /// When the first of them ends; nothing to sweep before.
    std::chrono::steady_clock::time_point first_end = std::chrono::steady_clock::time_point::max();
  };
  /// Takes the windows ended at `now` out of the table; the summary lines of those that left
  /// lines out. Called with the mutex held.
  static std::vector<std::string> take_ended(State& state,
                                             std::chrono::steady_clock::time_point now);
  static void flush(State& state);

  std::shared_ptr<State> state_;
  Schedule schedule_;
};

/// The instance the handlers of peers' messages write through, on the system clock; its
/// summaries come from a timer thread of its own, started with the first flood.
PeerFileLog& installed_peer_file_log();

}  // namespace transfer
