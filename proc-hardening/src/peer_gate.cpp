#include "proc_hardening/peer_gate.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/peer_cred.hpp"

namespace vesk_proc_hardening {

namespace lg = brelk::log;

std::string PeerGateError::message() const {
  if (kind_ == Kind::PeerCredentialUnavailable) return "peer credentials unavailable";
  return fmt::format("unauthorized peer uid {}, expected {}", actual_, expected_);
}

std::string PeerGateError::debug() const {
  if (kind_ == Kind::PeerCredentialUnavailable) return "PeerCredentialUnavailable";
  return fmt::format("UnauthorizedPeer {{ actual_uid: {}, expected_uid: {} }}", actual_, expected_);
}

std::expected<void, PeerGateError> check_peer_uid(int fd, std::uint32_t expected_uid) {
  auto cred = brelk::read_peer_cred(fd);
  if (!cred) {
    lg::warn(lg::kAuditTarget, "local peer refused: peer credentials unavailable",
             {lg::field("event", "ipc.peer.credentials_unavailable"),
              lg::field("expected_uid", expected_uid), lg::field("errno", cred.error())});
    return std::unexpected(PeerGateError::peer_credential_unavailable());
  }
  // The kernel's record of who connected cannot be forged by the peer, unlike
  // anything it could send; a process of another uid is turned away before
  // it can feed a single byte to our parsers.
  if (cred->uid != expected_uid) {
    lg::warn(lg::kAuditTarget, "local peer refused: unexpected uid",
             {lg::field("event", "ipc.peer.unauthorized"), lg::field("peer_uid", cred->uid),
              lg::field("expected_uid", expected_uid), lg::field("peer_pid", cred->pid)});
    return std::unexpected(PeerGateError::unauthorized_peer(cred->uid, expected_uid));
  }
  return {};
}

std::expected<void, PeerGateError> check_peer_uid(
    boost::asio::local::stream_protocol::socket& socket, std::uint32_t expected_uid) {
  if (!socket.is_open()) {
    lg::warn(lg::kAuditTarget, "local peer refused: peer credentials unavailable",
             {lg::field("event", "ipc.peer.credentials_unavailable"),
              lg::field("expected_uid", expected_uid)});
    return std::unexpected(PeerGateError::peer_credential_unavailable());
  }
  return check_peer_uid(socket.native_handle(), expected_uid);
}

std::expected<boost::asio::local::stream_protocol::acceptor, IoError> into_asio_acceptor(
    const boost::asio::any_io_executor& executor, UnixListener listener) {
  // Non-blocking on the open file itself, not only in the reactor's view: a
  // listener we hand on to a child (a seat) or got from a parent is shared
  // with it, and an accept on it must never block either of us.
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    return std::unexpected(IoError(IoError::Kind::Os, std::error_code(err, std::system_category()),
                                   "set_nonblocking: " + os_error_text(err)));
  }
  boost::asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(boost::asio::local::stream_protocol(), listener.fd(), ec);
  if (ec) {
    return std::unexpected(IoError(IoError::Kind::Os, std::error_code(ec.value(), std::system_category()),
                                   ec.message()));
  }
  listener.release();
  return acceptor;
}

}  // namespace vesk_proc_hardening
