// The unpaired host: trusts nobody and is trusted by nobody. It opens QUIC connections to the
// program's session port as fast as the program lets it, as a busy network's other hosts do,
// and on each one it sends the identity proof of a key made for that attempt alone.

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "peer.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/runtime/runtime.hpp"
#include "transport/auth_stream.hpp"
#include "transport/endpoint.hpp"
#include "util/random.hpp"

namespace lab_peer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// An attempt that began just before the end still gets this long to finish its handshake.
constexpr auto LAST_HANDSHAKE_GRACE = 2s;

struct Counts {
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> handshakes{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> proofs{0};
};

/// Sends the proof of a fresh identity, then waits until the program gives up on the
/// connection (it answers no proof it does not trust). True when the proof went out.
asio::awaitable<bool> prove_a_stranger(const quic::Connection& connection) {
  auto binding = co_await transport::export_channel_binding(connection);
  if (!binding) co_return false;
  auto stream = co_await connection.open_bidi();
  if (!stream) co_return false;
  const auto key = crypto::Ed25519KeyPair::generate();
  std::array<std::uint8_t, 32> nonce{};
  if (!util::fill_random(nonce)) co_return false;
  transport::IdentityProof proof;
  proof.role = transport::AuthRole::initiator;
  proof.public_key.assign(key.public_key().begin(), key.public_key().end());
  proof.nonce.assign(nonce.begin(), nonce.end());
  const auto signature = key.sign(transport::identity_proof_transcript(
      *binding, transport::AuthRole::initiator, key.public_key(), nonce));
  proof.signature.assign(signature.begin(), signature.end());
  if (!co_await transport::write_auth_frame(stream->send, proof)) co_return false;
  if (!co_await stream->send.finish()) co_return false;
  co_await transport::read_auth_frame(stream->recv);
  co_return true;
}

asio::awaitable<void> attempt_until(quic::Endpoint endpoint, asio::ip::udp::endpoint target,
                                    Clock::time_point end, Counts& counts) {
  while (Clock::now() < end) {
    counts.attempts.fetch_add(1);
    auto connection = endpoint.connect(target, transport::TRANSPORT_SERVER_NAME);
    if (!connection) {
      counts.failed.fetch_add(1);
      co_await runtime::sleep_for(10ms);  // a local failure repeats: do not spin on it
      continue;
    }
    const auto left = std::max<Clock::duration>(end - Clock::now(), Clock::duration::zero());
    auto done =
        co_await runtime::with_timeout(connection->handshake(), left + LAST_HANDSHAKE_GRACE);
    if (done && *done) {
      counts.handshakes.fetch_add(1);
      auto proved =
          co_await runtime::with_timeout(prove_a_stranger(*connection), LAST_HANDSHAKE_GRACE * 3);
      if (proved && *proved) counts.proofs.fetch_add(1);
    } else if (done && done->error().kind == quic::ErrorKind::refused) {
      counts.refused.fetch_add(1);
    } else {
      counts.failed.fetch_add(1);
    }
    connection->close(0, "");
  }
}

}  // namespace

int run_connect_flood(const asio::ip::udp::endpoint& target, std::chrono::milliseconds length,
                      unsigned parallel) {
  runtime::Runtime rt(2, 1);
  auto bundle =
      transport::create_endpoint(rt.executor(), {asio::ip::address_v4::any(), std::uint16_t{0}});
  if (!bundle) {
    say("error " + bundle.error());
    return 1;
  }
  Counts counts;
  const auto began = Clock::now();
  std::vector<runtime::JoinHandle<void>> workers;
  for (unsigned i = 0; i < parallel; ++i)
    workers.push_back(
        rt.spawn_joinable(attempt_until(bundle->endpoint, target, began + length, counts)));
  for (auto& w : workers) w.wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  bundle->endpoint.close_all(0, "");
  const auto attempts = counts.attempts.load();
  say(
      fmt::format("connect-flood attempts={} handshakes={} proofs={} refused={} failed={} "
                  "seconds={:.2f} per_second={:.1f}",
                  attempts, counts.handshakes.load(), counts.proofs.load(), counts.refused.load(),
                  counts.failed.load(), seconds, seconds > 0 ? attempts / seconds : 0.0));
  return 0;
}

}  // namespace lab_peer
