#include "validation/probe.hpp"

#include <limits>

namespace validation {

util::OrderedJson RecoveryProbeResult::to_json() const {
  util::OrderedJson j;
  j["startedAtMillis"] = started_at_millis;
  j["localRecoveryMillis"] =
      local_recovery_millis ? util::OrderedJson(*local_recovery_millis) : util::OrderedJson();
  j["sessionTransitionMillis"] = session_transition_millis
                                     ? util::OrderedJson(*session_transition_millis)
                                     : util::OrderedJson();
  j["withinOneSecond"] = within_one_second;
  j["detail"] = detail;
  return j;
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::duration d) {
  if (d.count() <= 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const auto s = static_cast<std::uint64_t>(secs.count());
  const auto sub = static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  if (s > (MAX - sub) / 1000) return MAX;
  return s * 1000 + sub;
}

bool RecoveryProbeTracker::poll(std::uint64_t elapsed, bool local_recovered, bool session_gone) {
  if (!local_ && local_recovered) local_ = elapsed;
  if (!session_ && session_gone) session_ = elapsed;
  if (local_ && session_) return true;
  return elapsed >= PROBE_LIMIT_MILLIS;
}

RecoveryProbeResult RecoveryProbeTracker::result() const {
  RecoveryProbeResult r;
  r.started_at_millis = started_at_millis_;
  r.local_recovery_millis = local_;
  r.session_transition_millis = session_;
  r.within_one_second =
      local_ && session_ && *local_ <= PROBE_PASS_MILLIS && *session_ <= PROBE_PASS_MILLIS;
  r.detail = r.within_one_second ? "ERR_VALIDATION_RECOVERY_OK" : "ERR_VALIDATION_RECOVERY_SLOW";
  return r;
}

}  // namespace validation
