// A short-lived child that takes one uid and makes a few system calls as
// it: how this process reaches what belongs to another uid (its processes,
// its user keyring) without lending it anything of its own. The child runs
// between fork and _exit of a possibly multi-threaded parent, so it touches
// only what was set up before the fork and makes only async-signal-safe
// calls: system calls and nothing else.
#pragma once

#include <chrono>
#include <cstdint>

namespace brelk::process::uid_child {

// The exit status of a child that could not take the uid (real, effective
// and saved all of it): the body never ran.
inline constexpr int kUidNotTaken = 125;

struct End {
  int fork_error = 0;   // the errno of a fork that failed; nothing ran
  bool exited = false;  // ended through _exit, with `status`
  int status = 0;       // the body's result, or kUidNotTaken
};

// Runs `body` in a child that holds no descriptor, cannot be traced or read
// by the uid it takes, and has taken `uid`; `body` returns the child's exit
// status (0 to 124). Every signal stays blocked in it, as across the fork:
// a process of the uid can only stop it or kill it. One still there after
// `limit` (stopped, say) is killed and reaped, and reads as not exited, as
// does one killed by a signal.
End run_as(std::uint32_t uid, int (*body)(), std::chrono::milliseconds limit);

}  // namespace brelk::process::uid_child
