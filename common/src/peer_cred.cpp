#include "common/peer_cred.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace brelk {

std::expected<PeerCred, int> read_peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno);
  if (len != sizeof(cred)) return std::unexpected(EINVAL);
  // A peer the kernel knows no process of (one that passed through a
  // namespace without a mapping) reports pid 0.
  return PeerCred{cred.uid, cred.gid, cred.pid > 0 ? static_cast<std::int32_t>(cred.pid) : -1};
}

}  // namespace brelk
