// Addresses that never answer, for tests of what a client does with them: a
// silent listener (the kernel completes each connection into its accept
// queue; nobody reads) and a black hole (a listener whose accept queue is
// full, so Linux drops every further SYN to it on loopback: a dial neither
// connects nor fails).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace vesk_http::testing {

// A listening socket on `address` (of 127.0.0.0/8) and `port` (0: any free
// one, written to `bound`), or -1.
inline int listen_at(const char* address, std::uint16_t port, int backlog, std::uint16_t* bound = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = ntohs(a.sin_port);
  return fd;
}

// Connects to `listener` (listening with backlog 0) until a connection no
// longer completes: its accept queue is then full and further SYNs are
// dropped. The connections made are added to `fillers` (to close when the
// test is done); false when the queue never filled.
inline bool fill_accept_queue(int listener, std::vector<int>& fillers) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  for (int i = 0; i < 8; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) return false;
    fillers.push_back(c);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{c, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) return true;
  }
  return false;
}

}  // namespace vesk_http::testing
