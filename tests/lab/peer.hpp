#pragma once
// The lab's scripted peer: a device of its own, built from the program's own libraries, that
// does towards a real program what no real program sends on demand. Its two halves: the paired
// device (peer.cpp) and the unpaired host that floods connection attempts (peer_flood.cpp).

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lab_peer {

/// "ip" or "ip:port" (then `default_port`) as an endpoint; none for anything else.
std::optional<asio::ip::udp::endpoint> parse_target(std::string_view text,
                                                    std::uint16_t default_port);

/// Writes one line to standard output at once: the lab reads the tool line by line.
void say(std::string_view line);

/// Opens QUIC connections to `target` with the session's protocol, `parallel` at a time, for
/// `length`; on each one whose handshake completed it sends the identity proof of a key made for
/// that attempt, then closes it once the target gave up on it. Prints one "connect-flood" line.
/// Answers the exit status.
int run_connect_flood(const asio::ip::udp::endpoint& target, std::chrono::milliseconds length,
                      unsigned parallel);

}  // namespace lab_peer
