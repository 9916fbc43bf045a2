#include <gnutls/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

#include "platform/quic/core.hpp"

namespace quic::detail {
namespace {

constexpr std::size_t MAX_VECS = 16;
constexpr std::uint64_t VEC_BYTES = 64 * 1024;  // enough to fill any packet
constexpr int BATCHES_PER_TURN = 16;
// How much earlier than needed the connection's timer may stay armed; see arm_timer.
constexpr ngtcp2_duration REARM_SLACK = 5'000'000;  // ns
// Held ACKs: at most this many packets, and never longer than this, below the 25 ms
// acknowledgement delay the peer is told to expect (the transport parameter's default).
constexpr std::size_t MAX_HELD_ACKS = 16;
constexpr std::chrono::milliseconds MAX_ACK_HOLD{20};
// The ACK of what a read turn handed to readers waits for their answer only after a small
// read (a control message, not a bulk transfer).
constexpr std::size_t MAX_ANSWERED_BYTES = 4096;

ngtcp2_duration nanos(std::chrono::nanoseconds d) {
  return static_cast<ngtcp2_duration>(d.count());
}

ConnCore* self(void* ud) { return static_cast<ConnCore*>(ud); }
// For a callback of stream data or of an ACK of ours: the packet being read needs its ACK
// soon, though a reader's answer may carry it.
ConnCore* streamed(void* ud) {
  auto* c = self(ud);
  c->rx_urgent = true;
  return c;
}
// For a callback of anything else but a datagram: the packet's ACK goes with the next write.
ConnCore* urgent(void* ud) {
  auto* c = streamed(ud);
  c->rx_control = true;
  return c;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = CID_LEN;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, CID_LEN);
  return cid;
}

Error peer_close_error(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return make_error(ErrorKind::peer_closed, cc.error_code, std::move(reason));
  if (cc.error_code == NGTCP2_CONNECTION_REFUSED)
    return make_error(ErrorKind::refused, cc.error_code, std::move(reason));
  return make_error(ErrorKind::peer_error, cc.error_code, std::move(reason));
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
    return urgent(ud)->on_handshake_completed();
  };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* ud,
                           void*) { return streamed(ud)->on_stream_data(flags, id, data, len); };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* ud) {
    return urgent(ud)->on_stream_open(id);
  };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                       void* ud, void*) {
    return urgent(ud)->on_stream_close(id, code,
                                       (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0);
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                       void*) { return urgent(ud)->on_stream_reset(id, code); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                   std::uint64_t len, void* ud,
                                   void*) { return streamed(ud)->on_acked(id, offset, len); };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* ud) {
    return urgent(ud)->on_extend_streams(true);
  };
  cb.extend_max_local_streams_uni = [](ngtcp2_conn*, std::uint64_t, void* ud) {
    return urgent(ud)->on_extend_streams(false);
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    return urgent(ud)->on_extend_stream_data(id);
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t cidlen,
                                void* ud) { return urgent(ud)->on_new_cid(cid, token, cidlen); };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return urgent(ud)->on_remove_cid(cid);
  };
  cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                        void* ud) { return self(ud)->on_datagram(data, len); };
  return cb;
}

}  // namespace

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool is_server, asio::ip::udp::endpoint r)
    : ep(std::move(e)), server(is_server), remote(r), timer(ep->strand), retime(ep->strand) {
  std::memcpy(&local_sa, ep->local.data(), ep->local.size());
  local_len = static_cast<socklen_t>(ep->local.size());
  std::memcpy(&remote_sa, remote.data(), remote.size());
  remote_len = static_cast<socklen_t>(remote.size());
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
  rtt_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ep->settings.initial_rtt).count();
}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

namespace {

void fill_params(const Settings& st, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.initial_rtt = nanos(st.initial_rtt);
  s.handshake_timeout = nanos(st.handshake_timeout);
  // Every ack-eliciting packet is acknowledged by the write that ends its read turn. The
  // default (every second packet, else after a delay of a fraction of the RTT) left a lone
  // packet, a pointer datagram or a heartbeat, to a timer of its own: a second wake-up of the
  // reading side for every such packet. A burst read in one turn still gets one ACK.
  s.ack_thresh = 1;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = st.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = st.stream_receive_window;
  p.initial_max_stream_data_uni = st.stream_receive_window;
  p.initial_max_data = st.connection_receive_window;
  p.initial_max_streams_bidi = st.max_streams_bidi;
  p.initial_max_streams_uni = st.max_streams_uni;
  p.max_idle_timeout = nanos(st.idle_timeout);
  p.max_datagram_frame_size = st.datagrams ? 65535 : 0;
}

}  // namespace

Result<void> ConnCore::start_client(std::string server_name) {
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_params(ep->settings, s, p);
  ngtcp2_cid dcid = random_cid(), scid = random_cid();
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa), local_len},
                   {reinterpret_cast<sockaddr*>(&remote_sa), remote_len},
                   nullptr};
  auto cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                  nullptr, this);
  if (rv != 0) return std::unexpected(make_error(ErrorKind::transport, 0, ngtcp2_strerror(rv)));
  auto session = ep->tls->new_session(false, server_name, &conn_ref);
  if (!session) return std::unexpected(session.error());
  tls = *session;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  register_cid(scid);
  state = State::handshaking;
  if (ep->settings.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn, nanos(ep->settings.keep_alive));
  return {};
}

Result<void> ConnCore::start_server(const IncomingCore& in) {
  const ngtcp2_pkt_hd& hd = in.hd;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_params(ep->settings, s, p);
  ngtcp2_cid scid = random_cid();
  p.original_dcid = hd.dcid;
  if (in.original_dcid) {
    // After a Retry the client checks both ids: the one it first sent to, and the Retry's.
    p.original_dcid = *in.original_dcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = {const_cast<std::uint8_t*>(in.token.data()), in.token.size()};
  }
  p.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, ep->reset_secret.data(),
                                               ep->reset_secret.size(), &scid);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa), local_len},
                   {reinterpret_cast<sockaddr*>(&remote_sa), remote_len},
                   nullptr};
  auto cb = make_callbacks(true);
  int rv =
      ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
  if (rv != 0) return std::unexpected(make_error(ErrorKind::transport, 0, ngtcp2_strerror(rv)));
  auto session = ep->tls->new_session(true, {}, &conn_ref);
  if (!session) return std::unexpected(session.error());
  tls = *session;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  register_cid(scid);
  register_cid(hd.dcid);
  state = State::handshaking;
  if (ep->settings.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn, nanos(ep->settings.keep_alive));
  return {};
}

void ConnCore::register_cid(const ngtcp2_cid& cid) {
  std::string key(reinterpret_cast<const char*>(cid.data), cid.datalen);
  ep->routes[key] = shared_from_this();
  cids.push_back(std::move(key));
}

void ConnCore::unregister_all() {
  for (auto& k : cids) {
    auto it = ep->routes.find(k);
    if (it != ep->routes.end() && it->second.get() == this) ep->routes.erase(it);
  }
  cids.clear();
}

// ---- packet input and timers ----

void ConnCore::on_packet(const std::uint8_t* data, std::size_t len,
                         const asio::ip::udp::endpoint& from) {
  if (state == State::closing) {
    // Answered with our close, ever more rarely (the 1st, 2nd, 4th, 8th... packet): two sides
    // that closed at once would otherwise answer each other's close in a loop, thousands of
    // packets until their closing periods end.
    if (!close_packet.empty() && std::has_single_bit(++closing_packets))
      ep->send(close_packet.data(), close_packet.size(), close_packet.size(), remote, nullptr);
    return;
  }
  if (state != State::handshaking && state != State::established) return;
  sockaddr_storage from_sa{};
  std::memcpy(&from_sa, from.data(), from.size());
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa), local_len},
                   {reinterpret_cast<sockaddr*>(&from_sa), static_cast<socklen_t>(from.size())},
                   nullptr};
  ngtcp2_pkt_info pi{};
  rx_urgent = false;
  rx_datagrams = 0;
  const auto ts = now_ns();
  in_io = true;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  in_io = false;
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  after_io();
  if (hold_ack(ts)) return;
  schedule_write();
}

// An ACK is held only while nothing else waits to be written: no stream data, datagram, writer
// waiting for room or stream to open.
bool ConnCore::only_acks_wait() const {
  return state == State::established && sendable.empty() && dgram_tx.empty() &&
         write_blocked.empty() && !opens_pending;
}

// The ACK of a packet that brought datagrams and nothing else (the pointer stream: one every
// 2 ms) waits for the next such packets, so that the peer reads one ACK for several of them
// instead of waking for each. It leaves with the first write made for any other reason, with
// the first such packet read once the oldest held one is `datagram_ack_hold` old, or by the
// timer at twice that: always within the 25 ms acknowledgement delay a peer allows.
bool ConnCore::hold_ack(ngtcp2_tstamp ts) {
  const auto hold = nanos(ep->settings.datagram_ack_hold);
  if (hold == 0 || rx_urgent || rx_datagrams == 0 || !only_acks_wait()) return false;
  if (write_scheduled || !rx_dirty.empty()) return false;
  if (!ack_held_since) {
    ack_held_since = ts;
    arm_timer(armed);  // the hold's deadline is folded in
    return true;
  }
  return ts - *ack_held_since < hold && ++acks_held < MAX_HELD_ACKS;
}

// The ACK of a small message handed to a waiting reader (a heartbeat, a renewal) waits for the
// reader's answer, which is written at once on this thread, and leaves with it in one packet:
// the peer wakes once for both instead of twice. A reader with nothing to answer sends it as
// soon as it waits for more (read()); the timer sends it at `answer_ack_hold` at the latest.
// Not while anything else waits to be written, nor after a read of anything but stream data,
// datagrams and ACKs.
bool ConnCore::hold_for_answer() {
  const auto hold = nanos(ep->settings.answer_ack_hold);
  if (hold == 0 || rx_control || rx_stream_bytes > MAX_ANSWERED_BYTES || !only_acks_wait())
    return false;
  const auto ts = now_ns();
  if (!answer_due) {
    answer_due = ts + hold;
    arm_timer(armed);  // the hold's deadline is folded in
    return true;
  }
  return ts < *answer_due;
}

void ConnCore::after_io() {
  update_stats();
  if (opens_pending) {
    opens_pending = false;
    retry_opens();
  }
  if (!credit_blocked.empty()) {
    for (auto& s : credit_blocked) wake_credit(*s);
    std::erase_if(credit_blocked, [](const StreamPtr& s) { return s->credit_waiters.empty(); });
  }
}

void ConnCore::update_stats() {
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn, &st);
  rtt_ns = static_cast<std::int64_t>(st.smoothed_rtt);
}

void ConnCore::handle_liberr(int rv) {
  if (state == State::closing || state == State::draining || state == State::finished) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc{};
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      enter_closed(peer_close_error(cc));
      state = State::draining;
      timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
      timer.async_wait([w = weak_from_this()](std::error_code ec) {
        if (auto c = w.lock(); c && !ec) c->finish();
      });
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      enter_closed(make_error(ErrorKind::idle_timeout));
      finish();
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      enter_closed(make_error(ErrorKind::handshake_timeout));
      finish();
      return;
    case NGTCP2_ERR_DROP_CONN:
      enter_closed(make_error(ErrorKind::transport, 0, ngtcp2_strerror(rv)));
      finish();
      return;
    case NGTCP2_ERR_CRYPTO: {
      auto alert = ngtcp2_conn_get_tls_alert(conn);
      fail(make_error(ErrorKind::tls, alert, "TLS handshake failed"), true);
      return;
    }
    default:
      fail(make_error(ErrorKind::transport, ngtcp2_err_infer_quic_transport_error_code(rv),
                      ngtcp2_strerror(rv)),
           true);
  }
}

void ConnCore::fail(Error e, bool send_close) {
  if (state == State::closing || state == State::draining || state == State::finished) return;
  if (state == State::starting || !conn) {
    enter_closed(std::move(e));
    finish();
    return;
  }
  if (send_close) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_default(&cc);
    if (e.kind == ErrorKind::local_closed)
      ngtcp2_connection_close_error_set_application_error(
          &cc, e.code, reinterpret_cast<const std::uint8_t*>(e.reason.data()), e.reason.size());
    else if (e.kind == ErrorKind::tls)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, static_cast<std::uint8_t>(e.code), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error(
          &cc, e.code ? e.code : NGTCP2_INTERNAL_ERROR, nullptr, 0);
    std::uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &cc, now_ns());
    if (n > 0) {
      close_packet.assign(buf, buf + n);
      ep->send(buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), remote, nullptr);
    }
  }
  // The reason is sent to the peer but never kept in our own error.
  if (e.kind == ErrorKind::local_closed) e.reason.clear();
  enter_closed(std::move(e));
  state = State::closing;
  timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
  timer.async_wait([w = weak_from_this()](std::error_code ec) {
    if (auto c = w.lock(); c && !ec) c->finish();
  });
}

void ConnCore::request_close(std::uint64_t code, std::string reason, bool) {
  if (error) return;
  fail(make_error(ErrorKind::local_closed, code, std::move(reason)), true);
}

void ConnCore::enter_closed(Error e) {
  if (error) return;
  error = e;
  {
    std::lock_guard lk(shared_mu);
    shared_error = e;
  }
  Result<void> err = std::unexpected(e);
  handshake_waiters.complete_all(err);
  accept_bidi_waiters.complete_all(std::unexpected(e));
  accept_uni_waiters.complete_all(std::unexpected(e));
  open_bidi_waiters.complete_all(std::unexpected(e));
  open_uni_waiters.complete_all(std::unexpected(e));
  dgram_waiters.complete_all(std::unexpected(e));
  for (auto& [id, s] : streams) {
    if (!s->rx_error) s->rx_error = e;
    if (!s->tx_error) s->tx_error = e;
    for (auto& r : s->readers) r.waiter.complete(std::unexpected(e));
    s->readers.clear();
    for (auto& w : s->writers) w.waiter.complete(err);
    s->writers.clear();
    wake_credit(*s);
  }
  // Streams the map no longer holds may have waiters too.
  for (auto& s : credit_blocked) {
    if (!s->tx_error) s->tx_error = e;
    wake_credit(*s);
  }
  credit_blocked.clear();
  ahead_holder = nullptr;
  for (auto& s : incoming_bidi) s->rx_error = s->tx_error = e;
  for (auto& s : incoming_uni) s->rx_error = s->tx_error = e;
  sendable.clear();
  write_blocked.clear();
  dgram_tx.clear();
  closed_waiters.complete_all(e);
}

void ConnCore::abandon() {
  state = State::finished;
  // What is dropped here owns the coroutines parked on this connection, and they own handles
  // of it: moved out first, destroyed at the end of the scope.
  auto waiters = std::make_tuple(std::move(handshake_waiters), std::move(closed_waiters),
                                 std::move(accept_bidi_waiters), std::move(accept_uni_waiters),
                                 std::move(open_bidi_waiters), std::move(open_uni_waiters),
                                 std::move(dgram_waiters));
  auto dropped_streams = std::move(streams);
  auto dropped_incoming = std::make_pair(std::move(incoming_bidi), std::move(incoming_uni));
  auto dropped_dirty = std::move(rx_dirty);
  auto dropped_credit = std::move(credit_blocked);
  credit_blocked.clear();
  streams.clear();
  incoming_bidi.clear();
  incoming_uni.clear();
  rx_dirty.clear();
  sendable.clear();
  write_blocked.clear();
  for (auto& [id, stream] : dropped_streams) {
    auto readers = std::move(stream->readers);
    auto writers = std::move(stream->writers);
    auto credit_waiters = std::move(stream->credit_waiters);
    stream->readers.clear();
    stream->writers.clear();
    stream->credit_waiters.clear();
  }
  for (auto& stream : dropped_credit) {
    auto credit_waiters = std::move(stream->credit_waiters);
    stream->credit_waiters.clear();
  }
}

void ConnCore::finish() {
  if (state == State::finished) return;
  if (conn) update_stats();
  state = State::finished;
  timer.cancel();
  unregister_all();
  streams.clear();
  incoming_bidi.clear();
  incoming_uni.clear();
  if (conn) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  if (tls) {
    gnutls_deinit(tls);
    tls = nullptr;
  }
  auto self_ptr = shared_from_this();
  ep->conn_finished(self_ptr);
}

bool ConnCore::has_reset_token(const std::uint8_t* token) const {
  if (!conn || (state != State::handshaking && state != State::established)) return false;
  std::vector<ngtcp2_cid_token> ids(ngtcp2_conn_get_num_active_dcid(conn));
  ids.resize(ngtcp2_conn_get_active_dcid(conn, ids.data()));
  for (const auto& id : ids)
    if (id.token_present && std::memcmp(id.token, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0)
      return true;
  return false;
}

void ConnCore::on_stateless_reset() {
  if (state != State::handshaking && state != State::established) return;
  enter_closed(make_error(ErrorKind::stateless_reset));
  finish();
}

void ConnCore::forget() {
  if (state == State::finished) return;
  enter_closed(make_error(ErrorKind::local_closed));
  finish();
}

void ConnCore::arm_timer(ngtcp2_tstamp expiry) {
  if (state != State::handshaking && state != State::established) return;
  if (ack_held_since) {
    const auto limit = nanos(std::min(2 * ep->settings.datagram_ack_hold, MAX_ACK_HOLD));
    expiry = std::min(expiry, *ack_held_since + limit);
  }
  if (answer_due) expiry = std::min(expiry, *answer_due);
  if (expiry == armed) return;
  // A wait that ends a little early is kept: moving the timer costs a system call and a
  // cancelled handler, and while datagrams flow every packet moves the probe time a little
  // later. A wait that would end well before anything is due is moved (or dropped), for its
  // wake-up would find nothing to do: the probe timer of a packet the peer has acknowledged
  // meanwhile, which fired once for every heartbeat and every answer to one.
  if (expiry > armed && expiry - armed <= REARM_SLACK) return;
  // A write outside the strand (a pointer datagram from the input thread) never moves a wait
  // that is armed: the cancelled wait's handler would be queued from a foreign thread and wake
  // a worker for nothing. The armed wait fires no later than the keep-alive, and the next
  // write on the strand (the peer's ACK of this datagram is read there) arms the exact expiry.
  if (ep->outside_strand && armed != UINT64_MAX) return;
  const bool later = armed != UINT64_MAX && expiry > armed;
  armed = expiry;
  if (expiry == UINT64_MAX) {
    timer.cancel();
    if (later) retime_reactor();
    return;
  }
  auto now = now_ns();
  auto delay = expiry > now ? expiry - now : 0;
  timer.expires_after(std::chrono::nanoseconds(delay));
  timer.async_wait([w = weak_from_this()](std::error_code ec) {
    auto c = w.lock();
    if (!c || ec) return;
    c->armed = UINT64_MAX;
    c->on_timer();
  });
  if (later) retime_reactor();
}

// Asio's reactor sets its one timerfd again only when a new wait is the earliest of its timer
// queue; a cancelled wait leaves it where it was. A wait moved later, while another wait of the
// queue (the heartbeat's, another connection's) comes before its new instant, therefore left
// the timerfd at the old instant, and the thread woke there to find nothing due: for every
// heartbeat and every answer to one, once the acknowledgement had moved the probe timer on.
// A wait on a timer alone in its queue is that queue's earliest, and the reactor then sets the
// timerfd from the earliest wait of all its queues; the wait is cancelled at once. One system
// call and a handler that does nothing, in place of a wake-up.
void ConnCore::retime_reactor() {
  retime.expires_at(RetimeTimer::time_point::max());
  retime.async_wait([](std::error_code) {});
  retime.cancel();
}

void ConnCore::on_timer() {
  if (state != State::handshaking && state != State::established) return;
  timer_fires.fetch_add(1, std::memory_order_relaxed);
  int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  after_io();
  write();
}

// ---- packet output ----

void ConnCore::schedule_write() {
  if (write_scheduled) return;
  write_scheduled = true;
  if (ep->in_read_turn) {
    ep->write_after_reads.push_back(shared_from_this());
    return;
  }
  asio::post(ep->strand, [c = shared_from_this()] { c->write(); });
}

void ConnCore::mark_sendable(StreamCore& s) {
  if (s.in_sendable || s.flow_blocked) return;
  s.in_sendable = true;
  sendable.push_back(&s);
}

bool ConnCore::write_streams(std::uint8_t* buf, std::size_t cap, ngtcp2_path* path,
                             ngtcp2_pkt_info* pi, ngtcp2_tstamp ts, ngtcp2_ssize& out) {
  std::size_t attempts = sendable.size();
  for (;;) {
    // Before the handshake the peer's datagram support is unknown; queued ones wait.
    if (!dgram_tx.empty() && state == State::established) {
      auto& d = dgram_tx.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      auto n = ngtcp2_conn_writev_datagram(conn, path, pi, buf, cap, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        dgram_tx_bytes -= d.size();
        dgram_tx.pop_front();
      }
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT ||
          n == NGTCP2_ERR_INVALID_STATE)
        continue;
      if (n < 0) {
        handle_liberr(static_cast<int>(n));
        return false;
      }
      out = n;
      return true;
    }
    if (attempts > 0 && !sendable.empty()) {
      --attempts;
      StreamCore* s = sendable.front();
      sendable.pop_front();
      s->in_sendable = false;
      ngtcp2_vec vecs[MAX_VECS];
      std::size_t nv = 0;
      std::uint64_t given = 0;
      while (s->tx_cursor < s->tx.size() &&
             s->tx[s->tx_cursor].start + s->tx[s->tx_cursor].data.size() <= s->tx_sent)
        ++s->tx_cursor;
      for (std::size_t i = s->tx_cursor; i < s->tx.size() && nv < MAX_VECS && given < VEC_BYTES;
           ++i) {
        auto& chunk = s->tx[i];
        auto from = static_cast<std::size_t>(s->tx_sent + given - chunk.start);
        vecs[nv++] = {chunk.data.data() + from, chunk.data.size() - from};
        given += chunk.data.size() - from;
      }
      bool all = s->tx_sent + given == s->tx_end;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (all && s->fin_requested) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize ndata = -1;
      auto n =
          ngtcp2_conn_writev_stream(conn, path, pi, buf, cap, &ndata, flags, s->id, vecs, nv, ts);
      if (ndata >= 0) {
        s->tx_sent += static_cast<std::uint64_t>(ndata);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
      }
      bool done = s->tx_sent == s->tx_end && (!s->fin_requested || s->fin_sent);
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->flow_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // ngtcp2 shuts the sending side itself when the peer sends STOP_SENDING; the code of
        // that frame is not reported, so writers learn only that the peer stopped reading.
        if (!s->tx_error) {
          s->tx_error = make_error(ErrorKind::stream_stopped);
          for (auto& w : s->writers) w.waiter.complete(std::unexpected(*s->tx_error));
          s->writers.clear();
          drop_tx(*s);
          wake_credit(*s);
        }
        continue;
      }
      if (!done) mark_sendable(*s);
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n < 0) {
        handle_liberr(static_cast<int>(n));
        return false;
      }
      out = n;
      return true;
    }
    auto n = ngtcp2_conn_writev_stream(conn, path, pi, buf, cap, nullptr, 0, -1, nullptr, 0, ts);
    if (n < 0) {
      handle_liberr(static_cast<int>(n));
      return false;
    }
    out = n;
    return true;
  }
}

bool ConnCore::flush_readers() {
  auto list = std::move(rx_dirty);
  rx_dirty.clear();
  bool was = in_io;
  in_io = true;  // window updates go out with the packets written next
  bool delivered = false;
  for (auto& s : list) {
    s->rx_dirty = false;
    delivered = wake_readers(*s) || delivered;
  }
  in_io = was;
  return delivered;
}

void ConnCore::write() {
  write_scheduled = false;
  const bool delivered = conn && flush_readers();
  if (state != State::handshaking && state != State::established) return;
  if (ep->waiting_writable) {
    ep->blocked_writers.push_back(weak_from_this());
    return;
  }
  if (delivered && hold_for_answer()) return;
  // Every write carries the ACKs that are due, the held ones among them.
  ack_held_since.reset();
  acks_held = 0;
  answer_due.reset();
  rx_control = false;
  rx_stream_bytes = 0;
  auto ts = now_ns();
  const bool paced_at_start = pacing_until > ts;
  // A timer that came due meanwhile (a stale pacing instant among them) is handled first, as
  // its own wake-up would.
  if (ngtcp2_conn_get_expiry(conn) <= ts) {
    if (int rv = ngtcp2_conn_handle_expiry(conn, ts); rv != 0) {
      handle_liberr(rv);
      return;
    }
  }
  std::size_t pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / pkt, 1, 64);
  max_pkts = std::min<std::size_t>(max_pkts, 65000 / pkt);
  if (!ep->gso) max_pkts = 1;
  static thread_local std::vector<std::uint8_t> buf;
  buf.resize(max_pkts * pkt);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool blocked = false;
  std::size_t written = 0;
  for (int batch = 0; batch < BATCHES_PER_TURN && !blocked; ++batch) {
    std::size_t off = 0, count = 0, seg = 0;
    bool more = true;
    while (count < max_pkts) {
      ngtcp2_ssize n = 0;
      if (!write_streams(buf.data() + off, pkt, &ps.path, &pi, ts, n)) return;
      if (n == 0) {
        more = false;
        break;
      }
      auto len = static_cast<std::size_t>(n);
      if (count > 0 && len > seg) {
        // A larger packet cannot join a batch of smaller segments.
        written += off;
        blocked = !ep->send(buf.data(), off, seg, remote, this);
        std::memmove(buf.data(), buf.data() + off, len);
        off = 0;
        count = 0;
      }
      if (count == 0) seg = len;
      off += len;
      ++count;
      if (len < seg) break;
    }
    written += off;
    if (off > 0 && !ep->send(buf.data(), off, seg, remote, this)) blocked = true;
    if (blocked) break;
    if (!more) break;
    if (batch + 1 == BATCHES_PER_TURN && !blocked) schedule_write();
  }
  const auto own = ngtcp2_conn_get_expiry(conn);
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  const auto paced = ngtcp2_conn_get_expiry(conn);
  pacing_until = paced < own ? paced : 0;
  // The pacing instant only matters to packets that wait for it. After a small write that
  // pacing did not hold back, with nothing left to send (an ACK, a pointer datagram, a control
  // frame), waking for it would find nothing to do: a wake-up and two timer system calls for
  // every small packet. The connection's own timers are armed instead; the next write
  // handles the passed instant first.
  const bool nothing_waits = !paced_at_start && written < pkt && !blocked && !write_scheduled &&
                             dgram_tx.empty() && sendable.empty();
  arm_timer(nothing_waits ? own : paced);
}

int ConnCore::on_handshake_completed() {
  if (!ep->tls->alpn_ok(tls)) return NGTCP2_ERR_CALLBACK_FAILURE;
  state = State::established;
  if (auto* p = ngtcp2_conn_get_remote_transport_params(conn);
      p && p->max_datagram_frame_size > 0 && ep->settings.datagrams) {
    // Room left for the DATAGRAM frame header in the smallest packet every path carries.
    std::size_t frame =
        static_cast<std::size_t>(std::min<std::uint64_t>(p->max_datagram_frame_size, 1200));
    max_dgram = std::min<std::size_t>(frame, 1200 - 64) - 3;
  }
  handshake_waiters.complete_all(Result<void>{});
  opens_pending = true;
  return 0;
}

int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep->reset_secret.data(),
                                                   ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  register_cid(*cid);
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  auto it = ep->routes.find(key);
  if (it != ep->routes.end() && it->second.get() == this) ep->routes.erase(it);
  std::erase(cids, key);
  return 0;
}

ConnHandle::~ConnHandle() {
  auto c = core;
  asio::post(c->ep->strand, [c] { c->request_close(0, {}, true); });
}

}  // namespace quic::detail
