#include "pairing/protocol.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "identity/labels.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/crypto/ed25519.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "util/wire.hpp"

namespace pairing {

namespace {

struct CodeName {
  PairingRejectCode code;
  std::string_view wire;
  std::string_view log;
};

constexpr CodeName kCodes[] = {
    {PairingRejectCode::flash_connect_disallowed, "flash_connect_disallowed",
     "FlashConnectDisallowed"},
    {PairingRejectCode::device_code_mismatch, "device_code_mismatch", "DeviceCodeMismatch"},
    {PairingRejectCode::peer_rejected, "peer_rejected", "PeerRejected"},
    {PairingRejectCode::initiator_cancelled, "initiator_cancelled", "InitiatorCancelled"},
    {PairingRejectCode::self_identity, "self_identity", "SelfIdentity"},
    {PairingRejectCode::timeout, "timeout", "Timeout"},
    {PairingRejectCode::busy, "busy", "Busy"},
    {PairingRejectCode::connection_closed, "connection_closed", "ConnectionClosed"},
    {PairingRejectCode::unknown, "unknown", "Unknown"},
};

PairingError noise_error(const crypto::noise::NoiseError& e) {
  return PairingError::noise(e.message);
}

PairingResult<std::vector<std::uint8_t>> byte_array(const util::Json& doc, const char* key) {
  auto member = util::json_member(doc, key);
  if (!member) return std::unexpected(PairingError::json(member.error()));
  const util::Json& v = **member;
  auto bytes = util::json_byte_array(v);
  if (bytes) return std::move(*bytes);
  if (!bytes.error().element)
    return std::unexpected(PairingError::json(
        fmt::format("\"{}\" must be an array, not {}", key, util::json_kind_name(v))));
  return std::unexpected(
      PairingError::json(fmt::format("\"{}\" must hold numbers from 0 to 255", key)));
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

PairingResult<void> write_encrypted(crypto::noise::TransportState& transport, PairingStream& stream,
                                    std::string_view plaintext) {
  if (plaintext.size() + crypto::noise::kTagLen > protocol::kMaxFrame)
    return std::unexpected(PairingError::noise("message is too long for one transport message"));
  auto sealed = transport.encrypt(as_bytes(plaintext));
  if (!sealed) return std::unexpected(noise_error(sealed.error()));
  return protocol::write_frame(stream, *sealed);
}

PairingResult<std::string> read_encrypted(crypto::noise::TransportState& transport,
                                          PairingStream& stream) {
  auto frame = protocol::read_frame(stream);
  if (!frame) return std::unexpected(frame.error());
  auto plain = transport.decrypt(*frame);
  if (!plain) return std::unexpected(noise_error(plain.error()));
  return std::string(as_text(*plain));
}

}  // namespace

std::uint8_t role_byte(PairingRole role) { return role == PairingRole::initiator ? 1 : 2; }

std::string_view role_log_name(PairingRole role) {
  return role == PairingRole::initiator ? "Initiator" : "Responder";
}

std::string_view wire_name(PairingRejectCode code) {
  return kCodes[static_cast<std::size_t>(code)].wire;
}

std::string_view log_name(PairingRejectCode code) {
  return kCodes[static_cast<std::size_t>(code)].log;
}

PairingRejectCode reject_code_from_text(std::string_view text) {
  for (const auto& c : kCodes)
    if (c.wire == text) return c.code;
  return PairingRejectCode::unknown;
}

namespace protocol {

PairingResult<std::vector<std::uint8_t>> read_frame(PairingStream& stream) {
  // pending() holds the header and then the body of the frame being read; it survives a
  // time-out so that the next call goes on where this one stopped.
  auto& buf = stream.pending();
  for (;;) {
    std::size_t want = 4;
    if (buf.size() >= 4) {
      auto n =
          util::read_length_prefix(std::span<const std::uint8_t>(buf).first<4>(), 1, kMaxFrame);
      if (!n) {
        buf.clear();
        return std::unexpected(PairingError::protocol("ERR_PAIRING_FRAME_LENGTH"));
      }
      want = 4 + *n;
      if (buf.size() == want) {
        std::vector<std::uint8_t> payload(buf.begin() + 4, buf.end());
        buf.clear();
        return payload;
      }
    }
    std::size_t have = buf.size();
    buf.resize(want);
    auto got = stream.receive_some(std::span<std::uint8_t>(buf.data() + have, want - have));
    if (!got) {
      buf.resize(have);
      return std::unexpected(got.error());
    }
    buf.resize(have + *got);
    if (*got == 0) {
      buf.clear();
      return std::unexpected(PairingError::unexpected_eof());
    }
  }
}

PairingResult<void> write_frame(PairingStream& stream, std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxFrame)
    return std::unexpected(PairingError::protocol("ERR_PAIRING_FRAME_LENGTH"));
  std::vector<std::uint8_t> frame(4 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return stream.send_all(frame);
}

std::string identity_json(const IdentityPayload& payload) {
  util::OrderedJson j = util::OrderedJson::object();
  j["public_key"] = payload.public_key;
  j["display_name"] = payload.display_name;
  j["signature"] = payload.signature;
  if (payload.pairing_code) j["pairing_code"] = *payload.pairing_code;
  return util::dump_lossy(j);
}

PairingResult<IdentityPayload> parse_identity(std::string_view text) {
  auto doc = util::parse_json_strict(text);
  if (!doc) return std::unexpected(PairingError::json(doc.error()));
  if (!doc->is_object())
    return std::unexpected(PairingError::json("identity payload must be an object"));
  IdentityPayload out;
  auto key = byte_array(*doc, "public_key");
  if (!key) return std::unexpected(key.error());
  out.public_key = std::move(*key);
  auto name = util::json_string(*doc, "display_name");
  if (!name) return std::unexpected(PairingError::json(name.error()));
  out.display_name = std::move(*name);
  auto sig = byte_array(*doc, "signature");
  if (!sig) return std::unexpected(sig.error());
  out.signature = std::move(*sig);
  if (const auto* code = util::json_optional_member(*doc, "pairing_code")) {
    if (!code->is_string())
      return std::unexpected(PairingError::json("\"pairing_code\" must be a string"));
    out.pairing_code = code->get<std::string>();
  }
  return out;
}

std::string control_json(const PairingControl& control) {
  if (control.confirm) return "\"Confirm\"";
  util::OrderedJson inner = util::OrderedJson::object();
  inner["code"] = control.code;
  inner["reason"] = control.reason;
  util::OrderedJson j = util::OrderedJson::object();
  j["Reject"] = std::move(inner);
  return util::dump_lossy(j);
}

PairingResult<PairingControl> parse_control(std::string_view text) {
  auto doc = util::parse_json_strict(text);
  if (!doc) return std::unexpected(PairingError::json(doc.error()));
  if (doc->is_string()) {
    if (doc->get<std::string>() == "Confirm") return PairingControl::make_confirm();
    return std::unexpected(PairingError::json("unknown decision " + doc->dump()));
  }
  if (!doc->is_object() || doc->size() != 1)
    return std::unexpected(PairingError::json("decision must be \"Confirm\" or one Reject object"));
  if (auto it = doc->find("Confirm"); it != doc->end()) {
    if (it->is_null()) return PairingControl::make_confirm();
    return std::unexpected(PairingError::json("\"Confirm\" carries no value"));
  }
  auto it = doc->find("Reject");
  if (it == doc->end() || !it->is_object())
    return std::unexpected(PairingError::json("decision must be \"Confirm\" or one Reject object"));
  auto code = util::json_string(*it, "code");
  if (!code) return std::unexpected(PairingError::json(code.error()));
  auto reason = util::json_string(*it, "reason");
  if (!reason) return std::unexpected(PairingError::json(reason.error()));
  return PairingControl{false, std::move(*code), std::move(*reason)};
}

PairingResult<void> write_identity(crypto::noise::TransportState& transport, PairingStream& stream,
                                   const IdentityPayload& payload) {
  return write_encrypted(transport, stream, identity_json(payload));
}

PairingResult<IdentityPayload> read_identity(crypto::noise::TransportState& transport,
                                             PairingStream& stream) {
  auto text = read_encrypted(transport, stream);
  if (!text) return std::unexpected(text.error());
  return parse_identity(*text);
}

PairingResult<void> write_control(crypto::noise::TransportState& transport, PairingStream& stream,
                                  const PairingControl& control) {
  return write_encrypted(transport, stream, control_json(control));
}

PairingResult<PairingControl> read_control(crypto::noise::TransportState& transport,
                                           PairingStream& stream) {
  auto text = read_encrypted(transport, stream);
  if (!text) return std::unexpected(text.error());
  return parse_control(*text);
}

std::vector<std::uint8_t> identity_transcript(std::span<const std::uint8_t, 32> handshake_hash,
                                              PairingRole role,
                                              std::span<const std::uint8_t, 32> public_key,
                                              std::string_view display_name) {
  const std::size_t n = display_name.size();
  std::vector<std::uint8_t> out(97 + n);
  std::memcpy(out.data(), identity::labels::PAIRING_IDENTITY.data(), 28);
  std::memcpy(out.data() + 28, handshake_hash.data(), 32);
  out[60] = role_byte(role);
  std::memcpy(out.data() + 61, public_key.data(), 32);
  for (std::size_t i = 0; i < 4; ++i) out[93 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  if (n) std::memcpy(out.data() + 97, display_name.data(), n);
  return out;
}

bool peer_name_valid(std::string_view name) {
  if (!util::is_valid_utf8(name)) return false;
  std::size_t n = util::utf8_scalar_count(name);
  return n >= 1 && n <= 64 && !util::has_control_char(name);
}

PairingResult<VerifiedPeer> verify_peer_identity(std::span<const std::uint8_t, 32> handshake_hash,
                                                 PairingRole peer_role,
                                                 const IdentityPayload& payload) {
  if (!peer_name_valid(payload.display_name))
    return std::unexpected(PairingError::protocol("ERR_PAIRING_REMOTE_NAME"));
  if (payload.public_key.size() != 32)
    return std::unexpected(PairingError::protocol("ERR_PAIRING_REMOTE_PUBKEY_LENGTH"));
  if (payload.signature.size() != 64)
    return std::unexpected(PairingError::protocol("ERR_PAIRING_REMOTE_SIG_LENGTH"));
  std::span<const std::uint8_t, 32> key(payload.public_key.data(), 32);
  if (!crypto::ed25519_is_decodable_point(key))
    return std::unexpected(PairingError::protocol("ERR_PAIRING_REMOTE_PUBKEY"));
  auto transcript = identity_transcript(handshake_hash, peer_role, key, payload.display_name);
  if (!crypto::ed25519_verify(key, transcript,
                              std::span<const std::uint8_t, 64>(payload.signature.data(), 64)))
    return std::unexpected(PairingError::protocol("ERR_PAIRING_REMOTE_SIG_INVALID"));
  VerifiedPeer peer;
  std::tie(peer.device_id, peer.fingerprint) = identity::derive_device_id(key);
  peer.display_name = payload.display_name;
  std::copy(key.begin(), key.end(), peer.public_key.begin());
  return peer;
}

std::string derive_verification_code(std::span<const std::uint8_t, 32> handshake_hash,
                                     std::span<const std::uint8_t, 32> initiator_key,
                                     std::span<const std::uint8_t, 32> responder_key) {
  crypto::Blake3 h;
  h.update(identity::labels::PAIRING_VERIFICATION);
  h.update(handshake_hash);
  h.update(initiator_key);
  h.update(responder_key);
  auto digest = h.finalize();
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | digest[i];
  return fmt::format("{:06}", v % 1'000'000);
}

PairingResult<HandshakeOutcome> run_handshake(
    PairingStream& stream, PairingRole role, const identity::DeviceIdentityService& identity,
    const std::optional<std::string>& pairing_code,
    const std::optional<std::array<std::uint8_t, 32>>& ephemeral_for_testing) {
  namespace noise = crypto::noise;
  const bool initiator = role == PairingRole::initiator;
  auto hs = noise::HandshakeState::create(
      noise::kProtocolName, initiator ? noise::Role::Initiator : noise::Role::Responder,
      as_bytes(identity::labels::PAIRING_PROLOGUE));
  if (!hs)
    return std::unexpected(
        PairingError::protocol(fmt::format("ERR_PAIRING_NOISE_PARAMS: {}", hs.error().message)));
  if (ephemeral_for_testing) hs->set_ephemeral_for_testing(*ephemeral_for_testing);

  auto send_message = [&]() -> PairingResult<void> {
    auto msg = hs->write_message({});
    if (!msg) return std::unexpected(noise_error(msg.error()));
    return write_frame(stream, *msg);
  };
  auto receive_message = [&]() -> PairingResult<void> {
    auto frame = read_frame(stream);
    if (!frame) return std::unexpected(frame.error());
    auto payload = hs->read_message(*frame);
    if (!payload) return std::unexpected(noise_error(payload.error()));
    return {};
  };
  if (initiator) {
    if (auto r = send_message(); !r) return std::unexpected(r.error());
    if (auto r = receive_message(); !r) return std::unexpected(r.error());
  } else {
    if (auto r = receive_message(); !r) return std::unexpected(r.error());
    if (auto r = send_message(); !r) return std::unexpected(r.error());
  }
  if (!hs->is_complete())
    return std::unexpected(PairingError::protocol("ERR_PAIRING_HANDSHAKE_NOT_DONE"));
  const noise::Hash hash = hs->handshake_hash();
  auto transport = hs->into_transport();
  if (!transport) return std::unexpected(noise_error(transport.error()));

  auto local = identity.local_identity();
  if (!local) return std::unexpected(PairingError::identity(local.error().display()));
  auto transcript = identity_transcript(hash, role, local->public_key, local->display_name);
  auto signature = identity.sign(transcript);
  if (!signature) return std::unexpected(PairingError::identity(signature.error().display()));

  IdentityPayload own;
  own.public_key.assign(local->public_key.begin(), local->public_key.end());
  own.display_name = local->display_name;
  own.signature.assign(signature->begin(), signature->end());
  if (initiator) own.pairing_code = pairing_code;

  IdentityPayload received;
  if (initiator) {
    if (auto w = write_identity(*transport, stream, own); !w) return std::unexpected(w.error());
    auto r = read_identity(*transport, stream);
    if (!r) return std::unexpected(r.error());
    received = std::move(*r);
  } else {
    auto r = read_identity(*transport, stream);
    if (!r) return std::unexpected(r.error());
    received = std::move(*r);
    if (auto w = write_identity(*transport, stream, own); !w) return std::unexpected(w.error());
  }

  const PairingRole peer_role = initiator ? PairingRole::responder : PairingRole::initiator;
  auto peer = verify_peer_identity(hash, peer_role, received);
  if (!peer) return std::unexpected(peer.error());
  const auto& ikey = initiator ? local->public_key : peer->public_key;
  const auto& rkey = initiator ? peer->public_key : local->public_key;
  std::string code = derive_verification_code(hash, ikey, rkey);
  return HandshakeOutcome{std::move(*transport), std::move(*peer), std::move(code),
                          initiator ? std::nullopt : received.pairing_code};
}

}  // namespace protocol
}  // namespace pairing
