#pragma once
// The responder and browser as one state machine without I/O: calls and received packets go
// in, packets to send and events come out, and tick(now) runs whatever is due. The daemon
// drives it from its socket thread; tests drive it with a fake clock.

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/mdns/interfaces.hpp"
#include "platform/mdns/message.hpp"
#include "platform/mdns/service.hpp"

namespace mdns {

using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr std::uint16_t MDNS_PORT = 5353;

/// One packet to send: to the multicast group on an interface, or to one peer.
struct Outgoing {
  std::vector<std::uint8_t> bytes;
  unsigned interface_index = 0;
  std::optional<asio::ip::udp::endpoint> unicast_to;
};

/// An event with the browse it belongs to (the lower-cased service type; empty for the monitor).
struct EngineEvent {
  std::string browse_key;
  std::variant<DaemonEvent, BrowseEvent> event;
};

class Engine {
 public:
  explicit Engine(std::uint32_t seed = 0);

  /// The interfaces to work on (only usable ones are kept). A change re-announces every
  /// service and says goodbye to addresses that went away.
  void set_interfaces(const std::vector<NetworkInterface>& interfaces, TimePoint now);
  /// Advertises a service; a service with the same full name is replaced.
  std::expected<void, std::string> register_service(ServiceInfo info, TimePoint now);
  /// Starts looking for instances of one service type.
  std::expected<void, std::string> browse(std::string_view service_type, TimePoint now);
  /// Asks an instance again; it is reported removed when nothing answers within the timeout.
  std::expected<void, std::string> verify(std::string_view full_name,
                                          std::chrono::milliseconds timeout, TimePoint now);
  /// Goodbyes for every service, search stopped for every browse; later calls fail.
  void shutdown(TimePoint now);
  bool is_shut_down() const { return shut_down_; }

  /// One received datagram; anything malformed or not meant for us is dropped.
  void on_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                 unsigned interface_index, TimePoint now);
  void tick(TimePoint now);
  /// When tick next has something to do; none while idle.
  std::optional<TimePoint> next_deadline() const;

  std::vector<Outgoing> take_outgoing();
  std::vector<EngineEvent> take_events();

  std::size_t cache_size() const { return cache_.size(); }
  std::uint64_t dropped_packets() const { return dropped_; }

 private:
  struct Own {
    ServiceInfo info;
    std::vector<TimePoint> announce_at;
    std::set<unsigned> announced_on;
  };
  struct CacheEntry {
    ResourceRecord rr;
    TimePoint received;
    TimePoint expires;
    std::uint32_t ttl = 0;  // s, as received but at most MAX_RECEIVED_TTL
    unsigned interface_index = 0;
    asio::ip::address source;  // the sender it was last counted against
    int refresh_stage = 0;
    double jitter = 0;  // fraction of the TTL added to each refresh point
  };
  struct Instance {
    std::string full_name;
    Name name;
    std::optional<ResolvedService> resolved;
    TimePoint next_query;
    std::chrono::milliseconds query_interval{1000};
  };
  struct Browse {
    Name type;
    TimePoint next_query;
    std::chrono::milliseconds interval{1000};
    std::map<std::string, Instance> instances;
  };
  struct Verify {
    Name instance;
    TimePoint started;
    TimePoint deadline;
  };
  struct Pending {
    unsigned interface_index = 0;
    TimePoint at;
    std::vector<ResourceRecord> answers;
  };
  struct QueuedQuestion {
    Question question;
    bool known_answers = true;
  };

  const NetworkInterface* find_interface(unsigned index) const;
  std::vector<ResourceRecord> own_records(const Own& own, const NetworkInterface& ifc) const;
  void send_goodbyes_for_vanished(const std::map<unsigned, std::vector<ResourceRecord>>& before,
                                  const std::map<unsigned, std::vector<ResourceRecord>>& after);
  std::map<unsigned, std::vector<ResourceRecord>> records_by_interface(const Own& own) const;
  void send_response(unsigned interface_index, std::vector<ResourceRecord> answers,
                     std::vector<ResourceRecord> additionals, TimePoint now, bool rate_limit);
  void send_message(const Message& m, unsigned interface_index,
                    std::optional<asio::ip::udp::endpoint> to);
  void handle_query(const Message& m, const asio::ip::udp::endpoint& from, unsigned iface,
                    TimePoint now);
  void handle_response(const Message& m, const asio::ip::address& source, unsigned iface,
                       TimePoint now);
  bool wanted(const ResourceRecord& rr, const std::set<std::string>& srv_targets) const;
  void update_views(TimePoint now);
  std::optional<ResolvedService> resolve(const Instance& inst) const;
  void send_queries(TimePoint now);
  std::chrono::milliseconds random_delay(int low_ms, int high_ms);
  void event(std::string browse_key, std::variant<DaemonEvent, BrowseEvent> e);

  std::mt19937 rng_;
  bool shut_down_ = false;
  std::vector<NetworkInterface> interfaces_;
  std::map<std::string, Own> own_;  // by lower-cased full name
  std::map<std::pair<unsigned, std::string>, TimePoint> last_multicast_;
  std::vector<Pending> pending_;
  std::map<std::string, CacheEntry> cache_;  // by record key
  std::set<std::pair<std::string, std::uint16_t>> interesting_;
  std::map<std::string, Browse> browses_;  // by lower-cased type
  std::vector<Verify> verifies_;
  std::vector<QueuedQuestion> queued_;
  std::vector<Outgoing> outgoing_;
  std::vector<EngineEvent> events_;
  std::uint64_t dropped_ = 0;
  std::string last_error_;
};

}  // namespace mdns
