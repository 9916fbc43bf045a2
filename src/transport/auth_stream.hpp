#pragma once
// The identity proof exchange on the first bidirectional stream of a new QUIC connection: the
// initiator writes first, the responder answers only a proof it has accepted.

#include <asio/awaitable.hpp>

#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "platform/quic/quic.hpp"
#include "transport/auth.hpp"

namespace transport {

/// The connection's 32-byte channel binding from its TLS exporter.
asio::awaitable<AuthResult<ChannelBinding>> export_channel_binding(const quic::Connection& conn);

/// The connecting side: opens the auth stream, sends its proof, then checks the peer's.
asio::awaitable<AuthResult<pairing::TrustedIdentity>> authenticate_outgoing(
    const quic::Connection& conn, const identity::DeviceIdentityService& identity,
    const pairing::TrustedDeviceStore& store);

/// The accepting side: checks the peer's proof first and answers only when it is accepted.
asio::awaitable<AuthResult<pairing::TrustedIdentity>> authenticate_incoming(
    const quic::Connection& conn, const identity::DeviceIdentityService& identity,
    const pairing::TrustedDeviceStore& store);

/// Reads one frame; a bad announced length is refused before any body byte is read.
asio::awaitable<AuthResult<IdentityProof>> read_auth_frame(quic::RecvStream& recv);
/// Writes one frame (header, then body).
asio::awaitable<AuthResult<void>> write_auth_frame(quic::SendStream& send,
                                                   const IdentityProof& proof);

}  // namespace transport
