/*
 * A small command line that starts one of two helper programs or passes a session id to the
 * substrate fetch. Parsing gives back either a typed command or text with the stream it belongs
 * on, and has no side effects. The dispatcher prints the text, or sets up logging and a runtime
 * and runs the command there. A helper program is looked up on PATH when none is named, and it
 * receives its listen address through an environment variable, not as an argument.
 */
#include "manager/sdk.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/async_runtime.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/parse_int.hpp"
#include "common/process.hpp"
#include "common/quote.hpp"

namespace brelk_manager::subcommands::sdk {
namespace {

constexpr std::string_view kAbout = "VESK Agentic SDK — testing/demo CLI (folded into brelk-manager)";

struct Sub {
  std::string_view name;
  std::string_view about;
  std::string_view usage;    // after "vesk-sdk "
  std::string_view options;  // the option lines of the help
};

// The names are compared again as literals in sub_help and parse, so a rename has to be made there
// too. The defaults shown are only text: without --listen, the value the command struct starts
// with is used.
constexpr Sub kSubs[] = {
    {"run-pipeline", "Spawn the customer-side pipeline by invoking vesk-supervisor", "run-pipeline [OPTIONS]",
     "      --supervisor-bin <SUPERVISOR_BIN>  \n"
     "      --listen <LISTEN>                  [default: 127.0.0.1:7443]\n"
     "  -h, --help                             Print help\n"},
    {"run-rsv", "Run vesk-rsv binary as MCP server sidecar", "run-rsv [OPTIONS]",
     "      --rsv-bin <RSV_BIN>  \n"
     "      --listen <LISTEN>    [default: 127.0.0.1:8443]\n"
     "  -h, --help               Print help\n"},
    {"substrate-fetch", "Inspect customer Redis substrate for a session", "substrate-fetch <SESSION_ID>",
     "  -h, --help  Print help\n"},
};

std::string root_help() {
  std::string s = fmt::format("{}\n\nUsage: vesk-sdk <COMMAND>\n\nCommands:\n", kAbout);
  for (const auto& sub : kSubs) s += fmt::format("  {:<16} {}\n", sub.name, sub.about);
  s += "  help             Print this message or the help of the given subcommand(s)\n\nOptions:\n"
       "  -h, --help     Print help\n  -V, --version  Print version\n";
  return s;
}

std::string sub_help(const Sub& sub) {
  std::string s = fmt::format("{}\n\nUsage: vesk-sdk {}\n\n", sub.about, sub.usage);
  if (sub.name == "substrate-fetch") s += "Arguments:\n  <SESSION_ID>  \n\n";
  return s + "Options:\n" + std::string(sub.options);
}

// Leaves `command` empty, which is how dispatch knows to print and stop instead of running
// something.
Parsed text(std::string t, bool to_stdout) {
  Parsed p;
  p.text = std::move(t);
  p.to_stdout = to_stdout;
  return p;
}

// Bound for standard error, which also makes dispatch return 1.
Parsed usage_error(std::string_view message, std::string_view usage) {
  return text(fmt::format("error: {}\n\nUsage: vesk-sdk {}\n\nFor more information, try '--help'.\n", message, usage),
              false);
}

const brelk::log::Level kInfo = brelk::log::Level::Info;
constexpr std::string_view kTarget = "brelk_manager::subcommands::sdk::commands";

// Starts the program with no arguments and our environment plus `variable`,
// and waits for it.
Outcome run_child(const std::optional<std::string>& given, std::string_view name, std::string_view option,
                  std::string_view variable, const std::string& listen) {
  // A path given by the user is taken as it is, with no search and no check; if it is wrong, that
  // shows as a spawn error below. PATH is searched only when none was given.
  std::optional<std::string> program = given ? given : commands::which(name);
  if (!program) {
    return std::unexpected(
        brelk::Error(fmt::format("{} not found; pass {} or place on $PATH", name, option)));
  }
  brelk::log::emit(kInfo, kTarget, fmt::format("invoking {}", name),
                   {brelk::log::field("bin", brelk::quoted(*program)), brelk::log::field("listen", listen)});
  // A path with no '/' would be searched on PATH by the spawn: give it one, so
  // the file that was chosen (or named) is the file that runs.
  std::string path = *program;
  if (path.find('/') == std::string::npos) path = "./" + path;
  auto status = brelk::process::run(path, {}, {{{std::string(variable), listen}}});
  if (!status) {
    return std::unexpected(brelk::Error(fmt::format("spawn {}: {}", name, brelk::os_error_text(status.error()))));
  }
  // The child did start but ended badly. Its status goes into the error text and is not passed on
  // as this command's own return value.
  if (!status->success())
    return std::unexpected(brelk::Error(fmt::format("{} exited with {}", name, status->text())));
  return 0;
}

Outcome run_command(const Command& command) {
  if (const auto* p = std::get_if<RunPipeline>(&command))
    return run_child(p->supervisor_bin, "vesk-supervisor", "--supervisor-bin", brelk::vars::VESK_SUPERVISOR_LISTEN,
                     p->listen);
  if (const auto* r = std::get_if<RunRsv>(&command))
    return run_child(r->rsv_bin, "vesk-rsv", "--rsv-bin", brelk::vars::VESK_RSV_LISTEN, r->listen);
  // Reached only when the two tests above failed. A further command type needs its own branch
  // before this line, since std::get throws when the variant holds something else.
  return commands::substrate_fetch(std::get<SubstrateFetch>(command).session_id);
}

}  // namespace

// The first argument has to be a subcommand, `help`, or a help or version flag; options are
// accepted only after the subcommand. With no arguments the same help is given, but as an error:
// on standard error and with status 1.
Parsed parse(const Args& args) {
  if (args.empty()) return text(root_help(), false);
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") return text(root_help(), true);
  if (first == "-V" || first == "--version") return text(fmt::format("vesk-sdk {}\n", brelk::kVersion), true);
  if (first == "help") {
    if (args.size() == 1) return text(root_help(), true);
    for (const auto& sub : kSubs)
      if (sub.name == args[1]) return text(sub_help(sub), true);
    return usage_error(fmt::format("unrecognized subcommand {}", brelk::quoted(args[1])), "<COMMAND>");
  }
  const Sub* sub = nullptr;
  for (const auto& s : kSubs)
    if (s.name == first) sub = &s;
  if (!sub) return usage_error(fmt::format("unrecognized subcommand {}", brelk::quoted(first)), "<COMMAND>");

  std::optional<std::string> bin, listen, session;
  const bool pipeline = sub->name == "run-pipeline";
  // Just one of the two names is valid for each subcommand, so --rsv-bin after run-pipeline is
  // refused as unexpected.
  const std::string_view bin_option = pipeline ? "--supervisor-bin" : "--rsv-bin";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Comes before the check for a missing session id, so "substrate-fetch --help" works without
    // one.
    if (a == "-h" || a == "--help") return text(sub_help(*sub), true);
    if (sub->name != "substrate-fetch" && a.starts_with("--")) {
      const auto eq = a.find('=');
      const std::string name = a.substr(0, eq);
      // Points at the variable to fill, so both options share the code for repeats and values
      // below. It is null for an unknown name, which then falls through to the "unexpected
      // argument" error.
      std::optional<std::string>* slot = name == bin_option ? &bin : name == "--listen" ? &listen : nullptr;
      if (slot) {
        const std::string spelled = fmt::format("{} <{}>", name,
                                                name == "--listen" ? "LISTEN"
                                                : pipeline         ? "SUPERVISOR_BIN"
                                                                   : "RSV_BIN");
        if (*slot) return usage_error(fmt::format("the argument '{}' cannot be used multiple times", spelled), sub->usage);
        // As "--listen=" the value may be empty or start with '-'. As a separate argument it may
        // not start with '-', so "--listen -h" reports a missing value and does not show the help.
        if (eq != std::string::npos) {
          *slot = a.substr(eq + 1);
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
          *slot = args[++i];
        } else {
          return usage_error(fmt::format("a value is required for '{}' but none was supplied", spelled), sub->usage);
        }
        continue;
      }
    }
    // Takes one session id; a second one falls through and is refused. "-5" looks like an option
    // and is refused too, while a lone "-" is stored here and left to the number check at the end.
    if (sub->name == "substrate-fetch" && !session && !(a.size() > 1 && a[0] == '-')) {
      session = a;
      continue;
    }
    return usage_error(fmt::format("unexpected argument {} found", brelk::quoted(a)), sub->usage);
  }
  Parsed p;
  if (pipeline) {
    RunPipeline c;
    c.supervisor_bin = bin;
    if (listen) c.listen = *listen;
    p.command = c;
  } else if (sub->name == "run-rsv") {
    RunRsv c;
    c.rsv_bin = bin;
    if (listen) c.listen = *listen;
    p.command = c;
  } else {
    if (!session) {
      return usage_error("the following required arguments were not provided:\n  <SESSION_ID>", sub->usage);
    }
    // Converted here so that a malformed id gives a usage error before any logging or runtime is
    // started.
    auto id = brelk::parse_int<std::uint64_t>(*session);
    if (!id) {
      return usage_error(
          fmt::format("invalid value {} for '<SESSION_ID>': {}", brelk::quoted(*session), id.error().message()),
          sub->usage);
    }
    p.command = SubstrateFetch{*id};
  }
  return p;
}

// Text meant for standard output gives 0, text for standard error gives 1; otherwise the command's
// own outcome is returned.
Outcome dispatch(Args args) {
  // Parsing and the log output come before any thread exists.
  Parsed parsed = parse(args);
  if (!parsed.command) {
    std::FILE* f = parsed.to_stdout ? stdout : stderr;
    std::fwrite(parsed.text.data(), 1, parsed.text.size(), f);
    std::fflush(f);
    return parsed.to_stdout ? 0 : 1;
  }
  brelk::log::init(brelk::log::Output::Stdout, brelk::env::read_raw(brelk::log::kFilterVariable), "info");
  auto runtime = brelk::async::Runtime::start(2);
  if (!runtime) return std::unexpected(runtime.error());
  // The lambda captures nothing and takes the command by value, so the coroutine frame owns its
  // copy and does not depend on the lambda object, which is a temporary.
  const Command command = *parsed.command;
  // The command's steps block (a child's wait, the Redis round trip); it runs
  // as the one task on the runtime.
  return runtime->block_on([](Command c) -> boost::asio::awaitable<Outcome> { co_return run_command(c); }(command));
}

namespace commands {

// Goes through PATH from left to right and returns the first regular file of that name. Links are
// followed, and a directory with that name is passed over. An unset PATH finds nothing.
std::optional<std::string> which(std::string_view name) {
  auto path = brelk::env::read_raw("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path->find(':', start);
    std::string dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current directory, as in the shell: "/a::/b" tries /a, then ".",
    // then /b.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    // Tested after the candidate, so the last entry, which has no colon behind it, is still tried.
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace commands

}  // namespace brelk_manager::subcommands::sdk
