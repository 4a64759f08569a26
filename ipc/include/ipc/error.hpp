// The error kinds of every local-IPC operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace vesk_ipc::error {

class IpcError {
 public:
  enum class Kind {
    UnknownMessageType,
    MessageTooLarge,
    MessageTooShort,
    InvalidPayload,
    VersionMismatch,
    HandshakeFailed,
    ConnectionClosed,
    PeerCredentialUnavailable,
    UnauthorizedPeer,
    Io,
  };

  static IpcError unknown_message_type(std::uint8_t type);
  static IpcError message_too_large(std::size_t size, std::size_t max);
  static IpcError message_too_short(std::size_t expected_min);
  static IpcError invalid_payload(std::string text);
  static IpcError version_mismatch(std::uint16_t local, std::uint16_t remote);
  static IpcError handshake_failed(std::string text);
  static IpcError connection_closed();
  static IpcError peer_credential_unavailable();
  static IpcError unauthorized_peer(std::uint32_t actual_uid, std::uint32_t expected_uid);
  // An operating-system I/O failure; `text` defaults to the error's text as
  // brelk::os_error_text writes it ("Broken pipe (os error 32)").
  static IpcError io(std::error_code ec, std::string text = {});
  // The "write zero" I/O error: a write that accepted no bytes.
  static IpcError write_zero();

  Kind kind() const { return kind_; }
  // The rendered text of the variant ("message too short: expected at least 9 bytes").
  std::string message() const;
  // The variant name with its payload ("VersionMismatch { local: 0, remote: 1 }").
  std::string debug() const;

  // Variant payloads (meaningful only for the matching kind).
  std::uint8_t type_byte() const { return type_; }
  std::size_t size() const { return a_; }
  std::size_t max() const { return b_; }
  std::size_t expected_min() const { return a_; }
  const std::string& text() const { return text_; }
  std::uint16_t local() const { return static_cast<std::uint16_t>(a_); }
  std::uint16_t remote() const { return static_cast<std::uint16_t>(b_); }
  std::uint32_t actual_uid() const { return static_cast<std::uint32_t>(a_); }
  std::uint32_t expected_uid() const { return static_cast<std::uint32_t>(b_); }
  // The wrapped I/O error (Io only).
  std::error_code io_error() const { return ec_; }

  friend bool operator==(const IpcError& x, const IpcError& y) {
    return x.kind_ == y.kind_ && x.message() == y.message();
  }

 private:
  explicit IpcError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint8_t type_ = 0;
  std::size_t a_ = 0;
  std::size_t b_ = 0;
  std::string text_;
  std::error_code ec_;
};

}  // namespace vesk_ipc::error

namespace vesk_ipc {
using error::IpcError;
}
