#pragma once
// One piece of work that a thread's own loop runs at an instant. The input tap's thread offers
// it: work that comes due shortly after an event the thread handled (a pointer datagram whose
// send instant is a little ahead) then runs there when its instant comes, instead of waking
// another thread for it.

#include <chrono>
#include <memory>
#include <optional>

namespace util {

class ThreadAlarm {
 public:
  using Clock = std::chrono::steady_clock;
  /// Runs with the owner the work was set for, while that owner still lives.
  using Work = void (*)(const std::shared_ptr<void>& owner);

  /// Offers the alarm on the calling thread, whose loop runs `run_due` and waits no longer
  /// than `deadline`; the thread that creates it destroys it.
  ThreadAlarm();
  ~ThreadAlarm();
  ThreadAlarm(const ThreadAlarm&) = delete;
  ThreadAlarm& operator=(const ThreadAlarm&) = delete;

  /// The alarm the calling thread's loop offers; null when it offers none.
  static ThreadAlarm* current();

  /// Has `work` run for `owner` at `at` (or as soon after as the loop gets to it), in place of
  /// what this owner set before. False while another owner's work waits: the caller then needs
  /// a timer of its own.
  bool set(const std::shared_ptr<void>& owner, Clock::time_point at, Work work);
  /// When the waiting work is due; nothing when none waits.
  std::optional<Clock::time_point> deadline() const;
  /// Runs the waiting work when it is due at `now`; whether it was.
  bool run_due(Clock::time_point now);

 private:
  ThreadAlarm* previous_;
  std::weak_ptr<void> owner_;
  Clock::time_point at_{};
  Work work_ = nullptr;
};

}  // namespace util
