// Stand-ins for the authorization server's side, for every component's
// tests: the fake AS's crypto (an independent Node process,
// tests/peers/fake_as.mjs) and a fake supervisor relay on a real Unix socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// The fake authorization server's crypto: one long-lived Node process that
// answers one JSON line per request line (tests/peers/fake_as.mjs).
class FakeAsPeer {
 public:
  // The first call forks the Node process. Later calls share it until the static is destroyed at
  // program exit.
  static FakeAsPeer& instance() {
    static FakeAsPeer peer;
    return peer;
  }

  nlohmann::json ask(const nlohmann::json& request) {
    // Held from the write to the end of the read, so that concurrent callers can't receive each
    // other's replies.
    std::lock_guard lock(mu_);
    std::string line = request.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("fake AS: write failed");
    }
    std::string out;
    // Reads one byte at a time, so nothing past the newline is consumed. If the stream ends early,
    // parse throws on the incomplete text.
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') out.push_back(c);
    auto j = nlohmann::json::parse(out);
    if (j.contains("error")) throw std::runtime_error("fake AS: " + j["error"].get<std::string>());
    return j;
  }

  // Closing to_ gives the child end of file on its stdin. waitpid then blocks until the child
  // exits.
  ~FakeAsPeer() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  FakeAsPeer() {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the write end of its own stdin, which would
    // hide end of file from it. The dup2 copies don't carry the flag and survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string script = BRELK_SOURCE_DIR "/tests/peers/fake_as.mjs";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("node", "node", script.c_str(), "--serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  std::mutex mu_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// A fake supervisor relay on a Unix socket: answers the hello with `role`,
// records the hello and the request frame, and replies as the handler says.
class FakeRelay {
 public:
  struct Request {
    Bytes hello;            // the client's 14 hello bytes as received
    // Counts the type byte too, so payload holds count - 1 bytes.
    std::uint32_t count = 0;  // the request frame's length field
    std::uint8_t type = 0;
    Bytes payload;
  };
  struct Reply {
    std::uint8_t type = 0x85;
    Bytes payload;
    bool close = false;  // close without replying
    // Holds the connection open until the relay is destroyed. No other connection is served
    // meanwhile.
    bool hang = false;   // never reply
  };
  using Handler = std::function<Reply(const Request&)>;

  FakeRelay(std::string path, Handler handler, std::uint8_t role = 1)
      : path_(std::move(path)), handler_(std::move(handler)), role_(role) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("fake relay: bind");
    }
    // Started after listen, so a client can connect as soon as the constructor returns. The
    // handler runs on this thread, so state it shares with the test needs its own synchronization.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread notices stop_ at its next poll time-out. fd_ is closed only after the join, so the
  // thread never uses a closed descriptor.
  ~FakeRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Also counts connections dropped before a full request arrived, so it can exceed
  // requests().size().
  std::size_t connections() const { return connections_; }

  // Puts the status first, high byte first: 401 becomes 01 91, followed by the body.
  static Reply status(std::uint16_t s, const Bytes& body = {}) {
    Reply r;
    r.payload = {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s & 0xFF)};
    r.payload.insert(r.payload.end(), body.begin(), body.end());
    return r;
  }

 private:
  // Polls in 20 ms slices so that stop_ is seen even when the client is silent. A hang-up also
  // counts as readable, and the read that follows reports it.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (!wait_readable(fd)) return false;
      ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void write_all(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }
  void serve() {
    while (wait_readable(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    Request req;
    req.hello.resize(14);
    if (!read_exact(c, req.hello.data(), 14)) return;
    write_all(c, {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, role_});
    std::uint8_t head[4];
    if (!read_exact(c, head, 4)) return;
    // Big-endian: 00 00 01 02 gives 258, one type byte and 257 payload bytes.
    req.count = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
    // A zero length would leave no type byte for rest[0].
    if (req.count == 0 || req.count > 65536) return;
    Bytes rest(req.count);
    if (!read_exact(c, rest.data(), rest.size())) return;
    req.type = rest[0];
    req.payload.assign(rest.begin() + 1, rest.end());
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request in
      // requests(). The lock is released before the handler runs, so the handler may call
      // requests() itself.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.close) return;
    if (reply.hang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    // The length includes the type byte: status(200) has a two-byte payload, so n is 3 and the
    // frame is 00 00 00 03 85 00 C8.
    auto n = static_cast<std::uint32_t>(reply.payload.size() + 1);
    Bytes frame = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n), reply.type};
    frame.insert(frame.end(), reply.payload.begin(), reply.payload.end());
    write_all(c, frame);
  }

  std::string path_;
  Handler handler_;
  std::uint8_t role_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace test_support
