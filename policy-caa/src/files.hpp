// Whole-file reads and writes with the system's error, for the bundle
// writer, loader and builder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk_policy_caa::files {

// The whole file; with `limit`, at most limit + 1 bytes are read, so a
// caller can tell a file that is too long without holding all of it.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& p,
                                                     std::uint64_t limit = UINT64_MAX);
// Creates or truncates the file (mode 0666 before the umask) and writes it.
std::expected<void, std::error_code> write_all(const std::filesystem::path& p, std::string_view bytes);

}  // namespace vesk_policy_caa::files
