// The process entry of the multi-call program: picks the role from the
// program name (a vesk-<role> link) or the first argument and hands the role
// its argument vector.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brelk/version.hpp"
#include "common/error.hpp"
#include "common/not_implemented.hpp"

namespace brelk_manager {

using Args = std::vector<std::string>;
// A role's outcome: an exit status or an error (printed as "Error: …").
using Outcome = std::expected<std::uint8_t, brelk::Error>;

enum class Role {
  Authenticator,
  TqsPrecompute,
  TqsJit,
  Assembler,
  Eib,
  Supervisor,
  UnsealOrch,
  Manager,
  Sdk,
  Mcp,
  Class,
};

inline constexpr std::string_view kVersionLine = "brelk-manager " BRELK_VERSION "\n";
extern const std::string_view kUsageText;

namespace dispatch {
// Program-name lookup (exact, case-sensitive); one of the first nine roles.
std::optional<Role> role_from_argv0(std::optional<std::string_view> program_name);
// First-argument lookup (exact, case-sensitive).
std::optional<Role> role_from_subcommand(std::string_view word);
// The program name of argument 0: its file-name component with a trailing
// ".exe" dropped; "brelk-manager" when there is none or it is not UTF-8.
std::string program_name(const Args& argv);
}  // namespace dispatch

// Dispatches and returns the role's outcome. Writes usage/version itself.
Outcome run(Args argv);

// Turns an outcome into the process exit status, printing an error.
int finish(const Outcome& outcome);

// The error of a role or command that is not implemented yet (common/).
using brelk::not_implemented;

// Role entries. Each takes its vector by value.
using Entry = Outcome (*)(Args);
Entry entry_for(Role role);

// Replaces a role's entry (nullptr restores it); for tests that check which
// vector a role receives.
void override_entry_for_testing(Role role, Entry entry);

}  // namespace brelk_manager
