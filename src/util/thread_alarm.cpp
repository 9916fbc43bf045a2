#include "util/thread_alarm.hpp"

namespace util {
namespace {
thread_local ThreadAlarm* installed = nullptr;
}  // namespace

ThreadAlarm::ThreadAlarm() : previous_(installed) { installed = this; }

ThreadAlarm::~ThreadAlarm() {
  if (installed == this) installed = previous_;
}

ThreadAlarm* ThreadAlarm::current() { return installed; }

bool ThreadAlarm::set(const std::shared_ptr<void>& owner, Clock::time_point at, Work work) {
  const bool same = !owner_.owner_before(owner) && !owner.owner_before(owner_);
  if (work_ && !same && !owner_.expired()) return false;
  owner_ = owner;
  at_ = at;
  work_ = work;
  return true;
}

std::optional<ThreadAlarm::Clock::time_point> ThreadAlarm::deadline() const {
  if (!work_) return std::nullopt;
  return at_;
}

bool ThreadAlarm::run_due(Clock::time_point now) {
  if (!work_ || now < at_) return false;
  const Work work = work_;
  const auto owner = owner_.lock();
  work_ = nullptr;
  owner_.reset();
  if (owner) work(owner);
  return true;
}

}  // namespace util
