// The peer-credential gate of every server socket: a freshly accepted
// connection is admitted only when the kernel says its peer runs as the
// expected uid, and that is decided before a single byte is read from it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "proc_hardening/socket.hpp"

namespace vesk_proc_hardening {

// Why the peer gate turned a connection away. The texts are those of the
// local-IPC errors of the same names, so a caller may pass them on as is.
class PeerGateError {
 public:
  enum class Kind { PeerCredentialUnavailable, UnauthorizedPeer };

  static PeerGateError peer_credential_unavailable() {
    return PeerGateError(Kind::PeerCredentialUnavailable, 0, 0);
  }
  static PeerGateError unauthorized_peer(std::uint32_t actual_uid, std::uint32_t expected_uid) {
    return PeerGateError(Kind::UnauthorizedPeer, actual_uid, expected_uid);
  }

  Kind kind() const { return kind_; }
  // The peer's and the expected uid (UnauthorizedPeer only).
  std::uint32_t actual_uid() const { return actual_; }
  std::uint32_t expected_uid() const { return expected_; }
  // "peer credentials unavailable", "unauthorized peer uid 1001, expected 1000".
  std::string message() const;
  // "PeerCredentialUnavailable", "UnauthorizedPeer { actual_uid: 1001, expected_uid: 1000 }".
  std::string debug() const;

  friend bool operator==(const PeerGateError&, const PeerGateError&) = default;

 private:
  PeerGateError(Kind k, std::uint32_t actual, std::uint32_t expected)
      : kind_(k), actual_(actual), expected_(expected) {}
  Kind kind_;
  std::uint32_t actual_;
  std::uint32_t expected_;
};

// Reads SO_PEERCRED of the connected Unix socket `fd` and compares the
// peer's uid with `expected_uid`. PeerCredentialUnavailable when the kernel
// gives no credentials, UnauthorizedPeer on another uid; both are written to
// the security audit log. Reads nothing from the socket; on an error the
// caller closes the connection unread.
std::expected<void, PeerGateError> check_peer_uid(int fd, std::uint32_t expected_uid);
std::expected<void, PeerGateError> check_peer_uid(
    boost::asio::local::stream_protocol::socket& socket, std::uint32_t expected_uid);

// Hands a listening socket, bound here or inherited (adopted first by
// adopt_inherited_unix_listener or adopt_listener_descriptor), to an Asio
// acceptor on `executor`, non-blocking, so that a daemon can accept
// asynchronously. The one way every daemon turns a listener into an
// acceptor. On failure the listener is closed.
std::expected<boost::asio::local::stream_protocol::acceptor, IoError> into_asio_acceptor(
    const boost::asio::any_io_executor& executor, UnixListener listener);

}  // namespace vesk_proc_hardening
