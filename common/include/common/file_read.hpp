// The one way a file is opened by its path and read whole: only a regular
// file, and never more of it than its caller can use.
//
// A FIFO, a socket or a device planted at a path would otherwise hold the
// open or the read for ever (a FIFO with no writer), or feed it without end
// (a link to /dev/zero): the file is opened without blocking, checked with
// fstat, and only a regular file is read (normally, the non-blocking flag
// cleared). Every read has a limit fitting its file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace brelk {

// The error of a path that names something other than a regular file or a
// directory (a FIFO, a socket, a device): its own category, with the text
// "not a regular file". A directory is the system's EISDIR.
std::error_code not_regular_file_error();

// Opens the regular file at `path` with `flags` (O_RDONLY, or O_WRONLY with
// O_CREAT, O_TRUNC, O_NOFOLLOW…; O_CLOEXEC is always added) and `mode` for a
// file it creates. The open never blocks: anything but a regular file is
// refused before a byte moves (EISDIR, or not_regular_file_error()), and the
// descriptor returned is blocking as usual. The error: the open's errno
// (generic category) or one of those two.
std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path, int flags,
                                                      mode_t mode = 0);

// The whole regular file at `path` when it holds at most `limit` bytes; a
// longer file gives its first limit + 1 bytes, so that the caller refuses
// it in its own words without holding all of it. `extra_flags` are added to
// the open (O_NOFOLLOW, say). The error is open_regular_file's, or the
// read's errno.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::uint64_t limit,
                                                            int extra_flags = 0);

// As read_whole_file, for a caller whose refusal of a longer file is the
// system's own: more than `limit` bytes is the error EFBIG ("File too
// large").
std::expected<std::string, std::error_code> read_file_within(const std::filesystem::path& path, std::uint64_t limit,
                                                             int extra_flags = 0);

// A read for a caller that names the size of a file it refuses as too long.
struct SizedFile {
  std::string bytes;       // the whole file when `size` is at most the limit
  std::uint64_t size = 0;  // the file's size when opened, or what the read found when that is more
};
// As read_whole_file, with the file's size; a file whose size is already
// past the limit when opened is not read at all.
std::expected<SizedFile, std::error_code> read_sized_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          int extra_flags = 0);

// The same read from a descriptor the caller opened (and still owns), from
// its current offset to its end: at most limit + 1 bytes.
std::expected<std::string, std::error_code> read_whole_fd(int fd, std::uint64_t limit);

}  // namespace brelk
