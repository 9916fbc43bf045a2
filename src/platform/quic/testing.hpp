#pragma once

// Hooks for the QUIC layer's own tests; never used by the program.

#include "platform/quic/quic.hpp"

namespace quic {

/// Like Endpoint::bind, but `skip_key_match` lets the certificate be paired with another key, so
/// the server's CertificateVerify signature does not match its certificate.
Result<Endpoint> bind_for_testing(asio::any_io_executor executor,
                                  const asio::ip::udp::endpoint& local, Settings settings,
                                  Certificate certificate, bool skip_key_match);

}  // namespace quic
