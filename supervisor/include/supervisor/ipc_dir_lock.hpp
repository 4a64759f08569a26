// One supervisor per IPC directory. A supervisor holds an exclusive lock on
// a file in its IPC directory for its whole life; a second start on the same
// directory finds it held and refuses before it writes, takes, re-owns or
// removes anything, so a running host is never touched by another start.
// The lock is the kernel's (flock on an open file description): it goes
// with the process however it ends, and it tells supervisors apart where
// the owner-pid file cannot (each in a pid namespace of its own is pid 1).
// The descriptor is close-on-exec, so no child keeps the directory claimed.
//
// The file holds the holder's pid as /proc shows it (the host's pid under
// the usual `unshare --pid` start, whose /proc is the host's), and the word
// "stopping" once its stop has begun: a start waits a bounded time for a
// supervisor that is stopping rather than refuse a restart made at once.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "supervisor/owned_fd.hpp"

namespace vesk_supervisor::graph {

inline constexpr std::string_view kSupervisorLockFile = ".supervisor.lock";
// Longer than a stop's grace and clean-up on a loaded machine.
inline constexpr std::chrono::seconds kStoppingSupervisorWait{30};

class IpcDirLock {
 public:
  // Closing the descriptor (when the lock is dropped) lets the lock go.
  IpcDirLock(int fd, std::optional<std::filesystem::path> made_dir, std::string pid_text) noexcept
      : fd_(fd), made_dir_(std::move(made_dir)), pid_text_(std::move(pid_text)) {}

  // Marks the file "stopping" for a start that waits for this one.
  void mark_stopping() noexcept;
  // Whether the file this claim holds is still the lock file of `ipc_dir`:
  // once its stop removed it, a start that waited for the stop may have
  // made and claimed a new one there, and nothing in the directory is this
  // claim's any more.
  bool held_at(const std::filesystem::path& ipc_dir) const noexcept;
  // The highest directory the claim created on the way to the IPC
  // directory, if it created any: the stop removes it again when empty.
  const std::optional<std::filesystem::path>& made_dir() const noexcept { return made_dir_; }
  int fd() const noexcept { return fd_.get(); }

 private:
  OwnedFd fd_;
  std::optional<std::filesystem::path> made_dir_;
  std::string pid_text_;
};

// Another supervisor's hold, as its lock file shows it.
struct HeldBy {
  std::optional<std::uint64_t> pid;
  bool stopping = false;
};

// One attempt: creates the IPC directory when it is missing (mode 0700),
// opens or creates the lock file (0600, never through a link) and takes the
// lock without waiting. A lock taken on a file that was removed or replaced
// meanwhile is let go and the attempt made again.
std::expected<std::variant<IpcDirLock, HeldBy>, brelk::Error> try_claim_ipc_dir(const std::filesystem::path& ipc_dir);

// The refusal of a start that found `held` on `ipc_dir`.
std::string another_supervisor_text(const std::filesystem::path& ipc_dir, const HeldBy& held);

// Claims the IPC directory; a holder marked stopping is waited for, polled
// every 100 ms, for at most `stopping_wait` (one INFO line says so). The
// error is the refusal (another_supervisor_text) or what kept the claim
// from being made.
boost::asio::awaitable<std::expected<IpcDirLock, brelk::Error>> claim_ipc_dir(
    boost::asio::any_io_executor ex, std::filesystem::path ipc_dir,
    std::chrono::steady_clock::duration stopping_wait = kStoppingSupervisorWait);

}  // namespace vesk_supervisor::graph
