// A flood of idle client connections to a daemon's socket, for the tests of
// what a daemon does when it runs out of descriptors: clients connect until
// the daemon says its accepts are paused, then all close together.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// The time the process's threads have spent on a CPU or runnable and
// waiting for one (the kernel's schedstat: run time and run-queue wait),
// summed over its threads; nullopt when the kernel keeps no such figures. A
// thread that spins is one or the other all the time however loaded the
// machine is, where its CPU time shrinks to its share of the CPUs; an idle
// thread is neither.
inline std::optional<std::chrono::milliseconds> busy_time(pid_t pid) {
  std::uint64_t ns = 0;
  bool read = false;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t on_cpu = 0, waiting = 0;
    if (in >> on_cpu >> waiting) {
      ns += on_cpu + waiting;
      read = true;
    }
  }
  if (!read) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(ns));
}

}  // namespace test_support
