// Role entries: each role's daemon or command, picked by the dispatcher.
#include <fmt/format.h>

#include "assembler_bin/runtime.hpp"
#include "auth_bin/runtime.hpp"
#include "eib_bin/runtime.hpp"
#include "manager/class_command.hpp"
#include "manager/dispatch.hpp"
#include "manager/manager_command.hpp"
#include "manager/sdk.hpp"
#include "manager/supervisor.hpp"
#include "mcp_attach_proxy/run.hpp"
#include "tqs_jit_bin/runtime.hpp"
#include "tqs_precompute_bin/runtime.hpp"
#include "unseal_orch_bin/entry.hpp"

namespace brelk_manager {

namespace {


Outcome authenticator(Args a) { return vesk_auth_bin::runtime::run_authenticator(std::move(a)); }
Outcome tqs_precompute(Args a) { return vesk_tqs_precompute_bin::runtime::run(std::move(a)); }
Outcome tqs_jit(Args a) { return vesk_tqs_jit_bin::runtime::run(std::move(a)); }
Outcome assembler(Args a) { return vesk_assembler_bin::runtime::run(std::move(a)); }
Outcome eib(Args a) { return vesk_eib_bin::runtime::run_eib(std::move(a)); }
// Element 0 is the program name ("vesk-supervisor" when the role was picked
// by the first argument). The service-scope gate comes first.
Outcome supervisor(Args a) { return subcommands::supervisor::run(std::move(a)); }
Outcome unseal_orch(Args a) { return vesk_unseal_orch_bin::run(std::move(a)); }
Outcome manager(Args a) { return subcommands::manager::dispatch(std::move(a)); }
Outcome sdk(Args a) { return subcommands::sdk::dispatch(std::move(a)); }
// Installs no log writer: under stdio, standard output carries the session.
Outcome mcp(Args a) {
  auto done = vesk_mcp_attach_proxy::server::run_attach_proxy(a);
  if (!done) return std::unexpected(std::move(done.error()));
  return 0;
}
Outcome class_cmd(Args a) { return subcommands::class_::run(std::move(a)); }

Entry overrides[11] = {};

}  // namespace

void override_entry_for_testing(Role role, Entry entry) { overrides[static_cast<int>(role)] = entry; }

Entry entry_for(Role role) {
  if (Entry e = overrides[static_cast<int>(role)]) return e;
  switch (role) {
    case Role::Authenticator: return authenticator;
    case Role::TqsPrecompute: return tqs_precompute;
    case Role::TqsJit: return tqs_jit;
    case Role::Assembler: return assembler;
    case Role::Eib: return eib;
    case Role::Supervisor: return supervisor;
    case Role::UnsealOrch: return unseal_orch;
    case Role::Manager: return manager;
    case Role::Sdk: return sdk;
    case Role::Mcp: return mcp;
    case Role::Class: return class_cmd;
  }
  return class_cmd;
}

}  // namespace brelk_manager
