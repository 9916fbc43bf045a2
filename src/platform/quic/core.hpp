#pragma once

// Internal state of the QUIC layer. Everything below is touched only on the endpoint's strand,
// except the fields marked "any thread".

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/quic/quic.hpp"
#include "platform/quic/tls.hpp"

namespace quic::detail {

/// The endpoint's strand, whose handlers also hold the endpoint's lock. The lock lets a thread
/// that is not one of the runtime's run a short piece of work (a pointer datagram) on the spot
/// when no handler holds it, instead of queueing it and waking a worker; the strand still
/// orders everything else. Recursive, for a handler that dispatches onto its own strand.
class Strand {
 public:
  using Inner = asio::strand<asio::any_io_executor>;
  using Mutex = std::recursive_mutex;

  Strand(Inner inner, std::shared_ptr<Mutex> mutex) noexcept
      : inner_(std::move(inner)), mutex_(std::move(mutex)) {}
  /// A new strand of `ex` with a lock of its own.
  static Strand make(const asio::any_io_executor& ex) {
    return Strand(asio::make_strand(ex), std::make_shared<Mutex>());
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([mutex = mutex_, f = std::forward<F>(f)]() mutable {
      std::lock_guard lock(*mutex);
      std::move(f)();
    });
  }
  template <class Property>
  auto query(const Property& p) const
      noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
          -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  requires requires(const Inner& i, const Property& p) { asio::require(i, p); }
  Strand require(const Property& p) const { return Strand(asio::require(inner_, p), mutex_); }
  template <class Property>
  requires requires(const Inner& i, const Property& p) { asio::prefer(i, p); }
  Strand prefer(const Property& p) const { return Strand(asio::prefer(inner_, p), mutex_); }
  bool running_in_this_thread() const noexcept { return inner_.running_in_this_thread(); }
  Mutex& mutex() const noexcept { return *mutex_; }
  friend bool operator==(const Strand& a, const Strand& b) noexcept {
    return a.inner_ == b.inner_ && a.mutex_ == b.mutex_;
  }
  friend bool operator!=(const Strand& a, const Strand& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<Mutex> mutex_;
};

/// A timer alone in a queue of its own (its traits make its type distinct), so that a wait on it
/// is always the earliest of its queue; see ConnCore::retime_reactor.
struct RetimeTraits : asio::wait_traits<std::chrono::steady_clock> {};
using RetimeTimer = asio::basic_waitable_timer<std::chrono::steady_clock, RetimeTraits>;

/// One parked operation. The lock lets a cancellation and the strand agree on who completes it,
/// and keeps the caller's buffer alive while the strand copies into or out of it.
template <class T>
class Waiter {
 public:
  struct State {
    std::mutex mu;
    bool done = false;
    std::move_only_function<void(T)> complete;
  };
  explicit Waiter(std::shared_ptr<State> s) : s_(std::move(s)) {}

  /// Runs `f` (returning std::optional<T>) unless already completed; a value completes the
  /// waiter. Returns true when the waiter is finished.
  template <class F>
  bool step(F&& f) {
    std::unique_lock lk(s_->mu);
    if (s_->done) return true;
    std::optional<T> v = f();
    if (!v) return false;
    s_->done = true;
    auto c = std::move(s_->complete);
    lk.unlock();
    c(std::move(*v));
    return true;
  }
  void complete(T v) {
    step([&] { return std::optional<T>(std::move(v)); });
  }
  bool done() const {
    std::lock_guard lk(s_->mu);
    return s_->done;
  }

 private:
  std::shared_ptr<State> s_;
};

template <class T>
class WaitList {
 public:
  void add(Waiter<T> w) {
    std::erase_if(items_, [](const Waiter<T>& x) { return x.done(); });
    items_.push_back(std::move(w));
  }
  bool empty() const { return items_.empty(); }
  std::deque<Waiter<T>>& items() { return items_; }
  void complete_all(const T& v) {
    auto items = std::move(items_);
    items_.clear();
    for (auto& w : items) w.complete(v);
  }

 private:
  std::deque<Waiter<T>> items_;
};

/// Runs `body(Waiter<T>)` on `strand` and suspends the caller until the waiter completes. The
/// completion is queued on the caller's executor, never run inline on the strand.
///
/// Both hops stay on the calling worker thread where they can: a strand nobody holds is taken
/// on the spot (dispatch), and the completion is queued as a continuation (defer), which a
/// worker runs itself once its current handler returns. A plain post would wake another idle
/// worker for each hop, which is most of what one pointer datagram costs.
template <class T, class Body>
asio::awaitable<T> on_strand(Strand strand, Body body, T cancelled) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [strand, body = std::move(body), cancelled = std::move(cancelled)](auto handler) mutable {
        auto state = std::make_shared<typename Waiter<T>::State>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        state->complete = [h = std::move(handler)](T v) mutable {
          auto ex = asio::get_associated_executor(h);
          asio::defer(ex, [h = std::move(h), v = std::move(v)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(v));
          });
        };
        if (slot.is_connected()) {
          std::weak_ptr<typename Waiter<T>::State> weak = state;
          slot.assign([weak, cancelled](asio::cancellation_type) mutable {
            if (auto s = weak.lock()) Waiter<T>(s).complete(std::move(cancelled));
          });
        }
        asio::dispatch(strand, [body = std::move(body), w = Waiter<T>(state)]() mutable {
          body(std::move(w));
        });
      },
      asio::use_awaitable);
}

inline Error make_error(ErrorKind kind, std::uint64_t code = 0, std::string reason = {}) {
  return Error{kind, code, std::move(reason), {}};
}

struct ConnCore;

struct StreamCore {
  std::int64_t id = -1;
  ConnCore* conn = nullptr;  // the connection outlives its streams' use on the strand
  bool bidi = false;
  bool local = false;
  bool closed = false;  // ngtcp2 closed the stream

  // Receive side.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front_offset = 0;
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  bool rx_stopped = false;   // this side sent STOP_SENDING or dropped the half
  bool rx_released = false;  // the RecvStream half is gone (or never existed)
  std::optional<Error> rx_error;
  struct ReadOp {
    std::span<std::uint8_t> buffer;
    Waiter<Result<std::size_t>> waiter;
  };
  std::deque<ReadOp> readers;

  // Send side: bytes from tx_acked to tx_end are kept until acknowledged.
  struct TxChunk {
    std::vector<std::uint8_t> data;
    std::uint64_t start;  // stream offset of data[0]
  };
  std::deque<TxChunk> tx;
  std::size_t tx_cursor = 0;  // index of the chunk holding tx_sent
  std::uint64_t tx_acked = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_end = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_released = false;  // the SendStream half is gone (or never existed)
  bool in_sendable = false;
  bool rx_dirty = false;  // data arrived; readers are woken once per batch of packets
  bool flow_blocked = false;
  std::optional<Error> tx_error;
  struct WriteOp {
    std::span<const std::uint8_t> rest;
    Waiter<Result<void>> waiter;
  };
  std::deque<WriteOp> writers;
  // Writers waiting for the peer's flow-control credit (SendStream::writable), the bytes they
  // may take beyond it, and what the last answer promised that has not been written yet:
  // other streams are not offered it.
  std::deque<Waiter<Result<std::uint64_t>>> credit_waiters;
  std::uint64_t credit_ahead = 0;
  std::uint64_t credit_promised = 0;
};

using StreamPtr = std::shared_ptr<StreamCore>;

struct EndpointCore;
struct IncomingCore;

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class State { starting, handshaking, established, closing, draining, finished };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, asio::ip::udp::endpoint remote);
  ~ConnCore();

  // Set-up (strand).
  Result<void> start_client(std::string server_name);
  Result<void> start_server(const IncomingCore& in);

  // Input from the endpoint (strand).
  void on_packet(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);
  void write();
  void schedule_write();

  // Requests (strand).
  void request_close(std::uint64_t code, std::string reason, bool dropped);
  void open_stream(bool bidi, Waiter<Result<StreamPtr>> w);
  void accept_stream(bool bidi, Waiter<Result<StreamPtr>> w);
  void read(const StreamPtr& s, std::span<std::uint8_t> buf, Waiter<Result<std::size_t>> w);
  void write_stream(const StreamPtr& s, std::span<const std::uint8_t> data, Waiter<Result<void>> w);
  void wait_credit(const StreamPtr& s, std::uint64_t ahead, Waiter<Result<std::uint64_t>> w);
  Result<void> finish_stream(const StreamPtr& s);
  void reset_stream(const StreamPtr& s, std::uint64_t code);
  void stop_stream(const StreamPtr& s, std::uint64_t code);
  void release_send(const StreamPtr& s);
  void release_recv(const StreamPtr& s);
  void send_datagram(std::vector<std::uint8_t> data, Waiter<Result<void>> w);
  /// Whether a datagram written now would go out alone (with what ACKs are due): the
  /// connection is established and no stream data, datagram or scheduled write waits, so a
  /// thread outside the strand can write it without taking over the connection's other work.
  bool writes_nothing_else() const;
  void recv_datagram(Waiter<Result<std::vector<std::uint8_t>>> w);

  // ngtcp2 callbacks land here.
  int on_handshake_completed();
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                     std::size_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, std::uint64_t code, bool has_code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_datagram(const std::uint8_t* data, std::size_t len);
  int on_extend_streams(bool bidi);
  int on_extend_stream_data(std::int64_t id);

  // Internals.
  StreamPtr find_stream(std::int64_t id);
  StreamPtr add_stream(std::int64_t id);
  void fail(Error e, bool send_close);
  void handle_liberr(int rv);
  /// The peer answered with the stateless reset of one of its connection ids: the connection
  /// ends at once.
  void on_stateless_reset();
  /// Whether `token` is the stateless reset token of one of the peer's connection ids.
  bool has_reset_token(const std::uint8_t* token) const;
  /// Ends the connection without telling the peer (tests only).
  void forget();
  void arm_timer(ngtcp2_tstamp expiry);
  /// Whether the connection is established and has nothing but ACKs to write.
  bool only_acks_wait() const;
  /// After a packet was read at `ts`: whether its ACK waits (see the definition).
  bool hold_ack(ngtcp2_tstamp ts);
  void on_timer();
  void retime_reactor();
  void enter_closed(Error e);
  void finish();
  /// See EndpointCore::abandon.
  void abandon();
  void after_io();
  void retry_opens();
  void pump_writers();
  /// Whether a reader was handed data.
  bool wake_readers(StreamCore& s);
  bool flush_readers();
  void consume(StreamCore& s, std::size_t n);
  void discard_rx(StreamCore& s);
  void drop_tx(StreamCore& s);
  void maybe_forget(const StreamPtr& s);
  void mark_sendable(StreamCore& s);
  /// The bytes `s` can take beyond those written to it that the peer's flow control lets
  /// through (with what it may take ahead of that) and the send window holds, an error once it
  /// takes none any more, or nothing while there are none.
  std::optional<Result<std::uint64_t>> credit(const StreamCore& s) const;
  /// Answers the waiters of `s` that credit() has an answer for, promising what it answers.
  void wake_credit(StreamCore& s);
  /// After a read turn handed data to waiting readers: whether its ACK waits for their answer
  /// (see the definition).
  bool hold_for_answer();
  bool write_streams(std::uint8_t* buf, std::size_t cap, ngtcp2_path* path, ngtcp2_pkt_info* pi,
                     ngtcp2_tstamp ts, ngtcp2_ssize& nwrite);
  void update_stats();
  void register_cid(const ngtcp2_cid& cid);
  void unregister_all();

  std::shared_ptr<EndpointCore> ep;
  bool server;
  asio::ip::udp::endpoint remote;  // any thread (immutable)
  asio::steady_timer timer;
  RetimeTimer retime;
  State state = State::starting;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;
  std::vector<std::string> cids;
  std::vector<std::uint8_t> close_packet;
  std::uint64_t closing_packets = 0;  // packets read while closing
  bool write_scheduled = false;
  std::atomic<std::uint64_t> timer_fires{0};  // any thread reads it (tests)
  bool in_io = false;
  bool opens_pending = false;
  ngtcp2_tstamp armed = UINT64_MAX;  // expiry the timer waits for
  ngtcp2_tstamp pacing_until = 0;    // the pacing instant the last write set, if it was earliest
  // The packet being read: datagrams it delivered, and whether it brought anything else.
  std::size_t rx_datagrams = 0;
  bool rx_urgent = false;
  // Since the last write: whether a packet brought anything but datagrams, stream data and
  // ACKs of our data, and how many stream bytes came.
  bool rx_control = false;
  std::size_t rx_stream_bytes = 0;
  // ACKs of datagram packets waiting for the next write: since when, and how many packets.
  std::optional<ngtcp2_tstamp> ack_held_since;
  std::size_t acks_held = 0;
  // The ACK of a message handed to a reader, waiting for the reader's answer until then.
  std::optional<ngtcp2_tstamp> answer_due;

  std::optional<Error> error;
  WaitList<Result<void>> handshake_waiters;
  WaitList<Error> closed_waiters;
  WaitList<Result<StreamPtr>> accept_bidi_waiters, accept_uni_waiters;
  WaitList<Result<StreamPtr>> open_bidi_waiters, open_uni_waiters;
  std::map<std::int64_t, StreamPtr> streams;
  std::deque<StreamPtr> incoming_bidi, incoming_uni;
  std::deque<StreamCore*> sendable;
  std::deque<StreamCore*> write_blocked;
  std::vector<StreamPtr> credit_blocked;  // streams with waiters for credit
  StreamCore* ahead_holder = nullptr;     // the one stream offered bytes ahead of the credit
  std::vector<StreamPtr> rx_dirty;
  std::uint64_t tx_buffered = 0;      // bytes written and not yet acknowledged, all streams
  std::uint64_t tx_buffered_uni = 0;  // the part of it on one-way streams

  std::deque<std::vector<std::uint8_t>> dgram_tx, dgram_rx;
  std::size_t dgram_tx_bytes = 0, dgram_rx_bytes = 0;
  WaitList<Result<std::vector<std::uint8_t>>> dgram_waiters;

  // Any thread.
  std::atomic<std::int64_t> rtt_ns{0};
  std::atomic<std::size_t> max_dgram{0};
  mutable std::mutex shared_mu;
  std::optional<Error> shared_error;
};

/// What a Connection handle owns; the last one closes the connection with code 0.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnHandle();
  std::shared_ptr<ConnCore> core;
};

struct IncomingCore {
  std::weak_ptr<EndpointCore> ep;
  asio::ip::udp::endpoint remote;
  ngtcp2_pkt_hd hd{};
  std::string key;  // the destination connection id of the client's Initial
  // Set when a Retry token showed the source address: the destination id of the client's
  // first Initial, and the token (ngtcp2 keeps its own copy when the connection starts).
  std::optional<ngtcp2_cid> original_dcid;
  std::vector<std::uint8_t> token;
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t bytes = 0;  // of `packets`, counted in the endpoint's pending total
  bool parked = false;    // counted in the endpoint's pending totals
  std::chrono::steady_clock::time_point expires;
  std::atomic<bool> decided{false};
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(asio::any_io_executor ex, Settings s, std::shared_ptr<TlsContext> tls);

  void start_reading();
  void on_readable();
  void dispatch(std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);
  void handle_unknown(std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from,
                      const ngtcp2_version_cid& vc);
  /// A short-header packet of no connection we know: a peer's stateless reset for one of ours,
  /// or a packet of a connection this endpoint has dropped, which is answered with one.
  void handle_unknown_short(const std::uint8_t* data, std::size_t len,
                            const asio::ip::udp::endpoint& from, const ngtcp2_version_cid& vc);
  /// With address validation: when the Initial's Retry token shows that it comes from `from`,
  /// the destination id of the client's first Initial, which the token holds. Otherwise the
  /// Initial has been answered with a Retry, or, for a Retry token that is not good, with
  /// INVALID_TOKEN.
  std::optional<ngtcp2_cid> validated(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from);
  void send_retry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from);
  void accept_incoming(const std::shared_ptr<IncomingCore>& in, std::shared_ptr<ConnCore> c);
  void refuse(const std::shared_ptr<IncomingCore>& in);
  /// Takes a parked attempt out of the pending totals.
  void unpark(IncomingCore& in);
  /// Arms the expiry timer for the oldest undecided pending attempt, unless it is armed.
  void arm_expiry();
  /// Refuses the undecided attempts whose handshake time has run out, then re-arms.
  void expire_pending();
  void accept(Waiter<Result<std::shared_ptr<IncomingCore>>> w);
  void close_all(std::uint64_t code, std::string reason);
  void handle_released();
  void conn_finished(const std::shared_ptr<ConnCore>& c);
  void maybe_stop();
  /// The execution context is being destroyed with this endpoint still running: drops what
  /// the endpoint and its connections hold (connections, parked operations and the coroutines
  /// waiting in them), so the references between them cannot outlive the context. No thread
  /// runs the context any more.
  void abandon();
  /// Sends `n` packets of `seg` bytes (the last may be shorter) from `buf`. False when the
  /// socket is full; `c` is then written again once it drains.
  bool send(const std::uint8_t* buf, std::size_t len, std::size_t seg,
            const asio::ip::udp::endpoint& to, ConnCore* c);
  void wait_writable();

  Strand strand;
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint local;  // any thread (immutable after bind)
  Settings settings;
  std::shared_ptr<TlsContext> tls;
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> token_secret{};  // seals this endpoint's Retry tokens
  // Stateless resets sent in the current one-second window, so that a flood of unknown packets
  // cannot turn the endpoint into an amplifier.
  std::chrono::steady_clock::time_point reset_window{};
  std::size_t resets_in_window = 0;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> routes;
  // Attempts not yet decided, queued for accept() or handed out by it. They are bounded in
  // number, per source address and in bytes, and expire after the handshake timeout.
  std::unordered_map<std::string, std::shared_ptr<IncomingCore>> pending;
  std::deque<std::shared_ptr<IncomingCore>> incoming;
  std::size_t pending_bytes = 0;
  std::map<asio::ip::address, std::size_t> pending_per_source;
  asio::steady_timer expiry_timer;
  bool expiry_armed = false;
  WaitList<Result<std::shared_ptr<IncomingCore>>> acceptors;
  std::vector<std::shared_ptr<ConnCore>> conns;
  std::vector<std::weak_ptr<ConnCore>> blocked_writers;
  struct PendingSend {
    std::vector<std::uint8_t> data;
    std::size_t seg;
    asio::ip::udp::endpoint to;
  };
  std::deque<PendingSend> pending_tx;  // packets the socket refused with EAGAIN
  bool reading = false;
  // While one turn of reads runs, the connections that want to write are collected here and
  // written once the turn ends (their ACKs and window updates in one go), on this thread.
  bool in_read_turn = false;
  std::vector<std::shared_ptr<ConnCore>> write_after_reads;
  bool waiting_writable = false;
  std::atomic<std::uint64_t> sends{0};  // any thread reads it (tests): calls of send()
  std::atomic<std::uint64_t> reads{0};  // any thread reads it (tests): reads of the socket
  // A datagram was handed to a waiting reader during the current read turn.
  bool datagram_taken_in_turn = false;
  // A thread outside the strand writes under the endpoint's lock (try_send_datagram_now).
  bool outside_strand = false;
  bool gso = true;
  bool stopped = false;
  std::atomic<bool> closed{false};  // any thread: no more accepts or connects
  // Any thread: set by the first accept() call. Until then nobody would take an attempt, so
  // attempts are refused at once instead of waiting for their handshake time to run out.
  std::atomic<bool> serving{false};
  std::atomic<int> handles{0};  // any thread
  std::vector<std::uint8_t> rxbuf;
  // Tests only (strand): the share of received packets thrown away, and its generator.
  double drop_share = 0;
  std::uint64_t drop_state = 0;
};

struct EndpointHandle {
  explicit EndpointHandle(std::shared_ptr<EndpointCore> c) : core(std::move(c)) { core->handles++; }
  ~EndpointHandle();
  std::shared_ptr<EndpointCore> core;
};

/// Has `endpoint` abandoned when its executor's execution context shuts down.
void abandon_at_shutdown(const asio::any_io_executor& executor,
                         const std::shared_ptr<EndpointCore>& endpoint);

constexpr std::size_t CID_LEN = 16;
/// Stateless resets an endpoint sends per second at most.
constexpr std::size_t MAX_RESETS_PER_SECOND = 64;
ngtcp2_tstamp now_ns();
Error system_error(std::error_code ec);

}  // namespace quic::detail
