/*
 * Decides whether the agent host may serve in the scope it was started in, and words the refusal
 * when it may not. The scope comes from two sources held in ScopeEvidence, the `--daemon-scope`
 * marker that take_scope_marker strips from the arguments and the launchd job label, and
 * serve_admission weighs them against root privilege. Refusals are plain structs whose text()
 * renders the operator message later, so the decision itself prints nothing. A separate part turns
 * the outcome of a service probe into loaded, not loaded or undetermined, keeping doubt visible
 * instead of reading it as stopped. The functions here share no mutable state.
 */
#include "manager/daemon/system.hpp"

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/utf8.hpp"

namespace brelk_manager::subcommands::manager::commands::daemon::system {

// These are the same two words take_scope_marker accepts, so a scope quoted in a message can be
// typed back as the flag's value. Keep both in step.
std::string_view scope_name(Scope scope) { return scope == Scope::User ? "user" : "system"; }

// An absent label, an empty one and the literal "0" all count as not managed; any other label
// counts as a launchd job, whether or not it is one of ours.
bool ScopeEvidence::launchd_managed() const { return launchd_job && !launchd_job->empty() && *launchd_job != "0"; }

// True for each launchd job except kUserJob, so an unknown label gives true, while kUserJob, "0"
// and no label give false. serve_admission hands this back beside each refusal.
bool ScopeEvidence::clean_exit_is_honoured() const { return launchd_managed() && *launchd_job != kUserJob; }

// Renders both sources even when one is missing, so that the reader of a refusal can tell an
// absent marker from a wrong one. A label of "0" or an empty one is reported as absent, because
// the test is launchd_managed() and not whether the optional is set.
std::string ScopeEvidence::summary() const {
  std::string marker_part =
      marker ? fmt::format("--daemon-scope {}", scope_name(*marker)) : std::string("--daemon-scope absent");
  // Dereferencing launchd_job is valid only in this branch: launchd_managed() has already
  // established that the optional holds a value.
  std::string launchd_part = launchd_managed() ? fmt::format("XPC_SERVICE_NAME={}", *launchd_job)
                                               : std::string("XPC_SERVICE_NAME absent (not launchd-managed)");
  return marker_part + "; " + launchd_part;
}

// Which fields carry meaning depends on kind: value belongs to NotAScope, first and second to
// GivenTwice, and MissingValue uses none. The result has no trailing full stop, because
// ServeRefusal::text() places it in a sentence that adds one.
std::string MarkerError::text() const {
  switch (kind) {
    case Kind::MissingValue: return "`--daemon-scope` was given with no value (expected `user` or `system`)";
    case Kind::NotAScope: return fmt::format("`--daemon-scope {}` is not a scope (expected `user` or `system`)", value);
    case Kind::GivenTwice:
      return fmt::format("`--daemon-scope` was given twice with different values ({} then {})", scope_name(first),
                         scope_name(second));
  }
  // Reached only if kind holds a value outside the enumerators. With no default label in the
  // switch, a compiler can warn when a new kind is added without a message.
  return {};
}

// Removes every form of the flag from args and returns the scope it named, or nullopt when the
// flag is absent. The remaining arguments keep their order. They are collected in a separate
// vector and moved into args only at the end, so on an error the caller's args are unchanged. For
// example, {"serve", "--daemon-scope", "system", "-v"} returns System and leaves {"serve", "-v"}.
std::expected<std::optional<Scope>, MarkerError> take_scope_marker(std::vector<std::string>& args) {
  static constexpr std::string_view kFlag = "--daemon-scope";
  std::optional<Scope> seen;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a == kFlag) {
      // The value is missing only when the flag is the last argument. Otherwise the next argument
      // is taken whatever it looks like, so `--daemon-scope --verbose` fails as NotAScope with the
      // value `--verbose`.
      if (i + 1 == args.size()) return std::unexpected(MarkerError{MarkerError::Kind::MissingValue});
      // The pre-increment also skips the value, so it is neither kept nor parsed as an argument of
      // its own.
      value = args[++i];
    } else if (a.starts_with("--daemon-scope=")) {
      // kFlag has 14 characters and the `=` makes 15, so `--daemon-scope=system` yields `system`.
      // Nothing after the `=` yields an empty value, which is refused below as NotAScope.
      value = a.substr(kFlag.size() + 1);
    } else {
      // Longer names that merely begin with the flag, such as `--daemon-scoped`, match neither
      // form and stay in the list.
      kept.push_back(a);
      continue;
    }
    Scope scope;
    // The match is exact and case-sensitive: `System` is refused and not folded to lower case.
    if (value == "user") scope = Scope::User;
    else if (value == "system") scope = Scope::System;
    else return std::unexpected(MarkerError{MarkerError::Kind::NotAScope, value});
    // Repeating the same scope is harmless and accepted; only a disagreement is an error, since
    // picking either value would be a guess. first and second keep the order in which they
    // appeared.
    if (seen && *seen != scope) {
      MarkerError e{MarkerError::Kind::GivenTwice};
      e.first = *seen;
      e.second = scope;
      return std::unexpected(e);
    }
    seen = scope;
  }
  args = std::move(kept);
  return seen;
}

// The scope and the euid are the only variable parts. ServeRefusal::text() puts this text in front
// of its own paragraph on the cause.
std::string PrivilegeRefusal::text() const {
  return fmt::format(
      "REFUSING TO SERVE: the agent-host was started in {} scope but this process is not root (euid {}).\n"
      "\n"
      "Refusing to accept work at all, rather than accepting it and failing every\n"
      "per-agent spawn individually. Degrading here is the failure mode this gate\n"
      "exists to prevent.\n"
      "\n"
      "WHY root is required: a system-scope install is a root LaunchDaemon because the\n"
      "supervisor must spawn every agent under its OWN Unix uid. vesk-supervisor's\n"
      "sandbox::macos::drop_to_principal() sheds the supplementary group set (setgroups)\n"
      "and sets the per-agent primary group (setgid) ONLY when euid == 0, then setuid()s\n"
      "to the per-agent uid. A non-root supervisor cannot: setuid to a uid other than its\n"
      "own returns EPERM, so per-agent spawns fail closed — one agent at a time, which\n"
      "reads in the logs as \"agents are broken\" when the truth is \"the service is\n"
      "installed at the wrong privilege level\".\n"
      "\n"
      "FIX: reinstall the daemon at the right privilege level —\n"
      "`sudo brelk-manager daemon install --system`.\n"
      "\n"
      "NOT a fix: VESK_DEV_ALLOW_SHARED_UID=1. It is REFUSED under VESK_PRODUCTION_MODE,\n"
      "and it is not a weaker form of isolation — it removes it. Every agent runs as the\n"
      "same uid, so SO_PEERCRED/DACL checks cannot distinguish one agent from another and\n"
      "the unseal peer-cred gate becomes self-satisfying. Do not reach for it.",
      scope_name(scope), euid);
}

// Each kind reads only the fields that serve_admission fills for it: privilege and evidence for
// Privilege, label for RootWithoutScope, declared and label for ScopeConflict. Marker reads
// marker, which serve_admission does not set, because it receives a marker that has already been
// parsed. A new kind needs its fields filled where the refusal is built as well as a case here.
std::string ServeRefusal::text() const {
  switch (kind) {
    case Kind::Privilege:
      return privilege.text() + "\n\n" +
             fmt::format(
                 "CAUSE is the privilege level, not a permission on any one file: this process is\n"
                 "serving the SYSTEM scope (evidence: {}) without root, so per-agent UID isolation\n"
                 "is unavailable to it. If you meant the unprivileged dev path then the daemon is\n"
                 "installed at the wrong scope — reinstall it with `brelk-manager daemon install`\n"
                 "(no --system), and accept that a launchd user agent gives NO per-agent uid\n"
                 "isolation at all.",
                 evidence.summary());
    case Kind::RootWithoutScope:
      return fmt::format(
          "REFUSING TO SERVE: running as root under launchd job `{}`, but no\n"
          "daemon scope was declared (--daemon-scope is absent from argv).\n"
          "\n"
          "A root, launchd-started agent-host is a system-scope daemon by construction. The\n"
          "installer always writes `--daemon-scope system` into the plist it generates, so a\n"
          "job in this shape has had that argument removed — a hand-edited or hand-copied\n"
          "plist. Refusing rather than guessing: guessing `user` would skip the root check on\n"
          "a process that holds root, and guessing `system` would assert a scope nobody\n"
          "declared.\n"
          "\n"
          "FIX: reinstall from the tool that owns this plist — `sudo brelk-manager daemon\n"
          "install --system` — rather than editing /Library/LaunchDaemons by hand.",
          label);
    case Kind::ScopeConflict:
      return fmt::format(
          "REFUSING TO SERVE: argv declares `--daemon-scope {}` but launchd started\n"
          "this process as job `{}`, which is the other scope's job.\n"
          "\n"
          "The installer cannot produce this arrangement: the user-agent plist carries no\n"
          "scope marker and the system plist carries `system`. Two disagreeing declarations\n"
          "of the privilege level is the one case where picking either could be the wrong\n"
          "one, so this refuses instead of choosing.\n"
          "\n"
          "FIX: uninstall both (`brelk-manager daemon uninstall` and `sudo brelk-manager\n"
          "daemon uninstall --system`), then install exactly the one you want.",
          scope_name(declared), label);
    case Kind::Marker:
      return fmt::format(
          "REFUSING TO SERVE: {}.\n"
          "\n"
          "The scope marker decides whether this process must hold root before it will accept\n"
          "any work, so an unreadable marker is not defaulted to `user` — that default is\n"
          "exactly the silent downgrade into per-agent spawn failures that this gate exists\n"
          "to prevent.",
          marker.text());
  }
  return {};
}

// Returns the scope to serve in, or a refusal paired with whether launchd honours a clean exit for
// this job. The order of the checks matters: conflicts first, then the system scope, then root
// without a scope, and the user scope is what remains. The decision rests on not_root; euid is
// only quoted in the message, so the caller has to pass values that agree. For example, no marker
// with kSystemJob and euid 501 is refused as Privilege, while the same evidence with not_root
// false returns Scope::System.
std::expected<Scope, std::pair<ServeRefusal, bool>> serve_admission(const ScopeEvidence& evidence, bool not_root,
                                                                    std::uint32_t euid) {
  const bool honoured = evidence.clean_exit_is_honoured();
  // An absent label becomes an empty string here, which is why the comparisons below also test
  // launchd_job itself: that keeps "no label" apart from a label that matches.
  const std::string job = evidence.launchd_job.value_or("");
  const auto conflict = [&](Scope declared) {
    ServeRefusal r{ServeRefusal::Kind::ScopeConflict};
    r.label = job;
    r.declared = declared;
    return std::unexpected(std::pair{r, honoured});
  };
  // Two declarations of the privilege level that disagree: either guess could
  // be the wrong one.
  if (evidence.launchd_job && job == kUserJob && evidence.marker == Scope::System) return conflict(Scope::System);
  // The mirror case. An absent marker never conflicts, since an empty optional compares unequal to
  // both scopes; the label alone then decides.
  if (evidence.launchd_job && job == kSystemJob && evidence.marker == Scope::User) return conflict(Scope::User);
  // Either the marker or, when there is none, the system job's label is enough to demand root. An
  // explicit system marker counts under any label other than kUserJob, and outside launchd too.
  const bool system_requested =
      evidence.marker == Scope::System || (!evidence.marker && evidence.launchd_job && job == kSystemJob);
  if (system_requested) {
    if (!not_root) return Scope::System;
    // Without root, per-agent uid isolation is impossible; refusing here
    // beats failing each agent's spawn later.
    ServeRefusal r{ServeRefusal::Kind::Privilege};
    // The evidence is copied into the refusal because text() may be called after the caller's
    // object has changed or gone.
    r.evidence = evidence;
    r.privilege = PrivilegeRefusal{Scope::System, euid};
    return std::unexpected(std::pair{r, honoured});
  }
  // kSystemJob cannot get this far: without a marker it was handled as a system request, and with
  // a user marker it was a conflict. Root outside launchd, for instance from a shell with no label
  // or with "0", is not stopped here and goes on to the user scope.
  if (!not_root && evidence.launchd_managed()) {
    // Root under launchd without a declared scope: a hand-edited job. Guessing
    // user would skip the root check on a process that holds root.
    ServeRefusal r{ServeRefusal::Kind::RootWithoutScope};
    r.label = job;
    return std::unexpected(std::pair{r, honoured});
  }
  // What is left is a process without root that did not ask for the system scope, or root outside
  // launchd that did not ask for it either.
  return Scope::User;
}

// The words match the subcommand names an operator types, because UnsupportedScope::text() builds
// complete commands from them.
std::string_view verb_word(DaemonVerb verb) {
  switch (verb) {
    case DaemonVerb::Install: return "install";
    case DaemonVerb::Uninstall: return "uninstall";
    case DaemonVerb::Start: return "start";
    case DaemonVerb::Stop: return "stop";
    case DaemonVerb::Status: return "status";
    case DaemonVerb::Logs: return "logs";
  }
  return {};
}

// The verb is inserted twice, once in the refused command and once in the suggested one, so a
// refused `daemon stop --system` proposes `daemon stop`. The order of the arguments has to follow
// the placeholders: verb, platform, verb.
std::string UnsupportedScope::text() const {
  const std::string_view v = verb_word(verb);
  return fmt::format(
      "`daemon {} --system` is not implemented on {}. `--system` is the machine-wide privileged path: a root "
      "LaunchDaemon on macOS (N3), a Service Control Manager service on Windows (N1). REFUSING rather than quietly "
      "falling back to the unprivileged per-user service: a non-root supervisor cannot give agents their own uids — "
      "setuid/setresuid to another uid returns EPERM — so you would get per-agent spawn failures with no visible "
      "cause, which is the exact failure --system exists to prevent. The equivalent work still missing: on Linux a "
      "system-scope systemd unit in /etc/systemd/system (WantedBy=multi-user.target). Run `daemon {}` without "
      "--system for the unprivileged dev path.",
      v, os, v);
}

// Returned as a plain literal and not passed through fmt::format, so a brace added here would be
// printed as it stands, while in the formatted messages above it would need doubling.
std::string UserScopeAsRoot::text() const {
  return "REFUSED: `daemon install` without --system installs a launchd USER AGENT, and this process\n"
         "is root.\n"
         "\n"
         "There is no arrangement in which that is what you wanted:\n"
         "  - the plist is written under $HOME, which under sudo is either root's own $HOME —\n"
         "    where it never loads for the console user at all — or the operator's $HOME but\n"
         "    root-owned, where it loads yet the operator cannot remove the file that\n"
         "    describes it;\n"
         "  - a launchd user agent runs as the logged-in user regardless of who installed it, so\n"
         "    installing it as root buys NO privilege and therefore NO per-agent uid isolation.\n"
         "\n"
         "This is a refusal rather than a warning because a warning printed above a successful\n"
         "install still leaves a root-owned plist at the unprivileged scope — a half-installed\n"
         "service at the wrong privilege level, which is the state this whole install path\n"
         "exists to make impossible.\n"
         "\n"
         "FIX, pick the one you meant:\n"
         "  - the privileged path:       `sudo brelk-manager daemon install --system`\n"
         "                               (root LaunchDaemon; per-agent uid isolation)\n"
         "  - the unprivileged dev path: `brelk-manager daemon install`   (WITHOUT sudo)\n"
         "\n"
         "Only `install` refuses. `uninstall`, `start`, `stop`, `status` and `logs` still work as\n"
         "root at user scope on purpose: an operator who already has a root-owned user-agent\n"
         "plist from an older build has to be able to remove it.";
}

// Only Undetermined carries a reason; the other two states are complete in themselves, and
// classify_probe leaves their reason empty.
std::string ServiceState::text() const {
  switch (kind) {
    case Kind::Loaded: return "LOADED";
    case Kind::NotLoaded: return "not running";
    case Kind::Undetermined: return "UNDETERMINED — " + reason;
  }
  return {};
}

// Only a clear answer yields Loaded or NotLoaded; everything else is Undetermined with a reason
// that names the probe. Success is tested first, then the code the caller expects for not loaded,
// then the wording on stderr. With not_loaded_code 113, exit 0 is Loaded, exit 113 is NotLoaded,
// exit 1 with "Could not find service" is NotLoaded, and exit 1 with "Permission denied" is
// Undetermined.
ServiceState classify_probe(const ProbeOutcome& outcome, std::string_view probe, std::int32_t not_loaded_code) {
  using K = ServiceState::Kind;
  if (const auto* err = std::get_if<std::string>(&outcome)) {
    // A probe that did not run is not a probe that said no.
    return {K::Undetermined,
            fmt::format("could not run `{}` at all ({}) — treating the service as POSSIBLY RUNNING, because a probe "
                        "that did not run is not a probe that said no",
                        probe, *err)};
  }
  const auto& ran = std::get<ProbeRan>(outcome);
  // No exit code means the process ended without giving one. This has to come before the
  // comparisons below, which dereference the optional.
  if (!ran.code) return {K::Undetermined, fmt::format("`{}` was killed by a signal before it answered", probe)};
  if (*ran.code == 0) return {K::Loaded, {}};
  if (*ran.code == not_loaded_code) return {K::NotLoaded, {}};
  // A fallback for a probe that reports a missing service in words under another exit code. The
  // text is lowered first, so the search phrase itself has to stay in lower case.
  if (brelk::env::ascii_lower(ran.stderr_text).find("could not find") != std::string::npos) return {K::NotLoaded, {}};
  return {K::Undetermined,
          fmt::format("`{}` exited {} (expected 0 for loaded or {} for not-loaded); stderr: {}", probe, *ran.code,
                      not_loaded_code, one_line(ran.stderr_text))};
}

// Makes arbitrary program output fit on one line of a message: invalid UTF-8 is replaced, control
// characters become spaces, the ends are trimmed and the length is capped at 200 characters. Runs
// of spaces are not collapsed, so "a\r\nb" becomes "a", two spaces and "b".
std::string one_line(std::string_view text) {
  const std::string valid = brelk::utf8_lossy(text);
  std::string flat;
  flat.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto d = brelk::utf8_decode_at(valid, i);
    const std::size_t n = d ? d->second : 1;
    const char32_t cp = d ? d->first : 0xFFFD;
    // Covers the control characters below U+0020, DEL, and the range U+0080 to U+009F. The test is
    // on code points, not bytes, because bytes 0x80 to 0x9F also occur inside ordinary multi-byte
    // characters. A two-byte control such as U+0085 becomes a single space.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) flat.push_back(' ');
    else flat.append(valid, i, n);
    i += n;
  }
  // Trimming comes after the replacement, so a trailing newline that has become a space is removed
  // too, and output made only of line breaks is reported as "(empty)".
  const std::string_view trimmed = brelk::env::trim_whitespace(flat);
  if (trimmed.empty()) return "(empty)";
  std::size_t chars = 0, cut = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++chars) {
    // Records the byte offset where character 201 starts, so the cut falls between characters and
    // never splits one. With exactly 200 characters the loop ends before this test is true, and
    // the text is returned whole; with 201 the first 200 are kept and the ellipsis is added.
    if (chars == 200) cut = i;
    const auto d = brelk::utf8_decode_at(trimmed, i);
    i += d ? d->second : 1;
  }
  if (chars > 200) return std::string(trimmed.substr(0, cut)) + "…";
  return std::string(trimmed);
}

}  // namespace brelk_manager::subcommands::manager::commands::daemon::system
