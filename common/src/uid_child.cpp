/*
 * Forks a child that drops its descriptors, switches to the given uid, runs the body and exits
 * with its result, while the parent polls for that status until a deadline. What the child needs
 * is worked out before the fork.
 */
#include "uid_child.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "child_registry.hpp"

namespace brelk::process::uid_child {
namespace {

// An unlimited or oversized limit falls back to 65536, which keeps the closing loop in the child
// finite.
int fd_bound() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < INT_MAX)
    return static_cast<int>(lim.rlim_cur);
  return 65536;
}

[[noreturn]] void in_child(std::uint32_t uid, int (*body)(), int bound) {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
    for (int fd = 0; fd < bound; ++fd) ::close(fd);
  }
  // Raw system call, because glibc's setresuid() coordinates all threads of the process, which is
  // unfit between fork and _exit.
  if (::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(kUidNotTaken);
  uid_t r = 0, e = 0, s = 0;
  if (::syscall(SYS_getresuid, &r, &e, &s) != 0 || r != uid || e != uid || s != uid) ::_exit(kUidNotTaken);
  ::_exit(body());
}

}  // namespace

End run_as(std::uint32_t uid, int (*body)(), std::chrono::milliseconds limit) {
  const int bound = fd_bound();
  // Recorded as the kit's own, so that a reaper of adopted children never
  // takes its status from the wait below.
  const pid_t pid = child_registry::fork_recorded([] { return ::fork(); }, [&] { in_child(uid, body, bound); });
  if (pid < 0) return End{errno, false, 0};
  // Drops the registry entry on every return path below, once the wait is over.
  struct Forget {
    pid_t pid;
    ~Forget() { child_registry::forget(pid); }
  } forget{pid};
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // Reaped by someone else: its status is lost with it.
    if (r < 0 && errno != EINTR) return End{};
    // Tested after the poll, so a child that has already ended is still reported with a zero
    // limit.
    if (std::chrono::steady_clock::now() >= until) {
      (void)::kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, so no zombie remains.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return End{};
    }
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!WIFEXITED(status)) return End{};
  return End{0, true, WEXITSTATUS(status)};
}

}  // namespace brelk::process::uid_child
