#include "supervisor/launch_commands.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "class_manifest/admin_key.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "proc_hardening/env.hpp"
#include "supervisor/child_logs.hpp"
#include "supervisor/exec_reach.hpp"
#include "supervisor/key_dir.hpp"
#include "supervisor/owned_dirs.hpp"
#include "supervisor/paths.hpp"

namespace vesk_supervisor::graph {
namespace launch_detail {
namespace {

using brelk::log::field;
using brelk::process::Command;
using vesk_proc_hardening::UnixListener;

// Each secret the supervisor may hold, and the one role that reads it (none:
// no child does).
struct Secret {
  std::string_view name;
  std::optional<ChildRole> reader;
};
constexpr std::array<Secret, 9> kSecrets = {{
    {brelk::vars::VESK_ASSEMBLER_RSV_AUTH_TOKEN, std::nullopt},
    {brelk::vars::VESK_AGENT_RECORD_TOKEN, std::nullopt},
    {brelk::vars::VESK_EGRESS_SINK_TOKEN, std::nullopt},
    {brelk::vars::VESK_EIB_DEV_SEED_BEARER, ChildRole::Eib},
    {brelk::vars::VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX, ChildRole::Authenticator},
    {brelk::vars::VESK_IDP_OIDC_ID_TOKEN, ChildRole::Authenticator},
    {brelk::vars::VESK_TQS_SECRET, ChildRole::Authenticator},
    {brelk::vars::VESK_DENIAL_SINK_TOKEN, ChildRole::AttachProxy},
    {"ANTHROPIC_API_KEY", ChildRole::Agent},
}};

std::string path_text(const std::filesystem::path& p) { return brelk::utf8_lossy(p.native()); }

// The role's program: the multi-call executable with the role as its first
// argument, or the role's own program.
Command role_command(const config::AgentConfig& agent, std::string_view role, const std::string& own_program) {
  if (agent.multicall_bin) {
    Command command(agent.multicall_bin->native());
    command.arg(std::string(role));
    return command;
  }
  return Command(own_program);
}

void apply_principal(Command& command, const std::optional<SandboxSpec>& spec) {
  if (spec) sandbox::apply_sandbox(command, *spec);
}

std::string real_uid_text() { return std::to_string(::getuid()); }

void hand_over(DaemonCommand& daemon, std::string_view variable, UnixListener listener) {
  daemon.command.env(std::string(variable), std::to_string(listener.fd()));
  daemon.command.hand_over(listener.fd());
  daemon.handed_over.push_back(std::move(listener));
}

void copy_if_set(Command& command, std::string_view name) {
  auto value = brelk::env::read_raw(name);
  if (value && !brelk::env::trim_whitespace(*value).empty()) command.env(std::string(name), *value);
}

}  // namespace
}  // namespace launch_detail

using namespace launch_detail;

namespace principal_dir {
namespace {
std::expected<void, vesk_proc_hardening::IoError> make_passable_parents(const std::filesystem::path& parent);
}  // namespace
}  // namespace principal_dir

void strip_role_secrets(brelk::process::Command& command, ChildRole role) {
  for (const auto& secret : kSecrets)
    if (secret.reader != role) command.env_remove(secret.name);
}

std::expected<SpawnedChild, SupervisorError> spawn_daemon(DaemonCommand&& daemon) {
  auto child = daemon.command.spawn();
  // The child listens from now on: the paths stay marked as listened on
  // while it runs, though our copies go.
  if (child)
    for (const auto& listener : daemon.handed_over) vesk_proc_hardening::keep_mark_for_child(listener, child->pid());
  // Our copies of the listeners and files go whatever happened: the child
  // has its own.
  daemon.handed_over.clear();
  daemon.streams.clear();
  if (!child) {
    std::optional<std::string> cause;
    if (child.error() == EACCES) cause = exec_obstacle(daemon.command.program(), principal_of(daemon.command));
    return std::unexpected(SupervisorError::spawn_failed(daemon.label, child.error(), cause.value_or("")));
  }
  return std::move(*child);
}

DaemonCommand tqs_precompute_command(const config::AgentConfig& agent, const std::filesystem::path& agent_dir,
                                     std::uint8_t seats, const std::optional<SandboxSpec>& cred) {
  DaemonCommand d{"tqs-precompute", role_command(agent, "tqs-precompute", agent.tqs_precompute_bin), {}, {}};
  auto& c = d.command;
  c.env(brelk::vars::VESK_TQS_AUTH_SOCKET, paths::auth_tqs_socket_path(agent_dir).native());
  c.env(brelk::vars::VESK_AGENT_INSTANCE_ID, agent.agent_id);
  c.env(brelk::vars::VESK_AUTH_UUID, agent.auth_uuid.to_string());
  c.env(brelk::vars::VESK_TQS_ROLE, "precompute");
  c.env(brelk::vars::VESK_TQS_POOL_SIZE, std::to_string(seats));
  for (unsigned seat = 0; seat < seats; ++seat)
    c.env(fmt::format("VESK_TQS_JIT_PRECOMPUTE_SOCKET_{}", seat),
          paths::jit_precompute_socket_path(agent_dir, agent.agent_id, static_cast<std::uint8_t>(seat)).native());
  if (cred) {
    c.env(brelk::vars::VESK_TQS_PEER_AUTHENTICATOR_UID, std::to_string(cred->uid));
    c.env(brelk::vars::VESK_TQS_PEER_JIT_UID, std::to_string(cred->uid));
  }
  strip_role_secrets(c, ChildRole::TqsPrecompute);
  apply_principal(c, cred);
  return d;
}

std::expected<SpawnedChild, SupervisorError> spawn_tqs_precompute(const config::AgentConfig& agent,
                                                                  const std::filesystem::path& agent_dir,
                                                                  std::uint8_t seats,
                                                                  const std::optional<SandboxSpec>& cred) {
  return spawn_daemon(tqs_precompute_command(agent, agent_dir, seats, cred));
}

std::expected<void, brelk::Error> provision_agent_keystore_dir(const std::filesystem::path& keystore_dir,
                                                               const brelk::Uuid& auth_uuid, std::uint32_t uid) {
  // Made whole, as the directories above a principal's are (root's, 0711):
  // a kill part-way never leaves one the principal cannot pass.
  std::error_code absolute_error;
  const auto absolute = std::filesystem::absolute(keystore_dir, absolute_error).lexically_normal();
  if (absolute_error) return std::unexpected(brelk::Error(brelk::os_error_text(absolute_error)));
  if (auto made = principal_dir::make_passable_parents(absolute); !made)
    return std::unexpected(brelk::Error(made.error().message()));
  const int fd = ::open(keystore_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(brelk::Error(brelk::os_error_text(errno)));
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  const int stat_err = errno;
  if (!stat_ok) {
    ::close(fd);
    return std::unexpected(brelk::Error(brelk::os_error_text(stat_err)));
  }
  if (st.st_uid != 0) {
    ::close(fd);
    return std::unexpected(brelk::Error(fmt::format(
        "keystore_dir {} is owned by uid {}, not root. Root creates and chowns per-agent directories under it, so "
        "a non-root owner can pre-create or replace those directories and be handed ownership of whatever it put "
        "there. Refusing rather than provisioning into it.",
        path_text(keystore_dir), st.st_uid)));
  }
  // Owner root, others traverse only: nobody else can list it or put a
  // directory in it, and a principal still reaches the directory below it
  // that is its own (at 0700 no principal could, and its authenticator
  // could never open its durable key store).
  const mode_t bits = st.st_mode & 07777;
  if (bits != 0711) {
    if (::fchmod(fd, 0711) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(brelk::Error(brelk::os_error_text(err)));
    }
    brelk::log::info(kGraphLogTarget, "set the sealed-key parent directory to 0711 (root-owned, traverse only)",
                     {field("dir", path_text(keystore_dir)), field("was", fmt::format("{:o}", bits))});
  }
  ::close(fd);
  // Whatever is in the directory already is wrapped under a key only its
  // owner's keyring holds: never hand it to another uid.
  const auto dir = keystore_dir / auth_uuid.to_string();
  auto held = read_key_dir(dir);
  if (!held) return std::unexpected(held.error());
  if (*held && (*held)->owner != uid)
    return std::unexpected(brelk::Error(fmt::format(
        "the key directory {} belongs to uid {}, and only that uid's kernel keyring opens the {} entr{} in it; it "
        "is left as it was",
        path_text(dir), (*held)->owner, (*held)->entries, (*held)->entries == 1 ? "y" : "ies")));
  if (auto made = create_principal_dir(dir, uid, 0700); !made)
    return std::unexpected(brelk::Error(made.error().message()));
  return {};
}

std::expected<DaemonCommand, SupervisorError> authenticator_command(const AuthenticatorInputs& in) {
  const auto& agent = in.agent;
  DaemonCommand d{"authenticator", role_command(agent, "authenticator", agent.auth_bin), {}, {}};
  auto& c = d.command;
  if (in.allowlist_verified) c.env(brelk::vars::VESK_RS_ALLOWLIST_VERIFIED, *in.allowlist_verified);
  c.env(brelk::vars::VESK_AUTH_TQS_SOCK, paths::auth_tqs_socket_path(in.agent_dir).native());
  c.env(brelk::vars::VESK_AUTH_CONTROL_SOCK, paths::auth_control_socket_path(in.agent_dir).native());
  c.env(brelk::vars::VESK_AUTH_SUPERVISOR_SOCK,
        paths::auth_supervisor_socket_path(in.agent_dir, agent.agent_id).native());
  c.env(brelk::vars::VESK_ORCH_SOCKET_DIR, in.orch_socket_dir.native());
  c.env(brelk::vars::VESK_AUTH_UUID, agent.auth_uuid.to_string());
  c.env(brelk::vars::VESK_AGENT_INSTANCE_ID, agent.agent_id);
  c.env(brelk::vars::VESK_AGENT_CLASS, agent.agent_class);
  c.env(brelk::vars::VESK_ORG_ID, in.org_id);
  c.env(brelk::vars::VESK_AUTH_CONTROL_PEER_UID,
        in.control_plane_uid ? std::to_string(*in.control_plane_uid) : real_uid_text());
  if (const auto* reg = in.registration) {
    c.env(brelk::vars::VESK_AS_URL, reg->auth_server_url);
    c.env(brelk::vars::VESK_AUTH_ADMIN_AUTH_URL, reg->admin_authenticator_url);
    c.env(brelk::vars::VESK_PINNED_IK_SP_HEX, fmt::format("{}", fmt::join(reg->pinned_as_verify_keys_hex, ",")));
    c.env(brelk::vars::VESK_KEYSTORE_MODE, reg->keystore_mode);
    c.env_remove(brelk::vars::VESK_KEYSTORE_DIR);
    // An agent registered anew at every start never reads key files whose
    // wrapping key is gone (a reboot); one enrolled by the manager keeps
    // needing them, and its authenticator goes on refusing.
    if (agent.auto_register) c.env(brelk::vars::VESK_KEYSTORE_SET_ASIDE_UNREADABLE, "1");
    else c.env_remove(brelk::vars::VESK_KEYSTORE_SET_ASIDE_UNREADABLE);
    if (reg->keystore_dir && ::geteuid() == 0) {
      const std::uint32_t owner = in.cred ? in.cred->uid : ::geteuid();
      if (auto made = provision_agent_keystore_dir(*reg->keystore_dir, agent.auth_uuid, owner)) {
        c.env(brelk::vars::VESK_KEYSTORE_DIR, reg->keystore_dir->native());
      } else if (reg->keystore_mode == "file") {
        return std::unexpected(SupervisorError::config_invalid(fmt::format(
            "agent {}: could not provision the sealed-key directory {}/{} for uid {}: {}. keystore_mode = \"file\" "
            "requires it — refusing to start an Authenticator that would silently re-mint IK_i on every restart.",
            agent.agent_id, path_text(*reg->keystore_dir), agent.auth_uuid.to_string(), owner,
            made.error().message())));
      } else {
        brelk::log::warn(kGraphLogTarget,
                         fmt::format("could not provision the sealed-key directory ({}); harmless under "
                                     "keystore_mode = \"memory\", but `file` mode will refuse to start here",
                                     made.error().message()),
                         {field("agent", agent.agent_id), field("dir", path_text(*reg->keystore_dir)),
                          field("uid", owner)});
      }
    }
    if (reg->policy_bundle_path) c.env(brelk::vars::VESK_POLICY_BUNDLE_PATH, *reg->policy_bundle_path);
    if (reg->policy_verify_key_hex) c.env(brelk::vars::VESK_POLICY_VERIFY_KEY_HEX, *reg->policy_verify_key_hex);
  }
  copy_if_set(c, brelk::vars::VESK_AGENT_REX3DH_KID);
  copy_if_set(c, brelk::vars::VESK_RENEWAL_INTERVAL_SECS);
  copy_if_set(c, brelk::vars::VESK_AGENT_REX3DH_SEED_KEY_ID);
  if (agent.eib)
    c.env(brelk::vars::VESK_AUTH_EIB_SOCK, paths::eib_socket_paths(in.agent_dir, agent.agent_id).auth_to_eib.native());
  strip_role_secrets(c, ChildRole::Authenticator);
  apply_principal(c, in.cred);
  return d;
}

std::expected<SpawnedChild, SupervisorError> spawn_authenticator(const AuthenticatorInputs& in) {
  auto d = authenticator_command(in);
  if (!d) return std::unexpected(d.error());
  return spawn_daemon(std::move(*d));
}

DaemonCommand tqs_jit_command(const config::AgentConfig& agent, const std::filesystem::path& agent_dir,
                              std::uint8_t seat, const std::optional<SandboxSpec>& cred,
                              std::optional<UnixListener> assembler_listener) {
  DaemonCommand d{"tqs-jit", role_command(agent, "tqs-jit", agent.tqs_jit_bin), {}, {}};
  auto& c = d.command;
  c.env(brelk::vars::VESK_TQS_JIT_INDEX, std::to_string(seat));
  c.env(brelk::vars::VESK_TQS_PRECOMPUTE_SOCK,
        paths::jit_precompute_socket_path(agent_dir, agent.agent_id, seat).native());
  c.env(brelk::vars::VESK_TQS_ASSEMBLER_SOCK,
        paths::assembler_tqs_socket_path(agent_dir, agent.agent_id, seat).native());
  c.env(brelk::vars::VESK_AGENT_INSTANCE_ID, agent.agent_id);
  c.env(brelk::vars::VESK_TQS_ROLE, "jit");
  if (assembler_listener) hand_over(d, brelk::vars::VESK_TQS_ASSEMBLER_LISTEN_FD, std::move(*assembler_listener));
  strip_role_secrets(c, ChildRole::TqsJit);
  apply_principal(c, cred);
  return d;
}

std::expected<SpawnedChild, SupervisorError> spawn_tqs_jit(const config::AgentConfig& agent,
                                                           const std::filesystem::path& agent_dir, std::uint8_t seat,
                                                           const std::optional<SandboxSpec>& cred,
                                                           std::optional<UnixListener> assembler_listener) {
  return spawn_daemon(tqs_jit_command(agent, agent_dir, seat, cred, std::move(assembler_listener)));
}

DaemonCommand assembler_command(const config::AgentConfig& agent, std::string_view org_id,
                                const std::filesystem::path& agent_dir, std::uint8_t seat,
                                const std::optional<SandboxSpec>& assembler, const std::optional<SandboxSpec>& llm,
                                std::optional<UnixListener> agent_listener) {
  DaemonCommand d{"assembler", role_command(agent, "assembler", agent.assembler_bin), {}, {}};
  auto& c = d.command;
  c.env(brelk::vars::VESK_ASSEMBLER_POOL_INDEX, std::to_string(seat));
  c.env(brelk::vars::VESK_ASSEMBLER_SUPERVISOR_SOCK,
        paths::assembler_supervisor_path(agent_dir, agent.agent_id).native());
  c.env(brelk::vars::VESK_ASSEMBLER_TQS_SOCK,
        paths::assembler_tqs_socket_path(agent_dir, agent.agent_id, seat).native());
  c.env(brelk::vars::VESK_ASSEMBLER_AGENT_SOCK,
        paths::agent_assembler_socket_path(agent_dir, agent.agent_id, seat).native());
  c.env(brelk::vars::VESK_AGENT_INSTANCE_ID, agent.agent_id);
  c.env_remove(brelk::vars::VESK_ASSEMBLER_RSV_AUTH_TOKEN);
  c.env(brelk::vars::VESK_ORG_ID, std::string(org_id));
  c.env(brelk::vars::VESK_AUTH_UUID, agent.auth_uuid.to_string());
  if (agent.eib)
    c.env(brelk::vars::VESK_ASSEMBLER_EIB_SOCK,
          paths::eib_socket_paths(agent_dir, agent.agent_id).eib_assembler.native());
  c.env(brelk::vars::VESK_ASSEMBLER_PEER_AGENT_UID, llm ? std::to_string(llm->uid) : real_uid_text());
  if (agent_listener) hand_over(d, brelk::vars::VESK_ASSEMBLER_AGENT_LISTEN_FD, std::move(*agent_listener));
  strip_role_secrets(c, ChildRole::Assembler);
  apply_principal(c, assembler);
  return d;
}

std::expected<SpawnedChild, SupervisorError> spawn_assembler(const config::AgentConfig& agent, std::string_view org_id,
                                                             const std::filesystem::path& agent_dir,
                                                             std::uint8_t seat,
                                                             const std::optional<SandboxSpec>& assembler,
                                                             const std::optional<SandboxSpec>& llm,
                                                             std::optional<UnixListener> agent_listener) {
  return spawn_daemon(assembler_command(agent, org_id, agent_dir, seat, assembler, llm, std::move(agent_listener)));
}

std::expected<DaemonCommand, SupervisorError> eib_command(const config::AgentConfig& agent,
                                                          const config::EibConfig& eib,
                                                          const std::filesystem::path& agent_dir,
                                                          const std::optional<SandboxSpec>& cred,
                                                          const std::optional<SandboxSpec>& assembler,
                                                          std::optional<std::uint32_t> control_plane_uid) {
  DaemonCommand d{"eib", role_command(agent, "eib", eib.eib_bin), {}, {}};
  auto& c = d.command;
  const auto sockets = paths::eib_socket_paths(agent_dir, agent.agent_id);
  const std::string real = real_uid_text();
  auto uid_or = [&](std::optional<std::uint32_t> configured, const std::optional<SandboxSpec>& spec) {
    if (configured) return std::to_string(*configured);
    if (spec) return std::to_string(spec->uid);
    return real;
  };
  c.arg("--auth-uuid").arg(agent.auth_uuid.to_string());
  c.arg("--state-dir").arg(eib.state_dir.native());
  c.arg("--auth-socket").arg(sockets.auth_to_eib.native());
  c.arg("--assembler-socket").arg(sockets.eib_assembler.native());
  c.arg("--supervisor-socket").arg(sockets.eib_supervisor.native());
  c.arg("--authenticator-uid").arg(uid_or(eib.authenticator_uid, cred));
  c.arg("--assembler-uid").arg(uid_or(eib.assembler_uid, assembler));
  c.arg("--supervisor-uid").arg(uid_or(eib.supervisor_uid, std::nullopt));
  if (control_plane_uid) c.arg("--control-plane-uid").arg(std::to_string(*control_plane_uid));
  c.env(brelk::vars::VESK_AGENT_INSTANCE_ID, agent.agent_id);
  c.env(brelk::vars::VESK_AUTH_UUID, agent.auth_uuid.to_string());
  if (::geteuid() == 0) {
    std::error_code ignored;
    std::filesystem::remove(sockets.eib_supervisor, ignored);
    auto bound = vesk_proc_hardening::bind_peer_owned_uds(sockets.eib_supervisor.native(),
                                                          control_plane_uid.value_or(::getuid()));
    if (!bound)
      return std::unexpected(SupervisorError::ipc_bind_failed(path_text(sockets.eib_supervisor), bound.error().message()));
    hand_over(d, brelk::vars::VESK_EIB_SUPERVISOR_LISTEN_FD, std::move(*bound));
  }
  strip_role_secrets(c, ChildRole::Eib);
  apply_principal(c, cred);
  return d;
}

std::expected<SpawnedChild, SupervisorError> spawn_eib(const config::AgentConfig& agent, const config::EibConfig& eib,
                                                       const std::filesystem::path& agent_dir,
                                                       const std::optional<SandboxSpec>& cred,
                                                       const std::optional<SandboxSpec>& assembler,
                                                       std::optional<std::uint32_t> control_plane_uid) {
  auto d = eib_command(agent, eib, agent_dir, cred, assembler, control_plane_uid);
  if (!d) return std::unexpected(d.error());
  return spawn_daemon(std::move(*d));
}

std::expected<UnixListener, SupervisorError> bind_attach_seat(const std::filesystem::path& agent_dir,
                                                              const std::string& agent_id,
                                                              std::uint32_t seat_subject_uid) {
  const auto seat = paths::attach_seat_socket_path(agent_dir, agent_id);
  std::error_code ignored;
  std::filesystem::remove(seat, ignored);
  auto bound = vesk_proc_hardening::bind_peer_owned_uds(seat.native(), seat_subject_uid);
  if (!bound) return std::unexpected(SupervisorError::ipc_bind_failed(path_text(seat), bound.error().message()));
  brelk::log::info(kGraphLogTarget, "attach seat bound (ADR-0031 D-31-8)",
                   {field("agent", agent_id), field("seat", path_text(seat)), field("subject_os_uid", seat_subject_uid)});
  return std::move(*bound);
}

std::expected<DaemonCommand, SupervisorError> attach_proxy_command(const AttachInputs& in, const UnixListener& seat) {
  const auto& agent = in.agent;
  auto seat0 = paths::ipc_path_inner(paths::ipc_dir_of(in.agent_dir), agent.agent_id, "agent-assembler-0");
  if (!seat0) return std::unexpected(SupervisorError::config_invalid("attach proxy socket path: " + seat0.error().text()));
  DaemonCommand d{"attach-proxy", role_command(agent, "mcp", in.attach.attach_bin), {}, {}};
  auto& c = d.command;
  c.arg("--agent").arg(agent.agent_class);
  c.arg("--org").arg(in.org_id);
  c.arg("--socket").arg(seat0->native());
  c.env(brelk::vars::VESK_ATTACH_SEAT_SUBJECT_UID, std::to_string(in.seat_subject_uid));
  if (in.expected_peer_uid) c.env(brelk::vars::VESK_SDK_EXPECTED_PEER_UID, std::to_string(*in.expected_peer_uid));
  c.env(brelk::vars::VESK_AGENT_INSTANCE_ID, agent.agent_id);
  if (in.manifest_path) c.arg("--manifest").arg(*in.manifest_path);
  if (in.admin_key_hex) {
    for (std::string_view name : vesk_class_manifest::kAdminVerifyKeyVars) c.env(std::string(name), *in.admin_key_hex);
  }
  if (agent.subject_user_id) c.arg("--acting-for-user").arg(*agent.subject_user_id);

  // The proxy runs as the agent's principal: standard streams of its own,
  // as the agent has (a pipe into its bounded log), and no terminal.
  if (!in.logs) return std::unexpected(SupervisorError::spawn_failed(d.label, EINVAL));
  if (auto opened = in.logs->attach().reopen(in.restart); !opened) return std::unexpected(std::move(opened.error()));
  auto log = in.logs->feed(in.logs->attach(), d.label);
  if (!log) return std::unexpected(std::move(log.error()));
  auto null_input = open_null_input(d.label);
  if (!null_input) return std::unexpected(std::move(null_input.error()));
  c.stdin_fd(null_input->get()).stdout_fd(log->get()).stderr_fd(log->get()).new_session();
  d.streams.push_back(std::move(*null_input));
  d.streams.push_back(std::move(*log));

  const int copy = ::fcntl(seat.fd(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(SupervisorError::spawn_failed(d.label, errno));
  hand_over(d, brelk::vars::VESK_ATTACH_SEAT_LISTEN_FD, UnixListener(copy));

  strip_role_secrets(c, ChildRole::AttachProxy);
  if (in.llm) {
    // The proxy runs as the agent's principal with the human's seat in its
    // hands: confined whenever the sandbox is, also under a configured uid.
    SandboxSpec spec = *in.llm;
    spec.confine = spec.confine || spec.sandbox_enforced;
    sandbox::apply_sandbox(c, spec);
  }
  return d;
}

std::expected<SpawnedChild, SupervisorError> spawn_attach_proxy(const AttachInputs& in, const UnixListener& seat) {
  auto d = attach_proxy_command(in, seat);
  if (!d) return std::unexpected(d.error());
  return spawn_daemon(std::move(*d));
}

namespace principal_dir {
namespace {

using vesk_proc_hardening::IoError;

// The words of a refusal of the chain above a principal's directory.
constexpr vesk_proc_hardening::DirChainUse kChain{"the parent", "hand a principal its directory",
                                                  "race between its making and its hand-over"};

std::string shown(const std::filesystem::path& p) { return brelk::quoted(brelk::utf8_lossy(p.native())); }

// The name a directory is made under before it is renamed into place:
// hidden, beside it, and the same at every start, so that a start finds
// what a killed one left there and removes it. Cut to fit a name's limit.
std::string making_name(const std::filesystem::path& path) {
  constexpr std::string_view kSuffix = ".making";
  std::string name = path.filename().native();
  const std::size_t room = NAME_MAX - 1 - kSuffix.size();
  if (name.size() > room) name.resize(room);
  return "." + name + std::string(kSuffix);
}

// How long a making waits for another maker of the same path, which holds
// the making name only for the few system calls of its steps.
constexpr auto kMakingWait = std::chrono::seconds(5);

// Renames the directory at `temp` to `path` where nothing is: 0 once it is
// in place, EEXIST when something is there, another errno otherwise.
int rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err == EINVAL) {
    // A file system without the no-replace rename: in a chain only root
    // writes, nothing but root can put a name there between the look and
    // the rename.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    err = ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  }
  return err == ENOTEMPTY ? EEXIST : err;
}

// Sets `mode` (and the owner uid:uid, when given) through `fd`.
int finish_dir(int fd, mode_t mode, std::optional<std::uint32_t> owner) {
  if (::fchmod(fd, mode) != 0) return errno;
  if (owner && ::fchown(fd, *owner, *owner) != 0) return errno;
  return 0;
}

// The making name's directory, opened and locked. A maker holds the lock
// from its mkdir until its rename, so a making directory whose lock can be
// taken is one a killed start left (the kernel lets go of a dead process's
// locks), and one whose lock is held is another maker's, at work.
enum class Making {
  Held,      // locked, and still the directory under the making name
  Busy,      // another maker holds it
  Gone,      // nothing, or another directory, under the making name by now
  Other,     // no directory under the making name
  Unlocked,  // the file system takes no lock: nobody can tell
};

// Takes the lock of the making directory open at `fd`, or tells why not.
Making hold_making(const std::filesystem::path& temp, const OwnedFd& fd) {
  if (fd.get() < 0) return errno == ENOTDIR || errno == ELOOP ? Making::Other : Making::Gone;
  Making held = Making::Held;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Making::Busy;
    held = Making::Unlocked;
    break;
  }
  // Removed (and perhaps made again) between the open and the lock.
  struct stat opened {}, named {};
  if (::fstat(fd.get(), &opened) != 0 || ::lstat(temp.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino)
    return Making::Gone;
  return held;
}

// What another maker put at `path` between the look and the rename: taken
// when it is the directory wanted (beside its making name, on the parent's
// file system, with `mode` and the owner), refused otherwise, naming what
// is there.
std::expected<void, IoError> accept_placed(const std::filesystem::path& path, dev_t parent_dev, mode_t mode,
                                           std::optional<std::uint32_t> owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  const std::uint32_t uid = owner.value_or(::geteuid());
  if (S_ISDIR(st.st_mode) && st.st_dev == parent_dev && st.st_uid == uid && (!owner || st.st_gid == *owner) &&
      (st.st_mode & 07777) == mode)
    return {};
  return std::unexpected(IoError::refused(
      IoError::Kind::PermissionDenied,
      fmt::format("{} appeared while the supervisor was making it, but not as the directory it makes (a directory of "
                  "uid {} with mode {:o} on its parent's file system): what is there is {} of uid {} with mode {:o}; "
                  "move it away and start again",
                  shown(path), uid, mode, S_ISDIR(st.st_mode) ? (st.st_dev == parent_dev ? "a directory" : "a mount")
                                                              : "no directory",
                  st.st_uid, st.st_mode & 07777)));
}

// Makes `path`, which is not there, a directory that shows under its name
// only whole: made under its making name, given `mode` (and the owner
// uid:uid, when given) through a descriptor that follows no link, then
// renamed into place where nothing is. So a kill at any step leaves either
// nothing under the name (and a making directory the next start removes)
// or the finished directory. Makers of one path (two starts, two
// supervisors) share its making name: each holds it locked while it works,
// waits while another does, and removes only a making directory it holds
// (its own, or a killed start's). True when it made the directory; false
// when one (or anything) was there, for the caller's checks to judge, or
// when another maker put the directory wanted there meanwhile.
std::expected<bool, IoError> make_whole_dir(const std::filesystem::path& path, mode_t mode,
                                            std::optional<std::uint32_t> owner) {
  const std::filesystem::path parent = path.parent_path();
  const std::string temp_name = making_name(path);
  const std::filesystem::path temp = parent / temp_name;
  const auto deadline = std::chrono::steady_clock::now() + kMakingWait;
  for (;;) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return false;
    if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(IoError(
          IoError::Kind::Os, std::make_error_code(std::errc::device_or_resource_busy),
          fmt::format("{} is held by another maker of {} (another start or supervisor) for longer than {} s; stop "
                      "that one, or start again once it is done",
                      shown(temp), shown(path), kMakingWait.count())));
    const bool made = ::mkdir(temp.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    OwnedFd fd(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const Making held = hold_making(temp, fd);
    if (held == Making::Busy) {
      // Another maker's, at work (or taking what a killed start left away).
      fd.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (held == Making::Gone) continue;
    if (held == Making::Other || !made) {
      // A killed start's; where nothing takes a lock, perhaps another
      // maker's, whose rename then finds it gone and begins again.
      remove_owned_entry(parent, temp_name);
      continue;
    }
    // Ours, and ours alone while we hold it.
    struct stat parent_st {};
    int err = ::stat(parent.c_str(), &parent_st) != 0 ? errno : 0;
    if (err == 0) err = finish_dir(fd.get(), mode, owner);
    if (err == 0) err = rename_into_place(temp, path);
    if (err == 0) return true;
    if (err == ENOENT) continue;  // taken away by a maker that took no lock
    remove_owned_entry(parent, temp_name);
    if (err != EEXIST) return std::unexpected(IoError::from_errno(err));
    // Another maker's came first.
    if (auto accepted = accept_placed(path, parent_st.st_dev, mode, owner); !accepted)
      return std::unexpected(std::move(accepted.error()));
    return false;
  }
}

// Each missing directory above a principal's (`parent` and up) made root's
// with mode 0711, whole: the principal passes through to its own, nobody
// lists or writes them. One made meanwhile by another is left to the chain
// check.
std::expected<void, IoError> make_passable_parents(const std::filesystem::path& parent) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = parent;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
    missing.push_back(p);
    if (p == p.root_path() || !p.has_parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = make_whole_dir(*it, 0711, std::nullopt); !made) return std::unexpected(std::move(made.error()));
  }
  return {};
}

// Why what stands at `path` is not a directory of `owner`'s, or nothing
// when it is one (or nothing stands there).
std::optional<IoError> not_theirs(const std::filesystem::path& shown_path, const struct stat& st, std::uint32_t owner) {
  if (S_ISLNK(st.st_mode))
    return IoError::refused(IoError::Kind::PermissionDenied,
                            fmt::format("{} is a symbolic link (owned by uid {}), not a directory; a principal's "
                                        "directory is never taken through a link",
                                        shown(shown_path), st.st_uid));
  if (!S_ISDIR(st.st_mode))
    return IoError::refused(IoError::Kind::InvalidInput,
                            fmt::format("{} is not a directory (owned by uid {})", shown(shown_path), st.st_uid));
  if (st.st_uid != owner)
    return IoError::refused(IoError::Kind::PermissionDenied,
                            fmt::format("{} belongs to uid {}, not to uid {} whose directory it is to be; a directory "
                                        "another principal made or holds is never handed over",
                                        shown(shown_path), st.st_uid, owner));
  return std::nullopt;
}

}  // namespace
}  // namespace principal_dir

std::expected<void, vesk_proc_hardening::IoError> create_principal_dir(const std::filesystem::path& path,
                                                                      std::uint32_t uid, mode_t mode,
                                                                      ExistingDir existing) {
  using vesk_proc_hardening::IoError;
  const bool root = ::geteuid() == 0;
  // Not root, nothing can be given to another uid: what is kept must be ours.
  const std::uint32_t owner = root ? uid : ::geteuid();
  std::filesystem::path target = path;
  bool made = false;
  if (root) {
    if (path.empty() || path.native().find('\0') != std::string::npos)
      return std::unexpected(IoError::refused(IoError::Kind::InvalidInput,
                                              fmt::format("{} is no directory path", principal_dir::shown(path))));
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    if (!absolute.has_filename() && absolute.has_parent_path()) absolute = absolute.parent_path();
    if (absolute == absolute.root_path())
      return std::unexpected(IoError::refused(
          IoError::Kind::InvalidInput, fmt::format("{} has no parent directory", principal_dir::shown(path))));
    if (auto parents = principal_dir::make_passable_parents(absolute.parent_path()); !parents) return parents;
    // Made and handed over below a chain that only root writes: nobody else
    // can have put anything where the directory goes, or swap it meanwhile.
    auto parent = vesk_proc_hardening::resolve_closed_dir_chain(absolute.parent_path().native(), principal_dir::kChain);
    if (!parent) return std::unexpected(std::move(parent.error()));
    target = std::filesystem::path(*parent) / absolute.filename();
    auto whole = principal_dir::make_whole_dir(target, mode, uid);
    if (!whole) return std::unexpected(std::move(whole.error()));
    made = *whole;
  } else if (auto created = vesk_proc_hardening::create_socket_dir(path.native()); !created) {
    return created;
  }
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (existing == ExistingDir::MustBeTheirs) {
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0)
        if (auto refused = principal_dir::not_theirs(path, st, owner)) return std::unexpected(std::move(*refused));
    } else if ((err == EPERM || err == EACCES) && !root) {
      brelk::log::debug(kGraphLogTarget,
                        fmt::format("not root and cannot open this directory ({}); leaving its mode and owner alone, "
                                    "which is what the non-root path did before the descriptor rewrite",
                                    brelk::os_error_text(err)),
                        {field("dir", path_text(path))});
      return {};
    }
    return std::unexpected(IoError::from_errno(err));
  }
  int err = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) err = errno;
  if (err == 0 && existing == ExistingDir::MustBeTheirs && !made) {
    if (auto refused = principal_dir::not_theirs(path, st, owner)) {
      ::close(fd);
      return std::unexpected(std::move(*refused));
    }
  }
  if (err == 0 && root) {
    // Through the descriptor: the directory checked is the one changed, even
    // if its name is swapped meanwhile.
    if (::fchmod(fd, mode) != 0 || ::fchown(fd, uid, uid) != 0) err = errno;
  }
  ::close(fd);
  if (err != 0) return std::unexpected(vesk_proc_hardening::IoError::from_errno(err));
  return {};
}

std::uint32_t runs_as(const std::optional<SandboxSpec>& spec) {
  return spec && spec->confine ? spec->uid : ::geteuid();
}

std::expected<void, SupervisorError> provision_eib_state_dir(const config::AgentConfig& agent,
                                                             const config::EibConfig& eib,
                                                             const std::optional<SandboxSpec>& cred) {
  const std::uint32_t owner = runs_as(cred);
  auto made = create_principal_dir(eib.state_dir, owner, 0700, ExistingDir::MustBeTheirs);
  if (made) return {};
  return std::unexpected(SupervisorError::config_invalid(fmt::format(
      "agent {}: the EIB's state directory {} cannot be made the EIB's own (uid {}): {}. Refusing to launch an EIB "
      "that would read and save its grants where another principal can reach them. Move away what is there (the "
      "agent's grants are then delivered again) and keep every directory above it root's and writable by root "
      "alone (the install makes /var/lib/brelk/eib/ so, mode 0711); the supervisor makes the state directory "
      "itself.",
      agent.agent_id, principal_dir::shown(eib.state_dir), owner, made.error().message())));
}

std::optional<std::string> effective_manifest_path(const config::AgentConfig& agent, std::string_view org_id,
                                                   const std::optional<std::filesystem::path>& manifest_dir) {
  if (agent.class_manifest_path) return agent.class_manifest_path;
  if (!manifest_dir) return std::nullopt;
  return path_text(*manifest_dir / std::string(org_id) / (agent.agent_class + ".json"));
}

std::expected<std::uint32_t, SupervisorError> resolve_seat_subject_uid(const config::AgentConfig& agent) {
  if (agent.subject_os_uid) return *agent.subject_os_uid;
  auto enforced = vesk_proc_hardening::control_enforced(brelk::vars::VESK_ALLOW_UNHARDENED_DEV);
  if (!enforced) return std::unexpected(SupervisorError::config_invalid(enforced.error().message()));
  if (*enforced)
    return std::unexpected(SupervisorError::config_invalid(fmt::format(
        "agent {}: the attach seat is enabled but `subject_os_uid` is unset. The seat authenticates the HUMAN by OS "
        "peer credential (ADR-0031 Amendment 1 D-31-8), and `subject_user_id` is a directory UUID that cannot be "
        "compared to a local uid — so the mapping must be declared. Set `subject_os_uid` to the local account this "
        "agent's human uses, or set VESK_ALLOW_UNHARDENED_DEV=1 for a single-user dev host.",
        agent.agent_id)));
  const std::uint32_t fallback = ::geteuid();
  brelk::log::warn(brelk::log::kAuditTarget,
                   "VESK_ALLOW_UNHARDENED_DEV=1: attach seat has no `subject_os_uid`, falling back to the "
                   "supervisor's own euid. This is the shared-UID dev posture and is NOT a human binding; REFUSED in "
                   "hardened mode",
                   {field("agent", agent.agent_id), field("fallback_uid", fallback)});
  return fallback;
}

namespace detail {
std::atomic<void (*)(const std::filesystem::path&)> after_control_socket_chown{nullptr};
}  // namespace detail

std::expected<void, SupervisorError> hand_over_control_socket(std::string_view agent_id,
                                                              const std::filesystem::path& socket_path,
                                                              std::uint32_t control_plane_uid) {
  const std::string shown = path_text(socket_path);
  auto chown_failed = [&](int err) {
    return SupervisorError::config_invalid(fmt::format(
        "agent {}: control_plane_uid={} is configured but chown of {} failed: {}. The supervisor must run as root to "
        "hand the control socket to another principal; refusing to leave it unreachable to the control plane.",
        agent_id, control_plane_uid, shown, brelk::os_error_text(err)));
  };
  // The directory belongs to the credential principal, which could swap the
  // socket for a link to any file: never follow one, and change only the
  // inode that was checked.
  const int fd = ::open(socket_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(chown_failed(errno));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISSOCK(st.st_mode)) {
    err = ENOTSOCK;
  } else if (::fchownat(fd, "", control_plane_uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return std::unexpected(chown_failed(err));
  if (auto hook = detail::after_control_socket_chown.load()) hook(socket_path);
  // What the control plane will connect to is whatever is at the path now:
  // a listener that bound a fresh socket there after the change would leave
  // it unreachable, so the owner is read back from the path, not from the
  // descriptor (which still shows the inode just changed). Without following
  // a link: one put there after the change is the directory owner's, not a
  // socket the hand-over checked, whatever it points to.
  const bool stat_ok = ::lstat(socket_path.c_str(), &st) == 0;
  const int stat_err = errno;
  if (!stat_ok)
    return std::unexpected(SupervisorError::config_invalid(
        fmt::format("agent {}: could not stat {} after chown: {}", agent_id, shown, brelk::os_error_text(stat_err))));
  if (st.st_uid != control_plane_uid)
    return std::unexpected(SupervisorError::config_invalid(fmt::format(
        "agent {}: chown of {} to uid {} reported success but the socket is owned by uid {} — the listener replaced "
        "the inode after the handover. Refusing to start with a control socket the control plane cannot open.",
        agent_id, shown, control_plane_uid, st.st_uid)));
  brelk::log::info(kGraphLogTarget, "#285: control socket handed to the control-plane principal (ownership verified)",
                   {field("agent", agent_id), field("path", shown), field("control_plane_uid", control_plane_uid)});
  return {};
}

}  // namespace vesk_supervisor::graph
