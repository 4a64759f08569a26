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

// The most of one file of a bundle that the loader reads: the builder's
// whole input is at most 4 MiB, and no file it writes is much longer.
inline constexpr std::uint64_t kMaxBundleFileBytes = 16u << 20;

// The whole regular file, or the error; more than `limit` bytes is the
// error EFBIG.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& p, std::uint64_t limit);
// Creates or truncates the file (mode 0666 before the umask) and writes it.
std::expected<void, std::error_code> write_all(const std::filesystem::path& p, std::string_view bytes);

}  // namespace vesk_policy_caa::files
