// Small file helpers of the loader and the floor.
#pragma once

#include "common/file_read.hpp"

namespace vesk_class_manifest::detail {

// The whole file, or the errno of the failed open or read.
using brelk::read_whole_file;

}  // namespace vesk_class_manifest::detail
