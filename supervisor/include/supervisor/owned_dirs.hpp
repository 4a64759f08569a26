// The supervisor's own files in the two directories it is configured with,
// and their removal at shutdown. The directories are configured paths (they
// may be /var/lib or /run), and principals of the agents own subdirectories
// inside them, so only the entries the supervisor made are removed, each
// directory only when that leaves it empty, and the walk never follows a
// link or crosses into another file system: a principal that swaps a
// directory for a link mid-walk gets the link removed, not its target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_supervisor::graph {

// The owner-pid file in the IPC directory.
inline constexpr std::string_view kOwnerPidFile = ".owner_pid";

// Removes each named entry of `dir` (a directory entry with all it holds),
// then `dir` itself if that left it empty. Failures are ignored: a missing
// entry, an entry on another file system, a non-empty directory stay.
void remove_owned_entries(const std::filesystem::path& dir, const std::vector<std::string>& entries);

// Removes the one entry `name` of `dir` with all it holds, under the same
// rules, and leaves `dir` itself in place.
void remove_owned_entry(const std::filesystem::path& dir, const std::string& name);

// What the supervisor made in the IPC directory: the owner-pid file, the
// band file, each agent's directory (ids that are not a single path
// component are left out). Not the supervisor lock file: that one is the
// claim's, removed by its holder last of all (graph_run.cpp).
std::vector<std::string> ipc_dir_entries(const std::vector<std::string>& agent_ids);

// What it made in the orchestrator's socket directory.
std::vector<std::string> orch_socket_dir_entries();

// Those of `entries` that are in `dir` (never following a link). An entry
// that cannot be looked at counts as there: unknown is not missing.
std::set<std::string> existing_entries(const std::filesystem::path& dir, const std::vector<std::string>& entries);

// The highest directory on the way to `dir` (made absolute) that is not
// there yet: the first one that creating `dir` makes. Nothing when `dir`
// exists, or when a step of the way cannot be looked at.
std::optional<std::filesystem::path> first_missing_dir(const std::filesystem::path& dir);

// Removes `dir` and every directory below it that holds only empty
// directories, deepest first. Anything else below (a file, a socket, a
// link, another file system) keeps the directories above it; nothing but
// empty directories is ever removed.
void remove_empty_dirs(const std::filesystem::path& dir);

// Writes the owner-pid file: the pid in decimal, nothing else; created with
// the default mode, truncated when present, never through a link. False
// when it could not be written.
bool write_owner_pid(const std::filesystem::path& ipc_dir, pid_t pid);

// Whether the IPC directory is this process's to remove: true unless the
// owner-pid file holds another process's id (an unreadable or malformed
// file answers true).
bool owns_ipc_dir(const std::filesystem::path& ipc_dir, pid_t self);

}  // namespace vesk_supervisor::graph
