// The front door of the supervisor role.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vesk_supervisor::bin_runtime::entry {

// Runs the role. Element 0 of `args` is the program name, element 1 the
// subcommand ("run", or none). A configuration the supervisor refuses ends
// as brelk::ConfigRefused("configuration error: …"); callers test
// Error::config_refused(), never the text.
std::expected<std::uint8_t, brelk::Error> run(std::vector<std::string> args);

}  // namespace vesk_supervisor::bin_runtime::entry
