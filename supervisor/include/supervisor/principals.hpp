// The three OS principals of an agent's process group: the credential
// principal (authenticator, TQS precompute, eager JITs, EIB), the LLM
// principal (the agent and its attach proxy) and the assembler principal.
// Their uids come from the configuration or the host's uid band; a uid that
// another agent or the shared infrastructure already uses is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "supervisor/config.hpp"
#include "supervisor/error.hpp"
#include "supervisor/sandbox.hpp"
#include "supervisor/uid_band.hpp"

namespace vesk_supervisor::graph {

using error::SupervisorError;

// One agent group's principal uids as the collision check sees them.
struct GroupPrincipals {
  std::string agent_id;
  std::optional<std::uint32_t> cred;
  std::optional<std::uint32_t> llm;
  std::optional<std::uint32_t> assembler;
};

// The sandbox records and the leases that hold their uids in the band; every
// member is absent when the per-agent principals are opted out.
//
// Nothing of the group outlives its principals: before a lease goes back
// to the band (end_and_release, or the set's drop), every process still
// running under the group's own uids is ended, whatever session or
// environment it took, so that no process is left under a uid the band may
// hand to the next principal.
struct PrincipalSet {
  std::optional<sandbox::SandboxSpec> cred;
  std::optional<sandbox::SandboxSpec> llm;
  std::optional<sandbox::SandboxSpec> assembler;
  std::optional<uid_band::PrincipalLease> cred_lease;
  std::optional<uid_band::PrincipalLease> llm_lease;
  std::optional<uid_band::PrincipalLease> assembler_lease;
  // The agent the set is for (log lines).
  std::string agent_id;
  // The group's own uids, whose every process is the group's: taken from
  // the band (a configured uid is an account the deployment keeps, which
  // may run other things), with the group's children switched to them
  // (confined), by a supervisor that may end what runs under them (root).
  std::vector<std::uint32_t> owned_uids;

  PrincipalSet() = default;
  PrincipalSet(PrincipalSet&& other) noexcept;
  PrincipalSet& operator=(PrincipalSet&& other) noexcept;
  PrincipalSet(const PrincipalSet&) = delete;
  PrincipalSet& operator=(const PrincipalSet&) = delete;
  // end_and_release.
  ~PrincipalSet();

  // The uids, for the collision check of later agents.
  GroupPrincipals principals(std::string agent_id) const;

  // Ends every process under the owned uids the set still holds
  // (brelk::process::end_uid_processes; what is left is logged at WARN on
  // the audit target), then gives the leases back to the band. Once they
  // are given back the uids are no longer the group's, and a later call
  // ends nothing.
  void end_and_release() noexcept;
};

// What resolving an agent's principals reads of the supervisor.
struct ResolveContext {
  const uid_band::UidBand& band;
  std::filesystem::path ipc_dir;
  std::optional<std::uint32_t> shared_infra_uid;   // the orchestrator's principal
  std::optional<std::uint32_t> control_plane_uid;  // as configured
  std::vector<GroupPrincipals> groups;             // the agent groups held
  // Band uids owed to agents whose keys belong to them: no other principal
  // is given one.
  std::vector<std::uint32_t> keep = {};
};

// The shared-infrastructure uids: this process's euid, the orchestrator's
// uid, the control-plane uid.
std::vector<std::uint32_t> shared_infra_uids(const ResolveContext& ctx);

// The login name of `uid` from the passwd database: nothing when it has no
// entry; the error is the lookup's errno.
std::expected<std::optional<std::string>, int> passwd_login_name(std::uint32_t uid);

// A configured cred_uid or llm_uid must name an existing account other than
// root. The error is the refusal's detail.
std::expected<void, brelk::Error> validate_supplied_principal_uid(std::uint32_t uid);

// The refusal of a required isolation posture this platform does not know
// (the value, quoted and escaped, from the posture reader's error).
SupervisorError posture_not_recognized(const brelk::Error& unknown);

// Picks the agent's principal uids and builds their sandbox records. With the
// sandbox in force the credential and assembler principals are confined
// whatever their uid came from; the LLM principal only when its uid came
// from the band (a configured llm_uid marks an agent run outside this host's
// namespaces). `kept_cred`, when given, is the band uid the agent's keys
// belong to, already held, and becomes its credential principal. Refusals
// are ConfigInvalid; leases taken before a refusal are released.
std::expected<PrincipalSet, error::SupervisorError> resolve_sandbox(
    const ResolveContext& ctx, const config::AgentConfig& agent,
    std::optional<uid_band::PrincipalLease> kept_cred = std::nullopt);

}  // namespace vesk_supervisor::graph
