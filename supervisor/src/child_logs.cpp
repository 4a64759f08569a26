#include "supervisor/child_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/async_select.hpp"
#include "common/file_read.hpp"
#include "common/file_write.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk_supervisor::graph {
namespace child_logs_detail {

// One pipe a child writes into and the log it is copied to. Its reader task
// and a stop copy from it alike, one read and its write at a time, so what
// the child wrote reaches the log in its order.
class LogPipe {
 public:
  LogPipe(OwnedFd read_end, std::shared_ptr<BoundedLog> log)
      : read_end_(std::move(read_end)), log_(std::move(log)) {}

  // One read of at most `chunk`'s size, copied into the log: how much it
  // took (0 when the pipe held nothing), or nothing once the pipe has ended
  // (every writer has closed it) or cannot be read.
  std::optional<std::size_t> copy_once(std::span<char> chunk) {
    std::lock_guard lock(mutex_);
    if (ended_) return std::nullopt;
    for (;;) {
      const ssize_t n = ::read(read_end_.get(), chunk.data(), chunk.size());
      if (n > 0) {
        log_->write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      ended_ = true;
      return std::nullopt;
    }
  }

  // What the pipe holds now, copied without waiting: at most the log's
  // bound, so that a writer still running cannot hold the caller.
  void copy_held(std::span<char> chunk) {
    for (std::uint64_t taken = 0; taken < log_->bound();) {
      const auto n = copy_once(chunk);
      if (!n || *n == 0) return;
      taken += *n;
    }
  }

 private:
  std::mutex mutex_;
  OwnedFd read_end_;
  std::shared_ptr<BoundedLog> log_;
  bool ended_ = false;
};

namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "vesk_supervisor::graph";

// What one read of a child's pipe takes at most.
constexpr std::size_t kPipeChunk = 64 * 1024;

std::string shown(const std::filesystem::path& p) { return brelk::quoted(brelk::utf8_lossy(p.native())); }

// Copies the pipe into the log until every writer has closed it, or until
// the task is stopped. It reads by itself and waits on `watched` (a copy of
// the read end) only for the pipe to be readable: after a read that found
// it empty, and after each chunk, so a child writing without end leaves the
// loop to the other tasks between chunks.
asio::awaitable<void> copy_pipe(std::shared_ptr<LogPipe> pipe, OwnedFd watched) {
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, watched.release());
  std::vector<char> chunk(kPipeChunk);
  for (;;) {
    if (!pipe->copy_once(chunk)) co_return;
    boost::system::error_code ec;
    co_await ready.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // The group's stop: no fault.
    if (ec) co_return;
  }
}

}  // namespace
}  // namespace child_logs_detail


std::expected<OwnedFd, error::SupervisorError> open_child_log(const std::filesystem::path& dir, std::string_view name,
                                                              std::string_view label, std::string_view whose,
                                                              bool append) {
  const auto path = dir / name;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  auto opened = brelk::open_regular_file(path, flags, 0600);
  if (!opened) {
    if (opened.error().category() == std::generic_category())
      return std::unexpected(error::SupervisorError::spawn_failed(label, opened.error().value()));
    // Not an errno: what is there is no regular file.
    return std::unexpected(error::SupervisorError::spawn_failed(
        label, opened.error(),
        fmt::format("{} {} is not a regular file; remove what is there", whose,
                    brelk::quoted(brelk::utf8_lossy(path.native())))));
  }
  OwnedFd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0))
    return std::unexpected(error::SupervisorError::spawn_failed(label, errno));
  return fd;
}

std::expected<OwnedFd, error::SupervisorError> open_null_input(std::string_view label) {
  OwnedFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(error::SupervisorError::spawn_failed(label, errno));
  return fd;
}

std::string older_log_name(std::string_view name) { return std::string(name) + ".1"; }

BoundedLog::BoundedLog(std::filesystem::path dir, std::string name, std::string label, std::string whose,
                       std::uint64_t bound)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      label_(std::move(label)),
      whose_(std::move(whose)),
      bound_(bound),
      path_(dir_ / name_) {}

std::expected<void, error::SupervisorError> BoundedLog::reopen(bool append) {
  std::lock_guard lock(mutex_);
  auto opened = open_child_log(dir_, name_, label_, whose_, append);
  if (!opened) return std::unexpected(std::move(opened.error()));
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return std::unexpected(error::SupervisorError::spawn_failed(label_, errno));
  // Started afresh: an older part of an earlier child's log would read as
  // this one's.
  if (!append) (void)::unlink((dir_ / older_log_name(name_)).c_str());
  fd_.emplace(opened->release());
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

void BoundedLog::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!fd_) return;
  if (size_ + bytes.size() > bound_) {
    rotate_locked();
    if (!fd_) return;
  }
  if (auto written = brelk::write_all(fd_->get(), bytes); !written) {
    stop_writing_locked("could not be written", written.error().value());
    return;
  }
  size_ += bytes.size();
}

void BoundedLog::rotate_locked() {
  const auto older = dir_ / older_log_name(name_);
  if (::rename(path_.c_str(), older.c_str()) != 0) {
    stop_writing_locked("could not be moved aside at its bound", errno);
    return;
  }
  auto opened = brelk::open_regular_file(path_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!opened) {
    stop_writing_locked("could not be started afresh at its bound", opened.error().value());
    return;
  }
  fd_.emplace(*opened);
  const std::string note = fmt::format(
      "[brelk-manager: {} reached its bound of {} bytes; what came before this line is in {}, and what came before "
      "that is dropped]\n",
      name_, bound_, older_log_name(name_));
  size_ = 0;
  if (auto written = brelk::write_all(fd_->get(), note); !written) {
    stop_writing_locked("could not be written", written.error().value());
    return;
  }
  size_ = note.size();
}

void BoundedLog::stop_writing_locked(std::string_view what, int err) {
  fd_.reset();
  brelk::log::warn(child_logs_detail::kLogTarget,
                   fmt::format("a child's log {}; what the child writes to it is dropped until it is started again",
                               what),
                   {brelk::log::field("log", child_logs_detail::shown(path_)), brelk::log::field("child", label_),
                    brelk::log::field("error", brelk::os_error_text(err))});
}

ChildLogs::ChildLogs(boost::asio::any_io_executor ex, const std::filesystem::path& agent_dir)
    : agent_out_(std::make_shared<BoundedLog>(agent_dir, std::string(kAgentLogFile), "agent", "the agent's log")),
      agent_err_(std::make_shared<BoundedLog>(agent_dir, std::string(kAgentErrorLogFile), "agent", "the agent's log")),
      attach_(std::make_shared<BoundedLog>(agent_dir, std::string(kAttachProxyLogFile), "attach-proxy",
                                           "the attach proxy's log")),
      readers_(std::move(ex)) {}

ChildLogs::~ChildLogs() { stop(); }

std::expected<OwnedFd, error::SupervisorError> ChildLogs::feed(BoundedLog& log, std::string_view label) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(error::SupervisorError::spawn_failed(label, errno));
  OwnedFd read_end(ends[0]);
  OwnedFd write_end(ends[1]);
  const int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(error::SupervisorError::spawn_failed(label, errno));
  // The reader task waits on a copy of the read end; the read end itself
  // stays with the pipe's record, which a stop reads from too.
  OwnedFd watched(::fcntl(read_end.get(), F_DUPFD_CLOEXEC, 3));
  if (watched.get() < 0) return std::unexpected(error::SupervisorError::spawn_failed(label, errno));
  auto pipe = std::make_shared<child_logs_detail::LogPipe>(std::move(read_end), log.shared_from_this());
  {
    std::lock_guard lock(pipes_mutex_);
    std::erase_if(pipes_, [](const auto& p) { return p.expired(); });
    pipes_.push_back(pipe);
  }
  readers_.spawn(child_logs_detail::copy_pipe(std::move(pipe), std::move(watched)));
  return write_end;
}

boost::asio::awaitable<void> ChildLogs::drain(std::chrono::steady_clock::duration limit) {
  auto readers_ended = readers_.wait();
  (void)co_await brelk::async::with_timeout(std::move(readers_ended), limit);
}

void ChildLogs::stop() {
  std::vector<std::shared_ptr<child_logs_detail::LogPipe>> held;
  {
    std::lock_guard lock(pipes_mutex_);
    for (const auto& p : pipes_)
      if (auto pipe = p.lock()) held.push_back(std::move(pipe));
    pipes_.clear();
  }
  if (!held.empty()) {
    std::vector<char> chunk(child_logs_detail::kPipeChunk);
    for (const auto& pipe : held) pipe->copy_held(chunk);
  }
  readers_.cancel_all();
}

}  // namespace vesk_supervisor::graph
