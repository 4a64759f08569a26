/*
 * Readies child commands before they start: it puts the principal's uid and the shared
 * infrastructure uids into their environment, then adds namespaces and the change of identity when
 * confinement is asked for. Agent commands also get a pid namespace, a proc mount and private
 * temporary directories of their own. Shared infrastructure takes a lighter path without
 * namespaces, and is the one kind spawned here.
 */
#include "supervisor/sandbox.hpp"

#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/env_names.hpp"

namespace vesk_supervisor::sandbox {
namespace {

void set_infra_env(brelk::process::Command& command, const std::vector<std::uint32_t>& uids, bool microvm) {
  // Uids 101 and 102 become "101,102"; an empty list still sets the variable, to an empty string.
  command.env(brelk::vars::VESK_SHARED_INFRA_UIDS, fmt::format("{}", fmt::join(uids, ",")));
  command.env(brelk::vars::VESK_REQUIRED_ISOLATION_POSTURE, microvm ? "microvm" : "standard");
}

void set_principal_env(brelk::process::Command& command, const SandboxSpec& spec) {
  command.env(brelk::vars::VESK_AGENT_EXPECTED_UID, std::to_string(spec.uid));
  command.env(brelk::vars::VESK_AGENT_NS_ISOLATION, "mnt,ipc");
  set_infra_env(command, spec.shared_infra_uids, spec.microvm);
}

}  // namespace

// A new network namespace starts with just a loopback device that is down, so the child has no
// outside route of its own.
int confinement_namespaces() { return CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET; }

void apply_sandbox(brelk::process::Command& command, const SandboxSpec& spec) {
  set_principal_env(command, spec);
  if (spec.confine) linux::install(command, spec.uid);
}

void apply_agent_sandbox(brelk::process::Command& command, const SandboxSpec& spec) {
  set_principal_env(command, spec);
  if (spec.confine) linux::install_in_own_pid_namespace(command, spec.uid);
}

void linux::install(brelk::process::Command& command, std::uint32_t uid) {
  command.unshare(confinement_namespaces()).no_new_privs().drop_groups().set_gid(uid).set_uid(uid);
}

const std::vector<std::string>& agent_private_places() {
  static const std::vector<std::string> places{"/tmp", "/var/tmp", "/dev/shm", "/run/lock"};
  return places;
}

const brelk::process::TmpfsBound& agent_private_places_bound() {
  static const brelk::process::TmpfsBound bound{"10%", 65536};
  return bound;
}

void linux::install_in_own_pid_namespace(brelk::process::Command& command, std::uint32_t uid) {
  command.own_pid_namespace();
  // A new pid namespace needs its own proc mount, since the inherited one would go on showing the
  // outer processes.
  command.unshare(confinement_namespaces()).seal_mounts().mount_proc();
  command.private_places(agent_private_places(), agent_private_places_bound());
  command.no_new_privs().drop_groups().set_gid(uid).set_uid(uid);
}

// Dropping groups and changing gid need privilege, so a supervisor not running as root asks for
// the uid alone, which the kernel grants when it is already its own.
void install_drop_only(brelk::process::Command& command, std::uint32_t uid) {
  // The effective uid the child starts with is ours: fork keeps it.
  if (::geteuid() == 0) command.drop_groups().set_gid(uid);
  command.set_uid(uid);
}

std::expected<SpawnedChild, int> spawn_shared_infra(brelk::process::Command& command,
                                                    std::optional<std::uint32_t> uid,
                                                    const std::vector<std::uint32_t>& shared_infra_uids,
                                                    bool microvm) {
  set_infra_env(command, shared_infra_uids, microvm);
  if (uid) install_drop_only(command, *uid);
  return command.spawn();
}

}  // namespace vesk_supervisor::sandbox
