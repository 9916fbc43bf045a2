#include "diagnostics/launch.hpp"

#include <atomic>

namespace diagnostics {
namespace {
// Nanoseconds of the monotonic clock (which does not run while the system sleeps); 0 = unset.
std::atomic<std::int64_t> g_launch_ns{0};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void mark_launch_instant() {
  std::int64_t expected = 0;
  std::int64_t now = now_ns();
  if (now == 0) now = 1;
  g_launch_ns.compare_exchange_strong(expected, now);
}

bool launch_instant_set() { return g_launch_ns.load() != 0; }

std::chrono::nanoseconds elapsed_since_launch() {
  std::int64_t launch = g_launch_ns.load();
  if (launch == 0) return std::chrono::nanoseconds(0);
  std::int64_t now = now_ns();
  return std::chrono::nanoseconds(now > launch ? now - launch : 0);
}

std::uint64_t elapsed_millis_since_launch() {
  return static_cast<std::uint64_t>(elapsed_since_launch().count() / 1'000'000);
}

}  // namespace diagnostics
