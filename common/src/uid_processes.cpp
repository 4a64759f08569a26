// The processes under one uid (common/uid_processes.hpp). The ending child
// runs between fork and _exit of a possibly multi-threaded parent, so, as
// the spawner's child (command.cpp), it touches only what was set up before
// the fork and makes only async-signal-safe calls: here nothing but system
// calls.
#include "common/uid_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "child_registry.hpp"
#include "common/os_error.hpp"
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

// Waits for the ending child, at most `limit`: one that a process of the
// uid stopped is ended. ECHILD (reaped by someone else) is its end too.
void reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int fd_bound() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < INT_MAX)
    return static_cast<int>(lim.rlim_cur);
  return 65536;
}

// The ending child: it holds no descriptor, cannot be traced or read by the
// uid it takes, and sends SIGKILL to every process it may signal once it
// is sure it has the uid (a root kill(-1) would end the host). Its exit
// status: 0 sent (or nothing to send to), 1 the uid could not be taken, 2
// the kill failed.
[[noreturn]] void ending_child(std::uint32_t uid, int bound) {
  // Every signal stays blocked, as across the fork: a process of the uid
  // can only stop it (the parent then ends it) or kill it (the next round
  // is made).
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
    for (int fd = 0; fd < bound; ++fd) ::close(fd);
  }
  if (::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(1);
  uid_t r = 0, e = 0, s = 0;
  if (::syscall(SYS_getresuid, &r, &e, &s) != 0 || r != uid || e != uid || s != uid) ::_exit(1);
  if (::kill(-1, SIGKILL) != 0 && errno != ESRCH) ::_exit(2);
  ::_exit(0);
}

// One round: 0, or the errno of the failed fork; a child that could not
// take the uid or send the kill reports EPERM.
int kill_round(std::uint32_t uid) {
  const int bound = fd_bound();
  // Recorded as the kit's own, so that a reaper of adopted children never
  // takes its status from the wait below.
  const pid_t pid = child_registry::fork_recorded([] { return ::fork(); }, [&] { ending_child(uid, bound); });
  if (pid < 0) return errno;
  struct Forget {
    pid_t pid;
    ~Forget() { child_registry::forget(pid); }
  } forget{pid};
  int status = 0;
  pid_t r;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        reap_within(pid, std::chrono::milliseconds(0));
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } while (r == 0 || (r < 0 && errno == EINTR));
  if (r == pid && WIFEXITED(status) && WEXITSTATUS(status) != 0) return EPERM;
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
