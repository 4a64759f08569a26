// A scripted authenticator control socket for tests: answers each
// connection in turn with the next reply and keeps the request frames.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The constructor binds and listens, then one thread serves connections strictly one after
// another, one request and one reply each, until the replies run out. Only that thread writes the
// recorded frames, and requests() joins it before reading them, so no lock is needed.
class ScriptedAuthenticator {
 public:
  ScriptedAuthenticator(const std::string& path, std::vector<std::string> replies) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    thread_ = std::thread([this, replies = std::move(replies)] {
      for (const auto& reply : replies) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) return;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char head[4];
        if (::recv(c, head, 4, MSG_WAITALL) == 4) {
          // Big-endian body length, not counting these four bytes: 00 00 01 02 gives 258. The
          // inner cast keeps a byte of 0x80 or more from sign-extending over the higher ones.
          const std::uint32_t n = (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
                                  (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint32_t(std::uint8_t(head[3]));
          got.assign(head, 4);
          std::string body(n, '\0');
          if (::recv(c, body.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n)) got += body;
        }
        // Recorded even after a short read: empty without a full prefix, the prefix alone without
        // a full body.
        requests_.push_back(got);
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~ScriptedAuthenticator() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Ends the serving for good, so call it after the client's last exchange; a repeated call
  // returns the same frames.
  std::vector<std::string> requests() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  int fd_ = -1;
  std::thread thread_;
  std::vector<std::string> requests_;
};

}  // namespace test_support
