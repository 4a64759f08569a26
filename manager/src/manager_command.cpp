/*
 * Parses the command line of the enrollment client and starts the chosen subcommand. dispatch()
 * reads leading options, then the command word, and gives the rest to that subcommand's own
 * parser. Each parser returns either something to run or a text to print with its stream, and
 * dispatch() treats both in the same way. Logging is installed after a successful parse and before
 * the subcommand runs, so help and usage errors never touch the log setup or the environment.
 */
#include "manager/manager_command.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/quote.hpp"
#include "manager/daemon/daemon.hpp"
#include "manager/mgr/cli.hpp"
#include "manager/policy_bundle.hpp"

namespace brelk_manager::subcommands::manager {
namespace {

namespace pb = commands::policy_bundle;

// Ends with one newline like the long description, as root_help adds the blank line that follows
// either of them.
constexpr std::string_view kRootAbout = "Customer-employee laptop enrollment client for the VESK CAA enrollment endpoint.\n";

constexpr std::string_view kRootLongAbout =
    "brelk-manager's `enroll`/`status`/`logout` subcommands are the laptop-side counterpart to the CAA's §4.6.7 "
    "employee enrollment endpoint. They run once at IT-install to enroll the laptop's employee + agent class against "
    "the customer's CAA, then once per additional agent class. Not a daemon.\n"
    "\n"
    "Configuration is delivered via env vars (VESK_MANAGER_*); see the original vesk-manager README for the full "
    "matrix and per-mode requirements.\n";

// Shared by the short and the long help, so a command is described once. The words are matched by
// hand in dispatch(), and a new one needs a line here and a branch there.
constexpr std::string_view kRootCommands =
    "Usage: brelk-manager [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  enroll         Enroll a per-agent class via the CAA enrollment endpoint\n"
    "  status         Print credential mode, employee session expiry, and the agent classes already enrolled on this "
    "laptop\n"
    "  logout         Wipe local state (OS-keychain tokens + state dir)\n"
    "  daemon         Run the agent-host as a background OS service (launchd on macOS, `systemd --user` on Linux): "
    "install | uninstall | start | stop | status | logs. The daemon is the supervisor + its workers\n"
    "  policy-bundle  Build the Cedar policy bundle the Authenticator reads at boot (VESK_POLICY_BUNDLE_PATH) from a "
    "JSON export of users and agent classes. `--help` prints the input schema\n"
    "  help           Print this message or the help of the given subcommand(s)\n"
    "\n";

// Describes the same options as kRootLongOptions, and the two have to be changed together.
constexpr std::string_view kRootOptions =
    "Options:\n"
    "  -v, --verbose...  Increase log verbosity. Pass repeatedly for more detail. Default is warn-only; -v = info, -vv "
    "= debug, -vvv = trace\n"
    "  -h, --help        Print help (see more with '--help')\n"
    "  -V, --version     Print version\n";

constexpr std::string_view kRootLongOptions =
    "Options:\n"
    "  -v, --verbose...\n"
    "          Increase log verbosity. Pass repeatedly for more detail. Default is warn-only; -v = info, -vv = debug, "
    "-vvv = trace\n"
    "\n"
    "  -h, --help\n"
    "          Print help (see a summary with '-h')\n"
    "\n"
    "  -V, --version\n"
    "          Print version\n";

// The root's help as the parser writes it: the short form (-h, and in place
// of a usage error) with the one-line description, the long form (--help,
// `help`) with the two paragraphs and each option's help on its own line.
std::string root_help(bool long_form) {
  // Joins description, command list and options in that order. Only the first and last parts
  // differ between the forms.
  std::string out(long_form ? kRootLongAbout : kRootAbout);
  out += "\n";
  out += kRootCommands;
  out += long_form ? kRootLongOptions : kRootOptions;
  return out;
}

// Hands back the status it was given, so a caller can print and return in one statement.
Outcome print(FILE* f, std::string_view text, std::uint8_t status) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
  return status;
}

// The manager's log output: the filter variable when set, else the level the
// -v count asks for (warn by default) with the HTTP client held at warn.
void install_log_output(unsigned verbose) {
  // A filter already in the environment wins outright, and the -v count is then ignored.
  std::optional<std::string> spec = brelk::env::read_raw(brelk::log::kFilterVariable);
  if (!spec) {
    // Three or more all mean trace. With -vv the filter becomes
    // "brelk_manager=debug,brelk_http=warn".
    const char* level = verbose == 0 ? "warn" : verbose == 1 ? "info" : verbose == 2 ? "debug" : "trace";
    spec = fmt::format("brelk_manager={},brelk_http=warn", level);
    // Also set in the environment, which the programs this one starts inherit.
    ::setenv(std::string(brelk::log::kFilterVariable).c_str(), spec->c_str(), 1);
  }
  brelk::log::init(brelk::log::Output::Stderr, spec, "info");
}

// Only builds the text; the callers choose stderr and status 1. The message goes in as given, so a
// word typed by the user is quoted before it gets here.
std::string root_usage_error(std::string_view message) {
  return fmt::format("error: {}\n\nUsage: brelk-manager [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n",
                     message);
}

}  // namespace

// Expects arguments without the program name: args[0] is already an option or the command word.
// For a command to be recognised after `brelk-manager`, its word must also be in the table of
// role_from_subcommand.
Outcome dispatch(Args args) {
  // No arguments at all: the help, as a usage error.
  if (args.empty()) return print(stderr, root_help(false), 1);
  unsigned verbose = 0;
  std::size_t i = 0;
  // Options are taken from left to right, and the first help or version option returns at once.
  // Anything else ends the loop, including an unknown option such as `--foo`, which is then
  // reported as an unrecognized subcommand.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (cli::count_verbose(a, verbose)) continue;
    if (a == "-h") return print(stdout, root_help(false), 0);
    if (a == "--help") return print(stdout, root_help(true), 0);
    if (a == "-V" || a == "--version") return print(stdout, kVersionLine, 0);
    break;
  }
  // Reached when there were only verbosity options, as in a lone `-v`. It must stay ahead of the
  // args[i] access below.
  if (i == args.size()) return print(stderr, root_usage_error("a subcommand is required"), 1);
  const std::string& word = args[i];
  // Only the next word is looked at and later ones are ignored. Each known command brings its own
  // help text, and `help help` is an unrecognized subcommand.
  if (word == "help") {
    if (i + 1 >= args.size()) return print(stdout, root_help(true), 0);
    if (args[i + 1] == "policy-bundle") return print(stdout, pb::long_help(), 0);
    if (args[i + 1] == "daemon") return print(stdout, commands::daemon::help(), 0);
    if (args[i + 1] == "enroll" || args[i + 1] == "status" || args[i + 1] == "logout") {
      return print(stdout, cli::help_of(args[i + 1]), 0);
    }
    return print(stderr, root_usage_error(fmt::format("unrecognized subcommand {}", brelk::quoted(args[i + 1]))), 1);
  }
  if (word == "daemon") {
    // The span views args without copying and starts after the command word, so args must stay
    // unchanged while the parser uses it.
    auto parsed = commands::daemon::parse_args(std::span<const std::string>(args).subspan(i + 1));
    // No command means the parser has already decided on a text. Requested help goes to stdout
    // with status 0, and a usage error goes to stderr with status 1.
    if (!parsed.command) return print(parsed.to_stdout ? stdout : stderr, parsed.text, parsed.to_stdout ? 0 : 1);
    // Counts from before and after the word add up, so `-v daemon -v` gives 2 and logs at debug.
    install_log_output(verbose + parsed.verbose);
    // Runs before, and without, the manager configuration.
    return commands::daemon::run(*parsed.command);
  }
  if (word == "enroll" || word == "status" || word == "logout") {
    auto rest = std::span<const std::string>(args).subspan(i + 1);
    // Only enroll has a parser of its own. status and logout share parse_plain, which gets the
    // word to know which one it serves.
    auto parsed = word == "enroll" ? cli::parse_enroll(rest) : cli::parse_plain(word, rest);
    // At most the member for the chosen parser is needed, so both being empty is the sign that
    // there is only text to print.
    if (!parsed.enroll && !parsed.plain)
      return print(parsed.to_stdout ? stdout : stderr, parsed.text, parsed.to_stdout ? 0 : 1);
    install_log_output(verbose + parsed.verbose);
    return cli::run_parsed(word, std::move(parsed));
  }
  // Everything but policy-bundle ends here, and the code below runs without a further test of the
  // word. A branch for a new command has to come before this check.
  if (word != "policy-bundle") {
    return print(stderr, root_usage_error(fmt::format("unrecognized subcommand {}", brelk::quoted(word))), 1);
  }
  auto parsed = pb::parse_args(std::span<const std::string>(args).subspan(i + 1));
  if (!parsed.args) return print(parsed.to_stdout ? stdout : stderr, parsed.text, parsed.to_stdout ? 0 : 1);
  install_log_output(verbose + parsed.verbose);
  // No manager configuration is read: the bundle needs none of it.
  return pb::run(*parsed.args);
}

}  // namespace brelk_manager::subcommands::manager
