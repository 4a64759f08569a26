/*
 * Picks which of the binary's roles to run and hands the process arguments to it. run() first
 * tries the name the program was started under, then the first argument, and both lookups yield a
 * Role that entry_for turns into the function to call. The argument vector is reshaped on the way,
 * because daemon roles expect a program name in front and the others do not. What the role returns
 * goes back as an Outcome, which finish() turns into an exit status.
 */
#include "manager/dispatch.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "common/utf8.hpp"

namespace brelk_manager {

// Printed as it stands, with its own final newline, since write_stdout adds none. The text is kept
// by hand apart from the lookup tables below, so a change to a table does not show up here.
const std::string_view kUsageText =
    "brelk-manager " BRELK_VERSION " \u2014 VESK customer-side multi-call binary\n"
    "\n"
    "USAGE:\n"
    "    brelk-manager <subcommand> [args...]\n"
    "    vesk-<role> [args...]                 (via argv[0] symlink dispatch)\n"
    "\n"
    "DAEMON SUBCOMMANDS (long-running, supervisor-managed):\n"
    "    authenticator      Per-agent Authenticator (IK_i holder)\n"
    "    tqs-precompute     TQS precompute daemon\n"
    "    tqs-jit            TQS just-in-time daemon\n"
    "    assembler          Assembler crypto-proxy (K_req/K_resp)\n"
    "    eib                External Identity Broker (\u00a745 OAuth bearer holder)\n"
    "    supervisor         Process-graph orchestrator (parent of the 5 above)\n"
    "    unseal-orch        Unseal orchestrator (\u00a735.4 K_unseal release broker)\n"
    "\n"
    "EMPLOYEE-LAPTOP SUBCOMMANDS (one-shot, legacy vesk-manager alias):\n"
    "    enroll             Enroll a per-agent class via the CAA enrollment endpoint\n"
    "    status             Print credential mode + enrolled agent classes\n"
    "    logout             Wipe local state (OS keychain + state dir)\n"
    "\n"
    "SDK DEMO SUBCOMMANDS (legacy vesk-sdk alias):\n"
    "    run-pipeline       Spawn the customer-side pipeline via vesk-supervisor\n"
    "    run-rsv            Run the vesk-rsv binary as MCP-server sidecar\n"
    "    substrate-fetch    Inspect customer Redis substrate for a session\n"
    "    seal / unseal      Identity-bundle sealing helpers\n"
    "\n"
    "NO-WRAP ATTACH SUBCOMMAND (ADR-0031 Lane B):\n"
    "    mcp                Client-side MCP attach proxy\n"
    "                       (--agent <class> --manifest <path> --org <id>\n"
    "                        [--socket <path>])\n"
    "                       Normally SPAWNED BY THE SUPERVISOR from an agent's\n"
    "                       `attach` config block, which provisions the per-agent\n"
    "                       seat and its peer-cred gate (ADR-0031 Amendment 1\n"
    "                       D-31-7/8). Run by hand it serves stdio instead, which\n"
    "                       authenticates NO peer -- DEVELOPER MODE ONLY, and\n"
    "                       refused unless VESK_ALLOW_UNHARDENED_DEV=1.\n"
    "\n"
    "CLASS MANIFEST (ADR-0043 D43-3):\n"
    "    class validate     Verify a signed brelk/class-manifest/v1 and print what\n"
    "                       it entitles -- the attach proxy's allow/deny surface\n"
    "                       (--manifest <path> --admin-key <64-hex>\n"
    "                        [--org <id>] [--agent <class>])\n"
    "\n"
    "OPTIONS:\n"
    "    --version, -V      Print version and exit\n"
    "    --help,    -h      Print this help\n"
    "\n"
    "See the multi-call layout design memo for the rationale: argv[0] dispatch,\n"
    "the process-isolation invariants each daemon role keeps, and why one binary\n"
    "with vesk-<role> links is the whole install footprint.\n";

namespace dispatch {

// Exact, case-sensitive match on the bare name, so the caller strips directory and suffix first.
// Roles without an entry here, such as Mcp and Class, can be reached only through a subcommand.
std::optional<Role> role_from_argv0(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  static constexpr std::pair<std::string_view, Role> table[] = {
      {"vesk-authenticator", Role::Authenticator}, {"vesk-tqs-precompute", Role::TqsPrecompute},
      {"vesk-tqs-jit", Role::TqsJit},              {"vesk-assembler", Role::Assembler},
      {"vesk-eib", Role::Eib},                     {"vesk-supervisor", Role::Supervisor},
      {"vesk-unseal-orch", Role::UnsealOrch},      {"vesk-manager", Role::Manager},
      {"vesk-sdk", Role::Sdk},
  };
  for (auto& [n, r] : table)
    if (n == *name) return r;
  return std::nullopt;
}

// Several words may share one role: `enroll` and `status` both give Role::Manager. The role's
// entry therefore needs the word itself to tell them apart, which is why run() leaves it in the
// arguments for those roles.
std::optional<Role> role_from_subcommand(std::string_view w) {
  static constexpr std::pair<std::string_view, Role> table[] = {
      {"authenticator", Role::Authenticator}, {"tqs-precompute", Role::TqsPrecompute},
      {"tqs-jit", Role::TqsJit},              {"assembler", Role::Assembler},
      {"eib", Role::Eib},                     {"supervisor", Role::Supervisor},
      {"unseal-orch", Role::UnsealOrch},      {"enroll", Role::Manager},
      {"status", Role::Manager},              {"logout", Role::Manager},
      {"daemon", Role::Manager},              {"policy-bundle", Role::Manager},
      {"run-pipeline", Role::Sdk},            {"run-rsv", Role::Sdk},
      {"substrate-fetch", Role::Sdk},         {"mcp", Role::Mcp},
      {"class", Role::Class},
  };
  for (auto& [n, r] : table)
    if (n == w) return r;
  return std::nullopt;
}

// Reduces argv[0] to the form the argv[0] table uses: "/opt/bin/vesk-eib.exe" becomes "vesk-eib".
// An empty vector, a path ending in a slash or a name that is not UTF-8 gives "brelk-manager",
// which is not in that table, so run() goes on to the subcommand.
std::string program_name(const Args& argv) {
  if (argv.empty()) return "brelk-manager";
  std::string_view a0 = argv[0];
  auto slash = a0.rfind('/');
  std::string_view base = slash == std::string_view::npos ? a0 : a0.substr(slash + 1);
  if (base.empty() || !brelk::is_valid_utf8(base)) return "brelk-manager";
  if (base.size() >= 4 && base.ends_with(".exe")) base.remove_suffix(4);
  return std::string(base);
}

}  // namespace dispatch

namespace {

// The bare program name a daemon role sees when reached by subcommand.
std::optional<std::string_view> daemon_program_name(Role r) {
  // The names must stay equal to the ones in role_from_argv0, so that a daemon sees the same name
  // whichever way it was reached. An empty result also tells run() that the role is not a daemon
  // and takes its arguments without a program name.
  switch (r) {
    case Role::Authenticator: return "vesk-authenticator";
    case Role::TqsPrecompute: return "vesk-tqs-precompute";
    case Role::TqsJit: return "vesk-tqs-jit";
    case Role::Assembler: return "vesk-assembler";
    case Role::Eib: return "vesk-eib";
    case Role::Supervisor: return "vesk-supervisor";
    case Role::UnsealOrch: return "vesk-unseal-orch";
    default: return std::nullopt;
  }
}

// Flushed at once, so the text has left the stdio buffer before the caller returns its status.
void write_stdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Index 0 is left out of the UTF-8 check because program_name deals with a bad one by falling
// back. The start name wins over the arguments: under `vesk-eib`, a first argument of `status` is
// passed on to that role and not looked up.
Outcome run(Args argv) {
  // Arguments are UTF-8 text; refuse anything else rather than guess.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!brelk::is_valid_utf8(argv[i]))
      return std::unexpected(brelk::Error(fmt::format(
          "argument {} is not valid UTF-8; brelk-manager takes its arguments as UTF-8 text", i)));
  }
  std::string name = dispatch::program_name(argv);
  if (auto role = dispatch::role_from_argv0(name)) {
    Args v;
    // A match means argv[0] exists, as an empty vector yields a name outside the table, so begin()
    // + 1 is valid. Manager and Sdk get only what follows the program name, while the other roles
    // keep the whole vector.
    if (*role == Role::Manager || *role == Role::Sdk) {
      v.assign(argv.begin() + 1, argv.end());
    } else {
      v = std::move(argv);
    }
    return entry_for(*role)(std::move(v));
  }
  // Covers an empty vector as well as a bare program name, and has to come before argv[1] is read.
  if (argv.size() < 2) {
    write_stdout(kUsageText);
    return 0;
  }
  // A reference into argv, so it must not be used once the elements are moved out below.
  const std::string& word = argv[1];
  if (word == "-h" || word == "--help" || word == "help") {
    write_stdout(kUsageText);
    return 0;
  }
  if (word == "-V" || word == "--version") {
    write_stdout(kVersionLine);
    return 0;
  }
  auto role = dispatch::role_from_subcommand(word);
  if (!role)
    return std::unexpected(
        brelk::Error(fmt::format("unknown subcommand: {}\nrun `brelk-manager --help`", word)));
  Args v;
  // `brelk-manager tqs-jit -x` becomes {"vesk-tqs-jit", "-x"}, as if started through the link,
  // whereas `brelk-manager status -v` becomes {"status", "-v"}.
  if (auto prog = daemon_program_name(*role)) {
    v.emplace_back(*prog);
    v.insert(v.end(), std::make_move_iterator(argv.begin() + 2), std::make_move_iterator(argv.end()));
  } else {
    v.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  }
  return entry_for(*role)(std::move(v));
}

// A role's own status passes through unchanged. An error is rendered to stderr and always gives 1,
// so a role that needs another failure status must return it as a value.
int finish(const Outcome& outcome) {
  if (outcome) return *outcome;
  std::string text = outcome.error().render();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace brelk_manager
