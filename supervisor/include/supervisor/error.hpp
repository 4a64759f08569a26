// The errors of the supervisor's process graph. Every step of the launch,
// the spawns and the seats fails with one SupervisorError; its display text
// is what the operator reads after "graph launch failed: ".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vesk_supervisor::error {

class SupervisorError {
 public:
  // In declaration order; the order is part of the type.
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

  // `err` is an errno value; its text is written as the rest of the system
  // writes OS errors ("… (os error N)").
  static SupervisorError spawn_failed(std::string_view label, int err);
  static SupervisorError orchestrator_spawn_failed(std::string_view label, int err, std::string_view program);
  static SupervisorError socket_wait_timeout(std::string_view socket);
  static SupervisorError agent_group_not_found(std::string_view agent_id);
  static SupervisorError pool_size_exceeds_cap(std::uint8_t pool_size, std::uint8_t cap);
  static SupervisorError config_invalid(std::string_view detail);
  static SupervisorError registration_failed(std::string_view detail);
  // `error` is the bind's own text (an OS error or a refusal of the path).
  static SupervisorError ipc_bind_failed(std::string_view path, std::string_view error);
  static SupervisorError io(int err);
  static SupervisorError io(std::string_view error_text);
  static SupervisorError orchestrator_not_ready();
  // `status` is the exit status as ExitStatus::text() writes it.
  static SupervisorError orchestrator_exited(std::string_view status);
  static SupervisorError eib_exited(std::string_view status);
  static SupervisorError caa_bootstrap_failed(std::string_view detail);
  static SupervisorError workload_refused(std::string_view agent_id, std::string_view detail);

  Kind kind() const noexcept { return kind_; }
  // The display text.
  const std::string& text() const noexcept { return text_; }
  // The errno of the variants that carry one; 0 otherwise.
  int os_error() const noexcept { return os_error_; }

 private:
  SupervisorError(Kind kind, std::string text, int os_error = 0) : kind_(kind), text_(std::move(text)), os_error_(os_error) {}
  Kind kind_;
  std::string text_;
  int os_error_;
};

}  // namespace vesk_supervisor::error
