// The kit's record of the children it started (common/process.hpp), so
// that reap_adopted() never takes the exit status of one of them from the
// owner of its handle.
#pragma once

#include <sys/types.h>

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

// Once the owner has taken the child's exit status (after the wait, so
// that the child is never unrecorded while it can still be reaped).
void forget(pid_t pid);

}  // namespace brelk::process::child_registry
