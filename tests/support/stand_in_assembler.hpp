// A stand-in for the assembler's agent socket, on a real Unix socket: it
// serves one connection at a time, writes its hello (role Assembler) first,
// reads the client's hello and one typed frame, answers with whatever the
// test scripted for that request and closes the connection. Everything a
// client wrote is recorded byte for byte.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class StandInAssembler {
 public:
  // What one connection got: the client's hello bytes (the whole frame) and
  // its request frame (type byte and body, without the length).
  struct Seen {
    std::vector<std::uint8_t> hello;
    std::vector<std::uint8_t> request;
  };
  // The reply bytes for a request (written as is: the test adds the length
  // prefix with frame()); empty: close without answering.
  using Script = std::function<std::vector<std::uint8_t>(const Seen&)>;

  StandInAssembler(std::string path, Script script, std::uint8_t role = 5)
      : path_(std::move(path)), script_(std::move(script)), role_(role) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~StandInAssembler() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  StandInAssembler(const StandInAssembler&) = delete;
  StandInAssembler& operator=(const StandInAssembler&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  // Connections accepted so far (also those that sent nothing).
  int connections() const { return connections_.load(); }

  // A length-prefixed frame of a type byte and a body.
  static std::vector<std::uint8_t> frame(std::uint8_t type, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size() + 1);
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), type};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

 private:
  static bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void write_all(int fd, const std::vector<std::uint8_t>& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    write_all(c, {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, role_});
    Seen s;
    s.hello.resize(14);
    if (!read_exact(c, s.hello.data(), 14)) return;
    std::uint8_t len[4];
    if (!read_exact(c, len, 4)) return;
    const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                            (std::uint32_t{len[2]} << 8) | len[3];
    if (n == 0 || n > 65536) return;
    s.request.resize(n);
    if (!read_exact(c, s.request.data(), n)) return;
    auto reply = script_(s);
    {
      std::lock_guard lock(m_);
      seen_.push_back(s);
    }
    write_all(c, reply);
  }

  std::string path_;
  Script script_;
  std::uint8_t role_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex m_;
  std::vector<Seen> seen_;
};

}  // namespace test_support
