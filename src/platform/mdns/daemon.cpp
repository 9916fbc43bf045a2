#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/mdns/engine.hpp"
#include "platform/mdns/mdns.hpp"
#include "util/io.hpp"
#include "util/thread.hpp"

namespace mdns {
namespace {

constexpr std::size_t MAX_PACKET = 9000;  // bytes: the largest multicast DNS message
constexpr int MAX_READS_PER_WAKE = 64;
const in_addr GROUP = [] {
  in_addr a{};
  inet_pton(AF_INET, "224.0.0.251", &a);
  return a;
}();

std::string os_error(const std::string& what) { return what + ": " + util::io_error_text(errno); }

struct Received {
  std::vector<std::uint8_t> bytes;
  asio::ip::udp::endpoint from;
  unsigned interface_index = 0;
  bool to_group = false;  // sent to 224.0.0.251, not to us alone
};

}  // namespace

struct Daemon::Impl {
  DaemonOptions options;
  int fd = -1;
  int wake_fd = -1;
  std::thread thread;

  std::mutex mutex;  // guards everything below
  Engine engine;
  bool stop_requested = false;
  bool stopped = false;
  std::vector<std::shared_ptr<Channel<DaemonEvent>>> monitors;
  std::map<std::string, std::vector<std::shared_ptr<Channel<BrowseEvent>>>> browsers;
  std::set<unsigned> joined;
  std::vector<NetworkInterface> interfaces;  // the last list read
  std::string last_error;

  explicit Impl(DaemonOptions o, std::uint32_t seed) : options(std::move(o)), engine(seed) {}

  ~Impl() {
    if (fd >= 0) close(fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }

  void report_error_locked(std::string text) {
    if (text == last_error) return;
    last_error = text;
    for (auto& m : monitors) m->send(DaemonEvent{DaemonEvent::Kind::error, std::move(text), ""});
  }

  // Joins the group on interfaces that became usable and leaves it on those that went away.
  void refresh_interfaces_locked(const std::vector<NetworkInterface>& all) {
    interfaces = all;
    std::set<unsigned> usable;
    for (const auto& i : all)
      if (i.usable()) usable.insert(i.index);
    for (unsigned index : usable) {
      if (joined.count(index)) continue;
      ip_mreqn req{};
      req.imr_multiaddr = GROUP;
      req.imr_ifindex = static_cast<int>(index);
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0 &&
          errno != EADDRINUSE) {
        report_error_locked(os_error("joining 224.0.0.251"));
        continue;
      }
      joined.insert(index);
    }
    for (auto it = joined.begin(); it != joined.end();) {
      if (usable.count(*it)) {
        ++it;
        continue;
      }
      ip_mreqn req{};
      req.imr_multiaddr = GROUP;
      req.imr_ifindex = static_cast<int>(*it);
      setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req);  // may be gone already
      it = joined.erase(it);
    }
    std::vector<NetworkInterface> kept;
    for (const auto& i : all)
      if (joined.count(i.index)) kept.push_back(i);
    engine.set_interfaces(kept, std::chrono::steady_clock::now());
  }

  void send_locked(const Outgoing& out) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (out.unicast_to) {
      if (!out.unicast_to->address().is_v4()) return;
      to.sin_port = htons(out.unicast_to->port());
      const auto b = out.unicast_to->address().to_v4().to_bytes();
      std::memcpy(&to.sin_addr, b.data(), 4);
    } else {
      to.sin_port = htons(options.port);
      to.sin_addr = GROUP;
      ip_mreqn req{};
      req.imr_ifindex = static_cast<int>(out.interface_index);
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
        report_error_locked(os_error("choosing the sending interface"));
        return;
      }
    }
    if (sendto(fd, out.bytes.data(), out.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // a full queue drops the packet
      report_error_locked(os_error("sending"));
      return;
    }
    last_error.clear();
  }

  void flush_locked() {
    for (const auto& out : engine.take_outgoing()) send_locked(out);
    for (auto& e : engine.take_events()) {
      if (auto* d = std::get_if<DaemonEvent>(&e.event)) {
        for (auto& m : monitors) m->send(*d);
      } else if (auto it = browsers.find(e.browse_key); it != browsers.end()) {
        for (auto& b : it->second) b->send(std::get<BrowseEvent>(e.event));
      }
    }
  }

  std::vector<Received> read_all() {
    std::vector<Received> out;
    for (int n = 0; n < MAX_READS_PER_WAKE; ++n) {
      std::vector<std::uint8_t> buf(MAX_PACKET);
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT);
      if (got < 0) break;
      if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
      Received r;
      buf.resize(static_cast<std::size_t>(got));
      r.bytes = std::move(buf);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &from.sin_addr, 4);
      r.from = asio::ip::udp::endpoint(asio::ip::address_v4(b), ntohs(from.sin_port));
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          r.interface_index = static_cast<unsigned>(info.ipi_ifindex);
          r.to_group = info.ipi_addr.s_addr == GROUP.s_addr;
        }
      out.push_back(std::move(r));
    }
    return out;
  }

  void run() {
    auto next_poll = std::chrono::steady_clock::now() + options.interface_poll;
    for (;;) {
      int timeout_ms = -1;
      {
        std::lock_guard lock(mutex);
        if (stop_requested) break;
        auto deadline = engine.next_deadline();
        if (!deadline || *deadline > next_poll) deadline = next_poll;
        const auto now = std::chrono::steady_clock::now();
        timeout_ms =
            *deadline <= now
                ? 0
                : static_cast<int>(
                      std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0 && errno != EINTR) {
        std::lock_guard lock(mutex);
        report_error_locked(os_error("waiting for packets"));
        break;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = read(wake_fd, &count, sizeof count);
      }
      std::vector<Received> packets;
      if (fds[0].revents & POLLIN) packets = read_all();
      std::optional<std::expected<std::vector<NetworkInterface>, std::string>> listed;
      if (std::chrono::steady_clock::now() >= next_poll) {
        listed = options.interfaces->list();
        next_poll = std::chrono::steady_clock::now() + options.interface_poll;
      }
      std::lock_guard lock(mutex);
      if (listed) {
        if (*listed)
          refresh_interfaces_locked(**listed);
        else
          report_error_locked("listing interfaces: " + listed->error());
      }
      const auto now = std::chrono::steady_clock::now();
      for (const auto& p : packets)
        if (from_link(p.from.address().to_v4(), p.to_group, p.interface_index, interfaces))
          engine.on_packet(p.bytes, p.from, p.interface_index, now);
      engine.tick(now);
      flush_locked();
    }
    std::lock_guard lock(mutex);
    engine.shutdown(std::chrono::steady_clock::now());
    flush_locked();
    for (auto& m : monitors) m->close();
    for (auto& [k, list] : browsers)
      for (auto& b : list) b->close();
    stopped = true;
  }
};

std::expected<std::unique_ptr<Daemon>, std::string> Daemon::create(DaemonOptions options) {
  if (!options.interfaces) options.interfaces = std::make_shared<SystemInterfaceProvider>();
  std::uint32_t seed = options.seed;
  if (seed == 0) seed = std::random_device{}();
  auto impl = std::make_shared<Impl>(options, seed);
  impl->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) return std::unexpected(os_error("socket"));
  const int on = 1;
  const unsigned char loop = 1;
  const unsigned char ttl = 255;  // receivers may check that a packet never left the link
  if (setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(impl->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      setsockopt(impl->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      setsockopt(impl->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      setsockopt(impl->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    return std::unexpected(os_error("socket option"));
  const int unicast_ttl = 255;
  setsockopt(impl->fd, IPPROTO_IP, IP_TTL, &unicast_ttl, sizeof unicast_ttl);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(os_error("binding UDP port " + std::to_string(options.port)));
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected(os_error("eventfd"));
  auto listed = options.interfaces->list();
  if (!listed) return std::unexpected("listing interfaces: " + listed.error());
  {
    std::lock_guard lock(impl->mutex);
    impl->refresh_interfaces_locked(*listed);
    impl->engine.take_events();  // the first interface list is not a change
  }
  try {
    impl->thread = util::spawn_named_thread("marlune-mdns-daemon", [impl] { impl->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("starting the daemon thread: ") + e.what());
  }
  return std::unique_ptr<Daemon>(new Daemon(std::move(impl)));
}

Daemon::~Daemon() {
  (void)shutdown();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<Receiver<DaemonEvent>, std::string> Daemon::monitor() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stop_requested) return std::unexpected(std::string("daemon is shut down"));
  auto ch = std::make_shared<Channel<DaemonEvent>>();
  impl_->monitors.push_back(ch);
  return Receiver<DaemonEvent>(ch);
}

std::expected<Receiver<BrowseEvent>, std::string> Daemon::browse(std::string_view service_type) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stop_requested) return std::unexpected(std::string("daemon is shut down"));
  auto ok = impl_->engine.browse(service_type, std::chrono::steady_clock::now());
  if (!ok) return std::unexpected(ok.error());
  auto ch = std::make_shared<Channel<BrowseEvent>>();
  impl_->browsers[Name::parse(service_type)->key()].push_back(ch);
  impl_->wake();
  return Receiver<BrowseEvent>(ch);
}

std::expected<void, std::string> Daemon::register_service(const ServiceInfo& info) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stop_requested) return std::unexpected(std::string("daemon is shut down"));
  auto ok = impl_->engine.register_service(info, std::chrono::steady_clock::now());
  impl_->wake();
  return ok;
}

std::expected<void, std::string> Daemon::verify(std::string_view full_name,
                                                std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stop_requested) return std::unexpected(std::string("daemon is shut down"));
  auto ok = impl_->engine.verify(full_name, timeout, std::chrono::steady_clock::now());
  impl_->wake();
  return ok;
}

std::expected<void, std::string> Daemon::shutdown() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stop_requested) return std::unexpected(std::string("daemon is already shut down"));
  impl_->stop_requested = true;
  impl_->wake();
  return {};
}

}  // namespace mdns
