#pragma once
// The launch instant of the process and the start-up timing derived from it.

#include <chrono>
#include <cstdint>

namespace diagnostics {

/// Stores now as the launch instant unless one is stored already (the first call wins).
void mark_launch_instant();
/// True once a launch instant is stored.
bool launch_instant_set();
/// Time since the launch instant; zero when none is stored or the clock reads earlier.
std::chrono::nanoseconds elapsed_since_launch();
/// elapsed_since_launch() in whole milliseconds.
std::uint64_t elapsed_millis_since_launch();

}  // namespace diagnostics
