// Who is at the other end of an accepted local connection, and whether that
// principal may talk to us. Every server socket decides this from the
// kernel's record of the connecting process (SO_PEERCRED) before a single
// byte is read from or written to the connection: the peer cannot forge that
// record, unlike anything it could send.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "ipc/error.hpp"

namespace vesk_ipc::peer_auth {

using Socket = boost::asio::local::stream_protocol::socket;

struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // -1 when the kernel gives none.
  std::int32_t pid = -1;
};

// How a refusal reads. Each server words the uid mismatch its own way ("peer
// UID 7 does not match {expected_phrase} 8"), and one shows a failed lookup as
// the bare operating-system text.
struct Wording {
  std::string_view expected_phrase = "expected UID";
  bool bare_lookup_error = false;

  // "peer UID {actual} does not match {phrase} {expected}".
  static Wording expected(std::string_view phrase) { return Wording{phrase, false}; }
  // The same, with a failed lookup shown as the operating system's text alone.
  static Wording bare(std::string_view phrase) { return Wording{phrase, true}; }
};

// Why a peer was refused. Neither variant is logged here; the caller logs it
// in its own words and closes the connection unread.
class PeerAuthError {
 public:
  enum class Kind { PeerCredUnavailable, UidMismatch, UidNotAccepted };

  // `os_text`: the lookup's error ("Bad file descriptor (os error 9)").
  static PeerAuthError cred_unavailable(std::string os_text);
  static PeerAuthError uid_mismatch(std::uint32_t expected, PeerCredentials peer);
  static PeerAuthError uid_not_accepted(std::vector<std::uint32_t> accepted, PeerCredentials peer);

  Kind kind() const { return kind_; }
  // "peer_cred lookup failed: {os}", "peer UID {actual} does not match
  // expected UID {expected}", "peer UID {actual} matches none of the accepted
  // UIDs [1001, 1002]".
  std::string message(const Wording& wording = {}) const;

  const std::string& os_text() const { return os_text_; }
  std::uint32_t actual() const { return peer_.uid; }
  std::uint32_t expected() const { return expected_; }
  const std::vector<std::uint32_t>& accepted() const { return accepted_; }
  // The refused peer's credentials (not for PeerCredUnavailable).
  const PeerCredentials& peer() const { return peer_; }

 private:
  explicit PeerAuthError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string os_text_;
  std::uint32_t expected_ = 0;
  std::vector<std::uint32_t> accepted_;
  PeerCredentials peer_;
};

// "[1001, 1002]"; "[]" for none.
std::string uid_list_text(std::span<const std::uint32_t> uids);

// The credentials of the connected Unix socket; PeerCredUnavailable when the
// kernel gives none (not a connected Unix socket, closed). Logs nothing.
std::expected<PeerCredentials, PeerAuthError> read_peer_credentials(int fd);
std::expected<PeerCredentials, PeerAuthError> read_peer_credentials(const Socket& socket);

// The peer's credentials when its uid is `expected`, else UidMismatch.
std::expected<PeerCredentials, PeerAuthError> verify_peer_uid(const Socket& socket, std::uint32_t expected);
// The peer's credentials when its uid is one of `accepted` (any position),
// else UidNotAccepted; an empty list refuses everyone.
std::expected<PeerCredentials, PeerAuthError> verify_peer_uid_any(const Socket& socket,
                                                                  std::span<const std::uint32_t> accepted);

// A client's check of whom it reached, made before it writes anything: the
// listener must run as `expected`. A refusal is the local-IPC error of the
// same meaning ("unauthorized peer uid 1001, expected 1000", "peer
// credentials unavailable") and is written to the security audit log, since
// a listener of another uid at our path was planted there. Reads nothing
// from the socket.
std::expected<PeerCredentials, IpcError> verify_listener_uid(const Socket& socket, std::uint32_t expected);

// A server's admission rule: one uid, or a list of them.
class PeerGate {
 public:
  static PeerGate uid(std::uint32_t expected);
  static PeerGate any_of(std::vector<std::uint32_t> accepted);
  // Every uid: the credentials are read (and reported) but decide nothing.
  // Only for a socket whose file's placement and ownership are its guard.
  static PeerGate any_uid();

  std::expected<PeerCredentials, PeerAuthError> check(const Socket& socket) const;

 private:
  PeerGate() = default;
  bool list_ = false;
  bool anyone_ = false;
  std::vector<std::uint32_t> uids_;
};

}  // namespace vesk_ipc::peer_auth
