// A lock held with flock on a file of its own, never on the data it guards.
//
// flock needs nothing but a descriptor: any user who can open a file or a
// directory, even only for reading, can hold a lock on it for as long as he
// likes. A lock that others wait for therefore lives in a file only its
// maker (and root) can open: created with mode 0600 (under the umask),
// never opened through a link, and only ever a regular file.
#pragma once

#include <expected>
#include <filesystem>

namespace brelk {

class LockFile {
 public:
  // Opens the lock file at `path`, creating it where it is missing. The
  // error is an errno: the open's, or EINVAL where the path names something
  // other than a regular file. `extra_flags` are added to the open's
  // (O_NONBLOCK, say, so a FIFO put there cannot hold the open up).
  static std::expected<LockFile, int> open(const std::filesystem::path& path, int extra_flags = 0);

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

}  // namespace brelk
