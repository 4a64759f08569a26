// The command of every per-agent daemon: program, arguments, environment,
// the listener it is handed and the principal it runs as; and the
// operations those commands depend on (principal-owned directories, the
// sealed-key directory, the class-manifest path, the attach seat's human).
//
// Each spawn_* builds its command with the matching *_command function
// (which tests read without starting anything), then spawns it. A listener
// handed over is closed in the supervisor after the spawn, whether it
// succeeded or not.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"
#include "proc_hardening/socket.hpp"
#include "supervisor/child_logs.hpp"
#include "supervisor/config.hpp"
#include "supervisor/error.hpp"
#include "supervisor/owned_fd.hpp"
#include "supervisor/sandbox.hpp"

namespace vesk_supervisor::graph {

inline constexpr std::string_view kGraphLogTarget = "vesk_supervisor::graph";

using error::SupervisorError;
using sandbox::SandboxSpec;
using sandbox::SpawnedChild;

// Whose child a command starts: decides which of the supervisor's secrets
// survive into its environment.
enum class ChildRole : std::uint8_t {
  Orchestrator,
  TqsPrecompute,
  Authenticator,
  TqsJit,
  Assembler,
  Eib,
  AttachProxy,
  Agent,
};

// Takes out of the child's environment every secret of the supervisor's that
// `role` does not read. The relay, record and egress-sink tokens reach no
// child; the EIB dev seed bearer only the EIB; the EIB master key, the IdP
// id token and the TQS secret only the authenticator; the denial-sink token
// only the attach proxy; ANTHROPIC_API_KEY only the agent. Every other
// variable stays inherited.
void strip_role_secrets(brelk::process::Command& command, ChildRole role);

// A daemon's command with the listeners it is handed and the files its
// standard streams are copies of.
struct DaemonCommand {
  std::string label;  // the role name in spawn errors
  brelk::process::Command command;
  std::vector<vesk_proc_hardening::UnixListener> handed_over;
  std::vector<OwnedFd> streams;
};

// Spawns the command and closes the handed-over listeners and stream
// files. The error is "Failed to spawn {label}: {os error}".
std::expected<SpawnedChild, SupervisorError> spawn_daemon(DaemonCommand&& daemon);

// --- TQS precompute ------------------------------------------------------
DaemonCommand tqs_precompute_command(const config::AgentConfig& agent, const std::filesystem::path& agent_dir,
                                     std::uint8_t seats, const std::optional<SandboxSpec>& cred);
std::expected<SpawnedChild, SupervisorError> spawn_tqs_precompute(const config::AgentConfig& agent,
                                                                  const std::filesystem::path& agent_dir,
                                                                  std::uint8_t seats,
                                                                  const std::optional<SandboxSpec>& cred);

// --- Authenticator ---------------------------------------------------------
struct AuthenticatorInputs {
  const config::AgentConfig& agent;
  std::filesystem::path agent_dir;
  std::filesystem::path orch_socket_dir;
  std::string org_id;
  const config::RegistrationConfig* registration = nullptr;
  std::optional<std::string> allowlist_verified;  // the verified allowlist value
  std::optional<std::uint32_t> control_plane_uid;
  std::optional<SandboxSpec> cred;
};
// Provisions the sealed-key directory when running as root (a failure
// refuses the launch only under keystore_mode "file").
std::expected<DaemonCommand, SupervisorError> authenticator_command(const AuthenticatorInputs& in);
std::expected<SpawnedChild, SupervisorError> spawn_authenticator(const AuthenticatorInputs& in);

// Creates `keystore_dir` (root-owned, 0711, it and its missing parents made
// whole as create_principal_dir makes a principal's parents) and its
// per-agent directory named by the hyphenated auth UUID, owned by `uid`. The
// error is the text the launch reports.
std::expected<void, brelk::Error> provision_agent_keystore_dir(const std::filesystem::path& keystore_dir,
                                                               const brelk::Uuid& auth_uuid, std::uint32_t uid);

// --- TQS JIT -------------------------------------------------------------
DaemonCommand tqs_jit_command(const config::AgentConfig& agent, const std::filesystem::path& agent_dir,
                              std::uint8_t seat, const std::optional<SandboxSpec>& cred,
                              std::optional<vesk_proc_hardening::UnixListener> assembler_listener);
std::expected<SpawnedChild, SupervisorError> spawn_tqs_jit(
    const config::AgentConfig& agent, const std::filesystem::path& agent_dir, std::uint8_t seat,
    const std::optional<SandboxSpec>& cred, std::optional<vesk_proc_hardening::UnixListener> assembler_listener);

// --- Assembler -------------------------------------------------------------
DaemonCommand assembler_command(const config::AgentConfig& agent, std::string_view org_id,
                                const std::filesystem::path& agent_dir, std::uint8_t seat,
                                const std::optional<SandboxSpec>& assembler, const std::optional<SandboxSpec>& llm,
                                std::optional<vesk_proc_hardening::UnixListener> agent_listener);
std::expected<SpawnedChild, SupervisorError> spawn_assembler(
    const config::AgentConfig& agent, std::string_view org_id, const std::filesystem::path& agent_dir,
    std::uint8_t seat, const std::optional<SandboxSpec>& assembler, const std::optional<SandboxSpec>& llm,
    std::optional<vesk_proc_hardening::UnixListener> agent_listener);

// --- EIB ---------------------------------------------------------------------
// As root the supervisor binds the EIB's supervisor socket and hands it over.
std::expected<DaemonCommand, SupervisorError> eib_command(const config::AgentConfig& agent,
                                                          const config::EibConfig& eib,
                                                          const std::filesystem::path& agent_dir,
                                                          const std::optional<SandboxSpec>& cred,
                                                          const std::optional<SandboxSpec>& assembler,
                                                          std::optional<std::uint32_t> control_plane_uid);
std::expected<SpawnedChild, SupervisorError> spawn_eib(const config::AgentConfig& agent, const config::EibConfig& eib,
                                                       const std::filesystem::path& agent_dir,
                                                       const std::optional<SandboxSpec>& cred,
                                                       const std::optional<SandboxSpec>& assembler,
                                                       std::optional<std::uint32_t> control_plane_uid);

// --- MCP attach proxy ---------------------------------------------------
struct AttachInputs {
  const config::AgentConfig& agent;
  const config::AttachConfig& attach;
  std::filesystem::path agent_dir;
  std::optional<SandboxSpec> llm;
  std::string org_id;
  std::optional<std::string> manifest_path;
  std::optional<std::string> admin_key_hex;
  std::uint32_t seat_subject_uid = 0;
  // The uid the proxy's assembler connection shows (VESK_SDK_EXPECTED_PEER_UID).
  std::optional<std::uint32_t> expected_peer_uid;
  // A start after the proxy ended: its log is kept and written on.
  bool restart = false;
  // The group's logs, whose attach-proxy.log the proxy's output and error
  // are copied into.
  std::shared_ptr<ChildLogs> logs{};
};

// Binds the attach seat for the seat's human (any file at its path removed
// first). The supervisor keeps it as long as the group runs, so a proxy
// started again serves the same seat.
std::expected<vesk_proc_hardening::UnixListener, SupervisorError> bind_attach_seat(
    const std::filesystem::path& agent_dir, const std::string& agent_id, std::uint32_t seat_subject_uid);

// The proxy's command, handed a copy of `seat`. Its standard input is
// /dev/null, its output and error one pipe into its own bounded log
// (emptied at the group's start, written on at a restart), and it runs in a
// session of its own.
// With the sandbox in force the proxy is confined under the LLM principal
// even when that uid was configured.
std::expected<DaemonCommand, SupervisorError> attach_proxy_command(const AttachInputs& in,
                                                                   const vesk_proc_hardening::UnixListener& seat);
std::expected<SpawnedChild, SupervisorError> spawn_attach_proxy(const AttachInputs& in,
                                                                const vesk_proc_hardening::UnixListener& seat);

// --- Shared operations -----------------------------------------------------
// What a principal's directory found in place may be.
enum class ExistingDir : std::uint8_t {
  // Given to the principal whoever owns it: a directory in a tree the
  // supervisor alone writes, made by it at an earlier start for a principal
  // whose uid may since have changed.
  Reown,
  // Kept only when it is the principal's already: a directory it keeps
  // across starts (the EIB's state). Anyone else's is refused, naming its
  // owner; so are a link and anything but a directory.
  MustBeTheirs,
};

// Makes `path` the directory of principal `uid`: created when missing and,
// as root, set to `mode` and owner uid:uid through a descriptor opened
// without following a link. As root every directory above it must be one no
// other principal can redirect or write into (root's, or this process's,
// writable by neither group nor others: the rule of a socket's parent), and
// the missing ones are made root's with mode 0711 so the principal can pass;
// otherwise the missing ones are made 0700. Not root: nothing is re-owned,
// and under Reown a directory it may not open is left as it is. As root each
// directory it makes shows under its name only whole, owner and mode
// included: made under a hidden name beside it (".<name>.making"), then
// renamed into place where nothing is; a start removes the making directory
// a killed one left. Makers of one directory at once (two starts, two
// supervisors) wait for each other: each holds the making directory locked
// while it works, and one whose rename finds the directory there takes it
// when it is the one wanted (owner and mode), and refuses it otherwise.
std::expected<void, vesk_proc_hardening::IoError> create_principal_dir(const std::filesystem::path& path,
                                                                      std::uint32_t uid, mode_t mode,
                                                                      ExistingDir existing = ExistingDir::Reown);

// The uid a daemon started under `spec` runs as: the principal's when the
// spec confines it, else the supervisor's own.
std::uint32_t runs_as(const std::optional<SandboxSpec>& spec);

// The EIB's state directory, before the EIB starts: its own (owner the uid
// it runs as, mode 0700), below directories no other principal can write.
// A directory someone else made or holds there is refused, as is a parent
// open to others; the refusal names the directory and its owner.
std::expected<void, SupervisorError> provision_eib_state_dir(const config::AgentConfig& agent,
                                                             const config::EibConfig& eib,
                                                             const std::optional<SandboxSpec>& cred);

// The agent's class_manifest_path, else {manifest_dir}/{org_id}/{class}.json,
// else nothing.
std::optional<std::string> effective_manifest_path(const config::AgentConfig& agent, std::string_view org_id,
                                                   const std::optional<std::filesystem::path>& manifest_dir);

// The local uid of the human on the attach seat: subject_os_uid, else (only
// under the development opt-out) the supervisor's euid.
std::expected<std::uint32_t, SupervisorError> resolve_seat_subject_uid(const config::AgentConfig& agent);

// Hands the authenticator's control socket to the control-plane uid: opened
// without following a link, required to be a socket, chowned through that
// descriptor (group unchanged), then the owner of what is at the path read
// back, so a socket bound there after the change is caught. The error is
// the launch's refusal.
namespace detail {
// For tests only: when set, called with the socket's path after its owner
// was changed and before the owner is read back.
extern std::atomic<void (*)(const std::filesystem::path&)> after_control_socket_chown;
}  // namespace detail

std::expected<void, SupervisorError> hand_over_control_socket(std::string_view agent_id,
                                                              const std::filesystem::path& socket_path,
                                                              std::uint32_t control_plane_uid);

}  // namespace vesk_supervisor::graph
