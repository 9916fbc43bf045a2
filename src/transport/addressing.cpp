#include "transport/addressing.hpp"

#include <string>

#include "util/text.hpp"
#include "util/wire.hpp"

namespace transport {
namespace {

bool in_v4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return util::ascii_iequals(a, b);
}

bool loose_id(const std::optional<std::string>& field, std::string_view key) {
  if (!field) return false;
  std::string_view f = *field;
  return equal_ignoring_case(f, key) || f.starts_with(key) || key.starts_with(f);
}

}  // namespace

bool is_lan_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    auto a = address.to_v4();
    return in_v4(a, 0x0A000000, 8) || in_v4(a, 0xAC100000, 12) || in_v4(a, 0xC0A80000, 16) ||
           in_v4(a, 0x7F000000, 8) || in_v4(a, 0xA9FE0000, 16);
  }
  auto bytes = address.to_v6().to_bytes();
  if (address.to_v6().is_loopback()) return true;
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return (bytes[0] & 0xFE) == 0xFC;                                // fc00::/7
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  auto parts = util::split_host_port(text);
  if (!parts) return std::nullopt;
  // A zone index ("%eth0") is not part of the written form.
  if (parts->host.find('%') != std::string_view::npos) return std::nullopt;
  std::error_code parse_error;
  auto address = asio::ip::make_address(std::string(parts->host), parse_error);
  if (parse_error || address.is_v6() != parts->bracketed) return std::nullopt;
  return asio::ip::udp::endpoint(address, parts->port);
}

bool exact_peer_match(const TransportSessionView& view, std::string_view key) {
  return (view.remote_device_id && *view.remote_device_id == key) ||
         (view.discovery_id && *view.discovery_id == key) || view.session_id == key;
}

bool loose_peer_match(const TransportSessionView& view, std::string_view key, bool by_name) {
  return loose_id(view.remote_device_id, key) || loose_id(view.discovery_id, key) ||
         equal_ignoring_case(view.session_id, key) ||
         (by_name && view.remote_name && equal_ignoring_case(*view.remote_name, key));
}

}  // namespace transport
