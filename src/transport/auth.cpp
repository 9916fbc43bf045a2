#include "transport/auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "identity/labels.hpp"
#include "platform/crypto/ed25519.hpp"
#include "util/random.hpp"
#include "util/wire.hpp"

namespace transport {
namespace {

AuthenticationError violation(std::string text) {
  return AuthenticationError::protocol(std::move(text));
}

std::uint8_t role_byte(AuthRole role) { return role == AuthRole::initiator ? 1 : 2; }

std::string describe_value(const util::Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer())
    return fmt::format("integer `{}`", util::dump_lossy(v));
  if (v.is_string()) return fmt::format("string {}", util::dump_lossy(v));
  return util::json_kind_name(v);
}

AuthResult<std::uint16_t> read_version(const util::Json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffff)
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() || v.is_number_unsigned())
    return std::unexpected(
        violation(fmt::format("version: invalid value: {}, expected u16", describe_value(v))));
  return std::unexpected(
      violation(fmt::format("version: invalid type: {}, expected u16", describe_value(v))));
}

AuthResult<AuthRole> read_role(const util::Json& v) {
  if (!v.is_string())
    return std::unexpected(violation(
        fmt::format("role: invalid type: {}, expected variant identifier", describe_value(v))));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "initiator") return AuthRole::initiator;
  if (s == "responder") return AuthRole::responder;
  return std::unexpected(violation(fmt::format(
      "role: unknown variant {}, expected `initiator` or `responder`", util::dump_lossy(v))));
}

AuthResult<std::vector<std::uint8_t>> read_bytes(const util::Json& v, std::string_view key) {
  auto bytes = util::json_byte_array(v);
  if (bytes) return std::move(*bytes);
  if (!bytes.error().element)
    return std::unexpected(violation(
        fmt::format("{}: invalid type: {}, expected a sequence", key, describe_value(v))));
  const util::Json& item = *bytes.error().element;
  bool integer = item.is_number_integer() || item.is_number_unsigned();
  return std::unexpected(violation(fmt::format("{}: invalid {}: {}, expected u8", key,
                                               integer ? "value" : "type", describe_value(item))));
}

AuthResult<IdentityProof> proof_from_values(const util::Json& version, const util::Json& role,
                                            const util::Json& key, const util::Json& nonce,
                                            const util::Json& signature) {
  IdentityProof p;
  auto v = read_version(version);
  if (!v) return std::unexpected(v.error());
  p.version = *v;
  auto r = read_role(role);
  if (!r) return std::unexpected(r.error());
  p.role = *r;
  auto k = read_bytes(key, "public_key");
  if (!k) return std::unexpected(k.error());
  p.public_key = std::move(*k);
  auto n = read_bytes(nonce, "nonce");
  if (!n) return std::unexpected(n.error());
  p.nonce = std::move(*n);
  auto s = read_bytes(signature, "signature");
  if (!s) return std::unexpected(s.error());
  p.signature = std::move(*s);
  return p;
}

/// The strict reader names the count of bytes read up to the fault (the fault is the last of
/// them); a proof's errors name its line and column instead.
std::string with_line_and_column(std::string error, std::string_view body) {
  static constexpr std::string_view MARK = " at byte ";
  auto at = error.rfind(MARK);
  if (at == std::string::npos) return error;
  std::size_t offset = 0;
  auto digits = std::string_view(error).substr(at + MARK.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return error;
  for (char c : digits) offset = offset * 10 + static_cast<std::size_t>(c - '0');
  offset = std::min(offset, body.size());
  auto before = body.substr(0, offset > 0 ? offset - 1 : 0);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  auto last_break = before.rfind('\n');
  std::size_t column = last_break == std::string_view::npos ? offset : offset - 1 - last_break;
  return fmt::format("{} at line {} column {}", error.substr(0, at), line,
                     std::max<std::size_t>(column, 1));
}

}  // namespace

std::string_view role_name(AuthRole role) {
  return role == AuthRole::initiator ? "initiator" : "responder";
}

std::string AuthenticationError::display() const {
  switch (kind) {
    case Kind::identity_unavailable:
      return fmt::format("ERR_IDENTITY_UNAVAILABLE: {}", detail);
    case Kind::transport:
      return fmt::format("ERR_TRANSPORT_AUTH: {}", detail);
    case Kind::protocol:
      return fmt::format("ERR_TRANSPORT_AUTH_PROTOCOL: {}", detail);
    case Kind::untrusted_device:
      break;
  }
  return "ERR_TRANSPORT_UNTRUSTED_DEVICE";
}

std::array<std::uint8_t, IDENTITY_TRANSCRIPT_SIZE> identity_proof_transcript(
    const ChannelBinding& binding, AuthRole role, std::span<const std::uint8_t, 32> public_key,
    std::span<const std::uint8_t, 32> nonce) {
  std::array<std::uint8_t, IDENTITY_TRANSCRIPT_SIZE> out{};
  auto it = std::copy(identity::labels::TRANSPORT_PROOF.begin(),
                      identity::labels::TRANSPORT_PROOF.end(), out.begin());
  *it++ = 0x00;
  it = std::copy(binding.begin(), binding.end(), it);
  *it++ = role_byte(role);
  it = std::copy(public_key.begin(), public_key.end(), it);
  std::copy(nonce.begin(), nonce.end(), it);
  return out;
}

AuthResult<IdentityProof> build_identity_proof(const identity::DeviceIdentityService& identity,
                                               const ChannelBinding& binding, AuthRole own_role,
                                               const util::RandomSource& random) {
  auto local = identity.local_identity();
  if (!local) return std::unexpected(AuthenticationError::identity(local.error()));
  std::array<std::uint8_t, 32> nonce{};
  if (auto drawn = random(nonce); !drawn) return std::unexpected(violation(drawn.error()));
  auto transcript = identity_proof_transcript(binding, own_role, local->public_key, nonce);
  auto signature = identity.sign(transcript);
  if (!signature) return std::unexpected(AuthenticationError::identity(signature.error()));
  IdentityProof p;
  p.version = 1;
  p.role = own_role;
  p.public_key.assign(local->public_key.begin(), local->public_key.end());
  p.nonce.assign(nonce.begin(), nonce.end());
  p.signature.assign(signature->begin(), signature->end());
  return p;
}

AuthResult<pairing::TrustedIdentity> authenticate_remote(
    const identity::DeviceIdentityService& identity, const pairing::TrustedDeviceStore& store,
    const IdentityProof& proof, const ChannelBinding& binding, AuthRole expected_role) {
  if (proof.version != 1)
    return std::unexpected(violation(fmt::format("ERR_TRANSPORT_AUTH_VERSION: {}", proof.version)));
  if (proof.role != expected_role)
    return std::unexpected(violation("ERR_TRANSPORT_AUTH_ROLE_MISMATCH"));
  if (proof.public_key.size() != 32)
    return std::unexpected(violation("ERR_TRANSPORT_AUTH_PUBKEY_LENGTH"));
  if (proof.nonce.size() != 32)
    return std::unexpected(violation("ERR_TRANSPORT_AUTH_NONCE_LENGTH"));
  if (proof.signature.size() != 64)
    return std::unexpected(violation("ERR_TRANSPORT_AUTH_SIG_LENGTH"));
  std::span<const std::uint8_t, 32> key(proof.public_key.data(), 32);
  if (!crypto::ed25519_is_decodable_point(key))
    return std::unexpected(violation("ERR_TRANSPORT_AUTH_PUBKEY"));
  auto transcript = identity_proof_transcript(
      binding, expected_role, key, std::span<const std::uint8_t, 32>(proof.nonce.data(), 32));
  if (!crypto::ed25519_verify(key, transcript,
                              std::span<const std::uint8_t, 64>(proof.signature.data(), 64)))
    return std::unexpected(violation("ERR_TRANSPORT_AUTH_SIG_INVALID"));
  auto local = identity.local_identity();
  if (!local) return std::unexpected(AuthenticationError::identity(local.error()));
  if (std::equal(key.begin(), key.end(), local->public_key.begin()))
    return std::unexpected(violation("ERR_TRANSPORT_SELF_CONNECTION"));
  auto trusted = store.trusted_identity(key);
  if (!trusted) return std::unexpected(AuthenticationError::untrusted());
  return *trusted;
}

util::OrderedJson identity_proof_json(const IdentityProof& proof) {
  util::OrderedJson j;
  j["version"] = proof.version;
  j["role"] = role_name(proof.role);
  j["public_key"] = proof.public_key;
  j["nonce"] = proof.nonce;
  j["signature"] = proof.signature;
  return j;
}

AuthResult<IdentityProof> parse_identity_proof(std::string_view body) {
  auto doc = util::parse_json_strict(body);
  if (!doc) return std::unexpected(violation(with_line_and_column(doc.error(), body)));
  const auto& j = *doc;
  if (j.is_array()) {
    if (j.size() != 5)
      return std::unexpected(violation(fmt::format(
          "invalid length {}, expected struct IdentityProof with 5 elements", j.size())));
    return proof_from_values(j[0], j[1], j[2], j[3], j[4]);
  }
  if (!j.is_object())
    return std::unexpected(violation(
        fmt::format("invalid type: {}, expected struct IdentityProof", describe_value(j))));
  const util::Json* fields[5];
  const char* names[5] = {"version", "role", "public_key", "nonce", "signature"};
  for (int i = 0; i < 5; ++i) {
    auto m = util::json_member(j, names[i]);
    if (!m) return std::unexpected(violation(m.error()));
    fields[i] = *m;
  }
  return proof_from_values(*fields[0], *fields[1], *fields[2], *fields[3], *fields[4]);
}

AuthResult<std::vector<std::uint8_t>> encode_auth_frame(const IdentityProof& proof) {
  auto body = util::dump_lossy(identity_proof_json(proof));
  if (body.size() > MAX_AUTH_FRAME_BODY)
    return std::unexpected(violation("ERR_TRANSPORT_AUTH_FRAME_TOO_LARGE"));
  auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24),
                                static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

AuthResult<std::uint32_t> auth_frame_body_length(
    std::span<const std::uint8_t, AUTH_FRAME_HEADER_SIZE> header) {
  auto n = util::read_length_prefix(header, 1, MAX_AUTH_FRAME_BODY);
  if (!n) return std::unexpected(violation("ERR_TRANSPORT_AUTH_FRAME_LENGTH"));
  return *n;
}

}  // namespace transport
