#include <algorithm>
#include <cstring>

#include "platform/quic/core.hpp"

// Streams and datagrams of one connection: buffering, flow-control credit, stream limits.

namespace quic::detail {
namespace {

constexpr std::size_t CHUNK = 64 * 1024;     // largest piece of a write kept as one buffer
constexpr std::size_t RX_BLOCK = 64 * 1024;  // received data is gathered in blocks of this size

}  // namespace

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
    rx_stream_bytes += len;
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
  // While an ACK waits for an answer, the window update goes with it.
  if (!in_io && !answer_due) schedule_write();
}

bool ConnCore::wake_readers(StreamCore& s) {
  bool delivered = false;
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
    delivered = delivered || consumed > 0;
    if (!finished) break;
    s.readers.pop_front();
  }
  return delivered;
}

void ConnCore::read(const StreamPtr& s, std::span<std::uint8_t> buf,
                    Waiter<Result<std::size_t>> w) {
  if (s->rx_stopped && !s->rx_error) {
    s->rx_error = make_error(ErrorKind::stream_closed);
  }
  s->readers.push_back({buf, std::move(w)});
  wake_readers(*s);
  // A reader waiting for more has answered what it was handed, if it answers at all: the ACK
  // held for that answer goes now.
  if (answer_due && !s->readers.empty()) schedule_write();
}

void ConnCore::discard_rx(StreamCore& s) {
  if (conn && s.rx_bytes > 0) ngtcp2_conn_extend_max_offset(conn, s.rx_bytes);
  s.rx.clear();
  s.rx_front_offset = 0;
  s.rx_bytes = 0;
}

void ConnCore::drop_tx(StreamCore& s) {
  tx_buffered -= s.tx_end - s.tx_acked;
  if (!s.bidi) tx_buffered_uni -= s.tx_end - s.tx_acked;
  s.tx_acked = s.tx_end;
  s.tx_sent = s.tx_end;
  s.tx.clear();
  s.tx_cursor = 0;
  s.credit_promised = 0;
  if (ahead_holder == &s) ahead_holder = nullptr;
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
  const std::uint64_t window = ep->settings.send_window;
  // One-way streams (bulk data such as images) may fill half the window at most, so that the
  // bidirectional streams always find room and never queue behind them.
  const std::uint64_t uni_window = window / 2;
  // Every waiting writer gets its turn: one stream without room does not hold up the others.
  for (auto it = write_blocked.begin(); it != write_blocked.end();) {
    StreamCore* s = *it;
    bool stuck = false;
    while (!s->writers.empty()) {
      auto& op = s->writers.front();
      bool finished = op.waiter.step([&]() -> std::optional<Result<void>> {
        if (s->tx_error) return std::unexpected(*s->tx_error);
        std::uint64_t room = window > tx_buffered ? window - tx_buffered : 0;
        if (!s->bidi)
          room = std::min(room, uni_window > tx_buffered_uni ? uni_window - tx_buffered_uni : 0);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, op.rest.size()));
        while (n > 0) {
          std::size_t k = std::min(n, CHUNK);
          s->tx.push_back(
              {{op.rest.begin(), op.rest.begin() + static_cast<std::ptrdiff_t>(k)}, s->tx_end});
          op.rest = op.rest.subspan(k);
          s->tx_end += k;
          s->credit_promised -= std::min<std::uint64_t>(s->credit_promised, k);
          tx_buffered += k;
          if (!s->bidi) tx_buffered_uni += k;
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
    it = stuck ? std::next(it) : write_blocked.erase(it);
  }
  if (appended && !in_io) schedule_write();
}

std::optional<Result<std::uint64_t>> ConnCore::credit(const StreamCore& s) const {
  if (s.tx_error) return std::unexpected(*s.tx_error);
  if (error) return std::unexpected(*error);
  if (s.fin_requested || s.closed) return std::unexpected(make_error(ErrorKind::stream_closed));
  if (!conn || state != State::established || !s.writers.empty()) return std::nullopt;
  // ngtcp2's credit counts what it was handed: what waits in our buffers is taken off, and so
  // is what other streams were promised.
  std::uint64_t unsent = 0, promised = 0;
  for (const auto& [id, t] : streams) {
    unsent += t->tx_end - t->tx_sent;
    if (t.get() != &s) promised += t->credit_promised;
  }
  auto less = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  const std::uint64_t window = ep->settings.send_window;
  const std::uint64_t ahead = !ahead_holder || ahead_holder == &s ? s.credit_ahead : 0;
  std::uint64_t n = std::min(
      {less(ngtcp2_conn_get_max_stream_data_left(conn, s.id) + ahead, s.tx_end - s.tx_sent),
       less(ngtcp2_conn_get_max_data_left(conn) + ahead, unsent + promised),
       less(window, tx_buffered + promised)});
  if (!s.bidi) n = std::min(n, less(window / 2, tx_buffered_uni + promised));
  if (n == 0) return std::nullopt;
  return n;
}

void ConnCore::wake_credit(StreamCore& s) {
  while (!s.credit_waiters.empty()) {
    bool finished = s.credit_waiters.front().step([&] {
      auto r = credit(s);
      if (r && *r) {
        s.credit_promised = **r;
        // Bytes ahead of the credit are offered to this stream alone from now on.
        if (s.credit_ahead > 0 && !ahead_holder) ahead_holder = &s;
      }
      return r;
    });
    if (!finished) return;
    s.credit_waiters.pop_front();
  }
}

void ConnCore::wait_credit(const StreamPtr& s, std::uint64_t ahead,
                           Waiter<Result<std::uint64_t>> w) {
  // Asking again gives back what the last answer promised.
  s->credit_promised = 0;
  s->credit_ahead = ahead;
  s->credit_waiters.push_back(std::move(w));
  wake_credit(*s);
  if (s->credit_waiters.empty()) return;
  // Credit comes with the peer's packets: after_io asks again.
  if (std::find(credit_blocked.begin(), credit_blocked.end(), s) == credit_blocked.end())
    credit_blocked.push_back(s);
}

Result<void> ConnCore::finish_stream(const StreamPtr& s) {
  if (s->tx_error) return std::unexpected(*s->tx_error);
  if (s->fin_requested) return std::unexpected(make_error(ErrorKind::stream_closed));
  s->fin_requested = true;
  s->credit_promised = 0;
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
  wake_credit(*s);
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
  if (ahead_holder == s.get()) ahead_holder = nullptr;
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
  wake_credit(*s);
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
  if (!s->bidi) tx_buffered_uni -= freed;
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

// ---- datagrams ----

int ConnCore::on_datagram(const std::uint8_t* data, std::size_t len) {
  ++rx_datagrams;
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
    bool taken = false;
    waiters.front().step([&]() -> std::optional<Result<std::vector<std::uint8_t>>> {
      auto d = std::move(dgram_rx.front());
      dgram_rx.pop_front();
      dgram_rx_bytes -= d.size();
      taken = true;
      return d;
    });
    if (taken && ep->in_read_turn) ep->datagram_taken_in_turn = true;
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
  w.complete(Result<void>{});
  // A datagram is written at once rather than after another trip through the strand: it is
  // sent to be early, and a write already scheduled takes it along anyway.
  if (write_scheduled) return;
  write();
}

bool ConnCore::writes_nothing_else() const {
  return state == State::established && !error && !write_scheduled && sendable.empty() &&
         dgram_tx.empty() && rx_dirty.empty() && !ep->waiting_writable && !ep->in_read_turn &&
         ep->pending_tx.empty();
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

}  // namespace quic::detail
