#include "common/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brelk {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto out = read_whole_fd(fd, limit);
  ::close(fd);
  return out;
}

std::expected<std::string, int> read_whole_fd(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (limit != UINT64_MAX) {
      if (out.size() > limit) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit + 1 - out.size()));
    }
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace brelk
