// The service-scope gate of the `supervisor` role: it decides which scope the
// process serves (user or system) from the --daemon-scope marker, the launchd
// job name and the effective uid, refuses every combination that disagrees,
// applies the operator environment file where the scope calls for it, and
// only then enters the supervisor with the marker removed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "manager/daemon/system.hpp"
#include "manager/dispatch.hpp"

namespace brelk_manager::subcommands::supervisor {

namespace daemon_system = manager::commands::daemon::system;

// What the gate reads from the process and calls; run() fills it with the
// real ones, tests substitute their own.
struct GateHost {
  std::optional<std::string> launchd_job;  // XPC_SERVICE_NAME
  std::uint32_t euid = 0;
  std::string system_env_file;            // /etc/brelk/agent.env
  std::function<Outcome(Args)> entry;     // the supervisor entry
  std::function<void(std::string_view)> write_err;
};

// The gate over `host`; `args` is the role's vector, the program name first.
Outcome run_gate(Args args, const GateHost& host);

// The gate over the real process: XPC_SERVICE_NAME, geteuid(), standard
// error, and the supervisor entry. Runs before any thread exists, since it
// may change the process environment.
Outcome run(Args args);

// Ends a refused start: with `clean_exit` the message, a line break and the
// launchd note go to standard error and the status is 0; otherwise the
// message is returned as the error.
Outcome fail_to_start(std::string_view message, bool clean_exit,
                      const std::function<void(std::string_view)>& write_err);
Outcome refuse(const daemon_system::ServeRefusal& refusal, bool clean_exit,
               const std::function<void(std::string_view)>& write_err);

}  // namespace brelk_manager::subcommands::supervisor
