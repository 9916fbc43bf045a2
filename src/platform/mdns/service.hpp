#pragma once
// The values the daemon takes and reports: service records, TXT properties, resolved
// instances and the events of the monitor and browse channels.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdns/message.hpp"

namespace mdns {

inline constexpr std::uint32_t HOST_TTL = 120;      // s: SRV, A and AAAA records
inline constexpr std::uint32_t SERVICE_TTL = 4500;  // s: PTR and TXT records

/// One service this host advertises.
class ServiceInfo {
 public:
  /// Checks and builds a record: type like "_x._udp.local.", instance name of 1 to 63 bytes,
  /// host name under "local.", TXT keys of printable ASCII without '=' and entries of at most
  /// 255 bytes. Names may be given with or without their final dot.
  static std::expected<ServiceInfo, std::string> create(std::string_view service_type,
                                                        std::string_view instance_name,
                                                        std::string_view host_name,
                                                        std::vector<asio::ip::address> addresses,
                                                        std::uint16_t port,
                                                        std::map<std::string, std::string> txt);

  /// Advertise the addresses of every interface the record is sent on, following their
  /// changes, besides the addresses given.
  void enable_automatic_addresses() { automatic_addresses_ = true; }

  const Name& type() const { return type_; }
  const std::string& instance_name() const { return instance_; }
  const Name& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::vector<asio::ip::address>& addresses() const { return addresses_; }
  const std::map<std::string, std::string>& txt() const { return txt_; }
  bool automatic_addresses() const { return automatic_addresses_; }
  /// Instance, type and domain: "Marlune-0123._marlune._udp.local.".
  Name full_name() const { return type_.prepend(instance_); }

 private:
  Name type_;
  std::string instance_;
  Name host_;
  std::uint16_t port_ = 0;
  std::vector<asio::ip::address> addresses_;
  std::map<std::string, std::string> txt_;
  bool automatic_addresses_ = false;
};

/// One "key" or "key=value" entry of a TXT record. The value holds raw bytes.
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;  // none for a key without '='
  bool operator==(const TxtProperty&) const = default;
};

/// The entries of a TXT record; keys are looked up without regard to ASCII case and the first
/// entry of a key wins.
class TxtProperties {
 public:
  TxtProperties() = default;
  /// From the strings of a TXT record; empty strings and strings starting with '=' are skipped.
  static TxtProperties from_strings(const std::vector<std::string>& strings);
  const TxtProperty* get(std::string_view key) const;
  const std::vector<TxtProperty>& entries() const { return entries_; }
  bool operator==(const TxtProperties&) const = default;

 private:
  std::vector<TxtProperty> entries_;
};

/// An address as the browser learnt it, with the interface the answer came in on.
struct ScopedAddress {
  asio::ip::address address;
  unsigned interface_index = 0;
  std::string interface_name;
  bool operator==(const ScopedAddress&) const = default;
};

/// Everything known of one instance once its SRV, TXT and at least one address are in.
struct ResolvedService {
  std::string full_name;  // presentation text, as announced
  std::string host_name;  // SRV target, presentation text
  std::uint16_t port = 0;
  TxtProperties txt;
  std::vector<ScopedAddress> addresses;  // ordered by address bytes
  bool operator==(const ResolvedService&) const = default;
};

struct BrowseEvent {
  enum class Kind { search_started, found, resolved, removed, search_stopped };
  Kind kind = Kind::search_started;
  std::string service_type;                // presentation text
  std::string full_name;                   // for found, resolved and removed
  std::optional<ResolvedService> service;  // for resolved
};

struct DaemonEvent {
  enum class Kind {
    announced,           // a service was announced on an interface (text: full name)
    error,               // text: what failed
    interfaces_changed,  // text: the interface names now in use, comma separated
  };
  Kind kind = Kind::error;
  std::string text;
  std::string interface_name;  // for announced
};

}  // namespace mdns
