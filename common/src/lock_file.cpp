/*
 * Opens a file to serve as an exclusive lock between processes, and takes that lock through flock.
 * A lock file is accepted only after its owner and mode are checked on the open descriptor, so
 * what was checked is what gets locked. The object owns the descriptor, and closing it gives up
 * the lock unless a duplicate descriptor remains.
 */
#include "common/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_read.hpp"

namespace brelk {
namespace {

enum class Untrusted { Foreign = 1, OpenToOthers = 2 };

class LockFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "brelk.lock_file"; }
  std::string message(int code) const override {
    if (code == static_cast<int>(Untrusted::Foreign))
      return "the lock file belongs to another user, and anyone who can open a lock file can hold its lock, so only "
             "one made by this user or root is used; remove it and try again";
    return "the lock file is open to group or others, and anyone who can open a lock file can hold its lock, so "
           "only one its owner alone may open is used; remove it and try again";
  }
};

const LockFileCategory& category() {
  static const LockFileCategory c;
  return c;
}

}  // namespace

std::error_code foreign_lock_file_error() { return {static_cast<int>(Untrusted::Foreign), category()}; }
std::error_code open_lock_file_error() { return {static_cast<int>(Untrusted::OpenToOthers), category()}; }

std::expected<LockFile, std::error_code> LockFile::open(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  // Handed over before the checks, so that each refusal below closes the descriptor on its way
  // out.
  LockFile file(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // One this process just made is its own and 0600 or narrower; one found
  // there must be so too.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return std::unexpected(foreign_lock_file_error());
  // Any bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600 leaves 0.
  if ((st.st_mode & 077) != 0) return std::unexpected(open_lock_file_error());
  return file;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Without this both objects would close the same number, which may by then be another file's.
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

int LockFile::lock() noexcept {
  while (::flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

std::expected<bool, int> LockFile::try_lock() noexcept {
  // A signal only repeats the attempt; false means another holder, and an error is a real failure.
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace brelk
