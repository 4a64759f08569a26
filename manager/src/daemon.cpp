/*
 * Parses the `daemon` command line and carries out its verbs on a per-user systemd unit by running
 * systemctl and journalctl. Parsing yields either a command or a text to print; running a command
 * first refuses the system scope, then hands the verb to its own function. Installing goes in a
 * fixed order: log directory, starter environment file, unit file, and only then the reload and
 * start. Nothing is held in memory between verbs: what lasts is in those files and in systemd
 * itself.
 */
#include "manager/daemon/daemon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/file_write.hpp"
#include "common/env.hpp"
#include "common/os_error.hpp"
#include "common/parse_int.hpp"
#include "common/process.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "manager/daemon/env_file.hpp"
#include "manager/daemon/system.hpp"

namespace brelk_manager::subcommands::manager::commands::daemon {
namespace {

using Verb = DaemonCommand::Verb;

// Flushes after each piece, so that text does not wait in the stdio buffer while a later step runs
// a child process.
void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The phrase says which step was attempted and becomes the context around the system's own error
// text. This overload takes a plain errno, the next one an error_code.
brelk::Error os_error(std::string phrase, int err) {
  return brelk::Error(brelk::os_error_text(err)).context(std::move(phrase));
}
brelk::Error os_error(std::string phrase, const std::error_code& err) {
  return brelk::Error(brelk::os_error_text(err)).context(std::move(phrase));
}

// For messages only: the processes are started from the vector itself, so the missing quoting
// around arguments with spaces does not affect what runs.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// --- command line ----------------------------------------------------------

struct VerbInfo {
  std::string_view word;
  Verb verb;
  std::string_view about;
};

// Both the command list in help() and the word lookup in parse_args read this table, and the list
// keeps its order. A new verb also needs a case in options_of, refusal_verb and run. The word
// "help" is not in it, since parse_args handles that before the lookup.
constexpr VerbInfo kVerbs[] = {
    {"install", Verb::Install,
     "Install + start the agent-host as a background OS service (launchd on macOS, `systemd --user` on Linux, a "
     "Service Control Manager service on Windows). Idempotent"},
    {"uninstall", Verb::Uninstall, "Stop and remove the OS service"},
    {"start", Verb::Start, "Start the installed service"},
    {"stop", Verb::Stop, "Stop the installed service (leaves it installed)"},
    {"status", Verb::Status, "Show whether the daemon is installed/running, plus its sockets"},
    {"ipc-check", Verb::IpcCheck,
     "Preflight the daemon's control socket: vet its ownership and mode, and say whether a given uid could reach "
     "it, WITHOUT connecting or sending anything. Read-only; never privilege-gated"},
    {"logs", Verb::Logs, "Tail the daemon log"},
};

constexpr std::string_view kDaemonAbout =
    "Run the agent-host as a background OS service (launchd on macOS, `systemd --user` on Linux): install | "
    "uninstall | start | stop | status | logs. The daemon is the supervisor + its workers";

constexpr std::string_view kInstallSystemHelp =
    "macOS: install a **root LaunchDaemon** in `/Library/LaunchDaemons` instead of a per-user launchd agent. "
    "Requires root (`sudo`) and REFUSES rather than installing unprivileged; needed for per-agent uid isolation";
// The long tails begin with a full stop because they are appended directly to a short text that
// ends without one.
constexpr std::string_view kInstallSystemLong =
    ".\n\nWindows: the machine-wide Windows service, and the ONLY scope there — Windows has no per-user service, so "
    "omitting this is a defined refusal rather than a machine-wide install nobody asked for. Requires an elevated "
    "prompt to write to the SCM; the service itself runs unelevated as NT AUTHORITY\\LocalService.";
constexpr std::string_view kIpcCheckLong =
    ".\n\nThis is item 3's decision made visible. Without it, a socket whose owner or mode is wrong shows up as a "
    "connection failure inside the Manager UI, which is the \"agents are broken\" misdiagnosis this whole item "
    "exists to prevent.\n\nThe verdict is always labelled with the principal it is about. By default that is THIS "
    "process — which under `sudo` is root, not the Manager, so the default answer is deliberately not the "
    "Manager's answer. Use `--as-uid` to ask about the uid the Manager actually runs as.";
constexpr std::string_view kAsUidHelp =
    "Answer for this uid instead of this process's own euid. The filesystem facts are still read by this process; "
    "only the privilege half of the decision is substituted, and the output says so";
constexpr std::string_view kAsUidLong =
    ".\n\nThis exists because `sudo brelk-manager daemon ipc-check --system` used to report reachability for euid 0 "
    "while labelling the line \"Manager → daemon\" (finding R8). Now the principal is either this process, named, "
    "or the uid you passed, named.";

struct Opt {
  std::string_view spelling;  // as shown in help, e.g. "-n, --lines <LINES>"
  std::string_view help;
  std::string_view long_tail;  // appended to the help under --help
};

// These entries feed the help texts only. parse_args recognises options by its own tests, so an
// option added or renamed here must be changed there too.
std::vector<Opt> options_of(Verb v) {
  switch (v) {
    case Verb::Install: return {{"--system", kInstallSystemHelp, kInstallSystemLong}};
    case Verb::Uninstall:
    case Verb::Start:
    case Verb::Stop: return {{"--system", "Target the root LaunchDaemon rather than the per-user agent", {}}};
    case Verb::Status: return {{"--system", "Report on the root LaunchDaemon rather than the per-user agent", {}}};
    case Verb::IpcCheck:
      return {{"--system",
               "Required. This preflight is the system-scope (root daemon) check; see the refusal text for why the "
               "user scope has no equivalent",
               {}},
              {"--agent <AGENT>", "Check one agent's socket. Omitted: every agent found under the runtime directory",
               {}},
              {"--as-uid <UID>", kAsUidHelp, kAsUidLong}};
    case Verb::Logs:
      return {{"-f, --follow", "Follow the log (like `tail -f`)", {}},
              {"-n, --lines <LINES>", "Number of trailing lines to show [default: 200]", {}},
              {"--system", "Tail the root LaunchDaemon's log rather than the per-user agent's", {}}};
  }
  return {};
}

std::string verb_help(const VerbInfo& info, bool long_form) {
  std::string s(info.about);
  if (long_form && info.verb == Verb::IpcCheck) s += kIpcCheckLong;
  s += fmt::format("\n\nUsage: brelk-manager daemon {} [OPTIONS]\n\nOptions:\n", info.word);
  for (const Opt& o : options_of(info.verb)) {
    // Four spaces take the place of a short spelling such as "-n, ", so that the long names line
    // up in one column whether or not an option has a short form.
    std::string spelling = o.spelling.starts_with("--") ? "    " + std::string(o.spelling) : std::string(o.spelling);
    if (long_form) {
      s += fmt::format("  {}\n          {}{}\n\n", spelling, o.help, o.long_tail);
    } else {
      s += fmt::format("  {}  {}\n", spelling, o.help);
    }
  }
  s += long_form ? "  -h, --help\n          Print help (see a summary with '-h')\n" : "  -h, --help  Print help\n";
  return s;
}

std::string usage_error(std::string_view message, std::string_view usage) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage);
}

}  // namespace

std::string help() {
  std::string s(kDaemonAbout);
  s += "\n\nUsage: brelk-manager daemon <COMMAND>\n\nCommands:\n";
  for (const auto& v : kVerbs) s += fmt::format("  {:<10} {}\n", v.word, v.about);
  s += "  help       Print this message or the help of the given subcommand(s)\n\nOptions:\n  -h, --help  Print help\n";
  return s;
}

// Gives one of three results: a command, a help text with to_stdout set, or an error text with
// to_stdout clear. The command is stored only after the last argument has been accepted, so a
// parse that fails halfway returns none. Verbose flags are counted both before the verb and among
// its options.
Parsed parse_args(std::span<const std::string> args) {
  Parsed p;
  // Ends a parse with a text, for help as well as for errors. It returns a copy of p as it is at
  // that moment, so to_stdout has to be set before the call.
  auto fail = [&p](std::string text) {
    p.text = std::move(text);
    return p;
  };
  std::size_t i = 0;
  auto verbose = [&p](const std::string& a) {
    if (a == "--verbose") return ++p.verbose, true;
    // Accepts a dash followed by nothing but "v"s and counts them by length: "-vvv" has size 4 and
    // adds 3. "-vx" does not match and goes on to the other tests.
    if (a.size() >= 2 && a[0] == '-' && a[1] == 'v' && a.find_first_not_of('v', 1) == std::string::npos)
      return p.verbose += static_cast<unsigned>(a.size() - 1), true;
    return false;
  };
  while (i < args.size() && verbose(args[i])) ++i;
  // `daemon` needs a verb: without one the help is the usage error.
  if (i == args.size()) return fail(help());
  const std::string& word = args[i];
  if (word == "-h" || word == "--help") {
    p.to_stdout = true;
    return fail(help());
  }
  const VerbInfo* info = nullptr;
  // `help <verb>` gives the long form, and words after that verb are not looked at.
  if (word == "help") {
    p.to_stdout = true;
    if (i + 1 == args.size()) return fail(help());
    for (const auto& v : kVerbs)
      if (v.word == args[i + 1]) return fail(verb_help(v, true));
    // Undoes the setting made above for the help texts: an unknown verb is an error, not requested
    // output.
    p.to_stdout = false;
    return fail(usage_error(fmt::format("unrecognized subcommand {}", brelk::quoted(args[i + 1])),
                            "brelk-manager daemon <COMMAND>"));
  }
  for (const auto& v : kVerbs)
    if (v.word == word) info = &v;
  if (!info) {
    return fail(
        usage_error(fmt::format("unrecognized subcommand {}", brelk::quoted(word)), "brelk-manager daemon <COMMAND>"));
  }
  const std::string usage = fmt::format("brelk-manager daemon {} [OPTIONS]", info->word);
  DaemonCommand cmd;
  cmd.verb = info->verb;
  bool seen_system = false, seen_agent = false, seen_uid = false, seen_follow = false, seen_lines = false;
  const bool ipc = info->verb == Verb::IpcCheck, logs = info->verb == Verb::Logs;
  for (++i; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      p.to_stdout = true;
      return fail(verb_help(*info, a == "--help"));
    }
    if (verbose(a)) continue;
    // Only long options are split at "=": "--as-uid=501" gives the name "--as-uid" with eq at 8.
    // Without a "=" eq is npos, and substr then yields the whole argument as the name.
    const auto eq = a.starts_with("--") ? a.find('=') : std::string::npos;
    const std::string name = a.substr(0, eq);
    auto twice = [&](std::string_view spelled) {
      return fail(usage_error(fmt::format("the argument '{}' cannot be used multiple times", spelled), usage));
    };
    // A value after "=" wins, even an empty one. Otherwise the next word is taken and i moves past
    // it, so the loop does not read it as an option. A word starting with "-" is not taken, except
    // a lone "-" or a dash before a digit: `--lines -f` lacks a value, while `--lines -5` takes
    // "-5" and leaves the verdict to the number parser.
    auto value = [&](std::string_view spelled) -> std::optional<std::string> {
      if (eq != std::string::npos) return a.substr(eq + 1);
      if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
                                   !(args[i + 1][1] >= '0' && args[i + 1][1] <= '9')))
        return args[++i];
      (void)spelled;
      return std::nullopt;
    };
    auto missing = [&](std::string_view spelled) {
      return fail(
          usage_error(fmt::format("a value is required for '{}' but none was supplied", spelled), usage));
    };
    auto invalid = [&](const std::string& v, std::string_view spelled, std::string_view why) {
      return fail(usage_error(fmt::format("invalid value {} for '{}': {}", brelk::quoted(v), spelled, why), usage));
    };
    // A flag without a value: "--system=x" fails this test and ends as an unexpected argument. It
    // is accepted here for each verb; the refusal of the scope itself comes in run.
    if (name == "--system" && eq == std::string::npos) {
      if (seen_system) return twice("--system");
      seen_system = cmd.system = true;
    } else if (ipc && name == "--agent") {
      if (seen_agent) return twice("--agent <AGENT>");
      seen_agent = true;
      auto v = value("--agent <AGENT>");
      if (!v) return missing("--agent <AGENT>");
      cmd.agent = *v;
    } else if (ipc && name == "--as-uid") {
      if (seen_uid) return twice("--as-uid <UID>");
      seen_uid = true;
      auto v = value("--as-uid <UID>");
      if (!v) return missing("--as-uid <UID>");
      auto n = brelk::parse_int<std::uint32_t>(*v);
      if (!n) return invalid(*v, "--as-uid <UID>", n.error().message());
      cmd.as_uid = *n;
    } else if (logs && (a == "-f" || (name == "--follow" && eq == std::string::npos))) {
      if (seen_follow) return twice("--follow");
      seen_follow = cmd.follow = true;
    } else if (logs && (name == "--lines" || a == "-n" || (a.starts_with("-n") && !a.starts_with("--")))) {
      if (seen_lines) return twice("--lines <LINES>");
      seen_lines = true;
      std::optional<std::string> v;
      // The attached forms: "-n50" is cut at 2 and "-n=50" at 3, both giving "50". A bare "-n" has
      // size 2 and takes its value from the next word, as --lines does.
      if (a.starts_with("-n") && a.size() > 2) v = a.substr(a[2] == '=' ? 3 : 2);
      else v = value("--lines <LINES>");
      if (!v) return missing("--lines <LINES>");
      auto n = brelk::parse_int<std::uint64_t>(*v);
      if (!n) return invalid(*v, "--lines <LINES>", n.error().message());
      cmd.lines = *n;
    } else {
      return fail(usage_error(fmt::format("unexpected argument {} found", brelk::quoted(a)), usage));
    }
  }
  p.command = cmd;
  return p;
}

// --- verbs -------------------------------------------------------------------

std::expected<std::filesystem::path, brelk::Error> unit_path() {
  // Without HOME this is an error, not a relative path as in runtime_dir: systemd would not look
  // for a unit in the current directory.
  auto home = brelk::env::read_raw("HOME");
  if (!home) return std::unexpected(brelk::Error("HOME is not set"));
  return std::filesystem::path(*home) / ".config/systemd/user" / kUnitName;
}

std::expected<std::string, brelk::Error> unit_text(std::string_view env_file, std::string_view exe) {
  // A line break would inject directives, and systemd reads `"` and `\` as
  // quoting: a path holding one cannot be written faithfully.
  for (std::string_view path : {env_file, exe}) {
    // Goes by code points, not bytes, since bytes from 0x80 to 0x9F are ordinary inside a longer
    // character: U+00C0 is C3 80 and must pass, while the control character U+0080 must not. A
    // byte that does not decode counts as U+FFFD, passes the test and moves the index by one, so
    // the loop ends on any input.
    for (std::size_t i = 0; i < path.size();) {
      const auto d = brelk::utf8_decode_at(path, i);
      const char32_t c = d ? d->first : 0xFFFD;
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\\') {
        return std::unexpected(brelk::Error(fmt::format(
            "cannot write a systemd unit for {}: it holds a character a unit file cannot carry (a control "
            "character, \" or \\); install from a path without one",
            brelk::quoted(path))));
      }
      i += d ? d->second : 1;
    }
  }
  // systemd expands `%` specifiers in both settings; `%%` is its own escape.
  auto escape = [](std::string_view s) {
    // Doubles each percent sign and copies the rest: "/opt/50%off" becomes "/opt/50%%off", which
    // systemd reads back as the original path.
    std::string o;
    for (char c : s) o += c == '%' ? std::string("%%") : std::string(1, c);
    return o;
  };
  // The "-" before the environment file path lets the unit start when that file is missing. The
  // quotes around the executable keep a path with spaces in one word; they cannot be closed early,
  // because a path holding a quote was refused above.
  return fmt::format(
      "[Unit]\n"
      "Description=Brelk agent-host daemon (supervisor + Authenticator/Assembler/TQS/EIB)\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "EnvironmentFile=-{}\n"
      "ExecStart=\"{}\" supervisor run\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      escape(env_file), escape(exe));
}

// Keeps two failures apart: systemctl could not be started, which carries the system's error, or
// it ran and did not succeed, which carries its exit status.
std::expected<void, brelk::Error> run_cmd(const std::vector<std::string>& args) {
  auto status = brelk::process::run("systemctl", args);
  if (!status) return std::unexpected(os_error(fmt::format("spawn `systemctl {}`", joined(args)), status.error()));
  if (!status->success())
    return std::unexpected(brelk::Error(fmt::format("`systemctl {}` exited with {}", joined(args), status->text())));
  return {};
}

namespace {

// Puts the starter file only where nothing is: it may come to hold a bearer
// token, so it is private from its first byte, and an existing file or link
// at the path is left exactly as it is. The text is written whole to a
// temporary beside the path and moved into place only if the path is still
// free, so a kill or a full disk at any moment leaves the path either
// without a file (the next install writes it) or with the whole starter;
// never an empty or cut one that every later install would keep.
std::expected<bool, brelk::Error> write_starter(const std::filesystem::path& path) {
  // lstat, so that a dangling link also counts as something being there. This early look only
  // saves writing a temporary; the guarantee against replacing a file that appears meanwhile is
  // no_replace below.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  const brelk::AtomicWriteOptions options{
      .temp = path.parent_path() / ("." + path.filename().native() + ".tmp"), .mode = 0600, .no_replace = true};
  auto written = brelk::write_file_atomic(path, kStarterEnvFile, options);
  if (written) return true;
  // Another process put a file there between the look and the rename. That is treated like a file
  // found at the start: false, not an error, so install does not claim to have written it.
  if (written.error().step == brelk::AtomicWriteError::Step::Rename && written.error().error == std::errc::file_exists)
    return false;
  return std::unexpected(os_error("write " + brelk::utf8_lossy(path.native()), written.error().error));
}

// Each step relies on the ones before it, and the first failure returns without undoing them. A
// later run picks up from there: an environment file already in place is kept, while the unit file
// is written again.
Outcome install() {
  // Tested before anything is created, so a refused run as root leaves no directories or files
  // behind.
  if (::geteuid() == 0) return std::unexpected(brelk::Error(system::UserScopeAsRoot{}.text()));
  auto dir = brelk_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto env = *dir / "agent.env";
  const auto logs = *dir / "logs";
  std::error_code ec;
  // Also creates the parent directory that agent.env goes into, so it has to come before
  // write_starter. Directories that already exist are not an error.
  std::filesystem::create_directories(logs, ec);
  if (ec) return std::unexpected(os_error("create " + brelk::utf8_lossy(logs.native()), ec.value()));
  auto wrote = write_starter(env);
  if (!wrote) return std::unexpected(wrote.error());
  if (*wrote) {
    out(fmt::format("Wrote a starter env file at {} — fill it in. It names every key it accepts and says which are "
                    "required; nothing else has to be consulted.\n",
                    brelk::utf8_lossy(env.native())));
  }
  auto unit = unit_path();
  if (!unit) return std::unexpected(unit.error());
  std::filesystem::create_directories(unit->parent_path(), ec);  // a failure shows in the write below
  // The unit needs an absolute path that does not depend on how the program was called. Linux
  // appends " (deleted)" to this link when the running binary has been removed; canonical then
  // finds no such file and the install stops. The call also overwrites whatever ec held from the
  // directory creation above.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error("resolve current executable", ec.value()));
  auto canonical = std::filesystem::canonical(self, ec);
  if (ec) return std::unexpected(os_error("canonicalize current executable", ec.value()));
  // Built before the unit file is opened, because opening truncates it: a path refused by
  // unit_text leaves an earlier unit untouched.
  auto text = unit_text(brelk::utf8_lossy(env.native()), brelk::utf8_lossy(canonical.native()));
  if (!text) return std::unexpected(text.error());
  const std::string unit_name = brelk::utf8_lossy(unit->native());
  // Opened by the kit's rule: a FIFO, a device or a directory at the path is
  // refused at once, naming it, never waited on or written into.
  const auto fd = brelk::open_regular_file(*unit, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(os_error("write " + unit_name, fd.error()));
  // The result is kept, not returned at once, so that the descriptor is closed on failure too.
  const auto written = brelk::write_all(*fd, *text);
  ::close(*fd);
  if (!written) return std::unexpected(os_error("write " + unit_name, written.error()));
  // systemd has to read the new unit text before it acts on the unit, hence the reload first. The
  // enable then covers later logins, and its --now starts the service in this session.
  if (auto r = run_cmd({"--user", "daemon-reload"}); !r) return std::unexpected(r.error());
  if (auto r = run_cmd({"--user", "enable", "--now", std::string(kUnitName)}); !r) return std::unexpected(r.error());
  out(fmt::format("Installed + started systemd --user unit {} ({}).\n", kUnitName, unit_name));
  out("It starts on login and restarts on failure. `brelk-manager daemon status` to check.\n");
  return 0;
}

// The results of both systemctl calls are dropped, so a service that is already stopped or was
// never installed does not keep the unit file from being removed. Disabling comes first, while
// systemctl can still read the unit; the reload comes last, so that systemd notices it is gone.
// The environment file and the logs stay.
Outcome uninstall() {
  (void)brelk::process::run("systemctl", {"--user", "disable", "--now", std::string(kUnitName)});
  auto unit = unit_path();
  if (!unit) return std::unexpected(unit.error());
  struct stat st;
  // A missing unit file is success, which makes a second uninstall harmless. lstat and unlink both
  // act on a link itself, so a dangling one is removed as well and a link's target is left alone.
  if (::lstat(unit->c_str(), &st) == 0 && ::unlink(unit->c_str()) != 0)
    return std::unexpected(os_error("remove " + brelk::utf8_lossy(unit->native()), errno));
  (void)brelk::process::run("systemctl", {"--user", "daemon-reload"});
  out(fmt::format("Uninstalled systemd --user unit {}.\n", kUnitName));
  return 0;
}

// The first variable that is set decides: with only HOME=/home/u the result is
// /home/u/.cache/brelk. With neither set the path is relative to the current directory.
std::filesystem::path runtime_dir() {
  if (auto cache = brelk::env::read_raw("XDG_CACHE_HOME")) return std::filesystem::path(*cache) / "brelk";
  if (auto home = brelk::env::read_raw("HOME")) return std::filesystem::path(*home) / ".cache" / "brelk";
  return std::filesystem::path(".cache") / "brelk";
}

// Follows links, and false means only that stat failed: the path may be missing or may lie behind
// a directory this user cannot search.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Prints the whole report whatever the service's state, then returns 0 only when that state is
// Loaded and 1 otherwise, so a script can go by the exit status alone.
Outcome status() {
  system::ProbeOutcome probe;
  auto ran = brelk::process::run_captured("systemctl", {"--user", "is-active", "--quiet", std::string(kUnitName)});
  // Keeps the two outcomes distinct for classify_probe: a text when systemctl could not be started
  // at all, or its exit code and error output when it ran.
  if (!ran) {
    probe = brelk::os_error_text(ran.error());
  } else {
    probe = system::ProbeRan{ran->status.code(), brelk::utf8_lossy(ran->err)};
  }
  const auto state = system::classify_probe(probe, "systemctl is-active", 3);
  out("agent-host daemon (com.brelk.agent)\n");
  out(fmt::format("  service:   {}\n", state.text()));
  const auto dir = runtime_dir();
  if (!metadata_readable(dir)) {
    out("  agents:    none (cache dir absent)\n");
  } else {
    bool any = false;
    std::error_code ec;
    // Uses the non-throwing forms: an error while listing ends the loop, and the agents found so
    // far stay in the report.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // An entry counts as an agent if a supervisor.sock can be found in it; plain files and other
      // directories are skipped. Nothing connects to the socket, so a listed agent need not be
      // answering.
      const auto sup = it->path() / "supervisor.sock";
      if (!metadata_readable(sup)) continue;
      any = true;
      out(fmt::format("  agent:     {}\n", brelk::utf8_lossy(it->path().filename().native())));
      out(fmt::format("    supervisor: {}\n", brelk::utf8_lossy(sup.native())));
      const auto asm_sock = it->path() / "agent-assembler-0.sock";
      if (metadata_readable(asm_sock))
        out(fmt::format("    assembler:  {} (SDK connects here)\n", brelk::utf8_lossy(asm_sock.native())));
    }
    if (!any) out("  agents:    none enrolled yet (run `brelk-manager enroll <class>`)\n");
  }
  auto dirp = brelk_dir();
  // An unknown directory leaves the path blank instead of failing, since the rest of the report
  // still holds.
  out(fmt::format("  logs:      {}\n", dirp ? brelk::utf8_lossy((*dirp / "logs" / "agent.log").native()) : ""));
  return state.kind == system::ServiceState::Kind::Loaded ? 0 : 1;
}

// journalctl does the reading and this call waits for it, so with --follow it returns only once
// journalctl ends. Any unsuccessful end becomes status 1, whatever journalctl's own code was.
Outcome logs(const DaemonCommand& c) {
  std::vector<std::string> args{"--user", "-u", std::string(kUnitName), "-n", std::to_string(c.lines)};
  if (c.follow) args.emplace_back("-f");
  auto st = brelk::process::run("journalctl", args);
  if (!st) return std::unexpected(os_error("spawn journalctl", st.error()));
  return st->success() ? 0 : 1;
}

// Translates the verb for the refusal text only. IpcCheck shares Status, the other verbs map one
// to one. There is no default case, so a compiler can warn when a new verb is not handled.
system::DaemonVerb refusal_verb(Verb v) {
  switch (v) {
    case Verb::Install: return system::DaemonVerb::Install;
    case Verb::Uninstall: return system::DaemonVerb::Uninstall;
    case Verb::Start: return system::DaemonVerb::Start;
    case Verb::Stop: return system::DaemonVerb::Stop;
    case Verb::Status:
    case Verb::IpcCheck: return system::DaemonVerb::Status;
    case Verb::Logs: return system::DaemonVerb::Logs;
  }
  return system::DaemonVerb::Status;
}

}  // namespace

Outcome run(const DaemonCommand& c) {
  // Comes before the switch, so --system is refused for each verb. The ipc-check text below is
  // therefore seen only when --system was left out.
  if (c.system) return std::unexpected(brelk::Error(system::UnsupportedScope{"linux", refusal_verb(c.verb)}.text()));
  switch (c.verb) {
    case Verb::Install: return install();
    case Verb::Uninstall: return uninstall();
    case Verb::Start:
      if (auto r = run_cmd({"--user", "start", std::string(kUnitName)}); !r) return std::unexpected(r.error());
      out(fmt::format("Started {}.\n", kUnitName));
      return 0;
    case Verb::Stop:
      if (auto r = run_cmd({"--user", "stop", std::string(kUnitName)}); !r) return std::unexpected(r.error());
      out(fmt::format("Stopped {} (still installed).\n", kUnitName));
      return 0;
    case Verb::Status: return status();
    case Verb::IpcCheck:
      return std::unexpected(brelk::Error(
          "`daemon ipc-check` is a system-scope check: pass --system. In the user scope the socket is owned by the "
          "same uid as the Manager, so an owner check is satisfied by any same-user process that planted it — it "
          "would be reassurance, not a check. The user scope's real gate is the Manager's own vet_control_socket "
          "plus the Authenticator principal's distinct uid."));
    case Verb::Logs: return logs(c);
  }
  return 1;
}

}  // namespace brelk_manager::subcommands::manager::commands::daemon
