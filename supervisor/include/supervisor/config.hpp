// The agent host's configuration: the records the supervisor's TOML file is
// read into, and the helpers the supervisor's launch and spawn code share
// with the loader.
//
// Every record is a plain copyable value: a copy is independent of the
// original (texts, lists and nested records are copied; only the read-only
// settings snapshot is shared).
// The records are made once by the loader (supervisor/config_loader.hpp) and
// only read afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/env_snapshot.hpp"
#include "common/uuid.hpp"

namespace vesk_supervisor::config {

// The path the configuration is read from when no variable names one.
inline constexpr std::string_view kDefaultConfigPath = "/etc/brelk/vesk/config.toml";
// The standard name of the unseal orchestrator's own program.
inline constexpr std::string_view kOrchestratorProgram = "vesk-unseal-orch";
// The one cap on an agent's seat pool and on its assemblers.
inline constexpr unsigned kPoolLimit = 8;

// An agent's external identity broker (the `eib` table).
struct EibConfig {
  std::string eib_bin;
  std::filesystem::path state_dir;
  std::optional<std::uint32_t> authenticator_uid;
  std::optional<std::uint32_t> assembler_uid;
  std::optional<std::uint32_t> supervisor_uid;
};

// An agent's MCP attach proxy (the `attach` table).
struct AttachConfig {
  std::string attach_bin;
};

// One `[[agents]]` entry.
struct AgentConfig {
  std::string agent_id;
  brelk::Uuid auth_uuid;
  std::optional<std::string> subject_user_id;
  bool auto_register = true;
  std::string agent_class;
  std::uint8_t pool_size = 0;
  std::uint8_t max_assemblers = 0;
  std::optional<std::filesystem::path> multicall_bin;
  std::string auth_bin;
  std::string tqs_precompute_bin;
  std::string tqs_jit_bin;
  std::string assembler_bin;
  std::string agent_bin;
  std::optional<EibConfig> eib;
  std::optional<AttachConfig> attach;
  std::optional<std::uint32_t> cred_uid;
  std::optional<std::uint32_t> llm_uid;
  std::optional<std::uint32_t> subject_os_uid;
  std::optional<std::string> class_manifest_path;
  std::optional<std::string> workload_image_digest;
  std::vector<std::string> env_passthrough;
};

// One `[[agent_templates]]` entry: how an agent of one class is run, without
// the keys that identify one agent. Only validated; nothing is started from
// a template.
struct AgentTemplate {
  std::string agent_class;
  std::optional<std::filesystem::path> multicall_bin;
  std::string auth_bin;
  std::string tqs_precompute_bin;
  std::string tqs_jit_bin;
  std::string assembler_bin;
  std::string agent_bin;
  std::uint8_t pool_size = 0;
  std::uint8_t max_assemblers = 0;
  std::optional<EibConfig> eib;
  std::optional<AttachConfig> attach;
  std::optional<std::uint32_t> cred_uid;
  std::optional<std::uint32_t> llm_uid;
  std::optional<std::uint32_t> subject_os_uid;
  std::optional<std::string> class_manifest_path;
  std::optional<std::string> workload_image_digest;
  std::vector<std::string> env_passthrough;
};

// The `[registration]` section.
struct RegistrationConfig {
  std::string auth_server_url;
  std::string admin_authenticator_url;
  std::vector<std::string> pinned_as_verify_keys_hex;
  std::optional<std::string> policy_bundle_path;
  std::optional<std::string> policy_verify_key_hex;
  std::string keystore_mode = "file";
  // Always present after reading (written or the default).
  std::optional<std::filesystem::path> keystore_dir = std::filesystem::path("/var/lib/brelk/keys");
};

std::string default_keystore_mode();
std::filesystem::path default_keystore_dir();

// The `[orchestrator]` section.
struct OrchestratorConfig {
  std::filesystem::path socket_dir;
  std::string idp_endpoint;
  std::uint64_t zeroize_timer_secs = 0;
  std::optional<std::filesystem::path> orch_bin;
  std::optional<std::filesystem::path> multicall_bin;
};

// The whole file.
struct SupervisorConfig {
  std::string employee_id;
  std::string org_id;
  std::vector<AgentConfig> agents;
  OrchestratorConfig orchestrator;
  std::filesystem::path ipc_dir;
  std::optional<RegistrationConfig> registration;
  std::optional<std::string> class_manifest_admin_verify_key_hex;
  std::vector<AgentTemplate> agent_templates;
  std::optional<std::filesystem::path> manifest_dir;
  std::optional<std::uint32_t> control_plane_uid;
  // The supervisor's environment as its entry captured it at start-up (the
  // loader puts it here): every setting the file leaves to the environment,
  // and those the graph reads, come from it, so none changes under a
  // running supervisor. Empty unless the loader set it.
  std::shared_ptr<const brelk::env::Snapshot> settings = std::make_shared<const brelk::env::Snapshot>();

  // Fills a blank `employee_id` from VESK_SUPERVISOR_EMPLOYEE_ID and a blank
  // `org_id` from VESK_SUPERVISOR_ORG_ID (the value as set, untrimmed) in
  // `settings`. A value from the file always wins.
  void apply_env_overrides();

  // The checks that need more than one value's type, in order; the first
  // refusal, as a text naming what to fix.
  std::expected<void, brelk::Error> validate() const;

  // Whether every program the file names exists (a bare orchestrator name
  // searched on the PATH of `settings`); one refusal listing every problem
  // found.
  std::expected<void, brelk::Error> check_exec_targets() const;
};

// `pool_size` and `max_assemblers` each 1..=8, and the pool within the cap.
std::expected<void, brelk::Error> validate_pool_declaration(std::string_view label, std::uint8_t pool_size,
                                                            std::uint8_t max_assemblers);

// Refuses the first name the supervisor reserves for itself.
std::expected<void, brelk::Error> validate_env_passthrough(std::string_view label,
                                                           const std::vector<std::string>& names);

// Why a variable may not be forwarded to an agent through env_passthrough,
// or nothing when it may be. The spawn code asks the same question.
std::optional<std::string> reserved_agent_env_reason(std::string_view name);

// A path's display form, or "unset".
std::string opt_path(const std::optional<std::filesystem::path>& path);

// The agents' auth UUIDs in file order, each as 32 lower-case hex digits,
// joined by ",".
std::string auth_uuid_launch_list(const SupervisorConfig& config);

// The program to start for the orchestrator: `orch_bin` when set, else
// vesk-unseal-orch beside this executable when it exists, else that bare
// name for a PATH lookup. Never fails.
std::filesystem::path resolve_orchestrator_program(const std::optional<std::filesystem::path>& orch_bin);

// An orchestrator program that exists: `multicall_bin` alone when it is set,
// else the resolved program, else vesk-unseal-orch on `path` (the PATH value
// the entry read; none: no search).
std::optional<std::filesystem::path> existing_orchestrator_exec(
    const std::optional<std::filesystem::path>& multicall_bin, const std::optional<std::filesystem::path>& orch_bin,
    const std::optional<std::string>& path);

// The file stem when `path` names a bare script interpreter (sh, bash, node,
// python3.11, ...), otherwise nothing.
std::optional<std::string> bare_interpreter_stem(const std::filesystem::path& path);

}  // namespace vesk_supervisor::config
