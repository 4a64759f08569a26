// The processes under one uid (common/uid_processes.hpp). The ending child
// is a uid child (uid_child.hpp): its round makes one system call.
#include "common/uid_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "uid_child.hpp"
#include "uid_scan.hpp"

namespace brelk::process {
namespace uid_scan {
namespace {

// The first number after `key` ("\nThreads:") in a status text.
std::optional<std::uint64_t> status_number(std::string_view status, std::string_view key) {
  const auto at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + key.size());
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<bool> status_names_uid(std::string_view status, std::uint32_t uid) {
  const auto at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  bool named = false;
  for (int i = 0; i < 4 && !named; ++i) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc()) return std::nullopt;
    named = value == uid;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  if (!named) return false;
  if (status.find("\nState:\tZ") == std::string_view::npos) return true;
  return status_number(status, "\nThreads:").value_or(2) > 1;
}

std::optional<std::uint64_t> stat_flags(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // state, ppid, pgrp, session, tty_nr, tpgid, then the flags.
  for (int field = 0; field < 7; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    if (field == 6) break;
    const auto end = rest.find(' ');
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  std::uint64_t flags = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), flags);
  if (ec != std::errc() || (end != rest.data() + rest.size() && *end != ' ' && *end != '\n')) return std::nullopt;
  return flags;
}

namespace {

// Gone between the listing and the look: not a process any more.
bool ended(int err) { return err == ENOENT || err == ESRCH; }

// Calls `found(pid)` for each live process under `uid` until it returns
// false. 0, or the errno that kept the scan from telling.
template <typename Found>
int scan(std::uint32_t uid, Found found) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return errno;
  int err = 0;
  // The "Uid:" line sits well inside the first 4 KiB (the name before it
  // is at most 64 bytes, escaped).
  std::array<char, 4096> buf{};
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(proc);
    if (e == nullptr) {
      err = errno;
      break;
    }
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    const std::string path = fmt::format("/proc/{}/status", pid);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (ended(errno)) continue;
      err = errno;
      break;
    }
    ssize_t n;
    do {
      n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    const int read_err = errno;
    ::close(fd);
    if (n < 0) {
      if (ended(read_err)) continue;
      err = read_err;
      break;
    }
    const auto named = status_names_uid(std::string_view(buf.data(), static_cast<std::size_t>(n)), uid);
    if (!named) {
      err = EIO;  // a status this reader does not understand tells nothing
      break;
    }
    if (*named && !found(pid)) break;
  }
  ::closedir(proc);
  return err;
}

// The kill of one round, made by the child that has the uid: SIGKILL to
// every process it may signal (a root kill(-1) would end the host). 0 sent
// (or nothing to send to), 2 the kill failed.
int kill_all_it_may() {
  if (::kill(-1, SIGKILL) != 0 && errno != ESRCH) return 2;
  return 0;
}

// One round: 0, or the errno of the failed fork; a child that could not
// take the uid or send the kill reports EPERM. One that a process of the uid
// stopped or killed before its kill is ended, and the round made again.
int kill_round(std::uint32_t uid) {
  const auto end = uid_child::run_as(uid, &kill_all_it_may, std::chrono::seconds(2));
  if (end.fork_error != 0) return end.fork_error;
  if (end.exited && end.status != 0) return EPERM;
  return 0;
}

std::string pid_list(const std::vector<pid_t>& pids) {
  constexpr std::size_t kShown = 16;
  std::string out;
  for (std::size_t i = 0; i < pids.size() && i < kShown; ++i) {
    if (!out.empty()) out += ", ";
    out += std::to_string(pids[i]);
  }
  if (pids.size() > kShown) out += fmt::format(" and {} more", pids.size() - kShown);
  return out;
}

}  // namespace
}  // namespace uid_scan

std::expected<std::vector<pid_t>, int> processes_under_uid(std::uint32_t uid) {
  std::vector<pid_t> out;
  if (const int err = uid_scan::scan(uid, [&](pid_t pid) {
        out.push_back(pid);
        return true;
      });
      err != 0)
    return std::unexpected(err);
  return out;
}

bool uid_has_processes(std::uint32_t uid) {
  bool any = false;
  const int err = uid_scan::scan(uid, [&](pid_t) {
    any = true;
    return false;
  });
  return any || err != 0;
}

std::expected<void, brelk::Error> proc_shows_host() {
  struct statfs fs {};
  if (::statfs("/proc", &fs) != 0)
    return std::unexpected(brelk::Error(fmt::format("there is no /proc to look at ({})", brelk::os_error_text(errno))));
  if (fs.f_type != PROC_SUPER_MAGIC)
    return std::unexpected(brelk::Error(fmt::format(
        "/proc is not the kernel's process file system (another file system, type {:#x}, covers it)",
        static_cast<std::uint64_t>(fs.f_type))));
  const int fd = ::open("/proc/2/stat", O_RDONLY | O_CLOEXEC);
  std::array<char, 1024> buf{};
  ssize_t n = -1;
  int err = errno;
  if (fd >= 0) {
    do {
      n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    err = errno;
    ::close(fd);
  }
  if (n < 0 && err != ENOENT && err != ESRCH)
    return std::unexpected(brelk::Error(
        fmt::format("cannot tell which processes /proc shows: /proc/2/stat: {}", brelk::os_error_text(err))));
  const auto flags = n < 0 ? std::nullopt : uid_scan::stat_flags(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  if (!flags || (*flags & uid_scan::kKernelThreadFlag) == 0)
    return std::unexpected(brelk::Error(
        "/proc shows only the processes of a PID namespace of its own (one mounted for it, as `unshare "
        "--mount-proc` does), not the host's: it lists no kernel thread"));
  return {};
}

std::expected<void, brelk::Error> end_uid_processes(std::uint32_t uid) {
  if (uid == 0 || uid == ::getuid() || uid == ::geteuid())
    return std::unexpected(brelk::Error(fmt::format(
        "refusing to end the processes under uid {}: it is root or this process's own", uid)));
  int round_err = 0;
  std::chrono::milliseconds pause{1};
  for (int round = 0; round < kEndUidRounds; ++round) {
    auto left = processes_under_uid(uid);
    if (left && left->empty()) return {};
    if (const int err = uid_scan::kill_round(uid); err != 0) round_err = err;
    // Time for the processes just killed to end.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(64));
  }
  auto left = processes_under_uid(uid);
  if (left && left->empty()) return {};
  std::string message;
  if (!left) {
    message = fmt::format("cannot tell whether processes still run under uid {}: {}", uid,
                          brelk::os_error_text(left.error()));
  } else {
    message = fmt::format("{} process{} still run{} under uid {} after {} rounds of SIGKILL: pid{} {}", left->size(),
                          left->size() == 1 ? "" : "es", left->size() == 1 ? "s" : "", uid, kEndUidRounds,
                          left->size() == 1 ? "" : "s", uid_scan::pid_list(*left));
  }
  if (round_err != 0)
    message += fmt::format(" (a round could not be made: {})", brelk::os_error_text(round_err));
  return std::unexpected(brelk::Error(std::move(message)));
}

}  // namespace brelk::process
