/*
 * Explains in words why a given user could not execute a program, judging by mode bits and
 * ownership alone. principal_of derives the user from a command's child steps; without one, the
 * checks apply to the current process. exec_obstacle walks the directories down to a path and then
 * checks the file, while open_file_obstacle checks only a file that is already open. An empty
 * result means that no obstacle was found, not that execution will succeed.
 */
#include "supervisor/exec_reach.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk_supervisor::graph {
namespace exec_reach_detail {
namespace {

std::string shown(const std::filesystem::path& p) { return brelk::quoted(brelk::utf8_lossy(p.native())); }

std::string who_text(const std::optional<ExecPrincipal>& who) {
  return fmt::format("uid {}", who ? who->uid : static_cast<std::uint32_t>(::geteuid()));
}

// Whether the principal holds every bit of `want` (a combination of the
// owner's R, W and X bits) on a file of this status. Root needs no bit on a
// directory and any execute bit on a file to execute it.
bool allowed(const struct stat& st, const std::optional<ExecPrincipal>& who, mode_t want) {
  const std::uint32_t uid = who ? who->uid : ::geteuid();
  if (uid == 0)
    return S_ISDIR(st.st_mode) || (want & S_IXUSR) == 0 || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  int shift = 0;  // the owner's bits
  if (st.st_uid != uid) {
    bool in_group = false;
    if (who) {
      in_group = st.st_gid == who->gid;
    } else {
      // The process's supplementary groups count here, whereas a given principal is judged by its
      // one gid.
      in_group = st.st_gid == ::getegid() || ::group_member(st.st_gid) != 0;
    }
    // Moves the group's or the others' bits up to where `want` expects the owner's. For mode 0750,
    // a group member's 5 lands in the owner's place and grants read and execute; for others the 0
    // does. Just one class is consulted, so an owner without a bit is not helped by the group
    // having it.
    shift = in_group ? 3 : 6;
  }
  return ((st.st_mode << shift) & want) == want;
}

std::string file_obstacle(const struct stat& st, const std::filesystem::path& p,
                          const std::optional<ExecPrincipal>& who, bool needs_read) {
  return fmt::format("{} may not {} {} (mode {:04o}, owner uid {})", who_text(who),
                     needs_read ? "read and execute" : "execute", shown(p), st.st_mode & 07777, st.st_uid);
}

}  // namespace
}  // namespace exec_reach_detail

// If a step is repeated, the last one wins. Without a SetUid step there is no principal, even if a
// gid was set; a uid alone is paired with the current effective gid.
std::optional<ExecPrincipal> principal_of(const brelk::process::Command& command) {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  for (const auto& step : command.steps()) {
    if (step.kind == brelk::process::ChildStep::Kind::SetUid) uid = step.id;
    if (step.kind == brelk::process::ChildStep::Kind::SetGid) gid = step.id;
  }
  if (!uid) return std::nullopt;
  return ExecPrincipal{*uid, gid.value_or(static_cast<std::uint32_t>(::getegid()))};
}

std::optional<std::string> exec_obstacle(const std::filesystem::path& program, const std::optional<ExecPrincipal>& who,
                                         bool needs_read) {
  // A bare name is looked up along $PATH: which file that was is unknown.
  if (program.native().find('/') == std::string::npos) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(program, ec).lexically_normal();
  if (ec || !full.has_parent_path()) return std::nullopt;
  std::filesystem::path prefix;
  // For /opt/app/run this checks /, /opt and /opt/app, then stops so that the file gets its own
  // test below.
  for (auto it = full.begin(); it != full.end(); ++it) {
    prefix /= *it;
    if (prefix == full) break;
    struct stat st {};
    // A failed stat gives no verdict, since the reason may concern this process and not the
    // principal.
    if (::stat(prefix.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode) && !exec_reach_detail::allowed(st, who, S_IXUSR))
      return fmt::format("{} may not search the directory {} (mode {:04o}, owner uid {}) on the way to {}",
                         exec_reach_detail::who_text(who), exec_reach_detail::shown(prefix), st.st_mode & 07777,
                         st.st_uid, exec_reach_detail::shown(full));
  }
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return std::nullopt;
  if (!exec_reach_detail::allowed(st, who, S_IXUSR | (needs_read ? S_IRUSR : 0)))
    return exec_reach_detail::file_obstacle(st, full, who, needs_read);
  return std::nullopt;
}

// Uses the descriptor, so the answer concerns the very file that was opened even if its path now
// names another. `shown_as` serves only the message.
std::optional<std::string> open_file_obstacle(int fd, const std::filesystem::path& shown_as,
                                              const std::optional<ExecPrincipal>& who, bool needs_read) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (!exec_reach_detail::allowed(st, who, S_IXUSR | (needs_read ? S_IRUSR : 0)))
    return exec_reach_detail::file_obstacle(st, shown_as, who, needs_read);
  return std::nullopt;
}

}  // namespace vesk_supervisor::graph
