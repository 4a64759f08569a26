// Where tests put their Unix sockets: a fresh directory under the build tree
// (or /run, or the user's runtime or home directory) whose whole ancestor
// chain only root or the test's own uid can change, and which peers of
// another uid can traverse when the test runs as root. The hardened binds refuse a group- or other-writable ancestor such
// as /tmp, and a private chain also keeps other users from swapping a
// socket under a test. Also small helpers for peers of another uid.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// True when `ok` holds for every directory from `dir` (links resolved) up
// to /.
template <typename Pred>
bool every_ancestor(const std::filesystem::path& dir, Pred ok) {
  std::error_code ec;
  auto p = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ok(st)) return false;
    if (p == p.root_path()) return true;
    p = p.parent_path();
  }
}

// True when no directory from `dir` up to / can be changed by anyone but
// root or us.
inline bool chain_is_private(const std::filesystem::path& dir) {
  return every_ancestor(dir, [](const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
  });
}

// True when a process of any other uid may pass through every directory from
// `dir` up to / (search permission for others on each). A clone in root's
// home (mode 0700, as Debian makes it) is private but not traversable: a
// peer of another uid could not reach a socket or a program below it.
inline bool chain_is_traversable(const std::filesystem::path& dir) {
  return every_ancestor(dir, [](const struct stat& st) { return (st.st_mode & S_IXOTH) != 0; });
}

// Where a test may make its socket directory, best first. As root (the only
// case in which tests start peers of another uid) the base must also be
// traversable by those peers: the build tree when it is, else /run. As any
// other user: the build tree, else the user's runtime or home directory.
// The example host's run directories (`make run` and the whole-host tests)
// are chosen among the same places by the same test, in Node:
// tests/host/run_base.mjs; a change to the rule is made in both.
inline std::vector<std::string> socket_bases() {
  const std::string build = BRELK_BINARY_DIR;
  std::vector<std::string> out;
  if (::geteuid() == 0) {
    if (chain_is_private(build) && chain_is_traversable(build)) out.push_back(build);
    if (chain_is_private("/run")) out.push_back("/run");
    return out;
  }
  if (chain_is_private(build)) out.push_back(build);
  for (const char* var : {"XDG_RUNTIME_DIR", "HOME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v == '/' && chain_is_private(v)) out.push_back(v);
  }
  return out;
}

// A fresh directory of mode 0711 (others may traverse it, as a peer of
// another uid must reach its socket) under a base whose chain is private
// (see socket_bases); removed with its contents when destroyed. ok() is
// false when no such base exists.
class SocketRoot {
 public:
  SocketRoot() {
    for (const std::string& base : socket_bases()) {
      std::string tmpl = base + "/sockets-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      path_ = tmpl;
      ::chmod(path_.c_str(), 0711);
      return;
    }
  }
  ~SocketRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  SocketRoot(const SocketRoot&) = delete;
  SocketRoot& operator=(const SocketRoot&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::string file(const std::string& rel) const { return *this / rel; }

  // Creates `rel` with `mode` (set explicitly, past the umask).
  std::string mkdir(const std::string& rel, mode_t mode) const {
    const std::string p = *this / rel;
    ::mkdir(p.c_str(), 0700);
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

// Connects to the Unix socket at `path`; the connected descriptor, or -errno.
inline int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// A Unix socket bound at `path` that never listens, so a connect to it is
// refused; the descriptor, or -errno.
inline int bind_without_listening(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// Drops every group and switches to `uid` (its gid the same number). False
// when the switch failed; for a child process just forked.
inline bool become_uid(std::uint32_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Starts `fn` in a child process switched to `uid` (and gid); the child
// exits with fn's result, or 100 when the switch fails.
template <typename Fn>
pid_t spawn_as_uid(std::uint32_t uid, Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!become_uid(uid)) ::_exit(100);
    ::_exit(fn());
  }
  return pid;
}

// The exit status of the child, or 200 when it did not exit normally.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 200;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

template <typename Fn>
int as_uid(std::uint32_t uid, Fn fn) {
  return wait_child(spawn_as_uid(uid, fn));
}

// A connection to the Unix socket at `path` made by a child switched to
// `uid` and handed back to this process: the server takes `uid` for its peer
// (the credentials are those of the connect) while this process writes and
// reads. The descriptor, or -1.
inline int connect_as_uid(std::uint32_t uid, const std::string& path) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const pid_t pid = spawn_as_uid(uid, [&] {
    const int fd = connect_to(path);
    if (fd < 0) return 1;
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    return ::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 2;
  });
  ::close(pair[1]);
  int fd = -1;
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  if (::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1)
    if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  ::close(pair[0]);
  if (wait_child(pid) != 0 && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace test_support
