#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/quic/core.hpp"

namespace quic::detail {
namespace {

constexpr std::size_t MAX_PENDING_ATTEMPTS = 64;
constexpr std::size_t MAX_PENDING_ATTEMPTS_PER_SOURCE = 8;
constexpr std::size_t MAX_PACKETS_PER_ATTEMPT = 16;
constexpr std::size_t MAX_PENDING_BYTES = std::size_t{4} << 20;
constexpr int READS_PER_TURN = 8;       // then ACKs and window updates go out
constexpr std::size_t RX_SLOT = 65536;  // one received message, a batch of offloaded packets

/// The endpoints of one execution context. Its shutdown runs when the context is destroyed,
/// before the handlers still queued in it are: an endpoint and its connections keep each other
/// alive until the connections have drained, which never happens once nothing runs the context.
class ShutdownRegistry final : public asio::execution_context::service {
 public:
  using key_type = ShutdownRegistry;
  static inline asio::execution_context::id id;

  explicit ShutdownRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<EndpointCore>& endpoint) {
    std::lock_guard lock(mutex_);
    std::erase_if(endpoints_, [](const auto& w) { return w.expired(); });
    endpoints_.push_back(endpoint);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<EndpointCore>> endpoints;
    {
      std::lock_guard lock(mutex_);
      endpoints.swap(endpoints_);
    }
    for (auto& weak : endpoints)
      if (auto endpoint = weak.lock()) endpoint->abandon();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<EndpointCore>> endpoints_;
};

}  // namespace

void abandon_at_shutdown(const asio::any_io_executor& executor,
                         const std::shared_ptr<EndpointCore>& endpoint) {
  auto& context = asio::query(executor, asio::execution::context);
  asio::use_service<ShutdownRegistry>(context).add(endpoint);
}

void EndpointCore::abandon() {
  stopped = true;
  closed = true;
  // Moved out first: destroying them may run destructors that reach back into this endpoint.
  auto dropped_conns = std::move(conns);
  auto dropped_routes = std::move(routes);
  auto dropped_pending = std::move(pending);
  auto dropped_incoming = std::move(incoming);
  auto dropped_acceptors = std::move(acceptors);
  conns.clear();
  routes.clear();
  pending.clear();
  incoming.clear();
  blocked_writers.clear();
  pending_tx.clear();
  for (auto& c : dropped_conns) c->abandon();
}

Error system_error(std::error_code ec) {
  Error e{ErrorKind::system, 0, ec.message(), ec};
  return e;
}

EndpointCore::EndpointCore(asio::any_io_executor ex, Settings s, std::shared_ptr<TlsContext> t)
    : strand(Strand::make(ex)),
      socket(strand),
      settings(std::move(s)),
      tls(std::move(t)),
      expiry_timer(strand),
      rxbuf(READS_PER_TURN * RX_SLOT) {
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret.data(), reset_secret.size());
  gnutls_rnd(GNUTLS_RND_RANDOM, token_secret.data(), token_secret.size());
}

EndpointHandle::~EndpointHandle() {
  auto c = core;
  c->handles--;
  asio::post(c->strand, [c] { c->handle_released(); });
}

void EndpointCore::start_reading() {
  if (reading || stopped) return;
  reading = true;
  socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code ec) {
    self->reading = false;
    if (ec || self->stopped) return;
    self->on_readable();
    self->start_reading();
  });
}

void EndpointCore::on_readable() {
  int fd = socket.native_handle();
  in_read_turn = true;
  struct EndTurn {
    EndpointCore& ep;
    ~EndTurn() {
      ep.in_read_turn = false;
      auto due = std::move(ep.write_after_reads);
      ep.write_after_reads.clear();
      const bool taken = std::exchange(ep.datagram_taken_in_turn, false);
      if (!taken) {
        for (auto& c : due) c->write();
        return;
      }
      // A turn whose ACKs are held has nothing to write: no handler is queued for it.
      if (due.empty()) return;
      // A datagram went to a waiting reader (the pointer receiver, which injects it): its
      // coroutine was queued on this thread while the turn ran, and the ACKs wait behind it,
      // so the move reaches the screen before the acknowledgement is encrypted and sent.
      asio::post(ep.strand, [due = std::move(due)] {
        for (auto& c : due) c->write();
      });
    }
  } end_turn{*this};
  // One call takes what the socket holds, up to a turn's worth: a call that returns fewer
  // messages found the socket empty, so a lone packet costs one read, not a second one that
  // finds nothing. A full turn may leave packets behind; the next wait sees them at once.
  std::array<asio::ip::udp::endpoint, READS_PER_TURN> from;
  std::array<iovec, READS_PER_TURN> iov{};
  using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
  alignas(cmsghdr) std::array<Control, READS_PER_TURN> ctrl{};
  std::array<mmsghdr, READS_PER_TURN> msgs{};
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    iov[i] = {rxbuf.data() + i * RX_SLOT, RX_SLOT};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = from[i].data();
    m.msg_namelen = static_cast<socklen_t>(from[i].capacity());
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    m.msg_control = ctrl[i].data();
    m.msg_controllen = ctrl[i].size();
  }
  int got;
  do {
    got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  reads.fetch_add(1, std::memory_order_relaxed);
  // Below zero: nothing to read, or a transient error such as an ICMP report.
  const auto messages = static_cast<std::size_t>(std::max(got, 0));
  for (std::size_t i = 0; i < messages && !stopped; ++i) {
    msghdr& m = msgs[i].msg_hdr;
    const std::size_t n = msgs[i].msg_len;
    from[i].resize(m.msg_namelen);
    // With receive offload the kernel hands over several packets of one sender at once, each
    // `seg` bytes long except the last.
    std::size_t seg = n;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(cm), sizeof v);
        if (v > 0) seg = static_cast<std::size_t>(v);
      }
    }
    std::uint8_t* data = rxbuf.data() + i * RX_SLOT;
    for (std::size_t off = 0; off < n && !stopped; off += seg)
      dispatch(data + off, std::min(seg, n - off), from[i]);
  }
}

void EndpointCore::dispatch(std::uint8_t* data, std::size_t len,
                            const asio::ip::udp::endpoint& from) {
  if (drop_share > 0) {
    // SplitMix64: the same seed drops the same packets of the same arrival order.
    std::uint64_t z = (drop_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    if (static_cast<double>(z >> 11) * 0x1.0p-53 < drop_share) return;
  }
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    std::uint8_t buf[256];
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                  vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send(buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), from, nullptr);
    return;
  }
  if (rv != 0) return;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = routes.find(key); it != routes.end()) {
    auto c = it->second;
    c->on_packet(data, len, from);
    return;
  }
  if (auto it = pending.find(key); it != pending.end()) {
    auto& in = *it->second;
    if (in.parked && in.packets.size() < MAX_PACKETS_PER_ATTEMPT &&
        pending_bytes + len <= MAX_PENDING_BYTES) {
      in.packets.emplace_back(data, data + len);
      in.bytes += len;
      pending_bytes += len;
    }
    return;
  }
  handle_unknown(data, len, from, vc);
}

void EndpointCore::handle_unknown_short(const std::uint8_t* data, std::size_t len,
                                        const asio::ip::udp::endpoint& from,
                                        const ngtcp2_version_cid& vc) {
  constexpr std::size_t TOKEN = NGTCP2_STATELESS_RESET_TOKENLEN;
  constexpr std::size_t SMALLEST_RESET = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + TOKEN;
  if (len < SMALLEST_RESET) return;
  const std::uint8_t* token = data + len - TOKEN;
  for (const auto& c : conns) {
    if (c->remote == from && c->has_reset_token(token)) {
      auto keep = c;
      keep->on_stateless_reset();
      return;
    }
  }
  // Only ids of our own length can be ours; the answer is always shorter than the packet, so
  // two endpoints that both lost a connection cannot keep answering each other.
  if (stopped || vc.dcidlen != CID_LEN || len <= SMALLEST_RESET) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - reset_window >= std::chrono::seconds(1)) {
    reset_window = now;
    resets_in_window = 0;
  }
  if (++resets_in_window > MAX_RESETS_PER_SECOND) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t reset_token[TOKEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(reset_token, reset_secret.data(),
                                                   reset_secret.size(), &cid) != 0)
    return;
  const std::size_t size = std::min<std::size_t>(len - 1, 64);
  std::uint8_t random[64];
  gnutls_rnd(GNUTLS_RND_NONCE, random, sizeof random);
  std::uint8_t buf[64];
  auto n = ngtcp2_pkt_write_stateless_reset(buf, size, reset_token, random, size - TOKEN);
  if (n > 0) send(buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), from, nullptr);
}

void EndpointCore::handle_unknown(std::uint8_t* data, std::size_t len,
                                  const asio::ip::udp::endpoint& from,
                                  const ngtcp2_version_cid& vc) {
  if ((data[0] & 0x80) == 0) {
    handle_unknown_short(data, len, from, vc);
    return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;  // not a client Initial: dropped
  // Checked before anything is kept, so that an Initial under a forged address costs nothing
  // but its answer.
  std::optional<ngtcp2_cid> original_dcid;
  if (!closed && serving && settings.validate_address) {
    original_dcid = validated(hd, from);
    if (!original_dcid) return;
  }
  auto in = std::make_shared<IncomingCore>();
  in->ep = weak_from_this();
  in->remote = from;
  in->hd = hd;
  in->hd.token = {nullptr, 0};  // points into the packet
  in->key.assign(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (original_dcid) {
    in->original_dcid = original_dcid;
    in->token.assign(hd.token.base, hd.token.base + hd.token.len);
  }
  auto source = pending_per_source.find(from.address());
  const bool full =
      pending.size() >= MAX_PENDING_ATTEMPTS || pending_bytes + len > MAX_PENDING_BYTES ||
      (source != pending_per_source.end() && source->second >= MAX_PENDING_ATTEMPTS_PER_SOURCE);
  if (closed || !serving || full) {
    in->decided = true;
    refuse(in);
    return;
  }
  in->packets.emplace_back(data, data + len);
  in->bytes = len;
  in->parked = true;
  in->expires = std::chrono::steady_clock::now() + settings.handshake_timeout;
  pending_bytes += len;
  pending_per_source[from.address()]++;
  pending[in->key] = in;
  incoming.push_back(in);
  arm_expiry();
  auto& waiters = acceptors.items();
  while (!waiters.empty() && !incoming.empty()) {
    waiters.front().step([&]() -> std::optional<Result<std::shared_ptr<IncomingCore>>> {
      auto x = incoming.front();
      incoming.pop_front();
      return x;
    });
    waiters.pop_front();
  }
}

std::optional<ngtcp2_cid> EndpointCore::validated(const ngtcp2_pkt_hd& hd,
                                                  const asio::ip::udp::endpoint& from) {
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    send_retry(hd, from);
    return std::nullopt;
  }
  // A Retry token lives as long as a handshake may take: its client has given up by then.
  const auto lifetime = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.handshake_timeout).count());
  ngtcp2_cid original{};
  if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret.data(),
                                       token_secret.size(), hd.version, from.data(),
                                       static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, lifetime,
                                       now_ns()) != 0) {
    // A client takes one Retry only, so a second one would not help it (RFC 9000 8.1.2).
    std::uint8_t buf[1500];
    auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n > 0) send(buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), from, nullptr);
    return std::nullopt;
  }
  return original;
}

// Stateless: all the endpoint needs to know again is sealed in the token.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from) {
  // Not queued behind a full socket: Initials under forged addresses would pile up there, and
  // a client that misses its Retry sends its Initial again.
  if (waiting_writable) return;
  ngtcp2_cid scid{};
  scid.datalen = CID_LEN;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token, token_secret.data(), token_secret.size(), hd.version, from.data(),
      static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, now_ns());
  if (tokenlen < 0) return;
  std::uint8_t buf[256];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenlen));
  if (n > 0) send(buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), from, nullptr);
}

void EndpointCore::accept(Waiter<Result<std::shared_ptr<IncomingCore>>> w) {
  auto take = [&]() -> std::optional<Result<std::shared_ptr<IncomingCore>>> {
    if (!incoming.empty()) {
      auto x = incoming.front();
      incoming.pop_front();
      return x;
    }
    if (closed) return std::unexpected(make_error(ErrorKind::endpoint_closed));
    return std::nullopt;
  };
  if (!w.step(take)) acceptors.add(std::move(w));
}

void EndpointCore::unpark(IncomingCore& in) {
  if (!in.parked) return;
  in.parked = false;
  pending_bytes -= in.bytes;
  in.bytes = 0;
  if (auto it = pending_per_source.find(in.remote.address()); it != pending_per_source.end())
    if (--it->second == 0) pending_per_source.erase(it);
}

void EndpointCore::arm_expiry() {
  if (expiry_armed || stopped) return;
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& [key, in] : pending)
    if (in->parked && !in->decided && (!first || in->expires < *first)) first = in->expires;
  if (!first) return;
  expiry_armed = true;
  expiry_timer.expires_at(*first);
  expiry_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->expiry_armed = false;
    if (ec || self->stopped) return;
    self->expire_pending();
  });
}

void EndpointCore::expire_pending() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<IncomingCore>> due;
  for (const auto& [key, in] : pending)
    if (in->parked && in->expires <= now) due.push_back(in);
  // An attempt the owner decided in the meantime is finished by that decision instead.
  for (auto& in : due)
    if (!in->decided.exchange(true)) refuse(in);
  arm_expiry();
}

void EndpointCore::accept_incoming(const std::shared_ptr<IncomingCore>& in,
                                   std::shared_ptr<ConnCore> c) {
  pending.erase(in->key);
  std::erase(incoming, in);
  unpark(*in);
  if (stopped) {
    c->enter_closed(make_error(ErrorKind::endpoint_closed));
    c->state = ConnCore::State::finished;
    return;
  }
  conns.push_back(c);
  if (auto r = c->start_server(*in); !r) {
    c->fail(r.error(), false);
    return;
  }
  for (auto& p : in->packets) {
    c->on_packet(p.data(), p.size(), in->remote);
    if (c->state != ConnCore::State::handshaking && c->state != ConnCore::State::established) break;
  }
  in->packets.clear();
  c->schedule_write();
}

void EndpointCore::refuse(const std::shared_ptr<IncomingCore>& in) {
  if (auto it = pending.find(in->key); it != pending.end() && it->second == in) pending.erase(it);
  std::erase(incoming, in);
  unpark(*in);
  in->packets.clear();
  if (stopped) return;
  std::uint8_t buf[1500];
  auto n =
      ngtcp2_crypto_write_connection_close(buf, sizeof buf, in->hd.version, &in->hd.scid,
                                           &in->hd.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0)
    send(buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), in->remote, nullptr);
}

void EndpointCore::close_all(std::uint64_t code, std::string reason) {
  closed = true;
  auto list = conns;
  for (auto& c : list) c->request_close(code, reason, false);
  auto queued = incoming;
  for (auto& in : queued) {
    in->decided = true;
    refuse(in);
  }
  acceptors.complete_all(std::unexpected(make_error(ErrorKind::endpoint_closed)));
  maybe_stop();
}

void EndpointCore::handle_released() {
  if (handles > 0) return;
  closed = true;
  auto queued = incoming;
  for (auto& in : queued) {
    in->decided = true;
    refuse(in);
  }
  acceptors.complete_all(std::unexpected(make_error(ErrorKind::endpoint_closed)));
  maybe_stop();
}

void EndpointCore::conn_finished(const std::shared_ptr<ConnCore>& c) {
  std::erase(conns, c);
  maybe_stop();
}

void EndpointCore::maybe_stop() {
  if (stopped || handles > 0 || !conns.empty()) return;
  stopped = true;
  std::error_code ec;
  socket.close(ec);
  expiry_timer.cancel();
  routes.clear();
  for (auto& [key, in] : pending) unpark(*in);
  pending.clear();
  incoming.clear();
}

namespace {

int send_one(int fd, const std::uint8_t* buf, std::size_t len, std::size_t seg,
             const asio::ip::udp::endpoint& to, bool gso) {
  msghdr msg{};
  iovec iov{const_cast<std::uint8_t*>(buf), len};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))]{};
  if (gso && len > seg) {
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto s = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s, sizeof s);
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

}  // namespace

bool EndpointCore::send(const std::uint8_t* buf, std::size_t len, std::size_t seg,
                        const asio::ip::udp::endpoint& to, ConnCore* c) {
  if (stopped) return true;
  sends.fetch_add(1, std::memory_order_relaxed);
  auto queue = [&] {
    pending_tx.push_back({{buf, buf + len}, seg, to});
    if (c) blocked_writers.push_back(c->weak_from_this());
    wait_writable();
    return false;
  };
  if (waiting_writable) return queue();
  int fd = socket.native_handle();
  int err = send_one(fd, buf, len, seg, to, gso);
  if ((err == EIO || err == EINVAL) && gso && len > seg) {
    gso = false;  // the kernel or device refuses segmentation offload: send one by one
    err = 0;
  }
  if (!gso && len > seg) {
    for (std::size_t off = 0; off < len; off += seg) {
      std::size_t k = std::min(seg, len - off);
      err = send_one(fd, buf + off, k, k, to, false);
      if (err == EAGAIN || err == EWOULDBLOCK) {
        buf += off;
        len -= off;
        return queue();
      }
    }
    return true;
  }
  if (err == EAGAIN || err == EWOULDBLOCK) return queue();
  return true;  // other errors lose the packet; QUIC recovers it
}

void EndpointCore::wait_writable() {
  if (waiting_writable) return;
  waiting_writable = true;
  socket.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](std::error_code ec) {
    self->waiting_writable = false;
    if (ec || self->stopped) {
      self->pending_tx.clear();
      return;
    }
    auto q = std::move(self->pending_tx);
    self->pending_tx.clear();
    while (!q.empty()) {
      auto p = std::move(q.front());
      q.pop_front();
      if (!self->send(p.data.data(), p.data.size(), p.seg, p.to, nullptr)) {
        auto& rest = self->pending_tx;
        rest.insert(rest.end(), std::make_move_iterator(q.begin()),
                    std::make_move_iterator(q.end()));
        return;
      }
    }
    auto writers = std::move(self->blocked_writers);
    self->blocked_writers.clear();
    for (auto& w : writers)
      if (auto c = w.lock()) c->schedule_write();
  });
}

}  // namespace quic::detail
