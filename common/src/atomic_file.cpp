#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brelk {
namespace {

using Step = AtomicWriteError::Step;

}  // namespace

std::expected<void, int> remove_stale_temp(const std::filesystem::path& temp) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

std::expected<int, int> create_temp_exclusive(const std::filesystem::path& temp, mode_t mode) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<void, int> sync_dir_of(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(err);
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes,
                                                        const AtomicWriteOptions& options) {
  const std::filesystem::path& tmp = options.temp;
  auto fail = [&](Step step, std::error_code err, bool remove_temp) -> std::expected<void, AtomicWriteError> {
    if (remove_temp) ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{step, step == Step::Rename ? target : tmp, err});
  };
  auto fail_errno = [&](Step step, int err, bool remove_temp) {
    return fail(step, std::error_code(err, std::generic_category()), remove_temp);
  };
  // A leftover temporary, or a link planted in its place to redirect the
  // write, is removed; the exclusive, non-following create below then
  // guarantees the bytes land in a fresh file of ours.
  if (auto removed = remove_stale_temp(tmp); !removed) return fail_errno(Step::RemoveStale, removed.error(), false);
  const auto created = create_temp_exclusive(tmp, options.mode);
  if (!created) return fail_errno(Step::Create, created.error(), false);
  const int fd = *created;
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return fail(Step::Write, written.error(), true);
  }
  // The umask narrowed the bits at creation; they are set on the descriptor
  // (no path to be swapped), before the file takes the target's place.
  if (!options.umask_applies && ::fchmod(fd, options.mode) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_errno(Step::Mode, err, true);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_errno(Step::Sync, err, true);
  }
  if (::close(fd) != 0) return fail_errno(Step::Close, errno, true);
  const int renamed = options.no_replace
                          ? ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                          : ::rename(tmp.c_str(), target.c_str());
  if (renamed != 0) return fail_errno(Step::Rename, errno, true);
  (void)sync_dir_of(target);  // best effort: see the header
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options);
}

}  // namespace brelk
