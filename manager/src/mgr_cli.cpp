// The enroll, status and logout command lines and how the dispatcher runs
// them: configuration first, then the command, then its printed result.
#include "manager/mgr/cli.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/async_runtime.hpp"
#include "common/env.hpp"
#include "common/os_error.hpp"
#include "common/parse_int.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "manager/mgr/commands.hpp"

namespace brelk_manager::subcommands::manager::cli {
namespace {

// Shown under each error that parse_enroll raises. Its closing newline and the one in
// usage_error's format together leave a blank line before the '--help' hint.
constexpr std::string_view kEnrollUsage = "Usage: brelk-manager enroll [OPTIONS] <AGENT_CLASS>\n";

// Answer to `-h`, while `--help` and help_of give the longer text below. Both are written by hand
// and nothing ties them to the kOptions table in parse_enroll, so a new or renamed option has to
// be changed in all three places.
constexpr std::string_view kEnrollShortHelp =
    "Enroll a per-agent class via the CAA enrollment endpoint\n"
    "\n"
    "Usage: brelk-manager enroll [OPTIONS] <AGENT_CLASS>\n"
    "\n"
    "Arguments:\n"
    "  <AGENT_CLASS>  Agent class to enroll for this laptop, e.g. `crewai-worker`\n"
    "\n"
    "Options:\n"
    "      --hostname <HOSTNAME>                  Hostname recorded in the audit log. Defaults to the OS hostname\n"
    "      --public-key <PUBLIC_KEY>              Path to a raw public-key file (32 bytes of IK_i.pub)\n"
    "      --ipc-timeout-secs <IPC_TIMEOUT_SECS>  How long to wait for the per-agent Authenticator to dial the local "
    "IPC socket before falling back to printing the bundle [default: 30]\n"
    "      --id-token <ID_TOKEN>                  A caller-supplied OIDC id_token (e.g. from a headless ROPC flow), "
    "used in preference to the cache/device-flow. `sub` is read from the token itself (§4.6.7.2), never trusted from "
    "the caller\n"
    "      --subject-user-id <SUBJECT_USER_ID>    The human this enrollment is for, as the IdP names them (their "
    "`oid`/`sub`). Becomes the daemon's `subject_user_id` and the agent's `--acting-for-user`, so it is the "
    "attribution of everything the agent then does\n"
    "  -v, --verbose...                           Increase log verbosity. Pass repeatedly for more detail. Default is "
    "warn-only; -v = info, -vv = debug, -vvv = trace\n"
    "  -h, --help                                 Print help (see more with '--help')\n";

constexpr std::string_view kEnrollLongHelp =
    "Enroll a per-agent class via the CAA enrollment endpoint\n"
    "\n"
    "Usage: brelk-manager enroll [OPTIONS] <AGENT_CLASS>\n"
    "\n"
    "Arguments:\n"
    "  <AGENT_CLASS>\n"
    "          Agent class to enroll for this laptop, e.g. `crewai-worker`\n"
    "\n"
    "Options:\n"
    "      --hostname <HOSTNAME>\n"
    "          Hostname recorded in the audit log. Defaults to the OS hostname\n"
    "\n"
    "      --public-key <PUBLIC_KEY>\n"
    "          Path to a raw public-key file (32 bytes of IK_i.pub)\n"
    "\n"
    "      --ipc-timeout-secs <IPC_TIMEOUT_SECS>\n"
    "          How long to wait for the per-agent Authenticator to dial the local IPC socket before falling back to "
    "printing the bundle\n"
    "          \n"
    "          [default: 30]\n"
    "\n"
    "      --id-token <ID_TOKEN>\n"
    "          A caller-supplied OIDC id_token (e.g. from a headless ROPC flow), used in preference to the "
    "cache/device-flow. `sub` is read from the token itself (§4.6.7.2), never trusted from the caller\n"
    "          \n"
    "          Pass `-` to read the token from standard input (at most 64 KiB) instead: a token given on the command "
    "line is visible to every local user in the process list and stays in the shell history.\n"
    "\n"
    "      --subject-user-id <SUBJECT_USER_ID>\n"
    "          The human this enrollment is for, as the IdP names them (their `oid`/`sub`). Becomes the daemon's "
    "`subject_user_id` and the agent's `--acting-for-user`, so it is the attribution of everything the agent then "
    "does.\n"
    "          \n"
    "          Omitted: `VESK_MANAGER_SUBJECT_USER_ID` is used exactly as before. The flag exists because that "
    "variable is one value for the WHOLE HOST, so a machine with two employees attributes every agent to whichever "
    "one the operator configured.\n"
    "\n"
    "  -v, --verbose...\n"
    "          Increase log verbosity. Pass repeatedly for more detail. Default is warn-only; -v = info, -vv = debug, "
    "-vvv = trace\n"
    "\n"
    "  -h, --help\n"
    "          Print help (see a summary with '-h')\n";

// Builds the help of the commands that take no arguments of their own. Both `-h` and `--help` give
// this same text, so the option list needs no pointer to a longer form.
std::string plain_help(std::string_view about, std::string_view word) {
  return fmt::format(
      "{}\n\nUsage: brelk-manager {} [OPTIONS]\n\nOptions:\n"
      "  -v, --verbose...  Increase log verbosity. Pass repeatedly for more detail. Default is warn-only; -v = info, "
      "-vv = debug, -vvv = trace\n"
      "  -h, --help        Print help\n",
      about, word);
}

constexpr std::string_view kStatusAbout =
    "Print credential mode, employee session expiry, and the agent classes already enrolled on this laptop";
constexpr std::string_view kLogoutAbout = "Wipe local state (OS-keychain tokens + state dir)";

std::string usage_error(std::string_view message, std::string_view usage) {
  return fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage);
}

// One row of the enroll option table. The slot is a pointer to a member of EnrollArgs, so a single
// piece of code can store any text option; it is null for an option whose value is not kept as
// text.
struct OptionSpec {
  std::string_view name;
  std::string_view value_name;
  std::optional<std::string> commands::enroll::EnrollArgs::*slot;
};

// Fills in the text alone, leaving both enroll and plain as a new Parsed has them. That also drops
// any verbosity counted before the bad argument.
Parsed refuse(std::string text) {
  Parsed p;
  p.text = std::move(text);
  return p;
}

// At most 64 KiB from standard input, trimmed like a token given inline.
std::expected<std::string, std::string> read_token_from_stdin() {
  constexpr std::size_t kLimit = 64 * 1024;
  std::string buf;
  // One byte more than the limit lets an oversized input show itself: 65536 bytes pass, while a
  // 65537th lands in the buffer and trips the check below. Sizing the buffer once also means it
  // never regrows and leaves copies of the token in freed memory.
  buf.resize(kLimit + 1);
  std::size_t got = 0;
  // A pipe may hand over the token in pieces, so reading goes on until end of input or a full
  // buffer.
  while (got < buf.size()) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the wipe, since a later call may change errno before the message is built.
      const int e = errno;
      vesk_json::wipe_text(buf);
      return std::unexpected(fmt::format("reading the id_token from standard input: {}", brelk::os_error_text(e)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The limit counts raw bytes, before trimming, so trailing newlines and spaces use it up too.
  if (got > kLimit) {
    vesk_json::wipe_text(buf);
    return std::unexpected(std::string("the id_token on standard input is longer than 64 KiB"));
  }
  // The trimmed view points into buf, so the token has to be copied out before the buffer is
  // wiped.
  std::string token(brelk::env::trim_whitespace(std::string_view(buf.data(), got)));
  vesk_json::wipe_text(buf);
  return token;
}

}  // namespace

// Adds to the count and returns true if the argument is a verbosity flag; otherwise leaves the
// count alone and returns false so that the caller can try other readings.
bool count_verbose(std::string_view a, unsigned& count) {
  if (a == "--verbose") {
    ++count;
    return true;
  }
  // A dash followed by nothing but v's counts once per v: `-vvv` has size 4 and adds 3. A mixed
  // cluster such as `-vh` is not taken here, and both parsers then refuse it as unexpected.
  if (a.size() >= 2 && a[0] == '-' && a[1] == 'v' && a.find_first_not_of('v', 1) == std::string_view::npos) {
    count += static_cast<unsigned>(a.size() - 1);
    return true;
  }
  return false;
}

// Scans from left to right and stops at the first help flag or error, so `--help` wins over a
// mistake after it but not over one before it. Checks that need the whole line, a missing class
// and then a bad time-out, wait until the scan is over.
Parsed parse_enroll(std::span<const std::string> args) {
  using commands::enroll::EnrollArgs;
  // The time-out has no slot because its field is a number: its text is held in timeout_text and
  // converted after the scan.
  static const OptionSpec kOptions[] = {
      {"--hostname", "<HOSTNAME>", &EnrollArgs::hostname},
      {"--public-key", "<PUBLIC_KEY>", &EnrollArgs::public_key},
      {"--ipc-timeout-secs", "<IPC_TIMEOUT_SECS>", nullptr},
      {"--id-token", "<ID_TOKEN>", &EnrollArgs::id_token},
      {"--subject-user-id", "<SUBJECT_USER_ID>", &EnrollArgs::subject_user_id},
  };
  Parsed p;
  EnrollArgs out;
  std::optional<std::string> timeout_text;
  std::optional<std::string> agent_class;
  bool positional_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The first `--` is swallowed and turns off option handling, so `-- -x` makes `-x` the agent
    // class. A second `--` is then itself a positional.
    if (!positional_only && a == "--") {
      positional_only = true;
      continue;
    }
    if (!positional_only && (a == "-h" || a == "--help")) {
      Parsed help;
      help.text = std::string(a == "-h" ? kEnrollShortHelp : kEnrollLongHelp);
      help.to_stdout = true;
      return help;
    }
    // Has to come before the `--` branch, which would look up `--verbose` in kOptions and refuse
    // it.
    if (!positional_only && count_verbose(a, p.verbose)) continue;
    if (!positional_only && a.starts_with("--")) {
      const auto eq = a.find('=');
      // Without an equals sign eq is npos and substr keeps the whole argument. Names must match in
      // full; abbreviations are refused.
      std::string_view name = a.substr(0, eq);
      const OptionSpec* spec = nullptr;
      for (const auto& o : kOptions)
        if (o.name == name) spec = &o;
      if (!spec) return refuse(usage_error(fmt::format("unexpected argument '{}' found", name), kEnrollUsage));
      std::string value;
      if (eq != std::string_view::npos) {
        value = std::string(a.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value whatever it looks like, which is what lets
        // `--id-token -` work. The increment keeps the loop from reading it again as an argument.
        value = args[++i];
      } else {
        return refuse(usage_error(
            fmt::format("a value is required for '{} {}' but none was supplied", spec->name, spec->value_name),
            kEnrollUsage));
      }
      // Binding by reference lets the repeat check and the store below serve both kinds of option.
      // A slot that already holds a value, even an empty one from `--hostname=`, makes a second
      // use an error.
      std::optional<std::string>& slot = spec->slot ? out.*(spec->slot) : timeout_text;
      if (slot)
        return refuse(usage_error(fmt::format("the argument '{} {}' cannot be used multiple times", spec->name,
                                              spec->value_name),
                                  kEnrollUsage));
      slot = std::move(value);
      continue;
    }
    // A lone `-` has size 1 and passes on as a positional.
    if (!positional_only && a.size() > 1 && a[0] == '-')
      return refuse(usage_error(fmt::format("unexpected argument '{}' found", a), kEnrollUsage));
    if (agent_class) return refuse(usage_error(fmt::format("unexpected argument '{}' found", a), kEnrollUsage));
    agent_class = std::string(a);
  }
  if (!agent_class)
    return refuse(usage_error("the following required arguments were not provided:\n  <AGENT_CLASS>", kEnrollUsage));
  // Without the option, ipc_timeout_secs keeps the value EnrollArgs starts with.
  if (timeout_text) {
    auto v = brelk::parse_int<std::uint64_t>(*timeout_text);
    if (!v)
      return refuse(usage_error(
          fmt::format("invalid value '{}' for '--ipc-timeout-secs <IPC_TIMEOUT_SECS>': {}", *timeout_text,
                      v.error().message()),
          kEnrollUsage));
    out.ipc_timeout_secs = *v;
  }
  out.agent_class = std::move(*agent_class);
  p.enroll = std::move(out);
  return p;
}

// Parses a command that accepts only help and verbosity flags. Success is marked by plain, where
// parse_enroll fills enroll instead. Any word other than "status" gets the logout description.
Parsed parse_plain(std::string_view word, std::span<const std::string> args) {
  Parsed p;
  const std::string usage = fmt::format("Usage: brelk-manager {} [OPTIONS]\n", word);
  for (std::string_view a : args) {
    if (a == "-h" || a == "--help") {
      Parsed help;
      help.text = plain_help(word == "status" ? kStatusAbout : kLogoutAbout, word);
      help.to_stdout = true;
      return help;
    }
    if (count_verbose(a, p.verbose)) continue;
    return refuse(usage_error(fmt::format("unexpected argument '{}' found", a), usage));
  }
  p.plain = true;
  return p;
}

std::string help_of(std::string_view word) {
  if (word == "enroll") return std::string(kEnrollLongHelp);
  return plain_help(word == "status" ? kStatusAbout : kLogoutAbout, word);
}

std::expected<std::string, brelk::Error> os_hostname() {
  char buf[256];
  // A truncated name may come back without a terminator. Clearing the buffer first and then
  // searching for the zero byte bounds the view: a name of up to 255 bytes fits, and anything
  // without a zero in 256 bytes is an error.
  std::memset(buf, 0, sizeof buf);
  if (::gethostname(buf, sizeof buf) != 0)
    return std::unexpected(brelk::Error(fmt::format("gethostname failed: {}", brelk::os_error_text(errno))));
  const void* nul = std::memchr(buf, 0, sizeof buf);
  if (!nul) return std::unexpected(brelk::Error("hostname not nul-terminated: no zero byte in the 256-byte buffer"));
  return brelk::utf8_lossy(std::string_view(buf, static_cast<const char*>(nul) - buf));
}

// Expects arguments that parsed successfully. A failure is returned to the caller as an error, and
// nothing is printed here unless the command succeeded.
Outcome run_parsed(std::string_view word, Parsed parsed) {
  auto print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  // No configuration is acted on before this point: a refused one stops the
  // command before it touches the state directory, a token store or a peer.
  auto config = config::ManagerConfig::from_env();
  if (!config) return std::unexpected(config.error().to_error());
  if (word == "status") {
    auto text = commands::status::run(*config);
    if (!text) return std::unexpected(std::move(text.error()));
    print(*text);
    return 0;
  }
  if (word == "logout") {
    auto text = commands::logout::run(*config);
    if (!text) return std::unexpected(std::move(text.error()));
    print(*text + "\n");
    return 0;
  }
  // Each word other than status and logout ends up here, so parsed.enroll must be filled, as
  // parse_enroll does on success. The reference lets the defaults below be written into the same
  // arguments that the command receives.
  commands::enroll::EnrollArgs& args = *parsed.enroll;
  if (!args.hostname) {
    auto host = os_hostname();
    if (!host) return std::unexpected(std::move(host.error()));
    args.hostname = std::move(*host);
  }
  // Only an exact `-` means standard input. It is read after the configuration is accepted, so a
  // refused configuration does not wait for or consume the input.
  if (args.id_token && *args.id_token == "-") {
    auto token = read_token_from_stdin();
    if (!token) return std::unexpected(brelk::Error(token.error()));
    vesk_json::wipe_text(*args.id_token);
    args.id_token = std::move(*token);
  }
  // Only enroll is asynchronous; status and logout have returned by now without starting a
  // runtime. block_on drives the enrollment to its end while config and args are still alive in
  // this frame.
  auto runtime = brelk::async::Runtime::start();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto outcome = runtime->block_on(commands::enroll::run(*config, args));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  print(commands::enroll::outcome_lines(*outcome));
  return 0;
}

}  // namespace brelk_manager::subcommands::manager::cli
