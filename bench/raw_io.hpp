// Blocking reads and writes on a raw descriptor, for the baselines and
// stand-ins of the benchmarks.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace bench_support {

// Reads exactly n bytes; false on end of stream or failure.
inline bool read_full(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Writes all of b, without SIGPIPE.
inline bool write_full(int fd, const std::vector<std::uint8_t>& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// One typed frame: the u32 length (type byte included), the type, the body.
inline std::vector<std::uint8_t> frame(std::uint8_t type, std::span<const std::uint8_t> body) {
  const auto n = static_cast<std::uint32_t>(body.size() + 1);
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), type};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Reads one frame; its type, or -1.
inline int read_frame(int fd, std::vector<std::uint8_t>& body) {
  std::uint8_t head[5];
  if (!read_full(fd, head, 5)) return -1;
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | head[3];
  if (n == 0) return -1;
  body.resize(n - 1);
  return read_full(fd, body.data(), body.size()) ? head[4] : -1;
}

// Gives a connected descriptor a read deadline, so a silent peer fails the
// benchmark instead of hanging it; returns the descriptor (-1 stays -1).
inline int with_read_deadline(int fd, std::chrono::seconds limit) {
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A listening Unix socket at path, or -1.
inline int listen_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next connection on a listening socket within limit, or -1.
inline int accept_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace bench_support
