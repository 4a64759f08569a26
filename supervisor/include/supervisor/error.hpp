// The errors every step of the supervisor's process graph returns. Each
// variant has a fixed text; callers show text() and may test kind(). What a
// failure's fixed text cannot say (which directory a principal may not pass,
// which interpreter is missing) travels beside it as causes(), shown as
// causes of the error or on a line of their own, never inside the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.hpp"

namespace vesk_supervisor::error {

class SupervisorError {
 public:
  enum class Kind : std::uint8_t {
    SpawnFailed,
    OrchestratorSpawnFailed,
    SocketWaitTimeout,
    AgentGroupNotFound,
    PoolSizeExceedsCap,
    ConfigInvalid,
    RegistrationFailed,
    IpcBindFailed,
    Io,
    OrchestratorNotReady,
    OrchestratorExited,
    EibExited,
    CaaBootstrapFailed,
    WorkloadRefused,
  };

  // "Failed to spawn {label}: {os error}"; `cause`, when known, is what the
  // error code leaves out (which directory or file the principal may not
  // pass, which interpreter is missing) and becomes the error's cause.
  static SupervisorError spawn_failed(std::string_view label, int os_error, std::string_view cause = {});
  // The same for an error that is not an errno (a path that names no
  // regular file, say), shown by brelk::os_error_text.
  static SupervisorError spawn_failed(std::string_view label, const std::error_code& error,
                                      std::string_view cause = {});
  // The same with the resolved program and how to pin it. When
  // [orchestrator] multicall_bin chose the program, a cause after `cause`
  // says so: the lookup the fixed text describes was never made.
  static SupervisorError orchestrator_spawn_failed(std::string_view label, int os_error, std::string_view program,
                                                   std::string_view cause = {}, bool from_multicall_bin = false);
  static SupervisorError socket_wait_timeout(std::string_view socket);
  static SupervisorError agent_group_not_found(std::string_view agent_id);
  static SupervisorError pool_size_exceeds_cap(std::uint8_t pool_size, std::uint8_t cap);
  // "Configuration validation failed: {text}" (a refusal of the launch).
  static SupervisorError config_invalid(std::string_view text);
  static SupervisorError registration_failed(std::string_view text);
  // "Failed to bind IPC socket {path}: {error text}".
  static SupervisorError ipc_bind_failed(std::string_view path, std::string_view error_text);
  static SupervisorError io(int os_error);
  static SupervisorError orchestrator_not_ready();
  // `status` is the exit status text (ExitStatus::text()).
  static SupervisorError orchestrator_exited(std::string_view status);
  static SupervisorError eib_exited(std::string_view status);
  static SupervisorError caa_bootstrap_failed(std::string_view text);
  static SupervisorError workload_refused(std::string_view agent_id, std::string_view reason);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // What the fixed text leaves out, outermost first; mostly empty.
  const std::vector<std::string>& causes() const { return causes_; }
  // The same error with `causes` after those it has (a plain error's
  // causes, when its message became this error's text).
  SupervisorError with_causes(const std::vector<std::string>& causes) &&;
  // `prefix` and the text as a plain error whose causes are causes().
  brelk::Error to_error(std::string_view prefix = {}) const;

 private:
  SupervisorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::vector<std::string> causes_;
};

}  // namespace vesk_supervisor::error
