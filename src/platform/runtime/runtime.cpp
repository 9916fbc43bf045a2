#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <string>

#include "diagnostics/diagnostics.hpp"
#include "util/thread.hpp"

namespace runtime {

namespace detail {

void report_task_end(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    diagnostics::log_info("runtime", std::string("task failed: ") + e.what());
  } catch (const std::exception& e) {
    diagnostics::log_info("runtime", std::string("task failed: ") + e.what());
  } catch (...) {
    diagnostics::log_info("runtime", "task failed: unknown exception");
  }
}

}  // namespace detail

namespace {

// A handler that throws must not take its worker thread down with it.
void run_logged(asio::io_context& io, const char* what) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      diagnostics::log_info("runtime", std::string(what) + " handler failed: " + e.what());
    } catch (...) {
      diagnostics::log_info("runtime", std::string(what) + " handler failed: unknown exception");
    }
  }
}

// Two workers serve the program: its tasks mostly wait on timers, sockets and each other,
// and blocking work has a pool of its own. Each more worker is one more thread that the
// io_context wakes and hands work to: with one per core an idle program's few events a second
// cost several hundred wake-ups a second.
constexpr std::size_t DEFAULT_WORKERS = 2;

// Every worker runs the same io_context, but its scheduler is told to act as if one thread did
// (a concurrency hint of 1; it still locks). Work a handler queues then stays on the worker that
// queued it, and an event wakes only the worker that waits for it. With the default hint each
// timer or packet woke a second worker to take the socket wait over while the first ran the
// handler: two wake-ups or more for every event of an idle session, where one would do. The
// other worker still serves what plain threads queue (the tap, the pacers, the blocking pool)
// and whatever else is due while the first is busy; what a long handler queues itself waits for
// that handler to end. Handlers must never block.
constexpr int WORKER_CONCURRENCY_HINT = 1;

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : worker_count_(std::max<std::size_t>(2, workers == 0 ? DEFAULT_WORKERS : workers)) {
  core_ = std::make_shared<Core>(WORKER_CONCURRENCY_HINT);
  core_->io_work.emplace(core_->io.get_executor());
  core_->blocking_work.emplace(core_->blocking.get_executor());
  if (blocking == 0) blocking = 4;
  for (std::size_t i = 0; i < worker_count_; ++i) {
    threads_.push_back(util::spawn_named_thread(
        "runtime-worker-" + std::to_string(i), [core = core_] { run_logged(core->io, "worker"); }));
  }
  for (std::size_t i = 0; i < blocking; ++i) {
    threads_.push_back(
        util::spawn_named_thread("runtime-blocking-" + std::to_string(i),
                                 [core = core_] { run_logged(core->blocking, "blocking"); }));
  }
}

Runtime::~Runtime() {
  shutdown();
  // Only left when this runs on one of the threads, which cannot join itself: the others end
  // with the stopped pools, and the last one out releases the core.
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

bool Runtime::on_own_thread() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [&](const std::thread& t) { return t.get_id() == self; });
}

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  core_->io_work.reset();
  core_->blocking_work.reset();
  core_->io.stop();
  core_->blocking.stop();
  if (on_own_thread()) return;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace runtime
