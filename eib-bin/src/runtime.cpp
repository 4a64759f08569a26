/*
 * Turns the command line and environment into a running broker daemon and takes it down again in a
 * fixed order. run_eib parses the arguments, answers help or refuses, hardens the process, then
 * drives run on one event-loop thread. run must receive the state key over a socket before it can
 * load the encrypted grants; it then resolves the operator settings, builds one shared state
 * object and starts the refresh loop and two socket loops on it, tied together by one shutdown
 * flag. Once the socket loops end, it waits briefly for a refresh, saves and unlinks the socket
 * files.
 */
#include "eib_bin/runtime.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/async_contain.hpp"
#include "common/async_daemon.hpp"
#include "common/async_runtime.hpp"
#include "common/async_task_group.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/quote.hpp"
#include "common/log.hpp"
#include "eib_bin/ipc_loop.hpp"
#include "eib_bin/refresh.hpp"
#include "eib_bin/state.hpp"
#include "proc_hardening/env.hpp"
#include "proc_hardening/harden.hpp"

namespace vesk_eib_bin::runtime {

namespace asio = boost::asio;
namespace log = brelk::log;

namespace {

constexpr std::string_view kTarget = "vesk_eib_bin::runtime";
// The daemon's own version, which its start-up line reports.
constexpr std::string_view kDaemonVersion = "0.10.49";

// One row feeds the usage line, the help text, the lookup of a flag and the check for missing
// arguments. Storing the value is separate: parse_cli picks the Cli field by comparing names, so a
// new row also needs a branch there, or its value is accepted and then dropped.
struct Option {
  std::string_view name;
  // More than display text: parse_cli treats a value_name ending in _UID as an unsigned 32-bit
  // number.
  std::string_view value_name;
  bool required;
  std::string_view help;
};

constexpr std::string_view kAuthUuidHelp =
    "The single agent identity (`auth_uuid`) this EIB process serves (CAS-01). Every EIB is bound to exactly one "
    "tenant; the Assembler-facing handlers reject any `GetBearerToken` whose `auth_uuid` differs from this value in "
    "constant time, so a caller that satisfies the shared-UID peercred gate (CAS-02) still cannot iterate other "
    "tenants' bearers";
constexpr std::string_view kAuthUuidLong =
    "Supervisor-provided. Falls back to the `VESK_AUTH_UUID` environment variable the supervisor already exports, so "
    "existing launch wiring keeps working without an explicit flag; an explicit `--auth-uuid` wins when both are "
    "present.";

const Option kOptions[] = {
    {"auth-uuid", "AUTH_UUID", true, kAuthUuidHelp},
    {"state-dir", "STATE_DIR", true,
     "Directory where the encrypted state file (`state.enc`) lives. Created with mode 0700 by the EIB on first save"},
    {"auth-socket", "AUTH_SOCKET", true,
     "Path to the one-shot Authenticator → EIB socket. Bound, used for exactly one `ProvideStateEncryptionKey` "
     "message, then unlinked"},
    {"assembler-socket", "ASSEMBLER_SOCKET", true,
     "Path to the long-lived Assembler → EIB socket. Includes the agent_id in the filename so multiple agents on one "
     "host don't collide"},
    {"supervisor-socket", "SUPERVISOR_SOCKET", true, "Path to the long-lived supervisor → EIB socket"},
    {"authenticator-uid", "AUTHENTICATOR_UID", true, "Expected UID of the Authenticator process. SO_PEERCRED-gated"},
    {"assembler-uid", "ASSEMBLER_UID", true, "Expected UID of the Assembler process(es)"},
    {"supervisor-uid", "SUPERVISOR_UID", true, "Expected UID of the supervisor process"},
    {"control-plane-uid", "CONTROL_PLANE_UID", false,
     "The operating-system principal of the Manager when it dials `eib-supervisor.sock` directly for the direct grant "
     "path (mirrors the supervisor configuration's `control_plane_uid`). The supervisor socket then has two "
     "legitimate peers, the supervisor's own relay (`supervisor_uid`) and, when configured, the Manager, so this value "
     "is accepted alongside `supervisor_uid`, not instead of it; when unset the supervisor socket keeps a single-peer "
     "gate"},
    {"auth-handoff-timeout-secs", "AUTH_HANDOFF_TIMEOUT_SECS", false,
     "Timeout (seconds) for the Authenticator's one-shot key handoff. Defaults to 30 s — generous enough that a slow "
     "boot doesn't fail-open, short enough to surface a misconfigured supervisor"},
};

// Required options appear bare and optional ones in square brackets, as in "[--control-plane-uid
// <CONTROL_PLANE_UID>]".
std::string usage() {
  std::string u = "Usage: vesk-eib";
  for (const auto& o : kOptions)
    u += o.required ? fmt::format(" --{} <{}>", o.name, o.value_name) : fmt::format(" [--{} <{}>]", o.name, o.value_name);
  return u;
}

// long_form is true for --help and false for -h; the two differ only in the extra paragraph under
// auth-uuid.
std::string help_text(bool long_form) {
  std::string h = "VESK §45 External Identity Broker daemon\n\n" + usage() + "\n\nOptions:\n";
  for (const auto& o : kOptions) {
    h += fmt::format("      --{} <{}>\n          {}", o.name, o.value_name, o.help);
    // The leading period closes the auth-uuid help sentence, which is stored without one.
    if (long_form && o.name == "auth-uuid") h += fmt::format(".\n\n          {}", kAuthUuidLong);
    h += "\n";
  }
  h += "  -h, --help\n          Print help\n";
  return h;
}

}  // namespace

// Works in stages: collect raw strings, fill in the environment fallback, convert in table order,
// then look for missing options. A malformed value is therefore reported ahead of an absent one.
// Positional arguments, unknown options and repeats are errors.
std::expected<std::variant<Cli, Help>, brelk::Error> parse_cli(const std::vector<std::string>& args) {
  // The keys view names in the static option table, not the argument text, so they stay valid when
  // the loop's local strings go away. The values are owned copies.
  std::map<std::string_view, std::string> given;
  // Element 0 is the program name. An empty vector runs no iteration and ends in the
  // missing-arguments error, unless the loop's absence is made up for by nothing else being
  // required.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help wins as soon as it is reached, even if required options are missing or later arguments
    // are wrong. A bad argument before it is still reported first.
    if (a == "-h" || a == "--help") return Help{help_text(a == "--help")};
    // rfind from position 0 can match only at the start, so this is a prefix test. "-x" fails
    // here, while a bare "--" passes and is refused below as an unknown option with an empty name.
    if (a.rfind("--", 0) != 0)
      return std::unexpected(brelk::Error(fmt::format("unexpected argument {} found\n\n{}", brelk::quoted(a), usage())));
    std::string name = a.substr(2), value;
    bool has_value = false;
    // Only the first equals sign splits, and the value is copied out before the name is cut.
    // "--state-dir=/a=b" gives the value "/a=b", and "--state-dir=" gives an empty value that
    // still counts as supplied.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Option* opt = nullptr;
    for (const auto& o : kOptions)
      if (o.name == name) opt = &o;
    if (!opt)
      return std::unexpected(
          brelk::Error(fmt::format("unexpected argument {} found\n\n{}", brelk::quoted("--" + name), usage())));
    if (!has_value) {
      if (i + 1 >= args.size())
        return std::unexpected(brelk::Error(fmt::format("a value is required for '--{} <{}>' but none was supplied",
                                                        opt->name, opt->value_name)));
      // The next argument is taken whatever it looks like, so "--state-dir --help" stores "--help"
      // as the path. The increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    // Compared by option name, so giving one option once with an equals sign and once with a
    // separate value is also a repeat.
    if (given.contains(opt->name))
      return std::unexpected(brelk::Error(
          fmt::format("the argument '--{} <{}>' cannot be used multiple times", opt->name, opt->value_name)));
    given.emplace(opt->name, std::move(value));
  }
  // Runs after the arguments are collected, so an explicit flag wins. The fallback then goes
  // through the same UUID parsing as the flag, and a bad value is reported under the flag's name.
  if (!given.contains("auth-uuid"))
    if (auto env = brelk::env::read_utf8(brelk::vars::VESK_AUTH_UUID)) given.emplace("auth-uuid", *env);
  auto invalid = [](const Option& o, const std::string& v, std::string_view why) {
    return std::unexpected(brelk::Error(
        fmt::format("invalid value {} for '--{} <{}>': {}", brelk::quoted(v), o.name, o.value_name, why)));
  };
  Cli cli;
  for (const auto& o : kOptions) {
    auto it = given.find(o.name);
    // An option that was not given leaves its Cli field at the default; a required one is caught
    // after this loop.
    if (it == given.end()) continue;
    const std::string& v = it->second;
    if (o.name == "auth-uuid") {
      auto u = vesk_eib::Uuid::parse(v);
      if (!u) return invalid(o, v, u.error().message());
      cli.auth_uuid = *u;
    } else if (o.value_name.ends_with("_UID")) {
      // The shared value_name ending puts the UID options under one conversion, and the
      // comparisons below pick the field. AUTH_UUID would not match, since its last four
      // characters are "UUID" and not "_UID".
      auto n = brelk::env::parse_u32(v);
      if (!n) return invalid(o, v, "not an unsigned 32-bit number");
      if (o.name == "authenticator-uid") cli.authenticator_uid = *n;
      if (o.name == "assembler-uid") cli.assembler_uid = *n;
      if (o.name == "supervisor-uid") cli.supervisor_uid = *n;
      if (o.name == "control-plane-uid") cli.control_plane_uid = *n;
    } else if (o.name == "auth-handoff-timeout-secs") {
      auto n = brelk::env::parse_u64(v);
      if (!n) return invalid(o, v, "not an unsigned 64-bit number");
      cli.auth_handoff_timeout_secs = *n;
    } else {
      // Only the path options get this far. "--auth-socket=" arrives here with an empty string and
      // is refused.
      if (v.empty()) return invalid(o, v, "a path must not be empty");
      if (o.name == "state-dir") cli.state_dir = v;
      if (o.name == "auth-socket") cli.auth_socket = v;
      if (o.name == "assembler-socket") cli.assembler_socket = v;
      if (o.name == "supervisor-socket") cli.supervisor_socket = v;
    }
  }
  // Gathers the absent options first, so that one message names them together.
  std::vector<std::string> missing;
  for (const auto& o : kOptions)
    if (o.required && !given.contains(o.name)) missing.push_back(fmt::format("  --{} <{}>", o.name, o.value_name));
  if (!missing.empty())
    return std::unexpected(brelk::Error(fmt::format("the following required arguments were not provided:\n{}\n\n{}",
                                                    fmt::join(missing, "\n"), usage())));
  return cli;
}

namespace {

// A static bearer for development only, refused under production mode.
std::expected<std::optional<std::pair<std::string, vesk_eib::OAuthGrant>>, std::string> dev_seed_grant() {
  // Ends in one of three ways: no seed when the variable is unset or blank, a provider with its
  // grant, or an error text. The blank test comes before the production check, so a blank variable
  // does not stop a production start.
  auto bearer = brelk::env::read_utf8(brelk::vars::VESK_EIB_DEV_SEED_BEARER);
  if (!bearer) return std::nullopt;
  const auto token = brelk::env::trim_whitespace(*bearer);
  if (token.empty()) return std::nullopt;
  if (auto allowed = vesk_proc_hardening::refuse_in_production(brelk::vars::VESK_EIB_DEV_SEED_BEARER); !allowed)
    return std::unexpected(allowed.error().message());
  // A provider variable that is unset or blank leaves this default in place.
  std::string provider = "slack";
  if (auto p = brelk::env::read_utf8(brelk::vars::VESK_EIB_DEV_SEED_PROVIDER);
      p && !brelk::env::trim_whitespace(*p).empty())
    provider = std::string(brelk::env::trim_whitespace(*p));
  vesk_eib::OAuthGrant g;
  g.provider = provider;
  g.access_token = brelk::SecretBytes::from_string(token);
  g.obtained_at = vesk_eib::now_unix_seconds();
  constexpr std::int64_t kTenYears = 315360000;
  // Compares before adding, because signed overflow is undefined. With a clock of 1700000000 the
  // expiry is 2015360000; only a clock within kTenYears of the maximum is clamped to it.
  g.expires_at = g.obtained_at > std::numeric_limits<std::int64_t>::max() - kTenYears
                     ? std::numeric_limits<std::int64_t>::max()
                     : g.obtained_at + kTenYears;
  // Checked before the grant can reach the state, so an unfit bearer ends start-up with an error
  // that names the variable.
  if (auto fits = vesk_eib::bearer_answer_fits(g); !fits)
    return std::unexpected(fmt::format("{}: {}", brelk::vars::VESK_EIB_DEV_SEED_BEARER, fits.error().message()));
  return std::pair{provider, std::move(g)};
}

// At the stop, the flag set: the refresh under way, if any, runs to its
// answer and is stored, since the provider may already have spent the old
// refresh token. Only for the stop's grace, though: a provider slower than
// that (its token deadline is far longer) is cut off, so that the final
// save and the removal of the socket files still come before the
// supervisor's SIGKILL; the grant then keeps the tokens it had.
asio::awaitable<void> finish_refresh_under_way(brelk::async::TaskGroup& refreshing) {
  constexpr auto kGrace = brelk::async::ShutdownFlag::kStopFinishGrace;
  // Converted outside the co_await: g++ 12 mishandles a converted temporary
  // in an awaited call.
  constexpr std::chrono::steady_clock::duration grace = kGrace;
  // False means work was still running when the grace ran out. The caller goes on to the final
  // save in both cases.
  const bool finished = co_await refreshing.finish_within(grace);
  if (finished) co_return;
  log::warn(kTarget, "the refresh under way did not finish within the stop's grace; stopping without its answer",
            {log::field("grace_ms", static_cast<std::uint64_t>(kGrace.count()))});
}

}  // namespace

// Start-up is sequential, and each failure in it returns before a signal, refresh or socket task
// exists. The Cli is taken by value so that the coroutine's frame owns it across suspensions.
asio::awaitable<std::expected<void, brelk::Error>> run(Cli cli) {
  using Fail = std::unexpected<brelk::Error>;
  // Used locally for the directory check and the load, then moved into the shared state; it must
  // not be touched after that move.
  vesk_eib::EibStateStore store(cli.state_dir);
  // A state directory another principal made or holds is refused before
  // anything is bound, read or written: it could be swapped, planted or
  // kept from the saves.
  if (auto own = co_await store.check_dir(); !own) co_return Fail("state load: " + own.error().text());
  log::info(kTarget, "EIB credential-plane peer gate resolved", {log::field("peer_gate", ipc_loop::kPeerGate)});
  log::info("vesk_eib_bin::ipc_loop", "auth-to-eib key handoff starting",
            {log::field("endpoint", cli.auth_socket), log::field("peer_gate", ipc_loop::kPeerGate)});
  // Everything after this depends on the key: load needs it to open the file, and the state object
  // keeps it for later saves.
  auto key = co_await ipc_loop::await_state_encryption_key(cli.auth_socket, cli.authenticator_uid,
                                                           cli.auth_handoff_timeout_secs);
  if (!key) co_return Fail("key handoff: " + key.error().message());
  log::info(kTarget, "state-encryption key received; loading persistent state");
  auto loaded = co_await store.load(*key);
  if (!loaded) co_return Fail("state load: " + loaded.error().text());
  log::info(kTarget, "EIB state loaded", {log::field("grants", std::uint64_t{loaded->grants.size()})});

  // The settings are resolved with the key already received but no long-lived socket open yet, so
  // a malformed one ends the daemon before it serves a request.
  auto mode = state::binding_mode_from_env();
  if (!mode) co_return Fail(std::move(mode.error()));
  log::info(kTarget, "Q2 destination-binding posture resolved", {log::field("mode", state::mode_name(*mode))});
  auto allowlist = state::endpoint_allowlist_from_env();
  if (!allowlist) co_return Fail(std::move(allowlist.error()));
  for (const auto& a : allowlist->audits)
    log::info(log::kAuditTarget, "ADR-0067 D-67-3: OAuth endpoint allowlist entry",
              {log::field("origin", a.origin), log::field("would_be_refused_by_default", a.would_be_refused_by_default)});
  log::info(kTarget, "ADR-0067 D-67-1 OAuth endpoint allowlist resolved",
            {log::field("allowlist_entries", std::uint64_t{allowlist->allowlist.origins.size()})});
  auto anchors = state::tls_trust_anchors_from_env();
  if (!anchors) co_return Fail(std::move(anchors.error()));
  // Logged while anchors still holds its contents; the whole object is moved into the state below.
  for (const auto& a : anchors->audits)
    log::info(log::kAuditTarget, "ADR-0067 D-67-3: operator-declared TLS trust anchor",
              {log::field("event", "eib.tls_trust_anchor.declared"), log::field("index", std::uint64_t{a.index}),
               log::field("subject", a.subject), log::field("sha256", a.sha256)});
  log::info(kTarget,
            "ADR-0067 D-67-6 operator TLS trust anchors resolved (ADDED to the built-in roots, NOT a restriction to them)",
            {log::field("trust_anchors", std::uint64_t{anchors->audits.size()}), log::field("additive", true)});

  // Shared ownership, because the refresh loop and both socket loops each hold it. From here on,
  // the store, key and grants belong to this object and the locals are moved-from.
  auto st = std::make_shared<state::EibRuntimeState>(cli.auth_uuid, std::move(store), std::move(*key),
                                                     std::move(*loaded), *mode, std::move(allowlist->allowlist),
                                                     std::move(*anchors));
  // Seeding follows the load, so the seed replaces a stored grant of the same provider, and it is
  // saved before a socket loop can answer a request.
  auto seed = dev_seed_grant();
  if (!seed) co_return Fail(seed.error());
  if (*seed) {
    // provider refers into seed, and upsert_grant_and_save takes it by reference, so seed has to
    // stay alive until that call has been awaited.
    auto& [provider, grant] = **seed;
    log::warn(kTarget, "VESK_EIB_DEV_SEED_BEARER set — seeding a STATIC bearer grant (DEV/DEMO ONLY; never for production)",
              {log::field("provider", provider)});
    if (auto saved = co_await st->upsert_grant_and_save(cli.auth_uuid, provider, std::move(grant)); !saved)
      co_return Fail("state load: " + saved.error().text());
  }

  auto ex = co_await asio::this_coro::executor;
  // The single stop signal of the daemon. The signal task and the supervisor loop get writers to
  // it, and run sets it itself once the socket loops are done.
  brelk::async::ShutdownFlag flag;
  auto announce = [](int signo) {
    log::info(kTarget, fmt::format("{} received; shutting down", brelk::async::signal_name(signo)));
  };
  // A failure to install the handlers is logged and start-up goes on; the flag can still be set
  // through the supervisor loop's writer.
  if (auto signals = brelk::async::signal_task(ex, flag.writer(), {SIGTERM, SIGINT}, announce))
    asio::co_spawn(ex, std::move(*signals), asio::detached);
  else
    log::error(kTarget, signals.error().chain());
  // Awaited at the stop, within its grace: a refresh the provider is
  // answering may already have spent the old refresh token, so its answer
  // is stored before the final save (the pass starts no further refresh
  // once the flag is set).
  brelk::async::TaskGroup refreshing(ex);
  refreshing.spawn(refresh::refresh_loop(st, std::chrono::seconds(30), flag));

  // Kept apart from the refresh group because the waits differ: this group is awaited without a
  // limit and its end begins the stop, while the refresh gets only the grace.
  brelk::async::TaskGroup sockets(ex);
  sockets.spawn(ipc_loop::run_assembler_loop(cli.assembler_socket, cli.assembler_uid, st, flag));
  // Empty until the supervisor loop returns or throws, so after the wait it tells apart no result,
  // success and an error.
  std::optional<std::expected<void, brelk::Error>> supervisor;
  bool panicked = false;  // the supervisor task failed rather than returned
  ipc_loop::SupervisorOptions sup{cli.supervisor_socket, cli.supervisor_uid, cli.control_plane_uid};
  // The lambda captures nothing: a coroutine copies its parameters into its frame, whereas
  // captures stay in the closure, which may be gone when it resumes. The result is passed by
  // reference, which holds because run waits for this group before its locals end.
  sockets.spawn(
      [](ipc_loop::SupervisorOptions o, std::shared_ptr<state::EibRuntimeState> s, brelk::async::ShutdownFlag f,
         brelk::async::ShutdownFlag::Writer w, std::optional<std::expected<void, brelk::Error>>& out) -> asio::awaitable<void> {
        out = co_await ipc_loop::run_supervisor_loop(std::move(o), std::move(s), std::move(f), std::move(w));
      }(std::move(sup), st, flag, flag.writer(), supervisor),
      [&supervisor, &panicked](std::exception_ptr failure) {
        // An escaped exception becomes the same kind of error as a returned failure. This flag
        // only changes the wording of the exit log.
        panicked = true;
        supervisor = std::unexpected(brelk::Error(brelk::async::describe_failure(failure)));
      });
  // Holds back the final save and the unlinks until the socket loops have stopped serving.
  co_await sockets.wait();
  // Both socket tasks may also end without the flag (a failed bind and a
  // failed accept): the daemon stops all the same, so the refresh is told.
  flag.set();
  co_await finish_refresh_under_way(refreshing);

  // Follows the refresh wait so that a grant stored during the grace is included. A failure is
  // only logged and does not change the result of run.
  if (auto saved = co_await st->save(); !saved) log::warn(kTarget, "final state save failed: " + saved.error().text());
  ::unlink(cli.assembler_socket.c_str());
  // The supervisor's socket file stays in place when the listen-descriptor variable is set; the
  // assembler's is removed either way.
  if (!brelk::env::read_raw(brelk::vars::VESK_EIB_SUPERVISOR_LISTEN_FD)) ::unlink(cli.supervisor_socket.c_str());
  // A missing result counts as a clean end just like a successful one. Only a stored error makes
  // run fail, and the assembler loop has no say in it.
  if (!supervisor || *supervisor) {
    log::info(kTarget, "vesk-eib exited cleanly");
    co_return std::expected<void, brelk::Error>{};
  }
  log::error(kTarget, std::string(panicked ? "vesk-eib exiting: eib-supervisor task panicked: " : "vesk-eib exiting: ") +
                         supervisor->error().message());
  co_return Fail("eib-supervisor accept loop failed: " + supervisor->error().message());
}

// Failures leave by two routes. An Error means the daemon was refused before run began or its
// async runtime failed; exit code 1 means run itself failed, even during its own start-up. Help
// and a clean stop give 0.
std::expected<std::uint8_t, brelk::Error> run_eib(std::vector<std::string> args) {
  log::init(log::Output::Stdout, brelk::env::read_raw(log::kFilterVariable), "info");
  auto parsed = parse_cli(args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto* help = std::get_if<Help>(&*parsed)) {
    std::fputs(help->text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  Cli cli = std::get<Cli>(std::move(*parsed));
  log::info(kTarget, "vesk-eib starting",
            {log::field("version", kDaemonVersion), log::field("bound_auth_uuid", cli.auth_uuid.to_string()),
             log::field("state_dir", cli.state_dir)});
  namespace ph = vesk_proc_hardening;
  // Hardening comes before run, so a failure here ends the process before it has received the key
  // or opened a socket.
  auto enforced = ph::hardening_enforced();
  if (!enforced) return std::unexpected(std::move(enforced.error()));
  if (auto h = ph::harden_startup("eib", *enforced); !h) {
    log::error(log::kAuditTarget, "startup hardening failed: " + h.error().message());
    return std::unexpected(brelk::Error(h.error().message()));
  }
  auto control = ph::control_enforced(brelk::vars::VESK_DEV_ALLOW_PEER_PACKAGE_SID_BYPASS);
  if (!control) return std::unexpected(std::move(control.error()));
  // One event-loop thread: its sockets, the OAuth exchanges and the refresh
  // timer all wait asynchronously, so a second thread would only pass the
  // work between threads. The daemon's own failure is held apart from the
  // runtime's: only the latter is a start-up refusal.
  auto outcome = brelk::async::run_daemon({.threads = 1, .one_strand = false},
                                          [&]() -> asio::awaitable<std::optional<brelk::Error>> {
                                            // cli is moved into run's frame, so this callable is
                                            // good for one call.
                                            auto ran = co_await run(std::move(cli));
                                            if (ran) co_return std::nullopt;
                                            co_return std::move(ran.error());
                                          });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return 0;
  log::error(kTarget, "vesk-eib exiting with error: " + (*outcome)->message());
  return 1;
}

}  // namespace vesk_eib_bin::runtime
