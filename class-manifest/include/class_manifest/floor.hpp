// The version floor: for each org and class, the highest manifest version
// loaded from one directory, kept in ".class-manifest-version.json" beside
// the manifests as {"org":{"class":version}} (compact, names in byte order).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "class_manifest/loader.hpp"

namespace vesk_class_manifest {

// org -> class -> floor version.
using FloorMap = std::map<std::string, std::map<std::string, std::uint64_t>>;

inline constexpr const char* kFloorFileName = ".class-manifest-version.json";
// The lock file of the loads that rewrite the floor, beside it (mode 0600).
inline constexpr const char* kFloorLockFileName = ".class-manifest-version.lock";

// The directory part of the manifest path as given, joined with the floor
// file name (the current directory when there is no directory part).
std::filesystem::path floor_path_for(const std::filesystem::path& manifest_path);

// The floor map; empty when the file does not exist. A file that is empty or
// not in the floor form is an Io error naming it: it is never repaired.
std::expected<FloorMap, ClassManifestLoadError> read_floor(const std::filesystem::path& floor_path);

// Replaces the file whole: a fresh temporary sibling (".tmp"; a stale one is
// removed first and a planted link never followed), then a rename. Created
// with the process's default mode, never under the narrowed umask of a bind.
std::expected<void, ClassManifestLoadError> write_floor(const std::filesystem::path& floor_path,
                                                        const FloorMap& floor);

}  // namespace vesk_class_manifest
