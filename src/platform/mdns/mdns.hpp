#pragma once
// Our multicast DNS daemon (responder and browser for DNS service discovery) on one IPv4
// socket. Calls may come from any thread; events arrive on channels that plain threads read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mdns/channel.hpp"
#include "platform/mdns/interfaces.hpp"
#include "platform/mdns/service.hpp"

namespace mdns {

struct DaemonOptions {
  std::uint16_t port = 5353;
  /// Where interfaces and addresses come from; the system's when empty.
  std::shared_ptr<InterfaceProvider> interfaces;
  /// How often the interface list is read again to follow address changes.
  std::chrono::milliseconds interface_poll{5000};
  /// Seeds the response delays and refresh jitter; 0 draws a random seed.
  std::uint32_t seed = 0;
};

class Daemon {
 public:
  /// Binds 0.0.0.0:port (address and port reuse on), joins 224.0.0.251 on every usable
  /// interface and starts the socket thread. Fails with the system's error text.
  static std::expected<std::unique_ptr<Daemon>, std::string> create(DaemonOptions options = {});
  /// Shuts down (goodbyes included) and waits for the socket thread.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// A new channel of daemon events (announcements, errors, interface changes).
  std::expected<Receiver<DaemonEvent>, std::string> monitor();
  /// Starts browsing one service type ("_x._udp.local."); its events come on the channel.
  std::expected<Receiver<BrowseEvent>, std::string> browse(std::string_view service_type);
  /// Advertises a service; one with the same full name is replaced and announced anew.
  std::expected<void, std::string> register_service(const ServiceInfo& info);
  /// Asks a known instance again; it is reported removed when nothing answers in time.
  std::expected<void, std::string> verify(std::string_view full_name,
                                          std::chrono::milliseconds timeout);
  /// Sends goodbyes (TTL 0) for every service and closes every channel, without waiting.
  std::expected<void, std::string> shutdown();

  struct Impl;

 private:
  explicit Daemon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mdns
