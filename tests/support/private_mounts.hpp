// A private mount namespace for a test's child process, in which files of the
// test's own are bind-mounted over system files (/etc/hosts, /etc/resolv.conf):
// the resolver answers as a case needs, for that process alone. Needs root;
// `private_mounts_refused` says why a test must be skipped.
//
// Entering the namespace changes the calling process for good, so a case
// does it in a child of its own (EXPECT_EXIT, a fork).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace test_support {

// Why this process cannot have a private mount namespace (not root, or the
// system refuses unshare(CLONE_NEWNS)), probed in a throwaway child so the
// caller's own namespace is untouched; empty when it can.
inline std::string private_mounts_refused() {
  if (::geteuid() != 0) return "needs root: the test's own system files are bind-mounted in a private mount namespace";
  const pid_t probe = ::fork();
  if (probe < 0) return std::string("cannot fork to try a private mount namespace: ") + std::strerror(errno);
  if (probe == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  if (::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "this system refuses a private mount namespace (unshare(CLONE_NEWNS))";
  return {};
}

// Moves the calling process into a mount namespace of its own, whose mounts
// do not reach the parent's; empty, or what failed.
inline std::string enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  return {};
}

// Binds `source` over `target` in the current (private) mount namespace;
// empty, or what failed.
inline std::string bind_over(const std::filesystem::path& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "cannot bind " + source.string() + " over " + target + ": " + std::strerror(errno);
  return {};
}

// Writes `content` to `dir`/`name` and binds that file over `target`.
inline std::string bind_file_over(const std::filesystem::path& dir, std::string_view name, std::string_view content,
                                  const std::string& target) {
  const auto source = dir / name;
  {
    std::ofstream out(source);
    out << content;
    if (!out.flush()) return "cannot write " + source.string();
  }
  return bind_over(source, target);
}

// enter_private_mounts, then each file over its path (file -> path).
inline std::string mount_privately(const std::map<std::filesystem::path, std::string>& over) {
  if (auto failed = enter_private_mounts(); !failed.empty()) return failed;
  for (const auto& [from, to] : over)
    if (auto failed = bind_over(from, to); !failed.empty()) return failed;
  return {};
}

}  // namespace test_support
