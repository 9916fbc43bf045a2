#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crypto::noise {

/// The only protocol this framework runs.
inline constexpr std::string_view kProtocolName = "Noise_NN_25519_ChaChaPoly_BLAKE2s";
/// Largest Noise message, handshake or transport, tag included.
inline constexpr std::size_t kMaxMessageLen = 65535;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kKeyLen = 32;

enum class NoiseErrorKind {
  UnsupportedProtocol,  // a protocol name other than kProtocolName
  WrongState,           // a call out of turn, or on a failed or finished handshake
  MessageTooLong,       // the message would exceed kMaxMessageLen
  InputTooShort,        // fewer bytes than the key and/or tag the message must carry
  DecryptFailed,        // authentication failed
  InvalidDh,            // the Diffie-Hellman result is all zero (small-order peer key)
  NonceExhausted,       // 2^64 - 1 messages in one direction
};

struct NoiseError {
  NoiseErrorKind kind;
  std::string message;  // an English sentence fit for a log or an error code's detail
};

template <typename T>
using Result = std::expected<T, NoiseError>;
using Bytes = std::vector<std::uint8_t>;
using Hash = std::array<std::uint8_t, 32>;

/// One direction of an encrypted channel: a key and a message counter. Secrets wiped on
/// destruction.
class CipherState {
 public:
  explicit CipherState(const std::array<std::uint8_t, kKeyLen>& key);
  CipherState(CipherState&&) = default;
  CipherState& operator=(CipherState&&) = default;
  ~CipherState();

  /// Encrypts with the next nonce; the result is plaintext.size() + kTagLen bytes.
  Result<Bytes> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                std::span<const std::uint8_t> plaintext);
  /// Decrypts with the next nonce; on failure the nonce does not advance.
  Result<Bytes> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                std::span<const std::uint8_t> ciphertext);
  /// The nonce that the next message will use.
  std::uint64_t nonce() const { return n_; }

 private:
  std::array<std::uint8_t, kKeyLen> k_;
  std::uint64_t n_ = 0;
};

/// The two cipher states of a finished handshake and its hash for channel binding.
class TransportState {
 public:
  TransportState(CipherState send, CipherState receive, const Hash& handshake_hash)
      : send_(std::move(send)), receive_(std::move(receive)), hash_(handshake_hash) {}

  /// One transport message (empty associated data).
  Result<Bytes> encrypt(std::span<const std::uint8_t> plaintext) {
    return send_.encrypt_with_ad({}, plaintext);
  }
  Result<Bytes> decrypt(std::span<const std::uint8_t> ciphertext) {
    return receive_.decrypt_with_ad({}, ciphertext);
  }
  const Hash& handshake_hash() const { return hash_; }
  const CipherState& sending() const { return send_; }
  const CipherState& receiving() const { return receive_; }

 private:
  CipherState send_, receive_;
  Hash hash_;
};

enum class Role { Initiator, Responder };

/// The NN handshake: "-> e" then "<- e, ee". The initiator writes message 1 and reads message 2;
/// the responder does the opposite. After an error the state refuses every further call, except
/// when write_message refused a payload as too long: that changes nothing.
class HandshakeState {
 public:
  /// Fails with UnsupportedProtocol for any name but kProtocolName.
  static Result<HandshakeState> create(std::string_view protocol_name, Role role,
                                       std::span<const std::uint8_t> prologue);

  HandshakeState(HandshakeState&&) = default;
  HandshakeState& operator=(HandshakeState&&) = default;
  ~HandshakeState();

  /// Writes the next handshake message carrying `payload` (encrypted in message 2).
  Result<Bytes> write_message(std::span<const std::uint8_t> payload);
  /// Reads the next handshake message and returns its payload.
  Result<Bytes> read_message(std::span<const std::uint8_t> message);

  /// True once both messages have been handled.
  bool is_complete() const { return step_ == 2 && !failed_; }
  /// The handshake hash h; final once complete.
  const Hash& handshake_hash() const { return h_; }
  /// Splits a complete handshake into its transport state; WrongState before completion.
  Result<TransportState> into_transport();

  /// For tests only: use this ephemeral private key instead of a random one.
  void set_ephemeral_for_testing(const std::array<std::uint8_t, 32>& secret);

 private:
  explicit HandshakeState(Role role) : role_(role) {}
  void mix_hash(std::span<const std::uint8_t> data);
  Result<void> mix_dh();
  Result<Bytes> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  Result<Bytes> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
  Result<Bytes> fail(NoiseErrorKind kind, std::string message);

  Role role_;
  int step_ = 0;  // messages handled so far
  bool failed_ = false;
  bool has_key_ = false;
  bool fixed_ephemeral_ = false;
  Hash h_{};
  std::array<std::uint8_t, 32> ck_{};
  std::array<std::uint8_t, 32> k_{};
  std::uint64_t n_ = 0;
  std::array<std::uint8_t, 32> e_secret_{};
  std::array<std::uint8_t, 32> e_public_{};
  std::array<std::uint8_t, 32> re_{};
};

}  // namespace crypto::noise
