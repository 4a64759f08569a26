// Small file helpers of the loader and the floor.
#pragma once

#include "common/file_read.hpp"

namespace vesk_class_manifest::detail {

// The whole regular file within its limit, or the error of the failed open
// or read (EFBIG past the limit).
using brelk::read_file_within;

// The most of a floor file that is read: one entry per org and class.
inline constexpr std::uint64_t kMaxFloorFileBytes = 1u << 20;

}  // namespace vesk_class_manifest::detail
