/*
 * Decides whether the process at the other end of a local socket may be served, by the uid in its
 * peer credentials. The verify functions read the credentials first and then compare, so a failed
 * lookup is a refusal. On success they return the credentials, which saves the caller a second
 * lookup. PeerGate stores one of three rules and hands check to the matching function;
 * verify_listener_uid makes the single-uid test but logs refusals and returns IpcError.
 */
#include "ipc/peer_auth.hpp"

#include <cerrno>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/peer_cred.hpp"

namespace vesk_ipc::peer_auth {

// Each factory fills only the members that its kind needs, and message reads just those, so a new
// kind needs both a factory and a case there.
PeerAuthError PeerAuthError::cred_unavailable(std::string os_text) {
  PeerAuthError e(Kind::PeerCredUnavailable);
  e.os_text_ = std::move(os_text);
  return e;
}

PeerAuthError PeerAuthError::uid_mismatch(std::uint32_t expected, PeerCredentials peer) {
  PeerAuthError e(Kind::UidMismatch);
  e.expected_ = expected;
  e.peer_ = peer;
  return e;
}

PeerAuthError PeerAuthError::uid_not_accepted(std::vector<std::uint32_t> accepted, PeerCredentials peer) {
  PeerAuthError e(Kind::UidNotAccepted);
  e.accepted_ = std::move(accepted);
  e.peer_ = peer;
  return e;
}

// The caller's wording shapes the text. With expected_phrase "daemon UID", peer uid 1001 and
// expected 1000 it reads "peer UID 1001 does not match daemon UID 1000".
std::string PeerAuthError::message(const Wording& wording) const {
  switch (kind_) {
    case Kind::PeerCredUnavailable:
      return wording.bare_lookup_error ? os_text_ : "peer_cred lookup failed: " + os_text_;
    case Kind::UidMismatch:
      return fmt::format("peer UID {} does not match {} {}", peer_.uid, wording.expected_phrase, expected_);
    case Kind::UidNotAccepted:
      return fmt::format("peer UID {} matches none of the accepted UIDs {}", peer_.uid, uid_list_text(accepted_));
  }
  return {};
}

// Gives "[0, 1000]" for two uids and "[]" for none.
std::string uid_list_text(std::span<const std::uint32_t> uids) {
  return fmt::format("[{}]", fmt::join(uids, ", "));
}

std::expected<PeerCredentials, PeerAuthError> read_peer_credentials(int fd) {
  auto cred = brelk::read_peer_cred(fd);
  if (!cred) return std::unexpected(PeerAuthError::cred_unavailable(brelk::os_error_text(cred.error())));
  return PeerCredentials{cred->uid, cred->gid, cred->pid};
}

std::expected<PeerCredentials, PeerAuthError> read_peer_credentials(const Socket& socket) {
  if (!socket.is_open()) return std::unexpected(PeerAuthError::cred_unavailable(brelk::os_error_text(EBADF)));
  // Asio's native_handle is not a const member, hence the cast; the handle is only read here, and
  // the socket keeps ownership.
  return read_peer_credentials(const_cast<Socket&>(socket).native_handle());
}

std::expected<PeerCredentials, PeerAuthError> verify_peer_uid(const Socket& socket, std::uint32_t expected) {
  auto peer = read_peer_credentials(socket);
  if (!peer) return peer;
  if (peer->uid != expected) return std::unexpected(PeerAuthError::uid_mismatch(expected, *peer));
  return peer;
}

std::expected<PeerCredentials, PeerAuthError> verify_peer_uid_any(const Socket& socket,
                                                                  std::span<const std::uint32_t> accepted) {
  auto peer = read_peer_credentials(socket);
  if (!peer) return peer;
  // An empty list matches nobody, so each peer is refused. The list is copied only on refusal, so
  // that the error does not depend on the caller's span.
  if (std::find(accepted.begin(), accepted.end(), peer->uid) == accepted.end())
    return std::unexpected(
        PeerAuthError::uid_not_accepted(std::vector<std::uint32_t>(accepted.begin(), accepted.end()), *peer));
  return peer;
}

// The returned IpcError carries neither the system's error text nor the peer's pid; those go only
// into the audit line.
std::expected<PeerCredentials, IpcError> verify_listener_uid(const Socket& socket, std::uint32_t expected) {
  namespace lg = brelk::log;
  auto peer = read_peer_credentials(socket);
  if (!peer) {
    lg::warn(lg::kAuditTarget, "local peer refused: peer credentials unavailable",
             {lg::field("event", "ipc.peer.credentials_unavailable"), lg::field("expected_uid", expected),
              lg::field("error", peer.error().os_text())});
    return std::unexpected(IpcError::peer_credential_unavailable());
  }
  if (peer->uid != expected) {
    lg::warn(lg::kAuditTarget, "local peer refused: unexpected uid",
             {lg::field("event", "ipc.peer.unauthorized"), lg::field("peer_uid", peer->uid),
              lg::field("expected_uid", expected), lg::field("peer_pid", peer->pid)});
    return std::unexpected(IpcError::unauthorized_peer(peer->uid, expected));
  }
  return *peer;
}

PeerGate PeerGate::uid(std::uint32_t expected) {
  PeerGate g;
  g.uids_ = {expected};
  return g;
}

// list_ is set whatever the length, so an empty list reaches verify_peer_uid_any and is refused
// there instead of reaching front() in check.
PeerGate PeerGate::any_of(std::vector<std::uint32_t> accepted) {
  PeerGate g;
  g.list_ = true;
  g.uids_ = std::move(accepted);
  return g;
}

PeerGate PeerGate::any_uid() {
  PeerGate g;
  g.anyone_ = true;
  return g;
}

// anyone_ must be tested first, since any_uid leaves uids_ empty and front() relies on the one
// element stored by uid(). Even then the credentials must be readable.
std::expected<PeerCredentials, PeerAuthError> PeerGate::check(const Socket& socket) const {
  if (anyone_) return read_peer_credentials(socket);
  return list_ ? verify_peer_uid_any(socket, uids_) : verify_peer_uid(socket, uids_.front());
}

}  // namespace vesk_ipc::peer_auth
