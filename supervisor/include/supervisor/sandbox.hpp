// Per-agent OS principals and the confinement of a child.
//
// A SandboxSpec says under which uid (also the gid) a child runs and whether
// it is confined: new mount, IPC and network namespaces, no-new-privileges,
// no supplementary groups, then the principal's gid and uid. apply_sandbox
// adds that record's variables and steps to a command; the spawner
// (brelk::process::Command) runs the steps in the child between fork and
// exec.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace vesk_supervisor::sandbox {

// A started child: its pid, and the handle to signal, poll and reap it.
using SpawnedChild = brelk::process::Child;

struct SandboxSpec {
  // The supervisor's effective uid, the orchestrator's uid when there is
  // one, then the control-plane uid when configured.
  std::vector<std::uint32_t> shared_infra_uids;
  // The agent's egress broker socket; only with the sandbox enforced.
  std::optional<std::filesystem::path> egress_broker_socket;
  std::uint32_t uid = 0;
  bool confine = false;
  bool microvm = false;
  // The agent's sandbox is in force (not opted out). A principal whose uid
  // was configured may still run unconfined where the agent runs outside
  // this host's control (light mode); what serves the human's seat is
  // confined whenever this is set.
  bool sandbox_enforced = false;
};

// The namespaces a confined child gets, unshared in one call.
int confinement_namespaces();

// Sets VESK_AGENT_EXPECTED_UID, VESK_AGENT_NS_ISOLATION ("mnt,ipc"),
// VESK_SHARED_INFRA_UIDS and VESK_REQUIRED_ISOLATION_POSTURE, and registers
// the confinement step when `spec.confine`.
void apply_sandbox(brelk::process::Command& command, const SandboxSpec& spec);

// As apply_sandbox, for the agent's own program. Confined, the agent also
// runs in a PID namespace of its own, under an init of ours that stays
// root: it can then name no process outside that namespace (the attach
// proxy runs as its uid, and so could otherwise be signalled, traced or have
// its descriptors taken), and whatever it starts ends with it. What it
// writes ends with it too: in its mount namespace every file system of the
// host is read-only and nosuid, and the host's shared places it may write
// (agent_private_places) are private places of its own, nosuid, gone with
// its last process. So no program it writes is ever run as its uid by
// anyone else, and nothing it leaves reaches the next principal of its uid.
// The places are parts of one tmpfs of the agent's, under one bound
// (agent_private_places_bound): nothing bounds the agent's memory, and
// pages it leaves in a tmpfs count in no process's, so an unbounded one
// would let it take the host's memory and have the OOM killer end other
// principals first.
void apply_agent_sandbox(brelk::process::Command& command, const SandboxSpec& spec);

// The host's world-writable places the agent gets private copies of:
// /tmp, /var/tmp, /dev/shm, /run/lock (each only where it is a directory).
const std::vector<std::string>& agent_private_places();

// What the agent's private places hold together: a tenth of the host's
// memory, and 65536 files and directories.
const brelk::process::TmpfsBound& agent_private_places_bound();

namespace linux {
// The confinement step: unshare(mount, IPC, network), no-new-privileges,
// setgroups(0, NULL), setresgid(uid x3), setresuid(uid x3), in that order.
void install(brelk::process::Command& command, std::uint32_t uid);
// The agent's: the child is the init of a new PID namespace, and the
// program's process (its second) takes the same step with, right after the
// unshare, its new mount namespace made private, read-only and nosuid, a
// procfs of its PID namespace mounted on /proc and agent_private_places
// made private, parts of one fresh tmpfs under agent_private_places_bound.
void install_in_own_pid_namespace(brelk::process::Command& command, std::uint32_t uid);
}  // namespace linux

// The orchestrator's lighter step: as root, setgroups(0, NULL) and
// setresgid(uid x3); then always setresuid(uid x3). No namespaces, no
// no-new-privileges.
void install_drop_only(brelk::process::Command& command, std::uint32_t uid);

// Sets VESK_SHARED_INFRA_UIDS and VESK_REQUIRED_ISOLATION_POSTURE, registers
// the drop-only step when a uid is given, and spawns. The error is the
// errno of the failed spawn.
std::expected<SpawnedChild, int> spawn_shared_infra(brelk::process::Command& command,
                                                    std::optional<std::uint32_t> uid,
                                                    const std::vector<std::uint32_t>& shared_infra_uids, bool microvm);

}  // namespace vesk_supervisor::sandbox
