#include "platform/crypto/noise/noise.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/crypto/noise/primitives.hpp"
#include "platform/crypto/wipe.hpp"

namespace crypto::noise {
namespace {

constexpr std::size_t kDhLen = 32;
constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();

NoiseError error(NoiseErrorKind kind, std::string message) { return {kind, std::move(message)}; }

std::unexpected<NoiseError> too_long(std::size_t len) {
  return std::unexpected(error(
      NoiseErrorKind::MessageTooLong,
      fmt::format("message of {} bytes exceeds the Noise limit of {} bytes", len, kMaxMessageLen)));
}

std::unexpected<NoiseError> too_short(std::size_t len, std::size_t need) {
  return std::unexpected(error(
      NoiseErrorKind::InputTooShort,
      fmt::format("message of {} bytes is shorter than the {} bytes it must carry", len, need)));
}

std::unexpected<NoiseError> decrypt_failed() {
  return std::unexpected(
      error(NoiseErrorKind::DecryptFailed, "message failed to decrypt or authenticate"));
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---- CipherState ----

CipherState::CipherState(const std::array<std::uint8_t, kKeyLen>& key) : k_(key) {}

CipherState::~CipherState() { wipe(k_); }

Result<Bytes> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                           std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() + kTagLen > kMaxMessageLen) return too_long(plaintext.size() + kTagLen);
  if (n_ == kNonceLimit)
    return std::unexpected(error(NoiseErrorKind::NonceExhausted, "nonce space exhausted"));
  return detail::aead_encrypt(k_, n_++, ad, plaintext);
}

Result<Bytes> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                           std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() > kMaxMessageLen) return too_long(ciphertext.size());
  if (ciphertext.size() < kTagLen) return too_short(ciphertext.size(), kTagLen);
  if (n_ == kNonceLimit)
    return std::unexpected(error(NoiseErrorKind::NonceExhausted, "nonce space exhausted"));
  auto plain = detail::aead_decrypt(k_, n_, ad, ciphertext);
  if (!plain) return decrypt_failed();
  ++n_;
  return std::move(*plain);
}

// ---- HandshakeState ----

Result<HandshakeState> HandshakeState::create(std::string_view protocol_name, Role role,
                                              std::span<const std::uint8_t> prologue) {
  if (protocol_name != kProtocolName)
    return std::unexpected(error(NoiseErrorKind::UnsupportedProtocol,
                                 fmt::format("unsupported protocol \"{}\"; only {} is available",
                                             protocol_name, kProtocolName)));
  HandshakeState hs(role);
  // Names longer than the hash are hashed; this one has 33 bytes.
  static_assert(kProtocolName.size() > 32);
  hs.h_ = detail::blake2s({as_bytes(protocol_name)});
  hs.ck_ = hs.h_;
  hs.mix_hash(prologue);
  return hs;
}

HandshakeState::~HandshakeState() {
  wipe(ck_);
  wipe(k_);
  wipe(e_secret_);
}

void HandshakeState::set_ephemeral_for_testing(const std::array<std::uint8_t, 32>& secret) {
  e_secret_ = secret;
  fixed_ephemeral_ = true;
}

void HandshakeState::mix_hash(std::span<const std::uint8_t> data) {
  h_ = detail::blake2s({h_, data});
}

Result<void> HandshakeState::mix_dh() {
  auto shared = detail::x25519(e_secret_, re_);
  wipe(e_secret_);  // NN uses its ephemeral key for exactly one DH
  if (!shared)
    return std::unexpected(error(NoiseErrorKind::InvalidDh,
                                 "Diffie-Hellman result is all zero (small-order peer key)"));
  auto [ck, temp_k] = detail::hkdf2(ck_, *shared);
  ck_ = ck;
  k_ = temp_k;
  n_ = 0;
  has_key_ = true;
  wipe(*shared);
  wipe(ck);
  wipe(temp_k);
  return {};
}

Result<Bytes> HandshakeState::encrypt_and_hash(std::span<const std::uint8_t> plaintext) {
  Bytes out = has_key_ ? detail::aead_encrypt(k_, n_++, h_, plaintext)
                       : Bytes(plaintext.begin(), plaintext.end());
  mix_hash(out);
  return out;
}

Result<Bytes> HandshakeState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
  Bytes out;
  if (has_key_) {
    auto plain = detail::aead_decrypt(k_, n_, h_, ciphertext);
    if (!plain) return decrypt_failed();
    ++n_;
    out = std::move(*plain);
  } else {
    out.assign(ciphertext.begin(), ciphertext.end());
  }
  mix_hash(ciphertext);
  return out;
}

Result<Bytes> HandshakeState::fail(NoiseErrorKind kind, std::string message) {
  failed_ = true;
  wipe(ck_);
  wipe(k_);
  wipe(e_secret_);
  return std::unexpected(error(kind, std::move(message)));
}

Result<Bytes> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
  const bool my_turn = step_ == (role_ == Role::Initiator ? 0 : 1);
  if (failed_ || !my_turn)
    return std::unexpected(error(NoiseErrorKind::WrongState,
                                 failed_ ? "handshake already failed"
                                         : "not this side's turn to write a handshake message"));
  // Message 2 is the responder's and carries an encrypted payload.
  const std::size_t len = kDhLen + payload.size() + (role_ == Role::Responder ? kTagLen : 0);
  if (len > kMaxMessageLen) return too_long(len);  // refused before any change: state stays usable

  if (!fixed_ephemeral_) e_secret_ = detail::random_key();
  e_public_ = detail::x25519_public(e_secret_);
  Bytes out(e_public_.begin(), e_public_.end());
  mix_hash(e_public_);
  if (role_ == Role::Responder) {
    if (auto dh = mix_dh(); !dh) return fail(dh.error().kind, dh.error().message);
  }
  auto body = encrypt_and_hash(payload);
  out.insert(out.end(), body->begin(), body->end());
  ++step_;
  return out;
}

Result<Bytes> HandshakeState::read_message(std::span<const std::uint8_t> message) {
  const bool my_turn = step_ == (role_ == Role::Responder ? 0 : 1);
  if (failed_ || !my_turn)
    return std::unexpected(error(
        NoiseErrorKind::WrongState,
        failed_ ? "handshake already failed" : "not this side's turn to read a handshake message"));
  const bool encrypted = role_ == Role::Initiator;  // message 2
  const std::size_t need = kDhLen + (encrypted ? kTagLen : 0);
  if (message.size() > kMaxMessageLen) {
    auto e = too_long(message.size());
    return fail(e.error().kind, e.error().message);
  }
  if (message.size() < need) {
    auto e = too_short(message.size(), need);
    return fail(e.error().kind, e.error().message);
  }
  std::copy_n(message.begin(), kDhLen, re_.begin());
  mix_hash(re_);
  if (encrypted) {
    if (auto dh = mix_dh(); !dh) return fail(dh.error().kind, dh.error().message);
  }
  auto payload = decrypt_and_hash(message.subspan(kDhLen));
  if (!payload) return fail(payload.error().kind, payload.error().message);
  ++step_;
  return payload;
}

Result<TransportState> HandshakeState::into_transport() {
  if (!is_complete())
    return std::unexpected(error(NoiseErrorKind::WrongState,
                                 step_ > 2 ? "handshake already split" : "handshake not complete"));
  auto [k1, k2] = detail::hkdf2(ck_, {});
  // The initiator sends with the first key, the responder with the second.
  const bool initiator = role_ == Role::Initiator;
  TransportState t(CipherState(initiator ? k1 : k2), CipherState(initiator ? k2 : k1), h_);
  wipe(k1);
  wipe(k2);
  wipe(ck_);
  wipe(k_);
  step_ = 3;
  return t;
}

}  // namespace crypto::noise
