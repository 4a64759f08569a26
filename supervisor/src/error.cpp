/*
 * Builds the supervisor's errors, each a kind for code to branch on and a finished sentence for
 * people to read. Underlying causes are kept apart from that sentence in an ordered list,
 * outermost first: the spawn constructors start the list and with_causes extends it. to_error then
 * turns sentence and list into one nested brelk::Error, which is the form the entry point returns
 * when a launch fails. The kind is not carried over, so code that needs it must look before
 * converting.
 */
#include "supervisor/error.hpp"

#include <fmt/format.h>

#include "common/os_error.hpp"

namespace vesk_supervisor::error {

// For callers that hold an errno value; the overload below does the same for a std::error_code. An
// empty `cause` adds no entry, which keeps blank layers out of the converted error.
SupervisorError SupervisorError::spawn_failed(std::string_view label, int os_error, std::string_view cause) {
  SupervisorError e{Kind::SpawnFailed, fmt::format("Failed to spawn {}: {}", label, brelk::os_error_text(os_error))};
  if (!cause.empty()) e.causes_.emplace_back(cause);
  return e;
}

SupervisorError SupervisorError::spawn_failed(std::string_view label, const std::error_code& error,
                                              std::string_view cause) {
  SupervisorError e{Kind::SpawnFailed, fmt::format("Failed to spawn {}: {}", label, brelk::os_error_text(error))};
  if (!cause.empty()) e.causes_.emplace_back(cause);
  return e;
}

// The message lists the usual resolution order, which does not apply when the program came from
// multicall_bin. In that case a further cause is added after the caller's own, to correct the
// advice.
SupervisorError SupervisorError::orchestrator_spawn_failed(std::string_view label, int os_error,
                                                           std::string_view program, std::string_view cause,
                                                           bool from_multicall_bin) {
  SupervisorError e{Kind::OrchestratorSpawnFailed,
                    fmt::format("Failed to spawn {}: {} (resolved exec target: {}). Resolution tried, in order: "
                                "[orchestrator] orch_bin, then a sibling of the supervisor binary, then $PATH. Pin it "
                                "with `orch_bin = \"/abs/path/to/vesk-unseal-orch\"` under [orchestrator].",
                                label, brelk::os_error_text(os_error), program)};
  if (!cause.empty()) e.causes_.emplace_back(cause);
  if (from_multicall_bin)
    e.causes_.emplace_back(
        "this program is [orchestrator] multicall_bin, which is used as set: orch_bin, the sibling and $PATH are not "
        "consulted while it is set, so it is multicall_bin that must name a program the orchestrator's principal "
        "can reach");
  return e;
}

// Callable only on an expiring object, so it can be chained onto a factory call: the list grows in
// place and the object is moved out. New causes go behind the existing ones and so end up further
// in.
SupervisorError SupervisorError::with_causes(const std::vector<std::string>& causes) && {
  causes_.insert(causes_.end(), causes.begin(), causes.end());
  return std::move(*this);
}

// The prefix goes in front of the outermost sentence only. The object itself is not changed, so it
// can be converted more than once.
brelk::Error SupervisorError::to_error(std::string_view prefix) const {
  std::string message = std::string(prefix) + text_;
  if (causes_.empty()) return brelk::Error(std::move(message));
  // Built from the innermost cause outwards, each wrapped by the one above.
  brelk::Error e(causes_.back());
  // Starts one past the last cause, which already forms the core. With causes {A, B}, the core is
  // B, A is wrapped around it, and the message goes on as the outermost layer.
  for (auto c = causes_.rbegin() + 1; c != causes_.rend(); ++c) e = std::move(e).context(*c);
  return std::move(e).context(std::move(message));
}

SupervisorError SupervisorError::socket_wait_timeout(std::string_view socket) {
  return {Kind::SocketWaitTimeout, fmt::format("Socket wait timeout for {}", socket)};
}

SupervisorError SupervisorError::agent_group_not_found(std::string_view agent_id) {
  return {Kind::AgentGroupNotFound, fmt::format("Agent group {} not found", agent_id)};
}

// fmt prints an unsigned 8-bit value as a number, not as a character, so no cast is needed.
SupervisorError SupervisorError::pool_size_exceeds_cap(std::uint8_t pool_size, std::uint8_t cap) {
  return {Kind::PoolSizeExceedsCap, fmt::format("Pool size {} exceeds policy cap {}", pool_size, cap)};
}

SupervisorError SupervisorError::config_invalid(std::string_view text) {
  return {Kind::ConfigInvalid, fmt::format("Configuration validation failed: {}", text)};
}

SupervisorError SupervisorError::registration_failed(std::string_view text) {
  return {Kind::RegistrationFailed, fmt::format("Registration failed: {}", text)};
}

SupervisorError SupervisorError::ipc_bind_failed(std::string_view path, std::string_view error_text) {
  return {Kind::IpcBindFailed, fmt::format("Failed to bind IPC socket {}: {}", path, error_text)};
}

// Takes the errno value as an argument instead of reading errno here, where a call made in between
// could have changed it.
SupervisorError SupervisorError::io(int os_error) {
  return {Kind::Io, fmt::format("IO error: {}", brelk::os_error_text(os_error))};
}

SupervisorError SupervisorError::orchestrator_not_ready() { return {Kind::OrchestratorNotReady, "Orchestrator not ready"}; }

// Kept distinct from socket_wait_timeout, because a dead process calls for reading its log and not
// for a longer wait. `status` is inserted as given.
SupervisorError SupervisorError::orchestrator_exited(std::string_view status) {
  return {Kind::OrchestratorExited,
          fmt::format("the orchestrator exited while the supervisor was waiting for it to become ready ({}) — it "
                      "never wrote its readiness sentinel. This is NOT a timeout: the process is gone. Its own error "
                      "is above this line, or in the daemon log.",
                      status)};
}

SupervisorError SupervisorError::eib_exited(std::string_view status) {
  return {Kind::EibExited,
          fmt::format("the EIB exited within its startup grace window ({}) — it never got the chance to accept a "
                      "connection. This is NOT a timeout: the process is gone, most likely because it failed to "
                      "bind eib-supervisor.sock. Its own error is above this line, or in the daemon log.",
                      status)};
}

SupervisorError SupervisorError::caa_bootstrap_failed(std::string_view text) {
  return {Kind::CaaBootstrapFailed, fmt::format("CAA bootstrap failed: {}", text)};
}

SupervisorError SupervisorError::workload_refused(std::string_view agent_id, std::string_view reason) {
  return {Kind::WorkloadRefused,
          fmt::format("agent {}: workload config-consistency check refused to spawn: {}", agent_id, reason)};
}

}  // namespace vesk_supervisor::error
