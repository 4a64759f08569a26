// Whole-file writes with the system's error, for the bundle writer.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vesk_policy_caa::files {

// Creates or truncates the file (mode 0666 before the umask) and writes it.
std::expected<void, std::error_code> write_all(const std::filesystem::path& p, std::string_view bytes);

}  // namespace vesk_policy_caa::files
