// A flood of idle client connections to a daemon's socket, for the tests of
// what a daemon does when it runs out of descriptors: clients connect until
// the daemon says its accepts are paused, then all close together.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon.hpp"

namespace test_support {

class Flood {
 public:
  Flood() = default;
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { release(); }

  // Opens idle connections to `path` (at most `most`, and no more once the
  // listen queue is full) until `paused_line` shows in the daemon's output;
  // true when it did within 20 s.
  bool until_paused(Daemon& daemon, const std::string& path, std::string_view paused_line, int most = 400) {
    for (int i = 0; i < most; ++i) {
      if (i % 8 == 0 && daemon.wait_for_line(paused_line, std::chrono::milliseconds(0))) return true;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        break;  // the queue is full: the daemon has stopped accepting
      }
      fds_.push_back(fd);
    }
    return daemon.wait_for_line(paused_line, std::chrono::seconds(20));
  }

  // Closes every connection of the flood.
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// How many lines of the daemon's output contain `needle`.
inline std::size_t count_lines(const Daemon& daemon, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : daemon.lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// CPU time (user and system) the process has used so far.
inline std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th fields of the line.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(ticks));
}

}  // namespace test_support
