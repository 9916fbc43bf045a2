#pragma once

// GnuTLS side of the QUIC layer: certificate generation, credentials and per-connection sessions.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/quic/quic.hpp"

namespace quic::detail {

/// Credentials and priorities shared by every session of one endpoint.
class TlsContext {
 public:
  /// `skip_key_match` lets a certificate carry another key's signature (tests only).
  static Result<std::shared_ptr<TlsContext>> create(const Certificate& cert,
                                                    std::vector<std::string> alpn,
                                                    bool skip_key_match);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  /// A session configured for QUIC, bound to `ref` (which must outlive it).
  Result<gnutls_session_t> new_session(bool server, const std::string& server_name,
                                       ngtcp2_crypto_conn_ref* ref) const;
  /// True when the session negotiated one of our protocols.
  bool alpn_ok(gnutls_session_t s) const;

 private:
  TlsContext() = default;
  gnutls_certificate_credentials_t server_cred_ = nullptr;
  gnutls_certificate_credentials_t client_cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::vector<std::string> alpn_;
};

}  // namespace quic::detail
