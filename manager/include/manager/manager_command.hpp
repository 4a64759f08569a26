// The manager family's command tree (reached as `brelk-manager <word>` for
// enroll, status, logout, daemon and policy-bundle, or as `vesk-manager`).
#pragma once

#include "manager/dispatch.hpp"

namespace brelk_manager::subcommands::manager {

// Parses the manager command line (args[0] is the first word after the
// program name) and runs the command. Help and version go to standard
// output with status 0; any other parse failure goes to standard error with
// status 1. The log output is installed before a command runs.
Outcome dispatch(Args args);

}  // namespace brelk_manager::subcommands::manager
