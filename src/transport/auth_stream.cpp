#include "transport/auth_stream.hpp"

#include <algorithm>

#include "identity/labels.hpp"

namespace transport {
namespace {

AuthenticationError stream_failure(const quic::Error& e) {
  return AuthenticationError::transport(quic::describe(e));
}

/// Sends our proof and ends our side of the stream.
asio::awaitable<AuthResult<void>> send_proof(quic::SendStream& send,
                                             const identity::DeviceIdentityService& identity,
                                             const ChannelBinding& binding, AuthRole own_role) {
  auto proof = build_identity_proof(identity, binding, own_role);
  if (!proof) co_return std::unexpected(proof.error());
  auto written = co_await write_auth_frame(send, *proof);
  if (!written) co_return written;
  if (!co_await send.finish())
    co_return std::unexpected(AuthenticationError::transport("closed stream"));
  co_return AuthResult<void>{};
}

}  // namespace

asio::awaitable<AuthResult<ChannelBinding>> export_channel_binding(const quic::Connection& conn) {
  auto material = co_await conn.export_keying_material(identity::labels::TRANSPORT_BINDING, {},
                                                       CHANNEL_BINDING_SIZE);
  if (!material || material->size() != CHANNEL_BINDING_SIZE)
    co_return std::unexpected(AuthenticationError::transport("ERR_TRANSPORT_CHANNEL_BINDING"));
  ChannelBinding out{};
  std::copy(material->begin(), material->end(), out.begin());
  co_return out;
}

asio::awaitable<AuthResult<IdentityProof>> read_auth_frame(quic::RecvStream& recv) {
  std::array<std::uint8_t, AUTH_FRAME_HEADER_SIZE> header{};
  auto got = co_await recv.read_exact(header);
  if (!got) co_return std::unexpected(stream_failure(got.error()));
  auto length = auth_frame_body_length(header);
  if (!length) co_return std::unexpected(length.error());
  std::vector<std::uint8_t> body(*length, 0);
  got = co_await recv.read_exact(body);
  if (!got) co_return std::unexpected(stream_failure(got.error()));
  co_return parse_identity_proof(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

asio::awaitable<AuthResult<void>> write_auth_frame(quic::SendStream& send,
                                                   const IdentityProof& proof) {
  auto frame = encode_auth_frame(proof);
  if (!frame) co_return std::unexpected(frame.error());
  std::span<const std::uint8_t> bytes(*frame);
  auto written = co_await send.write_all(bytes.first(AUTH_FRAME_HEADER_SIZE));
  if (written) written = co_await send.write_all(bytes.subspan(AUTH_FRAME_HEADER_SIZE));
  if (!written) co_return std::unexpected(stream_failure(written.error()));
  co_return AuthResult<void>{};
}

asio::awaitable<AuthResult<pairing::TrustedIdentity>> authenticate_outgoing(
    const quic::Connection& conn, const identity::DeviceIdentityService& identity,
    const pairing::TrustedDeviceStore& store) {
  auto binding = co_await export_channel_binding(conn);
  if (!binding) co_return std::unexpected(binding.error());
  auto stream = co_await conn.open_bidi();
  if (!stream) co_return std::unexpected(stream_failure(stream.error()));
  auto sent = co_await send_proof(stream->send, identity, *binding, AuthRole::initiator);
  if (!sent) co_return std::unexpected(sent.error());
  auto proof = co_await read_auth_frame(stream->recv);
  if (!proof) co_return std::unexpected(proof.error());
  co_return authenticate_remote(identity, store, *proof, *binding, AuthRole::responder);
}

asio::awaitable<AuthResult<pairing::TrustedIdentity>> authenticate_incoming(
    const quic::Connection& conn, const identity::DeviceIdentityService& identity,
    const pairing::TrustedDeviceStore& store) {
  auto binding = co_await export_channel_binding(conn);
  if (!binding) co_return std::unexpected(binding.error());
  auto stream = co_await conn.accept_bidi();
  if (!stream) co_return std::unexpected(stream_failure(stream.error()));
  auto proof = co_await read_auth_frame(stream->recv);
  if (!proof) co_return std::unexpected(proof.error());
  auto peer = authenticate_remote(identity, store, *proof, *binding, AuthRole::initiator);
  if (!peer) co_return peer;  // a refused peer gets no answer
  auto sent = co_await send_proof(stream->send, identity, *binding, AuthRole::responder);
  if (!sent) co_return std::unexpected(sent.error());
  co_return peer;
}

}  // namespace transport
