#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_read.hpp"
#include "common/file_write.hpp"

namespace vesk_policy_caa::files {

std::expected<void, std::error_code> write_all(const std::filesystem::path& p, std::string_view bytes) {
  // The kit's open: a FIFO or a device at the path is refused, never waited on.
  const auto opened = brelk::open_regular_file(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  if (auto written = brelk::write_all(fd, bytes); !written) {
    ::close(fd);
    return std::unexpected(written.error());
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace vesk_policy_caa::files
