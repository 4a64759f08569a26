// `brelk-manager class validate`: checks a signed class manifest before it is
// deployed and shows what it grants. It verifies form and signature exactly
// as the loader does, but never reads or moves the version floor and does not
// test the validity window.
//
// The namespace is `class_` because `class` is a C++ keyword.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "manager/dispatch.hpp"

namespace brelk_manager::subcommands::class_ {

struct ValidateOpts {
  std::optional<std::string> manifest;   // required
  std::optional<std::string> admin_key;  // required: 64 hex digits
  std::optional<std::string> org;        // when set, org_id must equal it
  std::optional<std::string> agent;      // when set, agent_class must equal it
};

// Reads the options after "class validate". Each option takes the next
// argument verbatim (even one starting with "--"); the last occurrence wins;
// an option given as the very last argument is left unset. Any other word is
// refused. Does not check that the required options are present.
std::expected<ValidateOpts, brelk::Error> parse_validate_args(const Args& args);

// The whole command: args[0] is "class", args[1] must be "validate". Prints
// the report on standard output only after every check passed.
Outcome run(Args args);

}  // namespace brelk_manager::subcommands::class_
