#pragma once
// Named threads: the log prints the full name even though Linux caps OS names at 15 bytes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace util {

/// Starts a thread that carries `name` for the log (and the first 15 bytes as its OS name).
/// stack_bytes of 0 keeps the default stack size. Throws std::system_error when the thread
/// cannot be created, as std::thread does.
std::thread spawn_named_thread(std::string name, std::function<void()> body,
                               std::size_t stack_bytes = 0);

/// The voluntary context switches so far of this process's threads whose OS name starts with
/// `prefix` (the OS keeps 15 bytes of a name): each is a sleep that something ended, a
/// wake-up. For tests and benchmarks of what a thread costs while nothing happens.
std::uint64_t thread_wakeups(std::string_view prefix);

/// Names the calling thread.
void set_current_thread_name(std::string_view name);

/// The calling thread's recorded name; empty when it was never named.
const std::string& current_thread_name();

/// Marks the calling thread as the main thread ("main" in the log).
void mark_main_thread();
/// "main" on the main thread, the recorded name, or "unnamed".
std::string thread_log_name();

}  // namespace util
