#include "transport/host_log_budget.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace transport {

HostLogBudget::Window& HostLogBudget::window_locked(const asio::ip::address& host, Instant now) {
  close_ended_locked(now, false);
  if (auto it = hosts_.find(host); it != hosts_.end()) return it->second;
  if (hosts_.size() < MAX_HOSTS) return hosts_.emplace(host, Window{now}).first->second;
  if (!others_) others_ = Window{now};
  return *others_;
}

void HostLogBudget::close_ended_locked(Instant now, bool all) {
  auto ended = [&](const Window& w) { return all || now - w.opened >= WINDOW; };
  auto summarise = [&](std::string_view remote, const Window& w) {
    if (w.counted == 0) return;
    const auto ran =
        std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(now - w.opened),
                   std::chrono::milliseconds::zero(), WINDOW);
    summaries_.push_back(
        fmt::format("event=unauthenticated_sessions_suppressed remote={} count={} window_ms={}",
                    remote, w.counted, ran.count()));
  };
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    if (!ended(it->second)) {
      ++it;
      continue;
    }
    summarise(it->first.to_string(), it->second);
    it = hosts_.erase(it);
  }
  if (others_ && ended(*others_)) {
    summarise("others", *others_);
    others_.reset();
  }
}

bool HostLogBudget::admit(const asio::ip::address& host, Instant now) {
  std::lock_guard lock(mutex_);
  auto& w = window_locked(host, now);
  if (w.admitted >= ATTEMPTS_PER_WINDOW) return false;
  ++w.admitted;
  return true;
}

bool HostLogBudget::count(const asio::ip::address& host, Instant now) {
  std::lock_guard lock(mutex_);
  return ++window_locked(host, now).counted == 1;
}

std::vector<std::string> HostLogBudget::take_summaries(Instant now, bool all) {
  std::lock_guard lock(mutex_);
  close_ended_locked(now, all);
  return std::exchange(summaries_, {});
}

std::optional<HostLogBudget::Instant> HostLogBudget::next_summary() const {
  std::lock_guard lock(mutex_);
  std::optional<Instant> next;
  if (!summaries_.empty()) next = Instant{};  // due already
  auto consider = [&](const Window& w) {
    if (w.counted > 0 && (!next || w.opened + WINDOW < *next)) next = w.opened + WINDOW;
  };
  for (const auto& [host, w] : hosts_) consider(w);
  if (others_) consider(*others_);
  return next;
}

}  // namespace transport
