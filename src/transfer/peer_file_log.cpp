#include "transfer/peer_file_log.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "identity/identity.hpp"
#include "util/thread.hpp"

namespace transfer {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::array<std::string_view, 3> KIND_NAMES = {"offer", "delete", "local_delete"};

/// Runs scheduled work on one thread, started with the first work and kept for the life of
/// the process, like the instance it serves. It sleeps while nothing is due.
class TimerThread {
 public:
  void schedule(TimePoint at, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      try {
        util::spawn_named_thread("peer-file-log", [this] { run(); }).detach();
      } catch (const std::system_error&) {
        return;  // no timer: the summary comes with the next line
      }
      started_ = true;
    }
    due_.emplace(at, std::move(work));
    wake_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto first = due_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      auto work = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<TimePoint, std::function<void()>> due_;
  bool started_ = false;
};

}  // namespace

PeerFileLog::PeerFileLog(const util::Clock& clock, Schedule schedule, Writer write)
    : state_(std::make_shared<State>(clock, std::move(write))), schedule_(std::move(schedule)) {
  if (!state_->write) {
    state_->write = [](std::string_view line) { diagnostics::log_info("transfer", line); };
  }
}

std::vector<std::string> PeerFileLog::take_ended(State& state, TimePoint now) {
  std::vector<std::string> summaries;
  if (now < state.first_end) return summaries;
  state.first_end = TimePoint::max();
  for (auto it = state.windows.begin(); it != state.windows.end();) {
    const auto& [key, w] = *it;
    const auto end = w.opened + WINDOW;
    if (now < end) {
      state.first_end = std::min(state.first_end, end);
      ++it;
      continue;
    }
    if (w.suppressed > 0) {
      summaries.push_back(
          fmt::format("event=peer_file_log_suppressed kind={} count={} window_ms={} peer={}",
                      KIND_NAMES[static_cast<std::size_t>(key.second)], w.suppressed,
                      WINDOW.count(), identity::short_device_id(key.first)));
    }
    it = state.windows.erase(it);
  }
  return summaries;
}

void PeerFileLog::write(Kind kind, std::string_view peer,
                        const std::function<std::string()>& make) {
  auto& s = *state_;
  const auto now = s.clock.now();
  std::vector<std::string> summaries;
  std::optional<TimePoint> summary_due;
  bool admitted = false;
  {
    std::lock_guard lock(s.mutex);
    summaries = take_ended(s, now);
    auto [it, opened] = s.windows.try_emplace({std::string(peer), kind});
    auto& w = it->second;
    if (opened) {
      w.opened = now;
      s.first_end = std::min(s.first_end, now + WINDOW);
    }
    admitted = w.written < LINES_PER_WINDOW;
    if (admitted) {
      ++w.written;
    } else if (w.suppressed++ == 0) {
      summary_due = w.opened + WINDOW;
    }
  }
  if (summary_due && schedule_) {
    schedule_(*summary_due, [weak = std::weak_ptr<State>(state_)] {
      if (auto state = weak.lock()) flush(*state);
    });
  }
  // Written outside the lock: the log may wait on the disk.
  for (const auto& line : summaries) s.write(line);
  if (admitted) s.write(make());
}

void PeerFileLog::flush(State& state) {
  std::vector<std::string> summaries;
  {
    std::lock_guard lock(state.mutex);
    summaries = take_ended(state, state.clock.now());
  }
  for (const auto& line : summaries) state.write(line);
}

void PeerFileLog::flush() { flush(*state_); }

std::size_t PeerFileLog::windows() const {
  std::lock_guard lock(state_->mutex);
  return state_->windows.size();
}

PeerFileLog& installed_peer_file_log() {
  // Neither is ever destroyed: the timer's thread may still wait on it as the process ends.
  static auto* timer = new TimerThread;
  static auto* log = new PeerFileLog(
      util::SystemClock::instance(),
      [](TimePoint at, std::function<void()> work) { timer->schedule(at, std::move(work)); });
  return *log;
}

}  // namespace transfer
