// Reading a whole file while keeping the reason a read failed, for callers
// that tell a missing or forbidden file from a fault of the host.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brelk {

// The whole file, or the errno of the failed open or read.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace brelk
