// The standard streams of the children that get streams of their own (the
// agent, the attach proxy): standard input from /dev/null, output and error
// to private log files in the agent's directory, never a file the
// supervisor or its daemons hold (through a shared open file a child could
// clear O_APPEND and rewrite their logs, or read the operator's terminal).
//
// The child writes into a pipe, never into the file: the supervisor reads
// the pipe and keeps the file within a bound, so a child writing without
// end cannot fill the file system of the IPC directory (the sockets and
// state of every other principal live there, and the supervisor's user owns
// the file, so no quota of the child's uid applies).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_task_group.hpp"
#include "supervisor/error.hpp"
#include "supervisor/owned_fd.hpp"

namespace vesk_supervisor::graph {

// The agent's standard-output and standard-error logs, and the attach
// proxy's (its output and error both), in the agent's directory.
inline constexpr std::string_view kAgentLogFile = "agent-stdout.log";
inline constexpr std::string_view kAgentErrorLogFile = "agent-stderr.log";
inline constexpr std::string_view kAttachProxyLogFile = "attach-proxy.log";

// Opens the log `name` in `dir` for the child spawned as `label` ("agent",
// "attach-proxy"): a regular file only (a FIFO planted there would hold the
// open, a device would take the output), never through a link, created
// 0600 and narrowed to 0600 when wider (the supervisor's user alone reads
// what the child wrote). Emptied at each open, or with `append` kept and
// written at its end. The error is the spawn error of `label`; a path that
// is no regular file is named, with what to do, as `whose` log ("the
// agent's log").
std::expected<OwnedFd, error::SupervisorError> open_child_log(const std::filesystem::path& dir, std::string_view name,
                                                              std::string_view label, std::string_view whose,
                                                              bool append = false);

// /dev/null for reading, close-on-exec; the error is the spawn error of
// `label`.
std::expected<OwnedFd, error::SupervisorError> open_null_input(std::string_view label);

// The most a child's log file holds. Past it the file is moved to
// "<name>.1" (replacing the one before) and started afresh, so a log and
// its older part together hold at most twice this.
inline constexpr std::uint64_t kChildLogBound = 4 * 1024 * 1024;

// The name a full log is moved to.
std::string older_log_name(std::string_view name);

// One log file of a child, written only by the supervisor with what the
// child's pipes carry. Safe to use from any thread.
class BoundedLog : public std::enable_shared_from_this<BoundedLog> {
 public:
  BoundedLog(std::filesystem::path dir, std::string name, std::string label, std::string whose,
             std::uint64_t bound = kChildLogBound);
  BoundedLog(const BoundedLog&) = delete;
  BoundedLog& operator=(const BoundedLog&) = delete;

  // Opens the file (open_child_log's rules and errors) for the next child
  // that writes to it: emptied, with its older part removed, or with
  // `append` kept and written on at its end.
  std::expected<void, error::SupervisorError> reopen(bool append);

  // Appends `bytes`. When they would take the file past the bound it is
  // moved to its older name first and started afresh with one line that
  // says so: "[brelk-manager: agent-stderr.log reached its bound of N
  // bytes; what came before this line is in agent-stderr.log.1, and what
  // came before that is dropped]". Never fails: what cannot be kept within
  // the bound (the move or a write fails) is dropped until the next reopen,
  // said once in a WARN of the supervisor's log.
  void write(std::string_view bytes);

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t bound() const noexcept { return bound_; }

 private:
  void rotate_locked();
  void stop_writing_locked(std::string_view what, int err);

  const std::filesystem::path dir_;
  const std::string name_;
  const std::string label_;
  const std::string whose_;
  const std::uint64_t bound_;
  const std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<OwnedFd> fd_;
  std::uint64_t size_ = 0;
};

namespace child_logs_detail {
class LogPipe;
}

// How long a group's stop waits for the logs' pipes to be read to their end
// once the children that wrote into them are gone.
inline constexpr std::chrono::seconds kChildLogDrainLimit{2};

// The logs of one agent's group (agent-stdout.log, agent-stderr.log and
// attach-proxy.log in its directory) and the tasks that read the
// children's pipes into them. Each pipe is read until every process
// holding its write end has closed it (the child, and whatever inherited
// the stream), or until stop(). What a child writes as it ends (its last
// words on SIGTERM) may still be in a pipe when it is reaped: a stop after
// the reap drains first (drain(), then stop()), and stop() itself copies
// what a pipe holds at that moment, so the synchronous stop, whose loop
// runs no reader, keeps it too.
class ChildLogs {
 public:
  ChildLogs(boost::asio::any_io_executor ex, const std::filesystem::path& agent_dir);
  // Stops the readers.
  ~ChildLogs();
  ChildLogs(const ChildLogs&) = delete;
  ChildLogs& operator=(const ChildLogs&) = delete;

  BoundedLog& agent_out() noexcept { return *agent_out_; }
  BoundedLog& agent_err() noexcept { return *agent_err_; }
  BoundedLog& attach() noexcept { return *attach_; }

  // The write end of a new pipe (for a child's standard output or error)
  // whose read end a task of this group copies into `log`. The error is the
  // spawn error of `label`.
  std::expected<OwnedFd, error::SupervisorError> feed(BoundedLog& log, std::string_view label);

  // Completes once every pipe has been read to its end, or after `limit`.
  boost::asio::awaitable<void> drain(std::chrono::steady_clock::duration limit);
  // Copies what each pipe holds now into its log (without waiting, and at
  // most the log's bound from each pipe, so a writer still running cannot
  // hold the stop), then stops every reader. Safe from any thread.
  void stop();

 private:
  std::shared_ptr<BoundedLog> agent_out_;
  std::shared_ptr<BoundedLog> agent_err_;
  std::shared_ptr<BoundedLog> attach_;
  // The pipes being read, each held by its reader task: one that has ended
  // is gone from here with it.
  std::mutex pipes_mutex_;
  std::vector<std::weak_ptr<child_logs_detail::LogPipe>> pipes_;
  brelk::async::TaskGroup readers_;
};

}  // namespace vesk_supervisor::graph
