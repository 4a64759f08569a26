#include "common/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brelk {
namespace {

class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "brelk.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

std::error_code kind_error(mode_t mode) {
  return S_ISDIR(mode) ? errno_code(EISDIR) : not_regular_file_error();
}

}  // namespace

std::error_code not_regular_file_error() {
  static const NotRegularCategory category;
  return {1, category};
}

std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  // O_NOCTTY: a terminal planted at the path must not become a session
  // leader's controlling terminal before fstat turns it away.
  do fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A FIFO without a reader (opened for writing), a socket or a device
    // without a driver: the open says ENXIO, which would only puzzle; what is
    // there says more.
    if (err == ENXIO) {
      struct stat st {};
      const int at = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
      if (::fstatat(AT_FDCWD, path.c_str(), &st, at) == 0 && !S_ISREG(st.st_mode))
        return std::unexpected(kind_error(st.st_mode));
    }
    return std::unexpected(errno_code(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(kind_error(st.st_mode));
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  return fd;
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::uint64_t limit,
                                                            int extra_flags) {
  auto fd = open_regular_file(path, O_RDONLY | extra_flags);
  if (!fd) return std::unexpected(fd.error());
  auto out = read_whole_fd(*fd, limit);
  ::close(*fd);
  return out;
}

std::expected<std::string, std::error_code> read_file_within(const std::filesystem::path& path, std::uint64_t limit,
                                                             int extra_flags) {
  auto out = read_whole_file(path, limit, extra_flags);
  if (out && out->size() > limit) return std::unexpected(errno_code(EFBIG));
  return out;
}

std::expected<SizedFile, std::error_code> read_sized_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          int extra_flags) {
  auto fd = open_regular_file(path, O_RDONLY | extra_flags);
  if (!fd) return std::unexpected(fd.error());
  SizedFile out;
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    const int err = errno;
    ::close(*fd);
    return std::unexpected(errno_code(err));
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (out.size <= limit) {
    // The file may have grown since: the read stops one byte past the limit.
    auto bytes = read_whole_fd(*fd, limit);
    if (!bytes) {
      ::close(*fd);
      return std::unexpected(bytes.error());
    }
    out.bytes = std::move(*bytes);
    if (out.bytes.size() > out.size) out.size = out.bytes.size();
  }
  ::close(*fd);
  return out;
}

std::expected<std::string, std::error_code> read_whole_fd(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // One byte past the limit at most, so a longer file shows.
    const std::uint64_t left = limit - out.size();
    const std::size_t want = left >= sizeof buf ? sizeof buf : static_cast<std::size_t>(left) + 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace brelk
