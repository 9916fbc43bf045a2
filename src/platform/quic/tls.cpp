#include "platform/quic/tls.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>

namespace quic {
namespace {

Error tls_error(int rv, std::string what) {
  return Error{ErrorKind::tls, 0, what + ": " + gnutls_strerror(rv), {}};
}

// QUIC carries TLS 1.3 only; the middlebox compatibility mode has no meaning inside QUIC.
constexpr const char* PRIORITY = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::vector<std::uint8_t> bytes() const { return {d.data, d.data + d.size}; }
};

}  // namespace

Result<Certificate> generate_self_signed(std::string_view dns_name) {
  auto now = std::chrono::system_clock::now();
  return generate_self_signed(dns_name, now - std::chrono::hours(1),
                              now + std::chrono::hours(24 * 365));
}

Result<Certificate> generate_self_signed(std::string_view dns_name,
                                         std::chrono::system_clock::time_point not_before,
                                         std::chrono::system_clock::time_point not_after) {
  if (dns_name.empty())
    return std::unexpected(Error{ErrorKind::invalid_argument, 0, "empty DNS name", {}});
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  int rv = gnutls_x509_privkey_init(&key);
  if (rv == 0)
    rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) {
    cleanup();
    return std::unexpected(tls_error(rv, "key generation"));
  }
  std::uint8_t serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  std::string name(dns_name);
  auto secs = [](auto tp) {
    return static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count());
  };
  if ((rv = gnutls_x509_crt_init(&crt)) < 0 || (rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, secs(not_before))) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, secs(not_after))) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                          name.size())) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), name.size(),
                                                 GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0) {
    cleanup();
    return std::unexpected(tls_error(rv, "certificate generation"));
  }
  Datum cert_der, key_der;
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &cert_der.d)) < 0 ||
      (rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                              &key_der.d)) < 0) {
    cleanup();
    return std::unexpected(tls_error(rv, "certificate export"));
  }
  cleanup();
  return Certificate{cert_der.bytes(), key_der.bytes()};
}

namespace detail {

Result<std::shared_ptr<TlsContext>> TlsContext::create(const Certificate& cert,
                                                       std::vector<std::string> alpn,
                                                       bool skip_key_match) {
  auto failed = [](int rv, std::string what, SetupStep step) {
    Error e = tls_error(rv, std::move(what));
    e.step = step;
    return std::unexpected(std::move(e));
  };
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  ctx->alpn_ = std::move(alpn);
  int rv = gnutls_certificate_allocate_credentials(&ctx->server_cred_);
  if (rv < 0) return failed(rv, "server credentials", SetupStep::server_tls);
  if (skip_key_match)
    gnutls_certificate_set_flags(ctx->server_cred_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  gnutls_datum_t c{const_cast<unsigned char*>(cert.der.data()),
                   static_cast<unsigned>(cert.der.size())};
  gnutls_datum_t k{const_cast<unsigned char*>(cert.private_key.data()),
                   static_cast<unsigned>(cert.private_key.size())};
  rv = gnutls_certificate_set_x509_key_mem2(ctx->server_cred_, &c, &k, GNUTLS_X509_FMT_DER, nullptr,
                                            GNUTLS_PKCS_PLAIN);
  if (rv < 0) return failed(rv, "server certificate", SetupStep::server_tls);
  // The priorities choose the cipher suites; without them the server has no initial suite.
  rv = gnutls_priority_init(&ctx->priority_, PRIORITY, nullptr);
  if (rv < 0) return failed(rv, "priorities", SetupStep::server_crypto);
  // The client trusts no certificate authority and never calls a verifier: any certificate
  // (self-signed, expired, other name) is accepted, while GnuTLS still checks the server's
  // CertificateVerify signature against the certificate's key. Peers prove who they are later.
  rv = gnutls_certificate_allocate_credentials(&ctx->client_cred_);
  if (rv < 0) return failed(rv, "client credentials", SetupStep::client_crypto);
  return ctx;
}

TlsContext::~TlsContext() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (server_cred_) gnutls_certificate_free_credentials(server_cred_);
  if (client_cred_) gnutls_certificate_free_credentials(client_cred_);
}

Result<gnutls_session_t> TlsContext::new_session(bool server, const std::string& server_name,
                                                 ngtcp2_crypto_conn_ref* ref) const {
  gnutls_session_t s = nullptr;
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (server) flags |= GNUTLS_NO_AUTO_SEND_TICKET;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return std::unexpected(tls_error(rv, "session"));
  auto bad = [&](int r, const char* what) {
    gnutls_deinit(s);
    return std::unexpected(tls_error(r, what));
  };
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(s)
              : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0)
    return bad(GNUTLS_E_INTERNAL_ERROR, "QUIC session set-up");
  if ((rv = gnutls_priority_set(s, priority_)) < 0) return bad(rv, "priorities");
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE,
                                   server ? server_cred_ : client_cred_)) < 0)
    return bad(rv, "credentials");
  std::vector<gnutls_datum_t> protos;
  for (auto& p : alpn_)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  if ((rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                      GNUTLS_ALPN_MANDATORY)) < 0)
    return bad(rv, "ALPN");
  if (!server && !server_name.empty() &&
      (rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name.data(), server_name.size())) < 0)
    return bad(rv, "server name");
  gnutls_session_set_ptr(s, ref);
  return s;
}

bool TlsContext::alpn_ok(gnutls_session_t s) const {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(s, &d) != 0) return false;
  std::string_view got(reinterpret_cast<const char*>(d.data), d.size);
  for (auto& p : alpn_)
    if (p == got) return true;
  return false;
}

}  // namespace detail
}  // namespace quic
