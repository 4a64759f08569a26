// The open-files limit of a process that holds many sockets at once (every
// brokered connection costs two descriptors).
#pragma once

#include <cstdint>
#include <expected>

#include "common/error.hpp"

namespace brelk {

struct OpenFilesLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard one and returns both as they
// are afterwards. Logs INFO "open-files limit raised" (fields `soft`,
// `hard`, on target "brelk::process") and WARN "open-files limit is low"
// when the soft limit stays below 4,096.
std::expected<OpenFilesLimit, Error> raise_open_files_limit();

// The same, done once per process whatever the number of callers (each
// listener calls it before it first accepts); later calls return the first
// outcome.
std::expected<OpenFilesLimit, Error> raise_open_files_limit_once();

}  // namespace brelk
