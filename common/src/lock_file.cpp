#include "common/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brelk {

std::expected<LockFile, int> LockFile::open(const std::filesystem::path& path, int extra_flags) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  LockFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  return file;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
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
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace brelk
