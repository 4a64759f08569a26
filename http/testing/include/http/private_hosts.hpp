// A private mount namespace for a test's child process, in which files of the
// test's own are bind-mounted over system files (/etc/hosts, above all): a
// name with the addresses a case needs, seen by that process alone. Needs
// root; `private_mounts_refused` says why a test must be skipped.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace vesk_http::testing {

// Why this process cannot make a private mount namespace (not root, or the
// system refuses one), for a GTEST_SKIP; nothing when it can. Tried in a
// throwaway child, so the caller's own namespace is untouched.
inline std::optional<std::string> private_mounts_refused() {
  if (::geteuid() != 0) return "needs root: a private mount namespace carries the test's own system files";
  const pid_t probe = ::fork();
  if (probe < 0) return std::string("cannot fork to try a private mount namespace: ") + std::strerror(errno);
  if (probe == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  if (::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "this system refuses a private mount namespace (unshare(CLONE_NEWNS))";
  return std::nullopt;
}

// Moves the calling process (a test's forked child: the namespace is the
// whole process's) into a mount namespace of its own, whose mounts do not
// reach the parent's; empty, or what failed.
inline std::string enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  return {};
}

// Writes `content` to `dir`/`name` and binds that file over `target` in the
// current (private) mount namespace; empty, or what failed.
inline std::string bind_file_over(const std::filesystem::path& dir, std::string_view name, std::string_view content,
                                  const std::string& target) {
  const auto source = dir / name;
  {
    std::ofstream out(source);
    out << content;
    if (!out.flush()) return "cannot write " + source.string();
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "cannot bind " + source.string() + " over " + target + ": " + std::strerror(errno);
  return {};
}

// enter_private_mounts, then `hosts` (lines as /etc/hosts has them) over
// /etc/hosts, with localhost kept. The system resolver gives every address a
// name has here, in the order of the lines (glibc's files source, checked
// with a name on two lines).
inline std::string enter_private_hosts(const std::filesystem::path& dir, std::string_view hosts) {
  if (auto failed = enter_private_mounts(); !failed.empty()) return failed;
  std::string content = "127.0.0.1 localhost\n::1 localhost\n";
  content += hosts;
  return bind_file_over(dir, "hosts", content, "/etc/hosts");
}

}  // namespace vesk_http::testing
