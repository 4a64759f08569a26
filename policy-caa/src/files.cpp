#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_write.hpp"

namespace vesk_policy_caa::files {

std::expected<void, std::error_code> write_all(const std::filesystem::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (auto written = brelk::write_all(fd, bytes); !written) {
    ::close(fd);
    return std::unexpected(written.error());
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace vesk_policy_caa::files
