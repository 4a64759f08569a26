/*
 * Chooses the uids an agent's cred, llm and assembler principals run under and builds a sandbox
 * spec for each. resolve_sandbox reads the opt-out controls, obtains three uids through pick_uid,
 * refuses those already used by other groups or shared infrastructure, and returns a PrincipalSet
 * holding specs and leases together. The set owns the leases: it ends processes under the uids it
 * recorded and then gives the leases back, whether through destruction, move assignment or a
 * direct call. A failure before that return drops the leases gathered so far.
 */
#include "supervisor/principals.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/uid_processes.hpp"
#include "common/utf8.hpp"
#include "proc_hardening/env.hpp"
#include "proc_hardening/harden.hpp"
#include "proc_hardening/socket.hpp"
#include "supervisor/launch_commands.hpp"

namespace vesk_supervisor::graph {
namespace principals_detail {
namespace {

using brelk::log::field;

// One principal while it is being resolved.
struct Pick {
  std::uint32_t uid = 0;
  // True for a uid taken from the configuration. Such a uid is left out of owned_uids, and an llm
  // principal with one is not confined.
  bool provided = false;
  // Keeps the uid claimed while the others are resolved; it is moved into the PrincipalSet at the
  // end, or destroyed with the Pick when a later step fails.
  std::optional<uid_band::PrincipalLease> lease;
};

// A configured uid is validated and then reserved in the band; without one the band allocates.
// Both ways return a lease, so the caller releases them alike. field_name is used in refusals of a
// configured uid, band_label in the allocation path.
std::expected<Pick, SupervisorError> pick_uid(const ResolveContext& ctx, const config::AgentConfig& agent,
                                              std::optional<std::uint32_t> configured, std::string_view field_name,
                                              std::string_view band_label) {
  if (configured) {
    auto refuse = [&](const std::string& why) {
      return SupervisorError::config_invalid(fmt::format("agent {}: {} {}: {}", agent.agent_id, field_name,
                                                         *configured, why));
    };
    if (auto ok = validate_supplied_principal_uid(*configured); !ok)
      return std::unexpected(refuse(ok.error().message()));
    auto lease = ctx.band.reserve(*configured);
    if (!lease) return std::unexpected(refuse(lease.error().text()));
    return Pick{*configured, true, std::move(*lease)};
  }
  // The directory the group gives this principal, if any: a start after a
  // kill gives it to the uid that still owns it.
  std::vector<std::filesystem::path> places;
  // The assembler passes no place, so its allocation has no earlier directory owner to go by.
  if (band_label == "cred" || band_label == "llm")
    places.push_back(uid_band::record_place(ctx.ipc_dir / agent.agent_id / std::string(band_label)));
  auto lease = ctx.band.allocate_lease(ctx.keep, places);
  if (!lease)
    return std::unexpected(
        SupervisorError::config_invalid(fmt::format("uid_band {}: {}", band_label, lease.error().text())));
  const auto uid = lease->uid();
  return Pick{uid, false, std::move(*lease)};
}

std::string path_debug(const std::filesystem::path& p) { return brelk::quoted(brelk::utf8_lossy(p.native())); }

}  // namespace
}  // namespace principals_detail

using namespace principals_detail;

// The leases go through std::exchange because a moved-from optional stays engaged, holding a
// moved-from lease. Emptying them together with owned_uids leaves other's destructor no process to
// end and no lease to reset.
PrincipalSet::PrincipalSet(PrincipalSet&& other) noexcept
    : cred(std::move(other.cred)),
      llm(std::move(other.llm)),
      assembler(std::move(other.assembler)),
      cred_lease(std::exchange(other.cred_lease, std::nullopt)),
      llm_lease(std::exchange(other.llm_lease, std::nullopt)),
      assembler_lease(std::exchange(other.assembler_lease, std::nullopt)),
      agent_id(std::move(other.agent_id)),
      owned_uids(std::exchange(other.owned_uids, {})) {}

PrincipalSet& PrincipalSet::operator=(PrincipalSet&& other) noexcept {
  if (this != &other) {
    // This set's own processes and leases are finished with first, while its members still
    // describe them; the assignments below overwrite the uids and the agent id used in the log
    // line. The self-assignment test keeps a set from ending its own group.
    end_and_release();
    cred = std::move(other.cred);
    llm = std::move(other.llm);
    assembler = std::move(other.assembler);
    cred_lease = std::exchange(other.cred_lease, std::nullopt);
    llm_lease = std::exchange(other.llm_lease, std::nullopt);
    assembler_lease = std::exchange(other.assembler_lease, std::nullopt);
    agent_id = std::move(other.agent_id);
    owned_uids = std::exchange(other.owned_uids, {});
  }
  return *this;
}

PrincipalSet::~PrincipalSet() { end_and_release(); }

// Ends what runs under the owned uids, then drops the leases. A second call finds the leases
// empty, so held fails for each uid and nothing is ended; destruction after an explicit call
// therefore does nothing more.
void PrincipalSet::end_and_release() noexcept {
  // Only while the group still holds the uid: once given back, the band may
  // hand it to the next principal (a start that waited for this stop), whose
  // processes are not this group's to end.
  const auto held = [&](std::uint32_t uid) {
    for (const auto* lease : {&cred_lease, &llm_lease, &assembler_lease})
      if (*lease && (*lease)->uid() == uid) return true;
    return false;
  };
  for (const auto uid : owned_uids) {
    if (!held(uid)) continue;
    try {
      if (auto ended = brelk::process::end_uid_processes(uid); !ended)
        brelk::log::warn(brelk::log::kAuditTarget,
                         "processes of an agent's principal outlived its group's stop; its uid stays unused while "
                         "they run",
                         {field("agent", agent_id), field("uid", uid), field("error", ended.error().message())});
    } catch (...) {
      // Ending never fails here; only the log line can (no memory for it).
    }
  }
  // Released after the loop: held reads these leases, and a uid given back earlier could be
  // reassigned while its old processes were still being ended.
  cred_lease.reset();
  llm_lease.reset();
  assembler_lease.reset();
}

// A spec that is absent becomes an absent uid, so a set made under the shared-uid opt-out reports
// three empty roles and cannot match in resolve_sandbox's comparison with other groups.
GroupPrincipals PrincipalSet::principals(std::string agent_id) const {
  auto uid_of = [](const std::optional<sandbox::SandboxSpec>& s) {
    return s ? std::optional<std::uint32_t>(s->uid) : std::nullopt;
  };
  return {std::move(agent_id), uid_of(cred), uid_of(llm), uid_of(assembler)};
}

// The supervisor's own effective uid is in the list even when neither optional uid is set.
// Duplicates are kept, which does not matter to the membership test.
std::vector<std::uint32_t> shared_infra_uids(const ResolveContext& ctx) {
  std::vector<std::uint32_t> out{::geteuid()};
  if (ctx.shared_infra_uid) out.push_back(*ctx.shared_infra_uid);
  if (ctx.control_plane_uid) out.push_back(*ctx.control_plane_uid);
  return out;
}

// Has three outcomes: an errno value when the lookup failed, an empty optional when no entry
// exists, and otherwise the name, which is an empty string if the entry carries a null one.
// Callers must test both layers.
std::expected<std::optional<std::string>, int> passwd_login_name(std::uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // The buffer grows from 16384 to 65536, 262144 and 1048576 bytes; ERANGE at that last size is
    // returned as an error instead of growing further.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != 0) return std::unexpected(rc);
    break;
  }
  if (found == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>(found->pw_name ? found->pw_name : "");
}

SupervisorError posture_not_recognized(const brelk::Error& unknown) {
  return SupervisorError::config_invalid(fmt::format(
      "VESK_REQUIRED_ISOLATION_POSTURE={} is not recognized (ADR-0049 D49-7: `windows-hardened` is a Windows-only "
      "value and is deliberately unrecognized on other platforms)",
      brelk::env::quote_escaped(unknown.message())));
}

// pick_uid applies this to configured uids, not to those the band allocates. Root is refused
// before the passwd lookup, which would normally find it. A failed lookup is refused just as a
// missing entry is, with a different message.
std::expected<void, brelk::Error> validate_supplied_principal_uid(std::uint32_t uid) {
  if (uid == 0)
    return std::unexpected(brelk::Error(
        "uid 0 names root. A supplied cred_uid/llm_uid must not be able to steer this supervisor's own root chown "
        "(create_principal_dir) or the orchestrator's unseal peer-cred gate onto its own principal."));
  auto name = passwd_login_name(uid);
  if (!name)
    return std::unexpected(brelk::Error(fmt::format(
        "uid {}: could not read the passwd database to confirm this uid exists ({}). Refusing to hand a chown or an "
        "unseal-gate entry to an unverifiable principal.",
        uid, brelk::os_error_text(name.error()))));
  if (!*name)
    return std::unexpected(brelk::Error(fmt::format(
        "uid {} has no passwd entry on this host — refusing to let a uid that names no principal become a "
        "directory owner (create_principal_dir) or an unseal peer-cred gate entry.",
        uid)));
  return {};
}

// kept_cred is a lease carried over by the caller; it takes the place of both the configured
// cred_uid and a fresh allocation. Under the shared-uid opt-out it is not used and is destroyed
// with the parameter.
std::expected<PrincipalSet, SupervisorError> resolve_sandbox(const ResolveContext& ctx,
                                                             const config::AgentConfig& agent,
                                                             std::optional<uid_band::PrincipalLease> kept_cred) {
  auto shared_enforced = vesk_proc_hardening::control_enforced(brelk::vars::VESK_DEV_ALLOW_SHARED_UID);
  if (!shared_enforced) return std::unexpected(SupervisorError::config_invalid(shared_enforced.error().message()));
  if (!*shared_enforced) {
    brelk::log::warn(brelk::log::kAuditTarget,
                     "per-agent OS PRINCIPAL opted out (VESK_DEV_ALLOW_SHARED_UID=1) — every agent                  "
                     "runs as the same UID, so SO_PEERCRED/DACL checks cannot distinguish one agent                  "
                     "from another and the unseal peer-cred gate is self-satisfying. Dev only; this                  "
                     "is REFUSED under VESK_PRODUCTION_MODE",
                     {field("agent", agent.agent_id), field("control", brelk::vars::VESK_DEV_ALLOW_SHARED_UID)});
    // No specs, leases or owned uids: the uid checks below are skipped, and destroying this set
    // ends no process.
    return PrincipalSet{};
  }
  auto sandbox_enforced = vesk_proc_hardening::control_enforced(brelk::vars::VESK_DEV_ALLOW_NO_SANDBOX);
  if (!sandbox_enforced) return std::unexpected(SupervisorError::config_invalid(sandbox_enforced.error().message()));
  const bool enforced = *sandbox_enforced;
  const auto infra = shared_infra_uids(ctx);

  // Braced initialisers are evaluated left to right, so uid() is read before kept_cred is moved
  // from. The pick counts as not provided, which makes it eligible for owned_uids.
  auto cred = kept_cred ? std::expected<Pick, SupervisorError>(Pick{kept_cred->uid(), false, std::move(kept_cred)})
                       : pick_uid(ctx, agent, agent.cred_uid, "cred_uid", "cred");
  if (!cred) return std::unexpected(cred.error());
  auto llm = pick_uid(ctx, agent, agent.llm_uid, "llm_uid", "llm");
  if (!llm) return std::unexpected(llm.error());
  auto assembler = pick_uid(ctx, agent, std::nullopt, "assembler_uid", "assembler");
  if (!assembler) return std::unexpected(assembler.error());

  brelk::log::info(
      kGraphLogTarget,
      "resolved the per-agent principal UIDs (cred, llm and assembler are pairwise distinct per D-24-5 / issue #507 "
      "half B)",
      {field("agent", agent.agent_id), field("cred_uid", cred->uid), field("llm_uid", llm->uid),
       field("assembler_uid", assembler->uid), field("cred_provided", cred->provided),
       field("llm_provided", llm->provided)});

  struct Candidate {
    std::string_view field_name;
    std::uint32_t uid;
  };
  const Candidate candidates[] = {{"cred_uid", cred->uid}, {"llm_uid", llm->uid}, {"assembler_uid", assembler->uid}};
  for (const auto& c : candidates) {
    for (const auto& group : ctx.groups) {
      const std::pair<std::string_view, std::optional<std::uint32_t>> theirs[] = {
          {"cred", group.cred}, {"llm", group.llm}, {"assembler", group.assembler}};
      for (const auto& [role, uid] : theirs) {
        if (uid && *uid == c.uid)
          return std::unexpected(SupervisorError::config_invalid(fmt::format(
              "agent {}: {} = {} is already the {} principal of agent {}. Two agents on one OS principal means each "
              "can pass the other's unseal SO_PEERCRED gate — the orchestrator's per-uuid peer map would name the "
              "same uid for both. Refusing to launch.",
              agent.agent_id, c.field_name, c.uid, role, group.agent_id)));
      }
    }
    if (std::ranges::find(infra, c.uid) != infra.end()) {
      brelk::log::error(brelk::log::kAuditTarget, "refusing to launch: a per-agent principal collides with shared infra",
                        {field("agent", agent.agent_id), field("field", c.field_name), field("uid", c.uid),
                         field("shared_infra", fmt::format("{}", infra))});
      return std::unexpected(SupervisorError::config_invalid(fmt::format(
          "agent {}: {} = {} collides with a shared-infra principal (this supervisor, the orchestrator, or the "
          "control plane — see the vesk.audit.security log for which). A per-agent principal equal to one of those "
          "can reach that principal's sockets, including every agent's auth-control.sock, which mints IK_i under a "
          "caller-chosen agent_id and approves CIBA step-ups. Refusing to launch.",
          agent.agent_id, c.field_name, c.uid)));
    }
  }

  // The agent id becomes one directory name under the IPC directory and
  // nothing else.
  const auto root = ctx.ipc_dir / agent.agent_id;
  // A slash is refused wherever it stands: a leading one would make the path join discard ipc_dir,
  // and an inner one would name a nested directory.
  const bool one_component = !agent.agent_id.empty() && agent.agent_id != "." && agent.agent_id != ".." &&
                             agent.agent_id.find('/') == std::string::npos;
  if (!one_component)
    return std::unexpected(SupervisorError::config_invalid(
        fmt::format("sandbox_root {} escapes ipc_dir {} (agent_id={})", path_debug(root), path_debug(ctx.ipc_dir),
                    brelk::quoted(agent.agent_id))));
  std::optional<std::filesystem::path> egress;
  if (enforced) {
    egress = root / "egress-broker.sock";
  } else {
    brelk::log::warn(kGraphLogTarget,
                     "per-agent SANDBOX opted out (VESK_DEV_ALLOW_NO_SANDBOX=1) — the per-agent OS principal is still "
                     "applied; only the OS confinement hook is skipped",
                     {field("agent", agent.agent_id)});
  }

  auto posture = vesk_proc_hardening::required_posture();
  if (!posture) return std::unexpected(posture_not_recognized(posture.error()));
  const bool microvm = *posture == vesk_proc_hardening::Posture::Microvm;

  auto spec = [&](std::uint32_t uid, bool confine) {
    return sandbox::SandboxSpec{infra, egress, uid, confine, microvm, enforced};
  };
  PrincipalSet out;
  // Key-holding daemons are confined under their uid wherever it came from.
  out.cred = spec(cred->uid, enforced);
  // A configured llm uid is not confined even when the sandbox is enforced: enforced true and
  // provided true give confine false, while a band uid gives true.
  out.llm = spec(llm->uid, enforced && !llm->provided);
  out.assembler = spec(assembler->uid, enforced);
  out.cred_lease = std::move(cred->lease);
  out.llm_lease = std::move(llm->lease);
  out.assembler_lease = std::move(assembler->lease);
  out.agent_id = agent.agent_id;
  // The uids the stop ends every process of: only a root supervisor can,
  // and only band uids its confined children were switched to are the
  // group's alone (the collision checks above keep them apart from the
  // shared infrastructure's and other agents').
  if (vesk_proc_hardening::own_euid() == 0) {
    const std::pair<const Pick*, const std::optional<sandbox::SandboxSpec>*> owned[] = {
        {&*cred, &out.cred}, {&*llm, &out.llm}, {&*assembler, &out.assembler}};
    // With the sandbox enforced and a configured llm_uid, for example, the list can hold cred and
    // assembler but not llm. With the sandbox opted out confine is false throughout, so the list
    // stays empty.
    for (const auto& [pick, made] : owned)
      if (!pick->provided && uid_band::in_band(pick->uid) && *made && (*made)->confine)
        out.owned_uids.push_back(pick->uid);
  }
  return out;
}

}  // namespace vesk_supervisor::graph
