#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/quic/core.hpp"

namespace quic::detail {
namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t MAX_VECS = 16;
constexpr std::uint64_t VEC_BYTES = 64 * 1024;  // enough to fill any packet
constexpr std::size_t RX_BLOCK = 64 * 1024;
constexpr int BATCHES_PER_TURN = 16;

ConnCore* self(void* ud) { return static_cast<ConnCore*>(ud); }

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
    return self(ud)->on_handshake_completed();
  };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* ud,
                           void*) { return self(ud)->on_stream_data(flags, id, data, len); };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* ud) {
    return self(ud)->on_stream_open(id);
  };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                       void* ud, void*) {
    return self(ud)->on_stream_close(id, code,
                                     (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0);
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                       void*) { return self(ud)->on_stream_reset(id, code); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                   std::uint64_t len, void* ud,
                                   void*) { return self(ud)->on_acked(id, offset, len); };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* ud) {
    return self(ud)->on_extend_streams(true);
  };
  cb.extend_max_local_streams_uni = [](ngtcp2_conn*, std::uint64_t, void* ud) {
    return self(ud)->on_extend_streams(false);
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    return self(ud)->on_extend_stream_data(id);
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t cidlen,
                                void* ud) { return self(ud)->on_new_cid(cid, token, cidlen); };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self(ud)->on_remove_cid(cid);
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
    : ep(std::move(e)), server(is_server), remote(r), timer(ep->strand) {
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
  s.initial_rtt = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(st.initial_rtt).count());
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(st.handshake_timeout).count());
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = st.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = st.stream_receive_window;
  p.initial_max_stream_data_uni = st.stream_receive_window;
  p.initial_max_data = st.connection_receive_window;
  p.initial_max_streams_bidi = st.max_streams_bidi;
  p.initial_max_streams_uni = st.max_streams_uni;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(st.idle_timeout).count());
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
    ngtcp2_conn_set_keep_alive_timeout(
        conn,
        static_cast<ngtcp2_duration>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(ep->settings.keep_alive).count()));
  return {};
}

Result<void> ConnCore::start_server(const ngtcp2_pkt_hd& hd) {
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_params(ep->settings, s, p);
  ngtcp2_cid scid = random_cid();
  p.original_dcid = hd.dcid;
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
    ngtcp2_conn_set_keep_alive_timeout(
        conn,
        static_cast<ngtcp2_duration>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(ep->settings.keep_alive).count()));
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
    if (!close_packet.empty())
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
  in_io = true;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ns());
  in_io = false;
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  after_io();
  schedule_write();
}

void ConnCore::after_io() {
  update_stats();
  if (opens_pending) {
    opens_pending = false;
    retry_opens();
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
  }
  for (auto& s : incoming_bidi) s->rx_error = s->tx_error = e;
  for (auto& s : incoming_uni) s->rx_error = s->tx_error = e;
  sendable.clear();
  write_blocked.clear();
  dgram_tx.clear();
  closed_waiters.complete_all(e);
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

void ConnCore::arm_timer() {
  if (state != State::handshaking && state != State::established) return;
  auto expiry = ngtcp2_conn_get_expiry(conn);
  // Moving a timer costs a system call, so a wait that ends earlier is kept: it fires, finds
  // little or nothing due, and arms the timer again.
  if (expiry == UINT64_MAX || armed <= expiry) return;
  armed = expiry;
  auto now = now_ns();
  auto delay = expiry > now ? expiry - now : 0;
  timer.expires_after(std::chrono::nanoseconds(delay));
  timer.async_wait([w = weak_from_this()](std::error_code ec) {
    auto c = w.lock();
    if (!c || ec) return;
    c->armed = UINT64_MAX;
    c->on_timer();
  });
}

void ConnCore::on_timer() {
  if (state != State::handshaking && state != State::established) return;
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

void ConnCore::flush_readers() {
  auto list = std::move(rx_dirty);
  rx_dirty.clear();
  bool was = in_io;
  in_io = true;  // window updates go out with the packets written next
  for (auto& s : list) {
    s->rx_dirty = false;
    wake_readers(*s);
  }
  in_io = was;
}

void ConnCore::write() {
  write_scheduled = false;
  if (conn) flush_readers();
  if (state != State::handshaking && state != State::established) return;
  if (ep->waiting_writable) {
    ep->blocked_writers.push_back(weak_from_this());
    return;
  }
  auto ts = now_ns();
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
    if (off > 0 && !ep->send(buf.data(), off, seg, remote, this)) blocked = true;
    if (blocked) break;
    if (!more) break;
    if (batch + 1 == BATCHES_PER_TURN && !blocked) schedule_write();
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

// ---- streams ----

StreamPtr ConnCore::find_stream(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

StreamPtr ConnCore::add_stream(std::int64_t id) {
  auto s = std::make_shared<StreamCore>();
  s->id = id;
  s->conn = this;
  s->bidi = ngtcp2_is_bidi_stream(id);
  s->local = ngtcp2_conn_is_local_stream(conn, id);
  if (!s->bidi) {
    if (s->local)
      s->rx_released = s->rx_fin = true;
    else
      s->tx_released = s->fin_sent = true;
  }
  streams[id] = s;
  return s;
}

void ConnCore::open_stream(bool bidi, Waiter<Result<StreamPtr>> w) {
  if (error) return w.complete(std::unexpected(*error));
  auto& list = bidi ? open_bidi_waiters : open_uni_waiters;
  list.add(std::move(w));
  if (state == State::established) retry_opens();
}

void ConnCore::retry_opens() {
  for (bool bidi : {true, false}) {
    auto& list = (bidi ? open_bidi_waiters : open_uni_waiters).items();
    while (!list.empty()) {
      bool blocked = false;
      bool finished = list.front().step([&]() -> std::optional<Result<StreamPtr>> {
        std::int64_t id = -1;
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
          blocked = true;
          return std::nullopt;
        }
        if (rv != 0)
          return std::unexpected(make_error(ErrorKind::transport, 0, ngtcp2_strerror(rv)));
        return add_stream(id);
      });
      if (blocked || !finished) break;
      list.pop_front();
    }
  }
}

void ConnCore::accept_stream(bool bidi, Waiter<Result<StreamPtr>> w) {
  auto& queue = bidi ? incoming_bidi : incoming_uni;
  auto take = [&]() -> std::optional<Result<StreamPtr>> {
    if (!queue.empty()) {
      auto s = queue.front();
      queue.pop_front();
      return s;
    }
    if (error) return std::unexpected(*error);
    return std::nullopt;
  };
  if (!w.step(take)) (bidi ? accept_bidi_waiters : accept_uni_waiters).add(std::move(w));
}

int ConnCore::on_stream_open(std::int64_t id) {
  if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
  auto s = add_stream(id);
  auto& queue = s->bidi ? incoming_bidi : incoming_uni;
  queue.push_back(s);
  auto& waiters = (s->bidi ? accept_bidi_waiters : accept_uni_waiters).items();
  while (!waiters.empty() && !queue.empty()) {
    waiters.front().step([&]() -> std::optional<Result<StreamPtr>> {
      auto x = queue.front();
      queue.pop_front();
      return x;
    });
    waiters.pop_front();
  }
  return 0;
}

int ConnCore::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                             std::size_t len) {
  auto s = find_stream(id);
  if (!s || s->rx_stopped || s->rx_error) {
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) {
    // Packets are gathered into large blocks: one allocation per block, not per packet.
    if (s->rx.empty() || s->rx.back().capacity() - s->rx.back().size() < len) {
      s->rx.emplace_back();
      s->rx.back().reserve(std::max(RX_BLOCK, len));
    }
    s->rx.back().insert(s->rx.back().end(), data, data + len);
    s->rx_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  if (!s->rx_dirty) {
    s->rx_dirty = true;
    rx_dirty.push_back(s);
  }
  return 0;
}

void ConnCore::consume(StreamCore& s, std::size_t n) {
  if (!conn || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  if (!in_io) schedule_write();
}

void ConnCore::wake_readers(StreamCore& s) {
  while (!s.readers.empty()) {
    auto& op = s.readers.front();
    std::size_t consumed = 0;
    bool finished = op.waiter.step([&]() -> std::optional<Result<std::size_t>> {
      if (s.rx_bytes > 0) {
        std::size_t n = 0;
        while (n < op.buffer.size() && !s.rx.empty()) {
          auto& chunk = s.rx.front();
          std::size_t k = std::min(op.buffer.size() - n, chunk.size() - s.rx_front_offset);
          std::memcpy(op.buffer.data() + n, chunk.data() + s.rx_front_offset, k);
          n += k;
          s.rx_front_offset += k;
          if (s.rx_front_offset == chunk.size()) {
            s.rx.pop_front();
            s.rx_front_offset = 0;
          }
        }
        s.rx_bytes -= n;
        consumed = n;
        return n;
      }
      if (s.rx_error) return std::unexpected(*s.rx_error);
      if (s.rx_fin) return std::size_t{0};
      return std::nullopt;
    });
    consume(s, consumed);
    if (!finished) break;
    s.readers.pop_front();
  }
}

void ConnCore::read(const StreamPtr& s, std::span<std::uint8_t> buf,
                    Waiter<Result<std::size_t>> w) {
  if (s->rx_stopped && !s->rx_error) {
    s->rx_error = make_error(ErrorKind::stream_closed);
  }
  s->readers.push_back({buf, std::move(w)});
  wake_readers(*s);
}

void ConnCore::discard_rx(StreamCore& s) {
  if (conn && s.rx_bytes > 0) ngtcp2_conn_extend_max_offset(conn, s.rx_bytes);
  s.rx.clear();
  s.rx_front_offset = 0;
  s.rx_bytes = 0;
}

void ConnCore::drop_tx(StreamCore& s) {
  tx_buffered -= s.tx_end - s.tx_acked;
  s.tx_acked = s.tx_end;
  s.tx_sent = s.tx_end;
  s.tx.clear();
  s.tx_cursor = 0;
  std::erase(sendable, &s);
  s.in_sendable = false;
  pump_writers();
}

void ConnCore::write_stream(const StreamPtr& s, std::span<const std::uint8_t> data,
                            Waiter<Result<void>> w) {
  if (!s->tx_error && s->fin_requested) s->tx_error = make_error(ErrorKind::stream_closed);
  s->writers.push_back({data, std::move(w)});
  if (std::find(write_blocked.begin(), write_blocked.end(), s.get()) == write_blocked.end())
    write_blocked.push_back(s.get());
  pump_writers();
}

void ConnCore::pump_writers() {
  bool appended = false;
  while (!write_blocked.empty()) {
    StreamCore* s = write_blocked.front();
    bool stuck = false;
    while (!s->writers.empty()) {
      auto& op = s->writers.front();
      bool finished = op.waiter.step([&]() -> std::optional<Result<void>> {
        if (s->tx_error) return std::unexpected(*s->tx_error);
        auto window = ep->settings.send_window;
        std::size_t room =
            window > tx_buffered ? static_cast<std::size_t>(window - tx_buffered) : 0;
        std::size_t n = std::min(room, op.rest.size());
        while (n > 0) {
          std::size_t k = std::min(n, CHUNK);
          s->tx.push_back(
              {{op.rest.begin(), op.rest.begin() + static_cast<std::ptrdiff_t>(k)}, s->tx_end});
          op.rest = op.rest.subspan(k);
          s->tx_end += k;
          tx_buffered += k;
          n -= k;
          appended = true;
        }
        if (op.rest.empty()) return Result<void>{};
        return std::nullopt;
      });
      if (!finished) {
        stuck = true;
        break;
      }
      s->writers.pop_front();
    }
    if (s->tx_end > s->tx_sent) mark_sendable(*s);
    if (stuck) break;
    write_blocked.pop_front();
  }
  if (appended && !in_io) schedule_write();
}

Result<void> ConnCore::finish_stream(const StreamPtr& s) {
  if (s->tx_error) return std::unexpected(*s->tx_error);
  if (s->fin_requested) return std::unexpected(make_error(ErrorKind::stream_closed));
  s->fin_requested = true;
  mark_sendable(*s);
  schedule_write();
  return {};
}

void ConnCore::reset_stream(const StreamPtr& s, std::uint64_t code) {
  if (s->tx_error || !conn || (s->fin_sent && s->tx_acked == s->tx_end)) return;
  ngtcp2_conn_shutdown_stream_write(conn, s->id, code);
  s->tx_error = make_error(ErrorKind::stream_closed);
  for (auto& w : s->writers) w.waiter.complete(std::unexpected(*s->tx_error));
  s->writers.clear();
  drop_tx(*s);
  schedule_write();
}

void ConnCore::stop_stream(const StreamPtr& s, std::uint64_t code) {
  if (s->rx_stopped || !conn) return;
  s->rx_stopped = true;
  if (!s->rx_error && !(s->rx_fin && s->rx_bytes == 0)) {
    if (!s->closed) ngtcp2_conn_shutdown_stream_read(conn, s->id, code);
    s->rx_error = make_error(ErrorKind::stream_closed);
  }
  discard_rx(*s);
  wake_readers(*s);
  schedule_write();
}

void ConnCore::release_send(const StreamPtr& s) {
  s->tx_released = true;
  if (!error && !s->tx_error && !s->fin_requested) finish_stream(s);
  maybe_forget(s);
}

void ConnCore::release_recv(const StreamPtr& s) {
  s->rx_released = true;
  if (!error) stop_stream(s, 0);
  maybe_forget(s);
}

void ConnCore::maybe_forget(const StreamPtr& s) {
  if (!s->tx_released || !s->rx_released) return;
  // ngtcp2 does not always report the close of a peer's stream whose data we have read to the
  // end, so both directions being done counts as closed too.
  bool rx_done = s->rx_fin || s->rx_error || s->rx_stopped;
  bool tx_done = s->tx_error || (s->fin_sent && s->tx_acked == s->tx_end);
  if (!s->closed && !(rx_done && tx_done)) return;
  if (streams.erase(s->id) == 0) return;
  discard_rx(*s);
  std::erase(sendable, s.get());
  std::erase(write_blocked, s.get());
  // Peer streams count against the limit we gave until the application is done with them.
  if (!s->local && conn && !error) {
    if (s->bidi)
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    if (!in_io) schedule_write();
  }
}

int ConnCore::on_stream_close(std::int64_t id, std::uint64_t code, bool has_code) {
  auto s = find_stream(id);
  if (!s) return 0;
  s->closed = true;
  if (!s->rx_fin && !s->rx_error)
    s->rx_error = make_error(has_code ? ErrorKind::stream_reset : ErrorKind::stream_closed, code);
  if (s->tx_end > s->tx_acked || (s->fin_requested && !s->fin_sent) || !s->writers.empty()) {
    if (!s->tx_error) s->tx_error = make_error(ErrorKind::stream_closed, code);
    for (auto& w : s->writers) w.waiter.complete(std::unexpected(*s->tx_error));
    s->writers.clear();
  }
  drop_tx(*s);
  wake_readers(*s);
  // Streams the peer opened but nobody accepted yet stay queued; they are released on accept.
  maybe_forget(s);
  return 0;
}

int ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto s = find_stream(id);
  if (!s) return 0;
  if (!s->rx_error) s->rx_error = make_error(ErrorKind::stream_reset, code);
  discard_rx(*s);
  wake_readers(*s);
  return 0;
}

int ConnCore::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto s = find_stream(id);
  if (!s) return 0;
  std::uint64_t end = offset + len;
  if (end <= s->tx_acked) return 0;
  std::uint64_t freed = std::min(end, s->tx_end) - s->tx_acked;
  std::uint64_t acked = s->tx_acked + freed;
  while (!s->tx.empty() && s->tx.front().start + s->tx.front().data.size() <= acked) {
    s->tx.pop_front();
    if (s->tx_cursor > 0) --s->tx_cursor;
  }
  s->tx_acked += freed;
  tx_buffered -= freed;
  pump_writers();
  maybe_forget(s);
  return 0;
}

int ConnCore::on_extend_streams(bool) {
  opens_pending = true;
  return 0;
}

int ConnCore::on_extend_stream_data(std::int64_t id) {
  if (auto s = find_stream(id)) {
    s->flow_blocked = false;
    if (s->tx_end > s->tx_sent || (s->fin_requested && !s->fin_sent)) mark_sendable(*s);
  }
  return 0;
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

// ---- datagrams ----

int ConnCore::on_datagram(const std::uint8_t* data, std::size_t len) {
  auto cap = ep->settings.datagram_recv_queue;
  if (len > cap) return 0;
  dgram_rx.emplace_back(data, data + len);
  dgram_rx_bytes += len;
  while (dgram_rx_bytes > cap) {
    dgram_rx_bytes -= dgram_rx.front().size();
    dgram_rx.pop_front();
  }
  auto& waiters = dgram_waiters.items();
  while (!waiters.empty() && !dgram_rx.empty()) {
    waiters.front().step([&]() -> std::optional<Result<std::vector<std::uint8_t>>> {
      auto d = std::move(dgram_rx.front());
      dgram_rx.pop_front();
      dgram_rx_bytes -= d.size();
      return d;
    });
    waiters.pop_front();
  }
  return 0;
}

void ConnCore::send_datagram(std::vector<std::uint8_t> data, Waiter<Result<void>> w) {
  if (error) return w.complete(std::unexpected(*error));
  if (!ep->settings.datagrams || (state == State::established && max_dgram == 0))
    return w.complete(std::unexpected(make_error(ErrorKind::datagrams_unsupported)));
  if ((state == State::established && data.size() > max_dgram) ||
      data.size() > ep->settings.datagram_send_queue)
    return w.complete(
        std::unexpected(make_error(ErrorKind::invalid_argument, 0, "datagram too large")));
  dgram_tx_bytes += data.size();
  dgram_tx.push_back(std::move(data));
  while (dgram_tx_bytes > ep->settings.datagram_send_queue) {
    dgram_tx_bytes -= dgram_tx.front().size();
    dgram_tx.pop_front();
  }
  schedule_write();
  w.complete(Result<void>{});
}

void ConnCore::recv_datagram(Waiter<Result<std::vector<std::uint8_t>>> w) {
  auto take = [&]() -> std::optional<Result<std::vector<std::uint8_t>>> {
    if (!dgram_rx.empty()) {
      auto d = std::move(dgram_rx.front());
      dgram_rx.pop_front();
      dgram_rx_bytes -= d.size();
      return d;
    }
    if (error) return std::unexpected(*error);
    if (!ep->settings.datagrams)
      return std::unexpected(make_error(ErrorKind::datagrams_unsupported));
    return std::nullopt;
  };
  if (!w.step(take)) dgram_waiters.add(std::move(w));
}

ConnHandle::~ConnHandle() {
  auto c = core;
  asio::post(c->ep->strand, [c] { c->request_close(0, {}, true); });
}

}  // namespace quic::detail
