/*
 * Gives descriptors the close-on-exec flag, for new sockets in the creating call itself, so that
 * no fork and exec on another thread can slip in before the flag is set.
 */
#include "common/cloexec.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brelk {

boost::system::error_code set_cloexec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
    return {errno, boost::system::system_category()};
  return {};
}

int socket_cloexec(int family, int type, int protocol) noexcept {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int accept_cloexec(int listen_fd) noexcept {
  int fd;
  // Retries only when a signal interrupted the accept.
  do {
    fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_fd(int fd) noexcept { ::close(fd); }

}  // namespace brelk
