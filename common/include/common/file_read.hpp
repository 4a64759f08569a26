// Reading a whole file while keeping the reason a read failed, for callers
// that tell a missing or forbidden file from a fault of the host.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace brelk {

// The whole file, or the errno of the failed open or read. With `limit`, at
// most limit + 1 bytes are read, so that a caller can tell a file that is too
// long without holding all of it.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::uint64_t limit = UINT64_MAX);

// The same from a descriptor the caller opened (and still owns), read from
// its current offset to its end.
std::expected<std::string, int> read_whole_fd(int fd, std::uint64_t limit = UINT64_MAX);

}  // namespace brelk
