// The gate over the real process.
#include <unistd.h>

#include <cstdio>

#include "common/env.hpp"
#include "manager/daemon/env_file.hpp"
#include "manager/supervisor.hpp"
#include "supervisor/entry.hpp"

namespace brelk_manager::subcommands::supervisor {

Outcome run(Args args) {
  GateHost host;
  // launchd sets this variable to the label of the job it starts; the gate compares it with the
  // user job's name.
  host.launchd_job = brelk::env::read_utf8("XPC_SERVICE_NAME");
  // The effective uid, so a process raised to root through sudo or setuid counts as root.
  host.euid = static_cast<std::uint32_t>(::geteuid());
  host.system_env_file = std::string(manager::commands::daemon::kSystemEnvFile);
  host.entry = [](Args a) { return vesk_supervisor::bin_runtime::entry::run(std::move(a)); };
  host.write_err = [](std::string_view text) {
    // Written by length, since a string_view need not end in a null byte.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return run_gate(std::move(args), host);
}

}  // namespace brelk_manager::subcommands::supervisor
