#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include "platform/quic/core.hpp"
#include "platform/quic/testing.hpp"

namespace quic {

using detail::ConnCore;
using detail::on_strand;
using detail::StreamPtr;
using detail::Waiter;

namespace {

Error cancelled() { return detail::make_error(ErrorKind::cancelled); }
Error no_handle() { return detail::make_error(ErrorKind::invalid_argument, 0, "empty handle"); }

}  // namespace

std::string describe(const Error& e) {
  auto with_code = [&](const char* what) {
    return std::string(what) + " (code " + std::to_string(e.code) + ")";
  };
  auto with_reason = [&](std::string s) {
    if (!e.reason.empty()) s += ": " + e.reason;
    return s;
  };
  switch (e.kind) {
    case ErrorKind::endpoint_closed:
      return "endpoint closed";
    case ErrorKind::invalid_argument:
      return with_reason("invalid argument");
    case ErrorKind::system:
      return with_reason("system error");
    case ErrorKind::tls:
      return with_reason(with_code("TLS failure"));
    case ErrorKind::transport:
      return with_reason(with_code("transport error"));
    case ErrorKind::refused:
      return "connection refused by peer";
    case ErrorKind::peer_closed:
      return with_reason(with_code("connection closed by peer"));
    case ErrorKind::peer_error:
      return with_reason(with_code("connection aborted by peer"));
    case ErrorKind::local_closed:
      return with_code("connection closed locally");
    case ErrorKind::idle_timeout:
      return "idle timeout";
    case ErrorKind::stateless_reset:
      return "connection reset by peer (stateless reset)";
    case ErrorKind::handshake_timeout:
      return "handshake timeout";
    case ErrorKind::stream_reset:
      return with_code("stream reset by peer");
    case ErrorKind::stream_stopped:
      return with_code("stream stopped by peer");
    case ErrorKind::stream_closed:
      return "stream closed";
    case ErrorKind::unexpected_end:
      return "stream ended early";
    case ErrorKind::too_long:
      return "stream too long";
    case ErrorKind::datagrams_unsupported:
      return "datagrams unsupported";
    case ErrorKind::cancelled:
      return "operation cancelled";
  }
  return "unknown error";
}

// ---- Endpoint ----

Result<Endpoint> bind_for_testing(asio::any_io_executor executor,
                                  const asio::ip::udp::endpoint& local, Settings settings,
                                  Certificate certificate, bool skip_key_match) {
  if (settings.alpn.empty())
    return std::unexpected(detail::make_error(ErrorKind::invalid_argument, 0, "empty ALPN list"));
  auto tls = detail::TlsContext::create(certificate, settings.alpn, skip_key_match);
  if (!tls) return std::unexpected(tls.error());
  auto core = std::make_shared<detail::EndpointCore>(executor, std::move(settings), *tls);
  detail::abandon_at_shutdown(executor, core);
  auto& sock = core->socket;
  std::error_code ec;
  auto failed = [](std::error_code ec, SetupStep step) {
    Error e = detail::system_error(ec);
    e.step = step;
    return std::unexpected(std::move(e));
  };
  sock.open(local.protocol(), ec);
  if (ec) return failed(ec, SetupStep::socket);
  if (core->settings.socket_receive_buffer > 0)
    sock.set_option(asio::socket_base::receive_buffer_size(core->settings.socket_receive_buffer),
                    ec);
  if (core->settings.socket_send_buffer > 0)
    sock.set_option(asio::socket_base::send_buffer_size(core->settings.socket_send_buffer), ec);
  sock.non_blocking(true, ec);
  if (local.address().is_v4()) {
    int val = IP_PMTUDISC_DO;  // path-MTU probes need the don't-fragment bit
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &val, sizeof val);
  }
  int one = 1;  // receive offload: several packets per read; refused by old kernels, harmless
  ::setsockopt(sock.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one);
  sock.bind(local, ec);
  if (ec) return failed(ec, SetupStep::bind);
  core->local = sock.local_endpoint(ec);
  asio::post(core->strand, [core] { core->start_reading(); });
  Endpoint ep;
  ep.handle_ = std::make_shared<detail::EndpointHandle>(core);
  return ep;
}

void forget_connections_for_testing(const Endpoint& endpoint) {
  auto core = endpoint.handle_->core;
  std::promise<void> done;
  asio::post(core->strand, [&] {
    auto list = core->conns;
    for (auto& c : list) c->forget();
    done.set_value();
  });
  done.get_future().wait();
}

std::uint64_t sends_for_testing(const Endpoint& endpoint) {
  return endpoint.handle_->core->sends.load();
}

std::uint64_t reads_for_testing(const Endpoint& endpoint) {
  return endpoint.handle_->core->reads.load();
}

void run_on_strand_for_testing(const Endpoint& endpoint, const std::function<void()>& body) {
  auto core = endpoint.handle_->core;
  std::promise<void> done;
  asio::post(core->strand, [&] {
    body();
    done.set_value();
  });
  done.get_future().wait();
}

asio::awaitable<std::uint64_t> unacknowledged_for_testing(const Connection& connection) {
  if (!connection.handle_) co_return 0;
  auto c = connection.handle_->core;
  // A named operation: g++ 12 destroys the temporaries of a co_await expression twice, and the
  // lambda's copy of `c` would drop a reference to the connection that it never took.
  auto op = on_strand<std::uint64_t>(
      c->ep->strand,
      [c](Waiter<std::uint64_t> w) {
        ngtcp2_conn_stat st{};
        if (c->conn) ngtcp2_conn_get_conn_stat(c->conn, &st);
        w.complete(st.bytes_in_flight);
      },
      std::uint64_t{0});
  co_return co_await std::move(op);
}

std::uint64_t timer_wakeups_for_testing(const Connection& connection) {
  return connection.handle_ ? connection.handle_->core->timer_fires.load() : 0;
}

void drop_received_for_testing(const Endpoint& endpoint, double share, std::uint64_t seed) {
  auto core = endpoint.handle_->core;
  std::promise<void> done;
  asio::post(core->strand, [&] {
    core->drop_share = share;
    core->drop_state = seed;
    done.set_value();
  });
  done.get_future().wait();
}

Result<Endpoint> Endpoint::bind(asio::any_io_executor executor,
                                const asio::ip::udp::endpoint& local, Settings settings,
                                Certificate certificate) {
  return bind_for_testing(std::move(executor), local, std::move(settings), std::move(certificate),
                          false);
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const {
  return handle_ ? handle_->core->local : asio::ip::udp::endpoint{};
}

Result<Connection> Endpoint::connect(const asio::ip::udp::endpoint& remote,
                                     std::string_view server_name) {
  if (!handle_) return std::unexpected(no_handle());
  auto ep = handle_->core;
  if (ep->closed) return std::unexpected(detail::make_error(ErrorKind::endpoint_closed));
  if (remote.protocol() != ep->local.protocol() || remote.port() == 0)
    return std::unexpected(
        detail::make_error(ErrorKind::invalid_argument, 0, "address family or port"));
  auto c = std::make_shared<ConnCore>(ep, false, remote);
  auto handle = std::make_shared<detail::ConnHandle>(c);
  asio::post(ep->strand, [c, ep, name = std::string(server_name)] {
    if (ep->stopped) {
      c->enter_closed(detail::make_error(ErrorKind::endpoint_closed));
      c->state = ConnCore::State::finished;
      return;
    }
    ep->conns.push_back(c);
    if (auto r = c->start_client(name); !r) {
      c->fail(r.error(), false);
      return;
    }
    c->write();
  });
  return Connection(handle);
}

asio::awaitable<Result<Incoming>> Endpoint::accept() {
  // Not a coroutine itself: the endpoint serves from this call on, before the first wait.
  std::shared_ptr<detail::EndpointCore> core;
  if (handle_) {
    core = handle_->core;
    core->serving = true;
  }
  return [](std::shared_ptr<detail::EndpointCore> ep) -> asio::awaitable<Result<Incoming>> {
    if (!ep) co_return std::unexpected(no_handle());
    using R = Result<std::shared_ptr<detail::IncomingCore>>;
    auto op = on_strand<R>(
        ep->strand, [ep](Waiter<R> w) { ep->accept(std::move(w)); },
        R(std::unexpected(cancelled())));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    co_return Incoming(*r);
  }(std::move(core));
}

asio::awaitable<PendingAttempts> deliver_for_testing(
    const Endpoint& endpoint, std::vector<std::vector<std::uint8_t>> datagrams,
    asio::ip::udp::endpoint from) {
  auto ep = endpoint.handle_->core;
  using R = PendingAttempts;
  return on_strand<R>(
      ep->strand,
      [ep, datagrams = std::move(datagrams), from](Waiter<R> w) mutable {
        for (auto& d : datagrams) ep->dispatch(d.data(), d.size(), from);
        w.complete({ep->pending.size(), ep->pending_bytes});
      },
      R{});
}

void Endpoint::close_all(std::uint64_t code, std::string_view reason) {
  if (!handle_) return;
  auto ep = handle_->core;
  asio::post(ep->strand, [ep, code, r = std::string(reason)] { ep->close_all(code, r); });
}

// ---- Incoming ----

Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    refuse();
    core_ = std::move(o.core_);
  }
  return *this;
}

Incoming::~Incoming() { refuse(); }

asio::ip::udp::endpoint Incoming::remote_endpoint() const {
  return core_ ? core_->remote : asio::ip::udp::endpoint{};
}

Result<Connection> Incoming::accept() {
  if (!core_ || core_->decided.exchange(true)) return std::unexpected(no_handle());
  auto ep = core_->ep.lock();
  if (!ep) return std::unexpected(detail::make_error(ErrorKind::endpoint_closed));
  auto c = std::make_shared<ConnCore>(ep, true, core_->remote);
  auto handle = std::make_shared<detail::ConnHandle>(c);
  asio::post(ep->strand, [ep, c, in = core_] { ep->accept_incoming(in, c); });
  core_.reset();
  return Connection(handle);
}

void Incoming::refuse() {
  if (!core_) return;
  auto in = std::move(core_);
  if (in->decided.exchange(true)) return;
  if (auto ep = in->ep.lock()) asio::post(ep->strand, [ep, in] { ep->refuse(in); });
}

// ---- Connection ----

asio::awaitable<Result<void>> Connection::handshake() const {
  if (!handle_) co_return std::unexpected(no_handle());
  auto c = handle_->core;
  auto op = on_strand<Result<void>>(
      c->ep->strand,
      [c](Waiter<Result<void>> w) {
        if (c->state == ConnCore::State::established) return w.complete({});
        if (c->error) return w.complete(std::unexpected(*c->error));
        c->handshake_waiters.add(std::move(w));
      },
      Result<void>(std::unexpected(cancelled())));
  co_return co_await std::move(op);
}

namespace {

asio::awaitable<Result<StreamPtr>> stream_op(std::shared_ptr<ConnCore> c, bool open, bool bidi) {
  auto op = on_strand<Result<StreamPtr>>(
      c->ep->strand,
      [c, open, bidi](Waiter<Result<StreamPtr>> w) {
        if (open)
          c->open_stream(bidi, std::move(w));
        else
          c->accept_stream(bidi, std::move(w));
      },
      Result<StreamPtr>(std::unexpected(cancelled())));
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<Result<BidiStream>> Connection::open_bidi() const {
  if (!handle_) co_return std::unexpected(no_handle());
  auto op = stream_op(handle_->core, true, true);
  auto s = co_await std::move(op);
  if (!s) co_return std::unexpected(s.error());
  co_return BidiStream{SendStream(*s, *this), RecvStream(*s, *this)};
}

asio::awaitable<Result<BidiStream>> Connection::accept_bidi() const {
  if (!handle_) co_return std::unexpected(no_handle());
  auto op = stream_op(handle_->core, false, true);
  auto s = co_await std::move(op);
  if (!s) co_return std::unexpected(s.error());
  co_return BidiStream{SendStream(*s, *this), RecvStream(*s, *this)};
}

asio::awaitable<Result<SendStream>> Connection::open_uni() const {
  if (!handle_) co_return std::unexpected(no_handle());
  auto op = stream_op(handle_->core, true, false);
  auto s = co_await std::move(op);
  if (!s) co_return std::unexpected(s.error());
  co_return SendStream(*s, *this);
}

asio::awaitable<Result<RecvStream>> Connection::accept_uni() const {
  if (!handle_) co_return std::unexpected(no_handle());
  auto op = stream_op(handle_->core, false, false);
  auto s = co_await std::move(op);
  if (!s) co_return std::unexpected(s.error());
  co_return RecvStream(*s, *this);
}

asio::awaitable<Result<void>> Connection::send_datagram(std::span<const std::uint8_t> data) const {
  if (!handle_) co_return std::unexpected(no_handle());
  auto c = handle_->core;
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  auto op = on_strand<Result<void>>(
      c->ep->strand,
      [c, copy = std::move(copy)](Waiter<Result<void>> w) mutable {
        c->send_datagram(std::move(copy), std::move(w));
      },
      Result<void>(std::unexpected(cancelled())));
  co_return co_await std::move(op);
}

std::optional<Result<void>> Connection::try_send_datagram_now(
    std::span<const std::uint8_t> data) const {
  if (!handle_) return Result<void>(std::unexpected(no_handle()));
  auto c = handle_->core;
  std::unique_lock lock(c->ep->strand.mutex(), std::try_to_lock);
  if (!lock || !c->writes_nothing_else()) return std::nullopt;
  std::optional<Result<void>> out;
  auto state = std::make_shared<Waiter<Result<void>>::State>();
  state->complete = [&out](Result<void> r) { out = std::move(r); };
  c->ep->outside_strand = true;
  c->send_datagram(std::vector<std::uint8_t>(data.begin(), data.end()),
                   Waiter<Result<void>>(std::move(state)));
  c->ep->outside_strand = false;
  return out;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::recv_datagram() const {
  if (!handle_) co_return std::unexpected(no_handle());
  auto c = handle_->core;
  using R = Result<std::vector<std::uint8_t>>;
  auto op = on_strand<R>(
      c->ep->strand, [c](Waiter<R> w) { c->recv_datagram(std::move(w)); },
      R(std::unexpected(cancelled())));
  co_return co_await std::move(op);
}

std::size_t Connection::max_datagram_size() const {
  return handle_ ? handle_->core->max_dgram.load() : 0;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  if (!handle_) co_return std::unexpected(no_handle());
  auto c = handle_->core;
  using R = Result<std::vector<std::uint8_t>>;
  auto op = on_strand<R>(
      c->ep->strand,
      [c, label = std::string(label),
       ctx = std::vector<std::uint8_t>(context.begin(), context.end()), length](Waiter<R> w) {
        if (c->error) return w.complete(std::unexpected(*c->error));
        if (c->state != ConnCore::State::established || !c->tls)
          return w.complete(std::unexpected(
              detail::make_error(ErrorKind::invalid_argument, 0, "handshake not complete")));
        std::vector<std::uint8_t> out(length);
        int rv = gnutls_prf_rfc5705(c->tls, label.size(), label.data(), ctx.size(),
                                    reinterpret_cast<const char*>(ctx.data()), length,
                                    reinterpret_cast<char*>(out.data()));
        if (rv < 0)
          return w.complete(
              std::unexpected(detail::make_error(ErrorKind::tls, 0, gnutls_strerror(rv))));
        w.complete(std::move(out));
      },
      R(std::unexpected(cancelled())));
  co_return co_await std::move(op);
}

std::chrono::nanoseconds Connection::rtt() const {
  return std::chrono::nanoseconds(handle_ ? handle_->core->rtt_ns.load() : 0);
}

asio::ip::udp::endpoint Connection::remote_endpoint() const {
  return handle_ ? handle_->core->remote : asio::ip::udp::endpoint{};
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  if (!handle_) return;
  auto c = handle_->core;
  asio::post(c->ep->strand, [c, code, r = std::string(reason)]() mutable {
    c->request_close(code, std::move(r), false);
  });
}

std::optional<Error> Connection::close_error() const {
  if (!handle_) return no_handle();
  std::lock_guard lk(handle_->core->shared_mu);
  return handle_->core->shared_error;
}

asio::awaitable<Error> Connection::closed() const {
  if (!handle_) co_return no_handle();
  auto c = handle_->core;
  auto op = on_strand<Error>(
      c->ep->strand,
      [c](Waiter<Error> w) {
        if (c->error) return w.complete(*c->error);
        c->closed_waiters.add(std::move(w));
      },
      cancelled());
  co_return co_await std::move(op);
}

// ---- streams ----

void SendStream::release() {
  if (!stream_) return;
  auto s = std::move(stream_);
  auto c = conn_.handle_->core;
  asio::post(c->ep->strand, [c, s] { c->release_send(s); });
  conn_ = Connection();
}

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    stream_ = std::move(o.stream_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

std::int64_t SendStream::id() const { return stream_ ? stream_->id : -1; }

asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  if (!stream_) co_return std::unexpected(no_handle());
  auto c = conn_.handle_->core;
  auto op = on_strand<Result<void>>(
      c->ep->strand,
      [c, s = stream_, data](Waiter<Result<void>> w) { c->write_stream(s, data, std::move(w)); },
      Result<void>(std::unexpected(cancelled())));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::uint64_t>> SendStream::writable(std::uint64_t ahead) {
  if (!stream_) co_return std::unexpected(no_handle());
  auto c = conn_.handle_->core;
  using R = Result<std::uint64_t>;
  auto op = on_strand<R>(
      c->ep->strand,
      [c, s = stream_, ahead](Waiter<R> w) { c->wait_credit(s, ahead, std::move(w)); },
      R(std::unexpected(cancelled())));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> SendStream::finish() {
  if (!stream_) co_return std::unexpected(no_handle());
  auto c = conn_.handle_->core;
  auto op = on_strand<Result<void>>(
      c->ep->strand, [c, s = stream_](Waiter<Result<void>> w) { w.complete(c->finish_stream(s)); },
      Result<void>(std::unexpected(cancelled())));
  co_return co_await std::move(op);
}

void SendStream::reset(std::uint64_t code) {
  if (!stream_) return;
  auto c = conn_.handle_->core;
  asio::post(c->ep->strand, [c, s = stream_, code] { c->reset_stream(s, code); });
}

void RecvStream::release() {
  if (!stream_) return;
  auto s = std::move(stream_);
  auto c = conn_.handle_->core;
  asio::post(c->ep->strand, [c, s] { c->release_recv(s); });
  conn_ = Connection();
}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    stream_ = std::move(o.stream_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

std::int64_t RecvStream::id() const { return stream_ ? stream_->id : -1; }

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
  if (!stream_) co_return std::unexpected(no_handle());
  if (buffer.empty()) co_return 0;
  auto c = conn_.handle_->core;
  auto op = on_strand<Result<std::size_t>>(
      c->ep->strand,
      [c, s = stream_, buffer](Waiter<Result<std::size_t>> w) { c->read(s, buffer, std::move(w)); },
      Result<std::size_t>(std::unexpected(cancelled())));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto op = read_some(buffer.subspan(got));
    auto n = co_await std::move(op);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(detail::make_error(ErrorKind::unexpected_end));
    got += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + 64 * 1024);
    auto op = read_some(std::span(out).subspan(old));
    auto n = co_await std::move(op);
    if (!n) co_return std::unexpected(n.error());
    out.resize(old + *n);
    if (*n == 0) co_return out;
    if (out.size() > limit) co_return std::unexpected(detail::make_error(ErrorKind::too_long));
  }
}

void RecvStream::stop(std::uint64_t code) {
  if (!stream_) return;
  auto c = conn_.handle_->core;
  asio::post(c->ep->strand, [c, s = stream_, code] { c->stop_stream(s, code); });
}

}  // namespace quic
