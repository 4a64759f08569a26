/*
 * Lets one supervisor at a time work on an IPC directory by means of a locked file inside it,
 * whose text gives the holder's pid and whether it is stopping. try_claim_ipc_dir() makes the
 * directory, takes the lock, checks that the locked file is still the one at the path and only
 * then writes its pid. claim_ipc_dir() repeats this while the holder's text says it is stopping,
 * until a deadline. The lock alone decides who owns the directory; the text serves the messages
 * and the choice between waiting and refusing.
 */
#include "supervisor/ipc_dir_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/durations.hpp"
#include "common/lock_file.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/parse_int.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "proc_hardening/socket.hpp"
#include "supervisor/owned_dirs.hpp"

namespace vesk_supervisor::graph {
namespace {

namespace asio = boost::asio;
namespace log = brelk::log;

constexpr std::string_view kClaimLogTarget = "vesk_supervisor::graph";
constexpr std::string_view kLockStoppingWord = "stopping";
constexpr std::chrono::milliseconds kClaimPoll{100};
// A claim that keeps losing its file to a stopping holder's clean-up tries
// this many times in one attempt before it reports the file as held.
constexpr int kClaimReopenTries = 8;

std::string lock_path_text(const std::filesystem::path& p) { return brelk::quoted(brelk::utf8_lossy(p.native())); }

// This process's pid as /proc shows it: the host's when /proc is the
// host's, as under `unshare --pid` without a /proc of its own.
std::string pid_as_proc_shows() {
  std::array<char, 32> buf{};
  // readlink() adds no terminating zero, so the length comes from n. A missing /proc or a link
  // that is not a number falls back to getpid().
  const ssize_t n = ::readlink("/proc/self", buf.data(), buf.size() - 1);
  if (n > 0) {
    const std::string_view text(buf.data(), static_cast<std::size_t>(n));
    if (brelk::parse_int<std::uint64_t>(text)) return std::string(text);
  }
  return std::to_string(::getpid());
}

// Truncates first because a shorter text would leave the old tail: "678\n" over "12345 stopping\n"
// gives "678\n5 stopping\n". A reader may meet the file empty in between, which read_holder()
// takes as no pid.
bool rewrite_lock_file(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return false;
  return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// "<pid>\n" or "<pid> stopping\n"; anything else shows no pid.
HeldBy read_holder(int fd) {
  std::array<char, 64> buf{};
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  HeldBy out;
  // A full buffer may mean the text was cut off, so it is not interpreted; zero bytes is a file
  // not yet written.
  if (n <= 0 || n == static_cast<ssize_t>(buf.size())) return out;
  std::string_view text(buf.data(), static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Without a space, find() gives npos and substr() takes the whole text: "4711" is a running
  // holder, "4711 stopping" the same pid on its way out.
  const auto space = text.find(' ');
  if (auto pid = brelk::parse_int<std::uint64_t>(text.substr(0, space))) out.pid = *pid;
  out.stopping = space != std::string_view::npos && text.substr(space + 1) == kLockStoppingWord;
  return out;
}

// Device and inode together identify a file. lstat() is used for the path so that a symlink put
// there does not pass for the locked file it points to.
bool still_at_path(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

// Changes only the text and keeps the lock, so a newcomer waits instead of being refused, yet
// still cannot get in. A failed write is ignored; without an open descriptor nothing happens.
void IpcDirLock::mark_stopping() noexcept {
  if (fd_.get() >= 0) (void)rewrite_lock_file(fd_.get(), fmt::format("{} {}\n", pid_text_, kLockStoppingWord));
}

bool IpcDirLock::held_at(const std::filesystem::path& ipc_dir) const noexcept {
  // Joining the path allocates and may throw, and an exception leaving a noexcept function would
  // end the process.
  try {
    return fd_.get() >= 0 && still_at_path(fd_.get(), ipc_dir / kSupervisorLockFile);
  } catch (...) {
    return false;  // no memory for the path: nothing is taken for this claim's
  }
}

// One attempt without waiting for the holder. It gives the lock, or what the holder's file says,
// or an error for a directory or file that cannot be used.
std::expected<std::variant<IpcDirLock, HeldBy>, brelk::Error> try_claim_ipc_dir(const std::filesystem::path& ipc_dir) {
  using Out = std::variant<IpcDirLock, HeldBy>;
  const auto path = ipc_dir / kSupervisorLockFile;
  // The topmost directory that was missing, asked for before creation because afterwards nothing
  // is missing. It is kept across tries and replaced only if a later try finds a directory missing
  // again.
  std::optional<std::filesystem::path> made;
  HeldBy last;
  for (int i = 0; i < kClaimReopenTries; ++i) {
    // A stopping holder removes the directory as its last step: made again
    // here, it is this start's.
    if (auto top = first_missing_dir(ipc_dir)) made = std::move(top);
    if (auto dir = vesk_proc_hardening::create_socket_dir(ipc_dir.native()); !dir)
      return std::unexpected(brelk::Error(
          fmt::format("cannot create the IPC directory {}: {}", lock_path_text(ipc_dir), dir.error().message())));
    auto file = brelk::LockFile::open(path);
    if (!file) {
      if (file.error() == std::errc::no_such_file_or_directory) continue;  // the directory went meanwhile
      return std::unexpected(brelk::Error(fmt::format("cannot open the supervisor lock file {}: {}",
                                                      lock_path_text(path), brelk::os_error_text(file.error()))));
    }
    auto taken = file->try_lock();
    if (!taken)
      return std::unexpected(brelk::Error(fmt::format("cannot lock the supervisor lock file {}: {}",
                                                      lock_path_text(path), brelk::os_error_text(taken.error()))));
    // Read without the lock, which the other process has, so the text may be caught in the middle
    // of a rewrite.
    if (!*taken) return Out(std::in_place_type<HeldBy>, read_holder(file->fd()));
    // The holder that just let go may have removed the file first: a lock
    // on a file no longer at the path claims nothing.
    if (!still_at_path(file->fd(), path)) continue;
    std::string pid = pid_as_proc_shows();
    // The pid goes in only after the path check, so the file newcomers open is the one that names
    // this process.
    if (!rewrite_lock_file(file->fd(), pid + "\n")) {
      const int err = errno;
      return std::unexpected(brelk::Error(fmt::format("cannot write the supervisor lock file {}: {}",
                                                      lock_path_text(path), brelk::os_error_text(err))));
    }
    // release() hands over the descriptor and with it the lock; otherwise the local file object
    // would close it on return. The pid text goes along because mark_stopping() writes it again.
    return Out(std::in_place_type<IpcDirLock>, file->release(), std::move(made), std::move(pid));
  }
  return Out(std::in_place_type<HeldBy>, last);
}

// The pid appears twice in the message, so an unknown one needs two wordings: a remark in the
// brackets and a plain "it" after the signal names.
std::string another_supervisor_text(const std::filesystem::path& ipc_dir, const HeldBy& held) {
  const std::string who = held.pid ? fmt::format("pid {}", *held.pid) : std::string("its pid could not be read");
  return fmt::format(
      "a supervisor already runs on the IPC directory {} ({}{}, holding {}). This start is refused before it "
      "touched anything: that supervisor, its sockets and its directories are left as they are. To restart it, "
      "stop it first (SIGTERM or SIGINT to {}: the supervisor itself, not an `unshare` around it) and start again "
      "once it has ended; to run a second one beside it, give that one an ipc_dir and an [orchestrator] socket_dir "
      "of its own.",
      lock_path_text(ipc_dir), who, held.stopping ? ", still stopping" : "",
      lock_path_text(ipc_dir / kSupervisorLockFile), held.pid ? fmt::format("pid {}", *held.pid) : std::string("it"));
}

// The path is taken by value because the coroutine suspends between attempts and a reference could
// outlive the caller's object.
asio::awaitable<std::expected<IpcDirLock, brelk::Error>> claim_ipc_dir(asio::any_io_executor ex,
                                                                        std::filesystem::path ipc_dir,
                                                                        std::chrono::steady_clock::duration stopping_wait) {
  using Out = std::expected<IpcDirLock, brelk::Error>;
  // Fixed once before the loop, so repeated attempts do not stretch the wait.
  const auto deadline = brelk::durations::deadline_after(std::chrono::steady_clock::now(), stopping_wait);
  bool announced = false;
  asio::steady_timer sleep(ex);
  for (;;) {
    auto claim = try_claim_ipc_dir(ipc_dir);
    if (!claim) co_return Out(std::unexpect, std::move(claim.error()));
    if (auto* lock = std::get_if<IpcDirLock>(&*claim)) co_return Out(std::move(*lock));
    const HeldBy held = std::get<HeldBy>(*claim);
    // Checked after an attempt, so even a zero wait tries once. The holder's text is read anew
    // each round: if another supervisor takes over between polls, its plain pid ends the wait at
    // once.
    if (!held.stopping || std::chrono::steady_clock::now() > deadline)
      co_return Out(std::unexpect, brelk::Error(another_supervisor_text(ipc_dir, held)));
    // Logged once per wait; at one attempt every 100 ms, a wait of 30 seconds would otherwise log
    // some 300 lines.
    if (!announced) {
      log::info(kClaimLogTarget, "waiting for the supervisor that is stopping on this IPC directory to end",
                {log::field("ipc_dir", brelk::utf8_lossy(ipc_dir.native())),
                 log::field("pid", held.pid ? std::to_string(*held.pid) : std::string("?")),
                 log::field("wait_secs",
                            static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::seconds>(stopping_wait).count()))});
      announced = true;
    }
    // Waiting on a timer suspends only this coroutine, so the executor can run other work between
    // attempts.
    sleep.expires_after(kClaimPoll);
    co_await sleep.async_wait(asio::use_awaitable);
  }
}

}  // namespace vesk_supervisor::graph
