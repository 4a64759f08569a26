// The kit's record of the children it started (common/process.hpp), so
// that reap_adopted() never takes the exit status of one of them from the
// owner of its handle.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <mutex>

namespace brelk::process::child_registry {

// Held across a start (fork, clone or posix_spawn) and the record of the
// pid it gave, so that a child that ends at once is the kit's before anyone
// can look for ended children; and across reap_adopted()'s look at one
// pid and its reaping, so that a pid the kit is handing out meanwhile is
// never taken. Never held where a handler of this process can run: a fork
// runs with every signal blocked, and posix_spawn and waitpid run none.
std::unique_lock<std::mutex> hold();

// Under hold(): `pid` is a child the kit started.
void record(const std::unique_lock<std::mutex>& held, pid_t pid);
bool recorded(const std::unique_lock<std::mutex>& held, pid_t pid);

// The one way the kit forks: every signal blocked across the fork (no
// handler of this process may run in the child before it resets them), the
// child recorded under hold() before anyone can look for ended children.
// `fork_fn` makes the child (fork, or a raw clone); in the child
// `in_child` runs and never returns. The pid, or -1 with errno set.
template <typename ForkFn, typename InChild>
pid_t fork_recorded(ForkFn&& fork_fn, InChild&& in_child) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = -1;
  int err = 0;
  {
    auto held = hold();
    pid = fork_fn();
    if (pid == 0) in_child();
    err = errno;
    if (pid > 0) record(held, pid);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// Once the owner has taken the child's exit status (after the wait, so
// that the child is never unrecorded while it can still be reaped).
void forget(pid_t pid);

}  // namespace brelk::process::child_registry
