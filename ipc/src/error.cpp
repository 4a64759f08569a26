/*
 * Builds the codec's error values and turns them into text. Each factory sets a kind and fills
 * only the fields that kind uses; the two number fields are shared, so their meaning depends on
 * the kind. Both text functions switch on the kind and read the same fields back, so a factory and
 * its two cases must change together.
 */
#include "ipc/error.hpp"

#include <fmt/format.h>

#include "common/os_error.hpp"

namespace vesk_ipc::error {

IpcError IpcError::unknown_message_type(std::uint8_t type) {
  IpcError e(Kind::UnknownMessageType);
  e.type_ = type;
  return e;
}
IpcError IpcError::message_too_large(std::size_t size, std::size_t max) {
  IpcError e(Kind::MessageTooLarge);
  e.a_ = size;
  e.b_ = max;
  return e;
}
IpcError IpcError::message_too_short(std::size_t expected_min) {
  IpcError e(Kind::MessageTooShort);
  e.a_ = expected_min;
  return e;
}
IpcError IpcError::invalid_payload(std::string text) {
  IpcError e(Kind::InvalidPayload);
  e.text_ = std::move(text);
  return e;
}
// Local goes in the first number and remote in the second; swapping them here would swap them in
// both texts.
IpcError IpcError::version_mismatch(std::uint16_t local, std::uint16_t remote) {
  IpcError e(Kind::VersionMismatch);
  e.a_ = local;
  e.b_ = remote;
  return e;
}
IpcError IpcError::handshake_failed(std::string text) {
  IpcError e(Kind::HandshakeFailed);
  e.text_ = std::move(text);
  return e;
}
IpcError IpcError::connection_closed() { return IpcError(Kind::ConnectionClosed); }
IpcError IpcError::peer_credential_unavailable() { return IpcError(Kind::PeerCredentialUnavailable); }
// The uid found comes first and the one wanted second, the order in which both texts print them.
IpcError IpcError::unauthorized_peer(std::uint32_t actual_uid, std::uint32_t expected_uid) {
  IpcError e(Kind::UnauthorizedPeer);
  e.a_ = actual_uid;
  e.b_ = expected_uid;
  return e;
}
// An empty text is replaced by the system's words for the code. The code is kept beside the text
// because callers such as framing::missed_deadline test it, not the wording.
IpcError IpcError::io(std::error_code ec, std::string text) {
  IpcError e(Kind::Io);
  e.ec_ = ec;
  e.text_ = text.empty() ? brelk::os_error_text(ec) : std::move(text);
  return e;
}
// No errno exists for a send that took nothing, so a general I/O error code carries the codec's
// own text.
IpcError IpcError::write_zero() {
  return io(std::make_error_code(std::errc::io_error), "write zero");
}

// The "io: " prefix is added here and not stored, so framing::io_failure_text can show the bare
// text.
std::string IpcError::message() const {
  switch (kind_) {
    case Kind::UnknownMessageType: return fmt::format("unknown message type: 0x{:02x}", type_);
    case Kind::MessageTooLarge: return fmt::format("message too large: {} bytes (max {})", a_, b_);
    case Kind::MessageTooShort: return fmt::format("message too short: expected at least {} bytes", a_);
    case Kind::InvalidPayload: return "invalid payload: " + text_;
    case Kind::VersionMismatch: return fmt::format("version mismatch: local {}, remote {}", a_, b_);
    case Kind::HandshakeFailed: return "handshake failed: " + text_;
    case Kind::ConnectionClosed: return "connection closed";
    case Kind::PeerCredentialUnavailable: return "peer credentials unavailable";
    case Kind::UnauthorizedPeer: return fmt::format("unauthorized peer uid {}, expected {}", a_, b_);
    case Kind::Io: return "io: " + text_;
  }
  // Reached only if the kind holds a value outside the cases above.
  return "io: unknown";
}

// Texts are quoted and escaped by {:?}, and the message type is printed in decimal: type 10 is 10
// here but 0x0a in message().
std::string IpcError::debug() const {
  switch (kind_) {
    case Kind::UnknownMessageType: return fmt::format("UnknownMessageType({})", type_);
    case Kind::MessageTooLarge: return fmt::format("MessageTooLarge({}, {})", a_, b_);
    case Kind::MessageTooShort: return fmt::format("MessageTooShort({})", a_);
    case Kind::InvalidPayload: return fmt::format("InvalidPayload({:?})", text_);
    case Kind::VersionMismatch: return fmt::format("VersionMismatch {{ local: {}, remote: {} }}", a_, b_);
    case Kind::HandshakeFailed: return fmt::format("HandshakeFailed({:?})", text_);
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::PeerCredentialUnavailable: return "PeerCredentialUnavailable";
    case Kind::UnauthorizedPeer:
      return fmt::format("UnauthorizedPeer {{ actual_uid: {}, expected_uid: {} }}", a_, b_);
    case Kind::Io: return fmt::format("Io({:?})", text_);
  }
  return "Io";
}

}  // namespace vesk_ipc::error
