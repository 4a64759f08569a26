// Which inherited secrets each child may keep. Children inherit the
// supervisor's environment (an allow-list could drop an operator setting),
// so the secrets are taken out instead: each child loses every secret its
// role does not read, and a dumpable child of an agent's uid shows nothing
// it should not in /proc/<pid>/environ.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/process.hpp"

namespace vesk_supervisor::graph {

enum class ChildRole : std::uint8_t {
  Orchestrator,
  TqsPrecompute,
  Authenticator,
  TqsJit,
  Assembler,
  Eib,
  AttachProxy,
  Agent,
};

// Whether a child of `role` may inherit the variable `name` (true for any
// name that is not one of the supervisor's secrets).
bool may_inherit(ChildRole role, std::string_view name);

// Takes from the command's environment every secret `role` may not inherit.
void strip_child_secrets(brelk::process::Command& command, ChildRole role);

}  // namespace vesk_supervisor::graph
