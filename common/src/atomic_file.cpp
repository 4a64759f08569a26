#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brelk {
namespace {

using Step = AtomicWriteError::Step;

// Puts the temporary at `target` only where nothing is there; 0 or the errno
// of the failure (EEXIST when something is). renameat2's RENAME_NOREPLACE
// does it in one step; a file system without it (NFS, 9p: EINVAL; a kernel
// without the call: ENOSYS) gets a hard link, which never replaces a name
// either, and then loses the temporary's name.
int place_without_replacing(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  if (detail::renameat2_call.load()(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    (void)::unlink(tmp.c_str());  // a leftover is removed by the next write
    return 0;
  }
  err = errno;
  // Over NFS a link that was made can still be answered with an error (its
  // reply lost, the retried call then finding the name taken): the target
  // being our temporary's own file says the link is in place.
  struct stat ours {}, there {};
  if (::lstat(tmp.c_str(), &ours) == 0 && ::lstat(target.c_str(), &there) == 0 && ours.st_dev == there.st_dev &&
      ours.st_ino == there.st_ino) {
    (void)::unlink(tmp.c_str());
    return 0;
  }
  return err;
}

}  // namespace

namespace detail {
std::atomic<int (*)(int, const char*, int, const char*, unsigned int)> renameat2_call{&::renameat2};
}  // namespace detail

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
  if (options.no_replace) {
    if (const int err = place_without_replacing(tmp, target); err != 0) return fail_errno(Step::Rename, err, true);
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail_errno(Step::Rename, errno, true);
  }
  (void)sync_dir_of(target);  // best effort: see the header
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options);
}

}  // namespace brelk
