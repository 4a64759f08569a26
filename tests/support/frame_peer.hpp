// A blocking peer that speaks typed frames on a Unix socket, for tests that
// stand in for a daemon's neighbour: as a client (connected to a path) or as
// a server (accepted from a FrameListener).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "socket_root.hpp"

namespace test_support {

class FramePeer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit FramePeer(const std::string& path) : FramePeer(connect_to(path)) {}
  // Takes over a connected descriptor (negative: not connected).
  explicit FramePeer(int fd) : fd_(fd) {
    if (fd_ >= 0) set_timeout(std::chrono::seconds(10));
  }
  FramePeer(FramePeer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FramePeer& operator=(FramePeer&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~FramePeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void set_timeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Exactly n bytes, or fewer when the stream ended or the deadline passed.
  Bytes read_n(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void write(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  void write_frame(std::uint8_t type, std::span<const std::uint8_t> body) {
    const std::uint32_t n = static_cast<std::uint32_t>(body.size() + 1);
    Bytes f{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n), type};
    f.insert(f.end(), body.begin(), body.end());
    write(f);
  }
  struct Frame {
    int type = -1;  // -1: no frame
    Bytes body;
  };
  Frame read_frame() {
    auto head = read_n(5);
    if (head.size() < 5) return {};
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    return {head[4], read_n(n - 1)};
  }
  // The hello exchange of a peer of `role`: the daemon's hello, then ours.
  Bytes handshake(std::uint8_t role) {
    auto hello = read_n(14);
    write({0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, role});
    return hello;
  }

 private:
  int fd_;
};

// A listening Unix socket at a path, for a test that plays the server.
class FrameListener {
 public:
  explicit FrameListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FrameListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  FrameListener(const FrameListener&) = delete;
  FrameListener& operator=(const FrameListener&) = delete;
  bool ok() const { return fd_ >= 0; }

  // The next connection, waiting at most `limit`.
  std::optional<FramePeer> accept(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return FramePeer(fd);
  }

 private:
  int fd_ = -1;
};

}  // namespace test_support
