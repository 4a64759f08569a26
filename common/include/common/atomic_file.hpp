// Replacing a file so that readers see the old content or the new, never a
// part: the bytes go to a temporary sibling that is then renamed over the
// target.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "common/file_write.hpp"

namespace brelk {

struct AtomicWriteOptions {
  // The temporary sibling's full path, named by the caller (the names are
  // part of the stores' on-disk layout); it must be in the target's
  // directory for the rename to be atomic.
  std::filesystem::path temp;
  // The file's permission bits, exactly: set on the temporary whatever the
  // process umask took from them at its creation, so a restrictive umask
  // cannot leave a record its owner may no longer write.
  mode_t mode = 0600;
  // Fail with EEXIST instead of replacing a target that exists (the check
  // and the rename are one step, so no other writer can slip in between).
  // Where the file system has no such rename (NFS, 9p), the file is put in
  // place by a hard link, which never replaces a name either.
  bool no_replace = false;
  // When set, the bits stay as the umask made them from `mode` at creation
  // and none are set afterwards: for a file meant to be as readable as the
  // operator's umask allows.
  bool umask_applies = false;
};

struct AtomicWriteError {
  enum class Step { RemoveStale, Create, Write, Mode, Sync, Close, Rename };
  Step step;
  // The file the failed step acted on: the temporary, or for Rename the
  // target.
  std::filesystem::path path;
  // The errno of the failed call (generic category), or for Write also
  // write_zero_error().
  std::error_code error;
};

// Removes a stale temporary (a planted symbolic link included: unlink never
// follows one), creates the temporary with O_CREAT|O_EXCL|O_NOFOLLOW, writes
// it, sets its mode, fsyncs and closes it, renames it onto the target and
// fsyncs the directory. Any failure removes the temporary and leaves the
// target as it was. The directory fsync is best effort: once the rename is
// done the new content is in place under its name, and reporting a failure
// then would make callers act as if it were not.
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes,
                                                        const AtomicWriteOptions& options);
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                        const AtomicWriteOptions& options);

namespace detail {
// For tests only: the renameat2(2) a no-replace write calls, so a file
// system without RENAME_NOREPLACE can be played.
extern std::atomic<int (*)(int, const char*, int, const char*, unsigned int)> renameat2_call;
}  // namespace detail

// The steps of write_file_atomic that a store taking them one at a time
// (each on a pool for blocking work, say) shares with it; each returns the
// errno of its failed call.
//
// Removes a leftover temporary, or a link planted in its place (unlink never
// follows one); a missing one is no failure.
std::expected<void, int> remove_stale_temp(const std::filesystem::path& temp);
// Creates the temporary with O_CREAT|O_EXCL|O_NOFOLLOW and `mode` (less the
// umask), for writing; its descriptor.
std::expected<int, int> create_temp_exclusive(const std::filesystem::path& temp, mode_t mode);
// Opens the directory `target` is in and fsyncs it, so that a rename there
// reaches stable storage; the errno of the open or of the sync.
std::expected<void, int> sync_dir_of(const std::filesystem::path& target);

}  // namespace brelk
