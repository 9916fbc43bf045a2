// The tasks that turn a QUIC connection into an authenticated session and run it: the accept
// loop, one task per incoming connection, one per outgoing session with its retries, and the
// once-a-second status refresh.

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/time.hpp"
#include "transport/addressing.hpp"
#include "transport/auth_stream.hpp"
#include "transport/close_codes.hpp"
#include "transport/endpoint.hpp"
#include "transport/service_core.hpp"
#include "transport/session_internal.hpp"

namespace transport::detail {
namespace {

using asio::awaitable;

/// What an attempt or a session ended with: nothing (ended cleanly) or the session's error.
using Outcome = std::expected<void, std::string>;

std::string tls_error(const quic::Error& e) {
  return fmt::format("ERR_TRANSPORT_TLS_FAILED: {}", quic::describe(e));
}

std::string connect_error(const quic::Error& e) {
  return fmt::format("ERR_TRANSPORT_CONNECT: {}", quic::describe(e));
}

/// Runs a set-up step for at most the step limit. A step cancelled at the limit may still
/// answer with an error of its own (its cancelled read); that counts as the time-out too.
template <class T, class E>
awaitable<std::optional<std::expected<T, E>>> bounded(awaitable<std::expected<T, E>> step) {
  const auto deadline = std::chrono::steady_clock::now() + SETUP_STEP_LIMIT;
  auto result = co_await runtime::with_timeout(std::move(step), SETUP_STEP_LIMIT);
  if (!result) co_return std::nullopt;
  if (!*result && std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
  co_return std::move(*result);
}

/// Everything of one connection that set-up produced before the session authenticates.
struct Established {
  pairing::TrustedIdentity peer;
  ControlSetup setup;
  std::shared_ptr<SessionMetrics> metrics;
};

/// Applies the rules for the end of an authenticated session. Incoming sessions come back with
/// the error to fail with; outgoing ones with the error that goes to the retry decision.
Outcome end_session(ServiceCore& core, const std::string& id, TransportDirection direction,
                    const Established& est, const Outcome& result) {
  auto& shared = *core.shared;
  shared.log(fmt::format("event=receivers_stopped session={} direction={} result={}", short_id(id),
                         direction_log(direction),
                         result ? std::string("ok") : diagnostics::clip_remote(result.error())));
  const auto& control = est.setup.control;
  if (control && control->peer_revoked_trust())
    shared.delete_trust_revoked_by_peer(est.peer.device_id);
  if ((control && control->peer_disconnected()) ||
      (!result && result.error().find("user_disconnect") != std::string::npos)) {
    shared.mark_remote_disconnected(id);
    shared.mark_closed(id);
    return {};
  }
  if (result || shared.session_is_closed(id) || (control && control->released())) {
    shared.mark_closed(id);
    return {};
  }
  if (direction == TransportDirection::incoming)
    shared.mark_closed(id);
  else
    shared.remove_active(id);
  return result;
}

/// The checks and steps both directions share after the identity exchange: the control
/// handshake and the trust check. The error is the session's error text.
awaitable<std::expected<Established, std::string>> finish_setup(ServiceCore& core,
                                                                const quic::Connection& conn,
                                                                AuthRole role,
                                                                pairing::TrustedIdentity peer) {
  auto metrics = std::make_shared<SessionMetrics>();
  auto setup = co_await bounded(control_handshake(core, conn, role, metrics, peer.device_id));
  if (!setup) co_return std::unexpected(std::string("ERR_TRANSPORT_CONTROL_HANDSHAKE_TIMEOUT"));
  if (!*setup) co_return std::unexpected(setup->error());
  // The device may have been removed while the handshakes ran.
  if (!core.shared->trusted_store()->trusted_identity(peer.public_key)) {
    conn.close(close_code::TRUST_REVOKED.code, close_code::TRUST_REVOKED.reason);
    co_return std::unexpected(std::string("ERR_TRANSPORT_UNTRUSTED_DEVICE"));
  }
  co_return Established{std::move(peer), std::move(**setup), std::move(metrics)};
}

/// Makes the session authenticated with a new generation. The error is the generation's.
Outcome authenticate(ServiceCore& core, const std::string& id, const quic::Connection& conn,
                     const Established& est) {
  auto pointer = make_pointer_sender(core, conn, est.setup, est.metrics);
  auto generation = generate_generation(core.shared->random());
  if (!generation) return std::unexpected(generation.error());
  core.shared->mark_authenticated(id, *generation, est.peer, est.setup.protocol, est.setup.runtime,
                                  ActiveSession{std::make_shared<QuicLiveConnection>(conn),
                                                est.setup.control, pointer, est.metrics});
  core.notify_sessions_live();
  return {};
}

awaitable<Outcome> incoming_session(std::shared_ptr<ServiceCore> core, const std::string& id,
                                    quic::Incoming incoming) {
  auto& shared = *core->shared;
  shared.log_session(id, fmt::format("event=incoming_handshake_start session={}", short_id(id)));
  auto conn = incoming.accept();
  if (!conn) co_return std::unexpected(tls_error(conn.error()));
  // Until the peer has proven itself, the table may close this connection to give its place
  // to another host's session; a session that lost it before this point is over.
  auto setup = std::make_shared<QuicLiveConnection>(*conn);
  if (!shared.hold_setup_connection(id, setup) && !shared.session_is_closed(id)) {
    conn->close(close_code::SESSION_FAILED.code, close_code::SESSION_FAILED.reason);
    co_return Outcome{};
  }
  // A session the user disconnected while this task waited stays closed; the peer reads the
  // close reason as final and does not dial again.
  auto closed_meanwhile = [&] {
    if (!shared.session_is_closed(id)) return false;
    conn->close(close_code::USER_DISCONNECT.code, close_code::USER_DISCONNECT.reason);
    return true;
  };
  auto handshake = co_await bounded(conn->handshake());
  if (!handshake) co_return std::unexpected(std::string("ERR_TRANSPORT_TLS_TIMEOUT"));
  if (!*handshake) co_return std::unexpected(tls_error(handshake->error()));
  if (closed_meanwhile()) co_return Outcome{};
  shared.mark_authenticating(id);
  if (!shared.trusted_store())
    co_return std::unexpected(std::string("ERR_TRUSTED_STORE_UNAVAILABLE"));
  auto peer =
      co_await bounded(authenticate_incoming(*conn, shared.identity(), *shared.trusted_store()));
  if (!peer) co_return std::unexpected(std::string("ERR_TRANSPORT_AUTH_TIMEOUT"));
  if (!*peer) co_return std::unexpected(peer->error().display());
  shared.mark_proven(id);
  if (closed_meanwhile()) co_return Outcome{};
  auto est = co_await finish_setup(*core, *conn, AuthRole::responder, std::move(**peer));
  if (!est) co_return std::unexpected(est.error());
  if (closed_meanwhile()) co_return Outcome{};
  if (auto a = authenticate(*core, id, *conn, *est); !a) co_return a;
  auto result = co_await run_session_receivers(core, *conn, est->setup, est->metrics);
  co_return end_session(*core, id, TransportDirection::incoming, *est, result);
}

/// One attempt of an outgoing session. The value says whether the task logs its end; the error
/// goes to the retry decision. `authenticated` is set to when the attempt authenticated.
awaitable<std::expected<bool, std::string>> outgoing_attempt(
    std::shared_ptr<ServiceCore> core, const std::string& id, const asio::ip::udp::endpoint& remote,
    quic::Endpoint& endpoint, std::uint32_t attempt,
    std::optional<std::chrono::steady_clock::time_point>& authenticated) {
  auto& shared = *core->shared;
  if (shared.has_authenticated_peer_at(remote.address())) {
    shared.log(fmt::format("event=abort_outgoing_peer_already_connected session={} ip={}",
                           short_id(id), remote.address().to_string()));
    shared.mark_user_cancelled(id);
    co_return false;
  }
  shared.log(fmt::format("event=outgoing_attempt session={} attempt={} remote={}", short_id(id),
                         attempt, format_socket_address(remote)));
  auto conn = endpoint.connect(remote, TRANSPORT_SERVER_NAME);
  if (!conn) co_return std::unexpected(connect_error(conn.error()));
  if (auto h = co_await conn->handshake(); !h) co_return std::unexpected(connect_error(h.error()));
  auto cancelled = [&] {
    if (!shared.session_is_closed(id)) return false;
    conn->close(close_code::RECONNECT_CANCELLED.code, close_code::RECONNECT_CANCELLED.reason);
    return true;
  };
  if (cancelled()) co_return true;
  shared.mark_authenticating(id);
  if (!shared.trusted_store())
    co_return std::unexpected(std::string("ERR_TRUSTED_STORE_UNAVAILABLE"));
  auto peer =
      co_await bounded(authenticate_outgoing(*conn, shared.identity(), *shared.trusted_store()));
  if (!peer) co_return std::unexpected(std::string("ERR_TRANSPORT_AUTH_TIMEOUT"));
  if (!*peer) co_return std::unexpected(peer->error().display());
  if (cancelled()) co_return true;
  auto est = co_await finish_setup(*core, *conn, AuthRole::initiator, std::move(**peer));
  if (!est) co_return std::unexpected(est.error());
  if (cancelled()) co_return true;
  if (auto a = authenticate(*core, id, *conn, *est); !a) co_return std::unexpected(a.error());
  authenticated = shared.clock().now();
  auto result = co_await run_session_receivers(core, *conn, est->setup, est->metrics);
  auto end = end_session(*core, id, TransportDirection::outgoing, *est, result);
  if (!end) co_return std::unexpected(end.error());
  co_return true;
}

/// The endpoint's next incoming attempt: the caller's first accept(), then a new one each time.
awaitable<quic::Result<quic::Incoming>> next_incoming(
    quic::Endpoint& endpoint, std::optional<awaitable<quic::Result<quic::Incoming>>>& first) {
  if (!first) co_return co_await endpoint.accept();
  auto pending = std::move(*first);
  first.reset();
  co_return co_await std::move(pending);
}

}  // namespace

awaitable<void> run_endpoint_accept_loop(std::shared_ptr<ServiceCore> core, quic::Endpoint endpoint,
                                         awaitable<quic::Result<quic::Incoming>> first) {
  auto& shared = *core->shared;
  std::optional<awaitable<quic::Result<quic::Incoming>>> first_accept(std::move(first));
  for (;;) {
    auto incoming = co_await next_incoming(endpoint, first_accept);
    if (!incoming) {
      if (shared.shutting_down()) co_return;
      shared.set_endpoint(nullptr);
      shared.set_endpoint_error("QUIC 端点已停止");
      shared.log("event=endpoint_stopped");
      shared.emit_status();
      co_return;
    }
    auto remote = incoming->remote_endpoint();
    // The lines of hosts that have not proven who they are are bounded per address, so that
    // one connecting as fast as it can does not rotate the logs away.
    if (!is_lan_address(remote.address())) {
      shared.refuse_outside_lan(remote);
      incoming->refuse();
      continue;
    }
    auto id = shared.accept_incoming(remote);
    if (!id) {
      incoming->refuse();
      continue;
    }
    core->spawn(run_incoming_session(core, *id, std::move(*incoming)));
  }
}

awaitable<void> run_incoming_session(std::shared_ptr<ServiceCore> core, std::string session_id,
                                     quic::Incoming incoming) {
  auto outcome = co_await incoming_session(core, session_id, std::move(incoming));
  if (!outcome) core->shared->fail_session(session_id, outcome.error());
}

awaitable<void> run_outgoing_session(std::shared_ptr<ServiceCore> core, std::string session_id,
                                     asio::ip::udp::endpoint remote, quic::Endpoint endpoint) {
  auto& shared = *core->shared;
  const std::string sid = short_id(session_id);
  OutgoingRetries retries;
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> authenticated;
    auto attempt = co_await outgoing_attempt(core, session_id, remote, endpoint,
                                             retries.retries() + 1, authenticated);
    if (attempt) {
      if (*attempt) shared.log(fmt::format("event=outgoing_finished session={}", sid));
      co_return;
    }
    const std::string& error = attempt.error();
    const bool again = retries.after_attempt(error, shared.session_is_closed(session_id),
                                             authenticated, shared.clock().now());
    if (!again || shared.shutting_down()) {
      shared.log(fmt::format("event=outgoing_failed session={} retries={} error={}", sid,
                             retries.retries(), diagnostics::clip_remote(error)));
      shared.fail_session(session_id, error);
      co_return;
    }
    const auto delay = retries.next_delay();
    shared.log(fmt::format("event=session_retry session={} retry={} delay_ms={} error={}", sid,
                           retries.retries(), delay.count(), diagnostics::clip_remote(error)));
    shared.remove_active(session_id);
    shared.mark_reconnecting(session_id, retries.retries(), delay, error);
    co_await runtime::sleep_for(delay);
    if (shared.session_is_closed(session_id)) co_return;
    if (shared.has_authenticated_peer_at(remote.address())) {
      shared.log(fmt::format("event=abort_outgoing_retry_peer_already_connected session={} ip={}",
                             sid, remote.address().to_string()));
      shared.mark_user_cancelled(session_id);
      co_return;
    }
  }
}

awaitable<void> run_log_summary_loop(std::shared_ptr<ServiceCore> core) {
  auto& shared = *core->shared;
  for (;;) {
    if (shared.shutting_down()) co_return;
    auto next = shared.write_log_summaries();
    if (!next) {
      co_await core->log_summary_pending.notified();
      continue;
    }
    // The table's clock says when; the wait runs on the steady clock.
    const auto wait = std::max<std::chrono::steady_clock::duration>(
        *next - shared.clock().now(), std::chrono::steady_clock::duration::zero());
    co_await core->log_summary_pending.notified_until(std::chrono::steady_clock::now() + wait);
  }
}

awaitable<void> run_status_refresh_loop(std::shared_ptr<ServiceCore> core) {
  auto& shared = *core->shared;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (shared.shutting_down()) co_return;
    auto live = shared.active_sessions();
    if (live.empty()) {
      // Nothing to refresh: sleep until a session is live instead of ticking.
      co_await core->sessions_live.notified();
      next = std::chrono::steady_clock::now();
      continue;
    }
    for (const auto& [id, session] : live) {
      if (!session.metrics) continue;
      session.metrics->record_latency_sample(rtt_micros(session));
      auto depths = depths_of(session);
      SessionMetrics::raise_peak(session.metrics->high_priority_queue_peak, depths.high_priority);
      SessionMetrics::raise_peak(session.metrics->reliable_input_queue_peak, depths.reliable_input);
    }
    shared.emit_status();
    // Ticks missed while the process was stopped are skipped, not caught up.
    next = std::max(next + STATUS_REFRESH_PERIOD, std::chrono::steady_clock::now());
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace transport::detail
