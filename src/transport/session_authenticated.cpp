// Authentication of a session: its live parts, the crossing-session tie-break and the close of
// stale sessions of the same peer.

#include <algorithm>

#include <fmt/format.h>

#include "transport/capability.hpp"
#include "transport/close_codes.hpp"
#include "transport/session_internal.hpp"
#include "transport/session_table.hpp"

namespace transport {

using detail::depths_of;
using detail::rtt_micros;
using detail::short_id;
using State = TransportSessionState;

void TransportShared::reject_crossing(const std::string& session_id, TransportDirection direction,
                                      const std::string& peer_short) {
  const bool incoming = direction == TransportDirection::incoming;
  if (incoming)
    log(fmt::format("event=tie_break_reject_incoming session={} peer={} reason=keep_local_outgoing",
                    short_id(session_id), peer_short));
  else
    log(fmt::format(
        "event=tie_break_reject_outgoing session={} peer={} reason=keep_established_incoming",
        short_id(session_id), peer_short));
  const auto& code =
      incoming ? close_code::KEEP_LOCAL_OUTGOING : close_code::KEEP_ESTABLISHED_INCOMING;
  close_active(session_id, code.code, code.reason);
  std::string error =
      incoming ? "ERR_TRANSPORT_REVERSE_BLOCKED" : "ERR_TRANSPORT_OUTGOING_SUPERSEDED";
  transition(session_id, [&](Entry& e) {
    e.view.state = State::closed;
    e.view.close_reason = SessionCloseReason::preempted;
    e.view.error = error;
    e.authenticated_at.reset();
  });
}

void TransportShared::mark_authenticated(const std::string& session_id,
                                         const std::string& generation,
                                         const pairing::TrustedIdentity& peer,
                                         const control::ProtocolVersion& protocol,
                                         const std::optional<control::RuntimeSummary>& runtime,
                                         ActiveSession live) {
  if (live.metrics) {
    live.metrics->record_latency_sample(rtt_micros(live));
    auto depths = depths_of(live);
    SessionMetrics::raise_peak(live.metrics->high_priority_queue_peak, depths.high_priority);
    SessionMetrics::raise_peak(live.metrics->reliable_input_queue_peak, depths.reliable_input);
  }
  {
    std::lock_guard lock(live_mutex_);
    live_.insert_or_assign(session_id, live);
  }
  deps_.hooks->reset_clipboard_sync();
  deps_.hooks->start_peer_file_sync(live.control);

  const std::string peer_short = short_id(peer.device_id);
  std::string platform = "unknown";
  if (runtime) platform = std::string(protocol::platform_name(runtime->platform).value_or("other"));
  log(
      fmt::format("event=session_authenticated session={} peer={} protocol={}.{} "
                  "remote_platform={} capture_ready={} injection_ready={}",
                  short_id(session_id), peer_short, protocol.major, protocol.minor, platform,
                  runtime && runtime->capture_ready, runtime && runtime->injection_ready));

  struct Competitor {
    std::string id;
    TransportDirection direction;
    std::optional<std::chrono::steady_clock::time_point> authenticated_at;
  };
  std::optional<TransportDirection> direction;
  std::vector<Competitor> crossing;
  {
    std::lock_guard lock(views_mutex_);
    if (Entry* self = find_locked(session_id)) direction = self->view.direction;
    for (const auto& e : views_)
      if (e.view.session_id != session_id && e.view.remote_device_id == peer.device_id &&
          e.view.state == State::authenticated && direction && e.view.direction != *direction)
        crossing.push_back({e.view.session_id, e.view.direction, e.authenticated_at});
  }

  // Crossing sessions: a peer that already controls us (or is controlled) over an established
  // session keeps it. When both finished within the race window each end sees the other one as
  // newer, so both ends must pick the same connection instead: the one opened by the device
  // whose id sorts lower.
  const auto now = deps_.clock.now();
  if (!crossing.empty()) {
    bool established = std::any_of(crossing.begin(), crossing.end(), [&](const Competitor& c) {
      return !c.authenticated_at || now - *c.authenticated_at >= CROSSING_RACE_WINDOW;
    });
    bool new_loses = true;
    if (!established) {
      auto local = deps_.identity.local_identity();
      if (local) {
        auto local_id = identity::derive_device_id(local->public_key).first;
        bool local_lower = local_id < peer.device_id;
        bool new_is_outgoing = *direction == TransportDirection::outgoing;
        new_loses = new_is_outgoing != local_lower;
      }
    }
    if (new_loses) {
      reject_crossing(session_id, *direction, peer_short);
      return;
    }
    for (const auto& c : crossing) reject_crossing(c.id, c.direction, peer_short);
  }

  std::vector<std::string> stale;
  {
    std::lock_guard lock(views_mutex_);
    for (const auto& e : views_)
      if (e.view.session_id != session_id && e.view.remote_device_id == peer.device_id &&
          !is_terminal(e.view.state))
        stale.push_back(e.view.session_id);
  }
  for (const auto& old : stale) {
    log(fmt::format("event=close_stale_session old_session={} new_session={} peer={}",
                    short_id(old), short_id(session_id), peer_short));
    close_active(old, close_code::REPLACED.code, close_code::REPLACED.reason);
    transition(old, [](Entry& e) {
      e.view.state = State::closed;
      e.view.error = "ERR_TRANSPORT_SESSION_SUPERSEDED";
      e.authenticated_at.reset();
    });
  }

  transition(session_id, [&](Entry& e) {
    auto& v = e.view;
    v.state = State::authenticated;
    v.generation = generation;
    v.remote_device_id = peer.device_id;
    v.remote_name = peer.display_name;
    v.remote_fingerprint = peer.fingerprint;
    v.protocol = ProtocolVersionView{protocol.major, protocol.minor,
                                     capability_names(protocol.capabilities)};
    v.remote_runtime.reset();
    if (runtime)
      v.remote_runtime =
          RemoteRuntimeView::from_summary(runtime->capture_ready, runtime->injection_ready,
                                          runtime->platform, runtime->architecture);
    v.error.reset();
    e.authenticated_at = now;
  });

  deps_.hooks->mark_paired_by_device_id(peer.device_id);
  bool still_live;
  {
    std::lock_guard lock(live_mutex_);
    still_live = live_.contains(session_id);
  }
  if (still_live) deps_.hooks->sync_files_with_peer(live.control);
}

}  // namespace transport
