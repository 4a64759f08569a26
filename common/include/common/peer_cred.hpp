// The kernel's record of who is at the other end of a connected Unix socket.
#pragma once

#include <cstdint>
#include <expected>

namespace brelk {

struct PeerCred {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The peer's process id; -1 when the kernel gives none.
  std::int32_t pid = -1;
};

// SO_PEERCRED of the connected Unix socket `fd`: what the kernel recorded when
// the peer connected, which the peer cannot forge. Fails with the errno of the
// lookup (ENOTCONN, ENOTSOCK, EBADF...). Reads nothing from the socket and
// logs nothing.
std::expected<PeerCred, int> read_peer_cred(int fd);

}  // namespace brelk
