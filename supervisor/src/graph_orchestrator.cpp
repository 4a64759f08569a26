// The unseal orchestrator's command: its program, its environment and the
// unseal listeners it inherits.
#include <cerrno>
#include <optional>
#include <string>

#include "common/env_names.hpp"
#include "proc_hardening/harden.hpp"
#include "proc_hardening/socket.hpp"
#include "supervisor/exec_reach.hpp"
#include "supervisor/launch_commands.hpp"
#include "supervisor/principals.hpp"
#include "supervisor/graph.hpp"
#include "supervisor/sandbox.hpp"

namespace vesk_supervisor::graph {

// Builds the orchestrator's command, starts it under the sandbox and returns the child for the
// caller to own. Configuration and identities travel as environment variables; each unseal
// listener travels as an open descriptor, named by number in one of those variables. The listeners
// are only borrowed and must stay open until the spawn returns. An unrecognised posture or a
// failed spawn comes back as an error, and listener marks are passed on only once a child pid
// exists.
std::expected<SpawnedChild, SupervisorError> spawn_orchestrator(const config::OrchestratorConfig& orchestrator,
                                                                const std::string& employee_id,
                                                                const std::string& org_id,
                                                                const std::string& auth_uuids,
                                                                const std::string& peer_uids,
                                                                std::optional<std::uint32_t> shared_infra_uid,
                                                                const std::vector<UnsealListener>& listeners) {
  std::string program;
  std::vector<std::string> args;
  // A configured multicall binary takes precedence: orch_bin is then not consulted, and the first
  // argument selects the role.
  if (orchestrator.multicall_bin) {
    program = orchestrator.multicall_bin->string();
    args.emplace_back("unseal-orch");
  } else {
    program = config::resolve_orchestrator_program(orchestrator.orch_bin).string();
  }
  brelk::process::Command command(program);
  for (auto& a : args) command.arg(a);
  command.env(brelk::vars::VESK_ORCH_SOCKET_DIR, orchestrator.socket_dir.string())
      .env(brelk::vars::BRELK_IDP_ENDPOINT, orchestrator.idp_endpoint)
      .env(brelk::vars::VESK_ORCH_ZEROIZE_TIMER, std::to_string(orchestrator.zeroize_timer_secs))
      .env(brelk::vars::VESK_EMPLOYEE_ID, employee_id)
      .env(brelk::vars::BRELK_ORG_ID, org_id)
      .env(brelk::vars::VESK_ORCH_AUTH_UUIDS, auth_uuids)
      .env(brelk::vars::VESK_ORCH_AUTH_UUID_PEER_UIDS, peer_uids);
  // Builds comma-separated uuid:fd pairs: listeners "ab" on 7 and "cd" on 9 give "ab:7,cd:9". Text
  // and handed-over descriptor must carry the same number. With no listeners the variable is still
  // set, but empty.
  std::string fds;
  for (const auto& l : listeners) {
    if (!fds.empty()) fds += ',';
    fds += l.uuid_hex + ":" + std::to_string(l.listener.fd());
    command.hand_over(l.listener.fd());
  }
  command.env(brelk::vars::VESK_ORCH_UNSEAL_LISTENER_FDS, fds);
  // Comes after the last env call, so it acts on the complete set of variables.
  strip_role_secrets(command, ChildRole::Orchestrator);

  std::vector<std::uint32_t> infra{vesk_proc_hardening::own_euid()};
  if (shared_infra_uid) infra.push_back(*shared_infra_uid);
  // Read before the spawn, so an unrecognised posture returns with no child to reap.
  auto posture = vesk_proc_hardening::required_posture();
  if (!posture) return std::unexpected(posture_not_recognized(posture.error()));
  auto child = sandbox::spawn_shared_infra(command, shared_infra_uid, infra,
                                           *posture == vesk_proc_hardening::Posture::Microvm);
  if (!child) {
    // A refusal names only its code: say which directory or file on the way
    // to the program the orchestrator's principal may not pass.
    std::optional<std::string> cause;
    // Only EACCES leads to a search of the path; any other code is reported with an empty cause.
    if (child.error() == EACCES) cause = exec_obstacle(program, principal_of(command));
    return std::unexpected(
        SupervisorError::orchestrator_spawn_failed("orchestrator", child.error(), program, cause.value_or(""),
                                                   orchestrator.multicall_bin.has_value()));
  }
  // The unseal paths stay marked as listened on while the orchestrator
  // runs, though the caller closes our copies.
  for (const auto& l : listeners) vesk_proc_hardening::keep_mark_for_child(l.listener, child->pid());
  return std::move(*child);
}

}  // namespace vesk_supervisor::graph
