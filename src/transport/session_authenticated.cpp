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

TransportShared::Settlement TransportShared::reject_crossing_locked(Entry& e,
                                                                    const std::string& peer_short) {
  const std::string& session_id = e.view.session_id;
  const bool incoming = e.view.direction == TransportDirection::incoming;
  Settlement s;
  if (incoming)
    s.decision_line =
        fmt::format("event=tie_break_reject_incoming session={} peer={} reason=keep_local_outgoing",
                    short_id(session_id), peer_short);
  else
    s.decision_line = fmt::format(
        "event=tie_break_reject_outgoing session={} peer={} reason=keep_established_incoming",
        short_id(session_id), peer_short);
  const auto& code =
      incoming ? close_code::KEEP_LOCAL_OUTGOING : close_code::KEEP_ESTABLISHED_INCOMING;
  s.close_code = code.code;
  s.close_reason = code.reason;
  if (auto it = live_.find(session_id); it != live_.end()) {
    s.closing = std::move(it->second);
    live_.erase(it);
  }
  std::string error =
      incoming ? "ERR_TRANSPORT_REVERSE_BLOCKED" : "ERR_TRANSPORT_OUTGOING_SUPERSEDED";
  s.state_line = change_locked(e, [&](Entry& x) {
    x.view.state = State::closed;
    x.view.close_reason = SessionCloseReason::preempted;
    x.view.error = error;
    x.authenticated_at.reset();
  });
  return s;
}

void TransportShared::finish_settlement(Settlement& s) {
  if (!s.decision_line.empty()) log(s.decision_line);
  // Closing a connection does not wait.
  if (s.closing && s.closing->connection)
    s.closing->connection->close(s.close_code, s.close_reason);
  if (s.state_line) log(*s.state_line);
  emit_status();
}

void TransportShared::mark_authenticated(const std::string& session_id,
                                         const std::string& generation,
                                         const pairing::TrustedIdentity& peer,
                                         const control::ProtocolVersion& protocol,
                                         const std::optional<control::RuntimeSummary>& runtime,
                                         ActiveSession live) {
  mark_proven(session_id);
  if (live.metrics) {
    live.metrics->record_latency_sample(rtt_micros(live));
    auto depths = depths_of(live);
    SessionMetrics::raise_peak(live.metrics->high_priority_queue_peak, depths.high_priority);
    SessionMetrics::raise_peak(live.metrics->reliable_input_queue_peak, depths.reliable_input);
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

  // The decision and every state change it implies happen under both table locks: two sessions
  // of one peer authenticating at the same moment must each see the other's outcome, or each
  // would close the other as stale. Logging, closing and emitting follow once they are released.
  const auto now = deps_.clock.now();
  std::vector<Settlement> settled;
  std::optional<std::string> own_line;
  bool rejected = false;
  {
    std::lock_guard live_lock(live_mutex_);
    std::lock_guard views_lock(views_mutex_);
    live_.insert_or_assign(session_id, live);
    Entry* self = find_locked(session_id);
    std::optional<TransportDirection> direction;
    if (self) direction = self->view.direction;
    if (self && self->lost_place) {
      // Its place went to another host's session while its handshakes ended.
      Settlement s;
      if (auto it = live_.find(session_id); it != live_.end()) {
        s.closing = std::move(it->second);
        live_.erase(it);
      }
      s.close_code = close_code::SESSION_FAILED.code;
      s.close_reason = close_code::SESSION_FAILED.reason;
      settled.push_back(std::move(s));
      rejected = true;
    }
    std::vector<Entry*> crossing;
    for (auto& e : views_)
      if (e.view.session_id != session_id && e.view.remote_device_id == peer.device_id &&
          e.view.state == State::authenticated && direction && e.view.direction != *direction)
        crossing.push_back(&e);

    // Crossing sessions: a peer that already controls us (or is controlled) over an established
    // session keeps it. When both finished within the race window each end sees the other one
    // as newer, so both ends must pick the same connection instead: the one opened by the device
    // whose id sorts lower.
    if (!rejected && !crossing.empty()) {
      bool established = std::any_of(crossing.begin(), crossing.end(), [&](const Entry* c) {
        return !c->authenticated_at || now - *c->authenticated_at >= CROSSING_RACE_WINDOW;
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
        settled.push_back(reject_crossing_locked(*self, peer_short));
        rejected = true;
      } else {
        for (Entry* c : crossing) settled.push_back(reject_crossing_locked(*c, peer_short));
      }
    }

    if (!rejected) {
      for (auto& e : views_) {
        if (e.view.session_id == session_id || e.view.remote_device_id != peer.device_id ||
            is_terminal(e.view.state))
          continue;
        Settlement s;
        s.decision_line =
            fmt::format("event=close_stale_session old_session={} new_session={} peer={}",
                        short_id(e.view.session_id), short_id(session_id), peer_short);
        s.close_code = close_code::REPLACED.code;
        s.close_reason = close_code::REPLACED.reason;
        if (auto it = live_.find(e.view.session_id); it != live_.end()) {
          s.closing = std::move(it->second);
          live_.erase(it);
        }
        s.state_line = change_locked(e, [](Entry& x) {
          x.view.state = State::closed;
          x.view.error = "ERR_TRANSPORT_SESSION_SUPERSEDED";
          x.authenticated_at.reset();
        });
        settled.push_back(std::move(s));
      }
      if (self)
        own_line = change_locked(*self, [&](Entry& e) {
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
    }
  }

  for (auto& s : settled) finish_settlement(s);
  if (rejected) return;
  if (own_line) log(*own_line);
  emit_status();

  deps_.hooks->mark_paired_by_device_id(peer.device_id);
  bool still_live;
  {
    std::lock_guard lock(live_mutex_);
    still_live = live_.contains(session_id);
  }
  if (still_live) deps_.hooks->sync_files_with_peer(live.control);
}

}  // namespace transport
