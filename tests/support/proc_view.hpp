// What /proc shows of a running process: the tests check children through
// it rather than through our own records of them.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace test_support {

// The value of one "Key:" line of /proc/<pid>/status, after the colon (tab
// included), or "?" when the line is missing.
inline std::string proc_status(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  return "?";
}
inline std::string proc_status(pid_t pid, const std::string& key) { return proc_status(std::to_string(pid), key); }

// Whether the process has a handler installed for `signo` (its SigCgt mask):
// a daemon that installs its handlers only once its main loop runs ends on
// a signal sent before that with the signal's default action.
inline bool catches_signal(pid_t pid, int signo) {
  const std::string mask = proc_status(pid, "SigCgt");
  if (mask == "?") return false;
  const unsigned long long bits = std::stoull(mask, nullptr, 16);
  return signo > 0 && signo <= 64 && ((bits >> (signo - 1)) & 1ULL) != 0;
}

// Descriptor number -> what its /proc/<pid>/fd link names, once the set has
// settled: a child just past execve still has its loader opening and closing
// libraries, so one look could list a descriptor that is gone a moment
// later. Two looks 20 ms apart must agree (up to 5 s).
inline std::map<int, std::string> proc_fds(const std::string& pid) {
  auto look = [&] {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
      std::error_code gone;
      auto target = std::filesystem::read_symlink(e.path(), gone);
      if (!gone) out[std::stoi(e.path().filename().string())] = target.string();
    }
    return out;
  };
  auto seen = look();
  for (int i = 0; i < 250; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto again = look();
    if (again == seen) break;
    seen = std::move(again);
  }
  return seen;
}
inline std::map<int, std::string> proc_fds(pid_t pid) { return proc_fds(std::to_string(pid)); }

// The flags of descriptor `fd` of a process as /proc/<pid>/fdinfo shows
// them: its open file's flags, with O_CLOEXEC when the descriptor is
// close-on-exec; ~0 when the descriptor is gone.
inline unsigned long proc_fd_flags(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("flags:")) return std::stoul(line.substr(6), nullptr, 8);
  return ~0ul;
}

// The descriptors above 2 of this process that a child it spawns inherits
// (not close-on-exec): left open by whatever started the test, they are
// not the child's own.
inline std::set<int> descriptors_children_inherit() {
  std::set<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(fd);
  }
  return out;
}

// The namespace link /proc/<pid>/ns/<name> ("net:[4026531840]").
inline std::string proc_ns(const std::string& pid, const std::string& name) {
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/" + name).string();
}

// /proc/<pid>/environ as it is: NAME=VALUE entries each ended by a NUL.
inline std::string proc_environ(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pid, as this process names it, of the process that is `ns_pid` in its
// own PID namespace (the last of its "NSpid:" line) and that lives in the
// PID namespace of a process whose environment holds the entry `entry`
// (NAME=VALUE), itself or another; -1 when there is none. A process in a
// namespace of its own (a confined agent) announces that namespace's pid;
// the environment tells its namespace from another one's, and a descendant
// that cleared its own environment is still found by its namespace.
inline pid_t pid_in_own_namespace(pid_t ns_pid, const std::string& entry) {
  auto holds_entry = [&](pid_t pid) {
    const std::string env = proc_environ(pid);
    return env.starts_with(entry + '\0') || env.find('\0' + entry + '\0') != std::string::npos;
  };
  auto pid_ns = [](const std::string& pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/pid", ec).string();
  };
  std::vector<std::string> candidates;
  std::set<std::string> marked_namespaces;
  std::error_code ec;
  for (auto p = std::filesystem::directory_iterator("/proc", ec); !ec && p != std::filesystem::directory_iterator();
       p.increment(ec)) {
    const std::string name = p->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (holds_entry(pid)) marked_namespaces.insert(pid_ns(name));
    std::istringstream ids(proc_status(name, "NSpid"));
    long last = -1;
    for (long id = 0; ids >> id;) last = id;
    if (last == ns_pid) candidates.push_back(name);
  }
  for (const auto& name : candidates) {
    const std::string ns = pid_ns(name);
    if (!ns.empty() && marked_namespaces.contains(ns)) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// The processor time a process has used so far (user and system, its
// threads included); zero when it cannot be read. What a test compares with
// the wall time that passed, to tell a process that spins from one that
// waits.
inline std::chrono::milliseconds proc_cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold blanks: count after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(0);
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 (state) to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> f; ++i) {
  }
  if (!(fields >> utime >> stime)) return std::chrono::milliseconds(0);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(ticks));
}

}  // namespace test_support
