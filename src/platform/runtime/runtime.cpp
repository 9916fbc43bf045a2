#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <stdexcept>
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

std::size_t default_workers() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : io_(static_cast<int>(std::max<std::size_t>(2, workers == 0 ? default_workers() : workers))),
      io_work_(std::in_place, io_.get_executor()),
      blocking_work_(std::in_place, blocking_.get_executor()),
      worker_count_(std::max<std::size_t>(2, workers == 0 ? default_workers() : workers)) {
  if (blocking == 0) blocking = 4;
  for (std::size_t i = 0; i < worker_count_; ++i) {
    threads_.push_back(util::spawn_named_thread("runtime-worker-" + std::to_string(i),
                                                [this] { run_logged(io_, "worker"); }));
  }
  for (std::size_t i = 0; i < blocking; ++i) {
    threads_.push_back(util::spawn_named_thread("runtime-blocking-" + std::to_string(i),
                                                [this] { run_logged(blocking_, "blocking"); }));
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.get_id() == self) {
      throw std::logic_error("runtime::Runtime::shutdown called from one of its own threads");
    }
  }
  io_work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace runtime
