// Service scopes and the service's state: the scope marker and admission of
// the supervisor role's gate, the refusals of --system and of a root user
// install, and the classification of the unit probe of `daemon status`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brelk_manager::subcommands::manager::commands::daemon::system {

enum class Scope { User, System };
std::string_view scope_name(Scope scope);  // "user" / "system"

inline constexpr std::string_view kUserJob = "com.brelk.agent";
inline constexpr std::string_view kSystemJob = "com.brelk.agent.system";

struct ScopeEvidence {
  std::optional<std::string> launchd_job{};  // XPC_SERVICE_NAME, when set and UTF-8
  std::optional<Scope> marker{};             // --daemon-scope

  // The job name is present, not empty and not "0".
  bool launchd_managed() const;
  // launchd-managed, and not the user job: launchd respawns a failed job, so a
  // refusal there exits 0 to be read instead of repeated.
  bool clean_exit_is_honoured() const;
  // "{marker part}; {launchd part}".
  std::string summary() const;
};

struct MarkerError {
  enum class Kind { MissingValue, NotAScope, GivenTwice };
  Kind kind = Kind::MissingValue;
  std::string value{};                          // NotAScope
  Scope first = Scope::User, second = Scope::User;  // GivenTwice
  std::string text() const;
};

// Removes every `--daemon-scope <v>` and `--daemon-scope=<v>` from `args`
// (element 0 included) and returns the declared scope. On an error `args` is
// left as it was.
std::expected<std::optional<Scope>, MarkerError> take_scope_marker(std::vector<std::string>& args);

struct PrivilegeRefusal {
  Scope scope = Scope::System;
  std::uint32_t euid = 0;
  std::string text() const;
};

struct ServeRefusal {
  enum class Kind { Privilege, RootWithoutScope, ScopeConflict, Marker };
  Kind kind = Kind::Privilege;
  ScopeEvidence evidence{};         // Privilege
  PrivilegeRefusal privilege{};   // Privilege
  std::string label{};              // RootWithoutScope, ScopeConflict
  Scope declared = Scope::User;   // ScopeConflict
  MarkerError marker{};           // Marker
  std::string text() const;
};

// The admitted scope, or a refusal with its clean-exit decision.
std::expected<Scope, std::pair<ServeRefusal, bool>> serve_admission(const ScopeEvidence& evidence, bool not_root,
                                                                    std::uint32_t euid);

// --- daemon verbs --------------------------------------------------------

// The verb a --system refusal names.
enum class DaemonVerb { Install, Uninstall, Start, Stop, Status, Logs };
std::string_view verb_word(DaemonVerb verb);

struct UnsupportedScope {
  std::string os{};
  DaemonVerb verb = DaemonVerb::Status;
  std::string text() const;
};

struct UserScopeAsRoot {
  std::string text() const;
};

// The unit probe's outcome: it could not be started (the OS error's text),
// or it ran (its exit code, absent after a signal, and its standard error).
struct ProbeRan {
  std::optional<std::int32_t> code{};
  std::string stderr_text{};
};
using ProbeOutcome = std::variant<std::string, ProbeRan>;

struct ServiceState {
  enum class Kind { Loaded, NotLoaded, Undetermined };
  Kind kind = Kind::Undetermined;
  std::string reason{};  // Undetermined
  std::string text() const;
};

ServiceState classify_probe(const ProbeOutcome& outcome, std::string_view probe, std::int32_t not_loaded_code);

// The text as one bounded line: controls become spaces, the ends are trimmed,
// "(empty)" for nothing left, and at most 200 characters then "…".
std::string one_line(std::string_view text);

}  // namespace brelk_manager::subcommands::manager::commands::daemon::system
