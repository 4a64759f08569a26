// A lock held with flock on a file of its own, never on the data it guards.
//
// flock needs nothing but a descriptor: any user who can open a file or a
// directory, even only for reading, can hold a lock on it for as long as he
// likes. A lock that others wait for therefore lives in a file only its
// maker (and root) can open: created with mode 0600 (under the umask),
// never opened through a link, and only ever a regular file. A lock file
// that is already there is trusted only when it is still such a file: one
// made by another user, or open to group or others, may be held by anyone
// who could open it, so it is refused (never waited on) rather than used.
// It is not replaced either: a process of this user that opened it a moment
// earlier would then lock another file than the next one, and the two
// would no longer exclude each other.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace brelk {

class LockFile {
 public:
  // Opens the lock file at `path`, creating it where it is missing; the open
  // never blocks (a FIFO put there cannot hold it up). The error: the open's
  // errno (generic category); EISDIR or not_regular_file_error() where the
  // path names something other than a regular file; foreign_lock_file_error()
  // or open_lock_file_error() for an existing file that is not to be trusted.
  static std::expected<LockFile, std::error_code> open(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Closing the file lets the lock go.
  ~LockFile();

  // Takes the exclusive lock, waiting for it: 0, or an errno.
  int lock() noexcept;
  // Takes it if nobody holds it: true when taken, false when held
  // elsewhere, or an errno.
  std::expected<bool, int> try_lock() noexcept;

  int fd() const noexcept { return fd_; }
  // Hands the descriptor (and with it any lock taken) to the caller.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  explicit LockFile(int fd) noexcept : fd_(fd) {}
  int fd_;
};

// An existing lock file owned by neither the effective uid nor root.
std::error_code foreign_lock_file_error();
// An existing lock file that group or others may open.
std::error_code open_lock_file_error();

}  // namespace brelk
