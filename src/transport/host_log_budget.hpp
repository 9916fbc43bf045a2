#pragma once
// How many incoming attempts of one source address are logged in full: a host that connects to
// the session port as fast as it can, and never proves who it is, must not rotate the user's
// earlier logs away.

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace transport {

/// Windows of WINDOW per source address, each opened by the address's first attempt after the
/// last one ended. The first ATTEMPTS_PER_WINDOW attempts of a window are logged in full; the
/// lines of the rest wait for the attempt to prove itself, and those that end without doing so
/// are counted. A window that counted any ends with one summary line,
/// "event=unauthenticated_sessions_suppressed remote={ip} count={n} window_ms={length}".
/// At most MAX_HOSTS addresses have a window at once; attempts from further addresses share
/// one window, summarised as "remote=others". Thread-safe.
class HostLogBudget {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  /// Far above what a paired device's reconnects bring, far below a flood.
  static constexpr std::size_t ATTEMPTS_PER_WINDOW = 20;
  static constexpr std::chrono::milliseconds WINDOW{60'000};
  static constexpr std::size_t MAX_HOSTS = 16;

  /// An attempt from `host` begins: true when its lines are written as they come.
  bool admit(const asio::ip::address& host, Instant now);
  /// An attempt from `host` that was not admitted ended without proving itself. True when it
  /// is the first its window counts, so that a summary is now due at the window's end.
  bool count(const asio::ip::address& host, Instant now);
  /// The summaries of the windows that ended by `now` (every window when `all`, its length
  /// then the time it ran); those windows are closed.
  std::vector<std::string> take_summaries(Instant now, bool all = false);
  /// When the first window that counted anything ends.
  std::optional<Instant> next_summary() const;

 private:
  struct Window {
    Instant opened;
    std::size_t admitted = 0;
    std::uint64_t counted = 0;
  };
  /// The window that an attempt from `host` belongs to at `now`, opened when needed.
  Window& window_locked(const asio::ip::address& host, Instant now);
  /// Closes the windows that ended by `now`, keeping the summaries of those that counted.
  void close_ended_locked(Instant now, bool all);

  mutable std::mutex mutex_;
  std::map<asio::ip::address, Window> hosts_;
  std::optional<Window> others_;  // the addresses beyond MAX_HOSTS
  std::vector<std::string> summaries_;
};

}  // namespace transport
