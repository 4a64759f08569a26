// A stand-in for the TQS precompute's side of auth-tqs.sock on a real Unix
// socket, with plain blocking I/O so a test can script it step by step: it
// exchanges hellos like the precompute, then reads the authenticator's
// frames and writes acknowledgements, replies and JSON events on demand.
// AutoTqs runs the same peer on a thread of its own and answers like the
// precompute (17 for every hand-over, 34 for every mint), recording frames.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "socket_root.hpp"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

struct RawFrame {
  std::uint8_t type = 0;
  Bytes payload;
};

inline Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// A hello frame: length 10, type 0, four u16 versions, the role.
inline Bytes hello_frame(std::uint8_t role, std::uint16_t major = 0) {
  return {0, 0, 0, 10, 0, 0, 1, static_cast<std::uint8_t>(major >> 8), static_cast<std::uint8_t>(major), 0, 5, 0, 0,
          role};
}

inline Bytes typed_frame(std::uint8_t type, const Bytes& payload) {
  Bytes out = be32(static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes json_frame(std::string_view json) {
  Bytes out = be32(static_cast<std::uint32_t>(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// One accepted connection, already past the hello exchange.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& o) noexcept : fd_(o.fd_), hello(o.hello) { o.fd_ = -1; }
  Peer& operator=(Peer&&) = delete;
  ~Peer() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  void send_raw(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("fake TQS: send failed");
      off += static_cast<std::size_t>(n);
    }
  }
  void send_typed(std::uint8_t type, const Bytes& payload = {}) { send_raw(typed_frame(type, payload)); }
  void send_json(std::string_view json) { send_raw(json_frame(json)); }

  // Reads exactly n bytes; throws on end of stream or after the receive
  // time-out (5 s), so a test that waits for a frame never hangs.
  Bytes read_exact(std::size_t n) {
    Bytes out(n);
    std::size_t off = 0;
    while (off < n) {
      ssize_t got = ::recv(fd_, out.data() + off, n - off, 0);
      if (got <= 0) throw std::runtime_error("fake TQS: connection closed or receive timed out");
      off += static_cast<std::size_t>(got);
    }
    return out;
  }
  RawFrame read_frame() {
    Bytes len = read_exact(4);
    std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
    if (n == 0 || n > 65536) throw std::runtime_error("fake TQS: bad frame length");
    Bytes body = read_exact(n);
    return RawFrame{body[0], Bytes(body.begin() + 1, body.end())};
  }
  // True when nothing arrives within `wait` (the peer wrote nothing more).
  bool quiet_for(std::chrono::milliseconds wait) {
    timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t b;
    ssize_t got = ::recv(fd_, &b, 1, MSG_PEEK);
    timeval back{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &back, sizeof back);
    return got < 0;
  }

 private:
  int fd_;

 public:
  Bytes hello;  // the whole hello frame the authenticator sent
};

class FakeTqs {
 public:
  explicit FakeTqs(std::string path) : path_(std::move(path)) {
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("fake TQS: cannot listen on " + path_);
  }
  ~FakeTqs() {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  const std::string& path() const { return path_; }

  // Accepts one connection (within 5 s) without any exchange.
  Peer accept_raw() {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) throw std::runtime_error("fake TQS: nothing connected");
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return Peer(c);
  }
  // Accepts one connection, reads the authenticator's hello and answers
  // with `hello` (the precompute's: role Tqs).
  Peer accept(const Bytes& hello = hello_frame(3)) {
    Peer p = accept_raw();
    p.hello = p.read_exact(14);
    p.send_raw(hello);
    return p;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The precompute as a background peer: every connection is served in turn;
// 16 gets 17, 33 gets a 34 carrying the session id 7; everything is recorded.
class AutoTqs {
 public:
  explicit AutoTqs(std::string path) : tqs_(std::move(path)) {
    thread_ = std::thread([this] { run(); });
  }
  ~AutoTqs() {
    stop_ = true;
    {
      std::lock_guard l(mu_);
      if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
    }
    // Unblock a pending accept with a throw-away connection.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, tqs_.path().c_str(), sizeof addr.sun_path - 1);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(c);
    thread_.join();
  }
  const std::string& path() const { return tqs_.path(); }

  std::vector<RawFrame> frames() const {
    std::lock_guard l(mu_);
    return frames_;
  }
  // Waits until `n` frames were recorded (at most 5 s).
  std::vector<RawFrame> wait_frames(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return frames_.size() >= n; });
    return frames_;
  }
  Bytes hello() const {
    std::lock_guard l(mu_);
    return hello_;
  }
  // Writes one JSON event (a CibaRequest, say) to the connection being
  // served; false when none is.
  bool send_json(std::string_view json) {
    std::lock_guard l(mu_);
    if (live_fd_ < 0) return false;
    const Bytes b = json_frame(json);
    return ::send(live_fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }

 private:
  void run() {
    while (!stop_) {
      std::optional<Peer> p;
      try {
        p.emplace(tqs_.accept());
      } catch (...) {
        continue;
      }
      if (stop_) return;
      {
        std::lock_guard l(mu_);
        hello_ = p->hello;
        live_fd_ = p->fd();
      }
      timeval tv{0, 200000};
      ::setsockopt(p->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (!stop_) {
        RawFrame f;
        try {
          f = p->read_frame();
        } catch (...) {
          if (stop_) break;
          // Idle or gone: a gone peer makes recv return 0 at once.
          std::uint8_t b;
          if (::recv(p->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
          continue;
        }
        try {
          if (f.type == 16) p->send_typed(17);
          if (f.type == 33) p->send_typed(34, {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0xab, 0xcd});
        } catch (...) {
        }
        std::lock_guard l(mu_);
        frames_.push_back(std::move(f));
        cv_.notify_all();
      }
      std::lock_guard l(mu_);
      live_fd_ = -1;
    }
  }

  FakeTqs tqs_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RawFrame> frames_;
  Bytes hello_;
  int live_fd_ = -1;
};

// A socket path of its own in the process's private socket directory.
inline std::string temp_socket_path(std::string_view tag) {
  static SocketRoot root;
  static std::atomic<int> counter{0};
  if (!root.ok()) throw std::runtime_error("no private directory for test sockets");
  return root / (std::string(tag) + "-" + std::to_string(counter++) + ".sock");
}

}  // namespace test_support
