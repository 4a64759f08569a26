// One started child process as the graph holds it: its pid until it has been
// reaped. The graph signals, polls and reaps its children through this
// record only, so a pid is never signalled after its status was collected
// (when the kernel may already have given the number to someone else).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>

#include "common/process.hpp"

namespace vesk_supervisor::graph {

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Releasing the record neither signals nor reaps the process.
  ~ChildProcess() = default;

  pid_t pid() const noexcept { return pid_; }
  bool reaped() const noexcept { return status_.has_value(); }

  // waitpid(WNOHANG): the status once the process has ended, nothing while it
  // runs; the errno when the question fails.
  std::expected<std::optional<brelk::process::ExitStatus>, int> try_wait();
  // Sends `signo` unless the status was already collected (then success).
  std::expected<void, int> kill(int signo) const;
  // Blocks until the process has ended and collects its status.
  std::expected<brelk::process::ExitStatus, int> wait();

 private:
  pid_t pid_ = -1;
  std::optional<brelk::process::ExitStatus> status_;
};

}  // namespace vesk_supervisor::graph
