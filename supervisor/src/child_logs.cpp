#include "supervisor/child_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/file_read.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk_supervisor::graph {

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

}  // namespace vesk_supervisor::graph
