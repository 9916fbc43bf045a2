#include "pairing/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/io.hpp"
#include "util/wire.hpp"

namespace pairing {

namespace {

socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    s->sin6_scope_id = a.scope_id;
    return sizeof(sockaddr_in6);
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&out);
  s->sin_family = AF_INET;
  s->sin_port = htons(a.port);
  std::memcpy(&s->sin_addr, a.ip.data(), 4);
  return sizeof(sockaddr_in);
}

std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& in) {
  SocketAddress a;
  if (in.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
    return a;
  }
  if (in.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
    a.v6 = true;
    std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
    a.scope_id = s->sin6_scope_id;
    return a;
  }
  return std::nullopt;
}

// IPv4 in strict dotted-decimal form: four parts of 1 to 3 digits, no leading zeros.
bool parse_v4(std::string_view text, std::array<std::uint8_t, 16>& ip) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    std::uint32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) {
      v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && text[start] == '0')) return false;
    ip[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(v);
    ++part;
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

bool parse_v6(std::string_view text, std::array<std::uint8_t, 16>& ip, std::uint32_t& scope) {
  std::string host(text);
  scope = 0;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    std::string zone = host.substr(pct + 1);
    host.resize(pct);
    if (zone.empty()) return false;
    if (auto n = util::parse_port(zone)) {
      scope = *n;
    } else {
      scope = ::if_nametoindex(zone.c_str());
      if (scope == 0) return false;
    }
  }
  in6_addr addr{};
  if (::inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
  std::memcpy(ip.data(), &addr, 16);
  return true;
}

}  // namespace

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  return fmt::format("[{}]:{}", buf, port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto parts = util::split_host_port(text);
  if (!parts) return std::nullopt;
  SocketAddress a;
  a.port = parts->port;
  a.v6 = parts->bracketed;
  const bool parsed = a.v6 ? parse_v6(parts->host, a.ip, a.scope_id) : parse_v4(parts->host, a.ip);
  if (!parsed) return std::nullopt;
  return a;
}

std::optional<SocketAddress> SocketAddress::parse_ip(std::string_view text) {
  SocketAddress a;
  if (parse_v4(text, a.ip)) return a;
  if (parse_v6(text, a.ip, a.scope_id)) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

// ---- PairingStream ----

PairingStream::PairingStream(PairingStream&& other) noexcept
    : fd_(other.fd_),
      read_timeout_(other.read_timeout_),
      write_timeout_(other.write_timeout_),
      pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}

PairingStream& PairingStream::operator=(PairingStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
    read_timeout_ = other.read_timeout_;
    write_timeout_ = other.write_timeout_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

PairingStream::~PairingStream() { close(); }

void PairingStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

PairingResult<void> PairingStream::set_blocking() {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0)
    return std::unexpected(PairingError::io_errno(errno));
  return {};
}

PairingResult<void> PairingStream::set_nodelay() {
  int one = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
    return std::unexpected(PairingError::io_errno(errno));
  return {};
}

PairingResult<void> PairingStream::wait_for(short events, std::chrono::milliseconds timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline = deadline_;
  if (timeout.count() > 0) {
    auto own = std::chrono::steady_clock::now() + timeout;
    if (!deadline || own < *deadline) deadline = own;
  }
  if (!deadline) return {};
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return {};  // readable, writable or in error: the call itself reports which
    if (r == 0) return std::unexpected(PairingError::io_errno(ETIMEDOUT));
    if (errno != EINTR) return std::unexpected(PairingError::io_errno(errno));
  }
}

PairingResult<void> PairingStream::send_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (auto w = wait_for(POLLOUT, write_timeout_); !w) return w;
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PairingError::io_errno(errno));
    }
    if (n == 0) return std::unexpected(PairingError::io("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

PairingResult<std::size_t> PairingStream::receive_some(std::span<std::uint8_t> out) {
  for (;;) {
    if (auto w = wait_for(POLLIN, read_timeout_); !w) return std::unexpected(w.error());
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(PairingError::io_errno(errno));
  }
}

PairingResult<PairingStream> connect_stream(const SocketAddress& address,
                                            std::chrono::milliseconds timeout) {
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(address, sa);
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(PairingError::io_errno(errno));
  PairingStream stream(fd);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
  if (r < 0 && errno != EINPROGRESS && errno != EINTR)
    return std::unexpected(PairingError::io_errno(errno));
  if (r < 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(PairingError::io_errno(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return std::unexpected(PairingError::io_errno(errno));
      if (pr == 0) return std::unexpected(PairingError::io_errno(ETIMEDOUT));
      break;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) err = errno;
    if (err != 0) return std::unexpected(PairingError::io_errno(err));
  }
  if (auto b = stream.set_blocking(); !b) return std::unexpected(b.error());
  return stream;
}

// ---- ListeningSocket ----

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ListeningSocket::~ListeningSocket() { close(); }

void ListeningSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<ListeningSocket, std::string> ListeningSocket::bind(const SocketAddress& address) {
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(address, sa);
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(util::io_error_text(errno));
  ListeningSocket s(fd);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0 || ::listen(fd, 128) < 0)
    return std::unexpected(util::io_error_text(errno));
  return s;
}

std::expected<void, std::string> ListeningSocket::set_nonblocking() {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(util::io_error_text(errno));
  return {};
}

std::optional<SocketAddress> ListeningSocket::local_address() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return std::nullopt;
  return from_sockaddr(sa);
}

std::expected<ListeningSocket::Accepted, int> ListeningSocket::accept() {
  for (;;) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    auto peer = from_sockaddr(sa);
    return Accepted{PairingStream(fd), peer.value_or(SocketAddress{})};
  }
}

std::expected<ListeningSocket::Wake, int> ListeningSocket::wait_for_connection(
    const WakeSignal& wake) const {
  pollfd p[2] = {{wake.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) >= 0) break;
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (p[0].revents != 0) return Wake::signalled;
  // An error or hang-up on the listening socket also counts: the next accept reports it.
  return Wake::connection;
}

std::expected<WakeSignal, std::string> WakeSignal::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(util::io_error_text(errno));
  return WakeSignal(fd);
}

WakeSignal& WakeSignal::operator=(WakeSignal&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::signal() const {
  // The counter is never read, so it stays readable; a full counter is signalled already.
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

}  // namespace pairing
