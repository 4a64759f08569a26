// Small file helpers of the loader and the floor.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vesk_class_manifest::detail {

// The whole file, or the errno of the failed open or read.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace vesk_class_manifest::detail
