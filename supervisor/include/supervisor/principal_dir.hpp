// A directory handed to one principal: created like a socket directory,
// then, as root, given its mode and owner through a descriptor opened
// without following a link, so a principal that swapped the path for a link
// cannot steer root's chown onto another file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace vesk_supervisor::graph {

// The error is the errno of the failed step.
std::expected<void, int> create_principal_dir(const std::string& path, std::uint32_t uid, mode_t mode);

}  // namespace vesk_supervisor::graph
