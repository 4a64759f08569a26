/*
 * Decides whether the agent host may serve in the scope it was started in, loads the operator
 * environment for that scope, then hands over to host.entry. The order matters: scope marker,
 * admission, env file, entry, and a failure at one step keeps the later ones from running.
 * Refusals go through fail_to_start, which either returns an error or prints the text and reports
 * success for launchd. The uid, launchd job, system env file path, entry and error output arrive
 * through GateHost, so a caller can supply its own.
 */
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "manager/daemon/env_file.hpp"
#include "manager/supervisor.hpp"

namespace brelk_manager::subcommands::supervisor {
namespace {

namespace daemon = manager::commands::daemon;
using daemon_system::Scope;

// Begins with a newline: together with the one fail_to_start adds, it leaves a blank line between
// the refusal and this note.
constexpr std::string_view kLaunchdNote =
    "\nExiting 0 deliberately: this process was started by launchd, whose KeepAlive (SuccessfulExit=false) would "
    "respawn a non-zero exit every 10 seconds and bury this message under copies of itself. A clean exit is not "
    "respawned, so the job stays installed and stays stopped until something starts it again (a reboot, a "
    "`bootstrap`, or `daemon start --system`) — at which point it will refuse again for the same reason until the "
    "cause above is fixed.\n";

void applied_line(const GateHost& host, std::uint64_t count, std::string_view path) {
  host.write_err(fmt::format("brelk agent-host: applied {} operator environment variable(s) from {}.\n", count, path));
}

}  // namespace

// Gives one refusal in either of two forms. Without clean_exit the message travels back as an
// error and nothing is written here; with it the text must be written now, because a returned 0
// carries no message to the caller.
Outcome fail_to_start(std::string_view message, bool clean_exit,
                      const std::function<void(std::string_view)>& write_err) {
  if (!clean_exit) return std::unexpected(brelk::Error(std::string(message)));
  write_err(std::string(message) + "\n" + std::string(kLaunchdNote));
  return 0;
}

Outcome refuse(const daemon_system::ServeRefusal& refusal, bool clean_exit,
               const std::function<void(std::string_view)>& write_err) {
  return fail_to_start(refusal.text(), clean_exit, write_err);
}

Outcome run_gate(Args args, const GateHost& host) {
  // The marker stays empty until it has been read, so a refusal over an unreadable marker rests on
  // the launchd job alone.
  daemon_system::ScopeEvidence evidence{host.launchd_job, std::nullopt};
  auto marker = daemon_system::take_scope_marker(args);
  if (!marker) {
    daemon_system::ServeRefusal r{daemon_system::ServeRefusal::Kind::Marker};
    r.marker = marker.error();
    // Launchd-managed, not "clean exit honoured": an unreadable marker under
    // the user job would otherwise be respawned every ten seconds.
    return refuse(r, evidence.launchd_managed(), host.write_err);
  }
  evidence.marker = *marker;
  // The error is a pair: the refusal itself, and whether that refusal should exit clean.
  auto admitted = daemon_system::serve_admission(evidence, host.euid != 0, host.euid);
  if (!admitted) return refuse(admitted.error().first, admitted.error().second, host.write_err);

  if (*admitted == Scope::System) {
    host.write_err(fmt::format(
        "brelk agent-host: serving the SYSTEM scope as root — per-agent uid isolation is available ({}).\n",
        evidence.summary()));
    // Runs before host.entry so that the entry sees the variables. A file that is absent or
    // assigns nothing counts as 0 applied and the start goes on; one that cannot be read or parsed
    // stops it.
    auto applied = daemon::system::apply_env_file_at(host.system_env_file);
    if (!applied) {
      return fail_to_start(
          fmt::format("REFUSING TO SERVE: {} could not be applied — {}\n\nThe daemon is NOT starting, deliberately: "
                      "starting with a half-applied environment would surface later as unexplained per-agent "
                      "failures rather than as this one readable cause. Fix the file and start the job again.",
                      host.system_env_file, applied.error().message()),
          evidence.launchd_managed(), host.write_err);
    }
    applied_line(host, *applied, host.system_env_file);
  } else if (host.launchd_job && *host.launchd_job == daemon_system::kUserJob) {
    // Under the launchd user job nothing else applies the user's file.
    auto path = daemon::env_file();
    // Fails when HOME is not set. Every refusal in this branch passes true for the clean exit,
    // since the branch is entered only under the launchd user job.
    if (!path) {
      return fail_to_start(
          fmt::format("REFUSING TO SERVE: cannot locate the operator env file — {}", path.error().message()), true,
          host.write_err);
    }
    const std::string text = brelk::utf8_lossy(path->native());
    auto applied = daemon::system::apply_env_file_at(text);
    if (!applied) {
      return fail_to_start(
          fmt::format("REFUSING TO SERVE: {} could not be applied — {}\n\nThe agent is NOT starting, deliberately: "
                      "starting with a half-applied environment would surface later as unexplained failures rather "
                      "than as this one readable cause. Fix the file, then `brelk-manager daemon start`.",
                      text, applied.error().message()),
          true, host.write_err);
    }
    applied_line(host, *applied, text);
  }

  auto result = host.entry(std::move(args));
  if (result) return *result;
  const brelk::Error& e = result.error();
  // Told apart by the error's kind, never by its wording.
  if (e.config_refused()) {
    return fail_to_start(
        fmt::format("REFUSING TO SERVE: {}\n\nThe daemon is NOT starting, deliberately. This is a configuration "
                    "refusal, not a crash: the same file will fail the same way on every restart, so restarting "
                    "cannot clear it. Fix the configuration, then start the job again.",
                    e.message()),
        evidence.clean_exit_is_honoured(), host.write_err);
  }
  // The display text is the error's message; its causes stay causes, shown
  // under it rather than run into it.
  const auto& causes = e.causes();
  // Must return before the lines below, which take causes.back() and step past rbegin(); neither
  // is valid on an empty list.
  if (causes.empty()) return std::unexpected(brelk::Error("supervisor failed: " + e.message()));
  // Rebuilds the chain from the innermost cause outwards, as each context() wraps what is already
  // there. For message "outer" with causes {"middle", "inner"} it starts from "inner", adds
  // "middle", then "supervisor failed: outer"; the loop starts at rbegin() + 1 because the last
  // cause is already the seed.
  brelk::Error failed(causes.back());
  for (auto c = causes.rbegin() + 1; c != causes.rend(); ++c) failed = std::move(failed).context(*c);
  return std::unexpected(std::move(failed).context("supervisor failed: " + e.message()));
}

}  // namespace brelk_manager::subcommands::supervisor
