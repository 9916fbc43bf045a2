#pragma once

// Hooks for the QUIC layer's own tests; never used by the program.

#include "platform/quic/quic.hpp"

namespace quic {

/// Like Endpoint::bind, but `skip_key_match` lets the certificate be paired with another key, so
/// the server's CertificateVerify signature does not match its certificate.
Result<Endpoint> bind_for_testing(asio::any_io_executor executor,
                                  const asio::ip::udp::endpoint& local, Settings settings,
                                  Certificate certificate, bool skip_key_match);

/// The attempts waiting for a decision and the bytes of their packets.
struct PendingAttempts {
  std::size_t attempts = 0;
  std::size_t bytes = 0;
};
/// Handles `datagrams` as if they had arrived from `from`, then answers what is pending.
asio::awaitable<PendingAttempts> deliver_for_testing(
    const Endpoint& endpoint, std::vector<std::vector<std::uint8_t>> datagrams,
    asio::ip::udp::endpoint from);

/// Drops every connection of the endpoint without a word to the peers, as a process that lost
/// its state would; later packets of those connections are unknown to the endpoint. Blocks
/// until done; never call it on the endpoint's own threads.
void forget_connections_for_testing(const Endpoint& endpoint);

/// How often the connection's expiry timer has woken it so far.
std::uint64_t timer_wakeups_for_testing(const Connection& connection);

/// The bytes the connection has sent that the peer has not acknowledged yet.
asio::awaitable<std::uint64_t> unacknowledged_for_testing(const Connection& connection);

/// How many packets (or batches of them) the endpoint has handed to its socket so far.
std::uint64_t sends_for_testing(const Endpoint& endpoint);

/// How many times the endpoint has read its socket so far.
std::uint64_t reads_for_testing(const Endpoint& endpoint);

/// Runs `body` on the endpoint's strand, as one of its handlers, and waits for it. Blocks like
/// the call above.
void run_on_strand_for_testing(const Endpoint& endpoint, const std::function<void()>& body);

/// From now on drops `share` (0..1) of the UDP packets the endpoint receives, picked by a
/// generator seeded with `seed`; 1.0 cuts the link, 0 heals it. Blocks like the call above.
void drop_received_for_testing(const Endpoint& endpoint, double share, std::uint64_t seed);

}  // namespace quic
