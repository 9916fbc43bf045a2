#pragma once
// Which addresses the transport talks to, how an endpoint text is read, and how a key given by
// another service (device id, discovery id, session id or name) finds a session.

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <optional>
#include <string_view>

#include "transport/views.hpp"

namespace transport {

/// True for the private, loopback and link-local ranges the transport accepts: 10/8,
/// 172.16/12, 192.168/16, 127/8, 169.254/16, ::1, fe80::/10 and fc00::/7. An IPv4 address in
/// IPv6 form is not one of them.
bool is_lan_address(const asio::ip::address& address);

/// "1.2.3.4:5" or "[::1]:5" as a socket address; nothing for any other text.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

/// The key names the session byte for byte: its device id, discovery id or session id.
bool exact_peer_match(const TransportSessionView& view, std::string_view key);

/// The key names the session loosely: device id or discovery id equal ignoring ASCII case or
/// one a prefix of the other; session id equal ignoring ASCII case; with `by_name`, the remote
/// name equal ignoring ASCII case. An absent field never matches.
bool loose_peer_match(const TransportSessionView& view, std::string_view key, bool by_name);

}  // namespace transport
