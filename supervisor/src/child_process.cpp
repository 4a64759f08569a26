/*
 * Signals and reaps one child by its pid. The first successful waitpid stores the exit status;
 * from then on both waits answer from it and kill refuses, since the kernel may have given the
 * reaped pid to another process.
 */
#include "supervisor/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace vesk_supervisor::graph {

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
    o.status_.reset();
  }
  return *this;
}

std::expected<std::optional<brelk::process::ExitStatus>, int> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  // Still running, which is an empty optional and no error.
  if (r == 0) return std::optional<brelk::process::ExitStatus>{};
  status_.emplace(st);
  return status_;
}

std::expected<void, int> ChildProcess::kill(int signo) const {
  if (status_) return std::unexpected(ESRCH);
  // A pid of 0 or below would make ::kill signal a whole process group or more.
  if (pid_ <= 0) return std::unexpected(ESRCH);
  if (::kill(pid_, signo) != 0) return std::unexpected(errno);
  return {};
}

std::expected<brelk::process::ExitStatus, int> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  status_.emplace(st);
  return *status_;
}

}  // namespace vesk_supervisor::graph
