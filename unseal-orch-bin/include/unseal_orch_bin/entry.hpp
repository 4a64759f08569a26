// The unseal-orch role as the multi-call entry calls it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vesk_unseal_orch_bin {

// Runs the orchestrator to its end and returns its exit status. It reports
// every failure itself (a runtime that cannot be built on standard error,
// a refused start in the log), so it never returns an error.
std::expected<std::uint8_t, brelk::Error> run(std::vector<std::string> args);

}  // namespace vesk_unseal_orch_bin
