// Real Unix sockets for the server, back-off and supervisor-link tests: a
// listener in a private directory chain, blocking clients with a receive
// limit, and the raw bytes of a hello.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "socket_root.hpp"
namespace uds_root = test_support;

namespace ipc_test {

// A listening socket at `path`, mode 0666 so a peer of another uid may
// connect; -errno on failure.
inline int listen_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  ::chmod(path.c_str(), 0666);
  return fd;
}

// Connects with a receive limit (5 s unless a test waits longer on
// purpose), so a test never hangs on a read.
inline int client(const std::string& path, std::time_t receive_limit_s = 5) {
  const int fd = uds_root::connect_to(path);
  if (fd >= 0) {
    timeval tv{receive_limit_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// Reads until `n` bytes, end of stream or the receive limit.
inline std::vector<std::uint8_t> read_n(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

inline bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A hello frame as the wire carries it: length 10, type 0, version 1.0.5.0,
// then the role byte.
inline std::vector<std::uint8_t> hello_frame(std::uint8_t role) {
  return {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, role};
}

inline std::vector<std::uint8_t> frame(std::uint8_t type, std::vector<std::uint8_t> payload = {}) {
  const std::size_t n = payload.size() + 1;
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), type};
  for (std::uint8_t b : payload) out.push_back(b);
  return out;
}

inline std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

using test_support::eventually;

}  // namespace ipc_test
