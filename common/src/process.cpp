/*
 * Runs a child program and waits for it, either with this process's own standard streams or with
 * its output and error text collected through pipes. Arguments, environment and spawn attributes
 * are prepared in a Spawn, which starts the child and records its pid in the child registry;
 * wait_for reaps it and takes the pid off again. Failures of the calls come back as errno values,
 * apart from the child's own exit status.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "child_registry.hpp"
#include "common/async_runtime.hpp"

extern char** environ;

namespace brelk::process {
namespace {

// Everything the child needs is built before the spawn.
struct Spawn {
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

  Spawn(const std::string& program, const std::vector<std::string>& args, const Options& options) {
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Pointers are taken only once argv_text is complete: a later push_back could move the strings
    // and leave these dangling. env_text and envp follow the same order.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      // The "=" must come right after the name, so an override of PATH drops "PATH=/bin" but keeps
      // "PATHEXT=x".
      for (const auto& [name, value] : options.env)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and SIGPIPE at its default,
    // whatever this process set for itself.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy's argv and envp would point into the first object's strings, and both would destroy the
  // same spawn actions.
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // Descriptors above the standard three never reach the child, even one
  // opened without close-on-exec by a library.
  std::expected<pid_t, int> start() {
    // File actions run in the order added, so this is added at the start, after a caller's own:
    // run_captured's pipe ends must be duplicated onto 1 and 2 before the originals are closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // As in a shell, a name with a slash is a path and only a bare name is looked up in PATH.
    const bool search = argv_text[0].find('/') == std::string::npos;
    // Recorded as the kit's before anyone can look for ended children.
    auto held = child_registry::hold();
    const int rc = search ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                          : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    // The spawn calls return the error number itself and do not report it through errno.
    if (rc != 0) return std::unexpected(rc);
    child_registry::record(held, pid);
    return pid;
  }
};

std::expected<ExitStatus, int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handler may interrupt the wait; the child is still there to be reaped, so only
    // other errors end it.
    if (errno != EINTR) return std::unexpected(errno);
  }
  child_registry::forget(pid);
  return ExitStatus(status);
}

}  // namespace

bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

// Has a value only for a normal exit, as signal() has only for a death by signal, so at most one
// of the two is set.
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::text() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    const std::string name = brelk::async::signal_name(*s);
    std::string out = name.starts_with("SIG") ? fmt::format("signal: {} ({})", *s, name) : fmt::format("signal: {}", *s);
    if (WCOREDUMP(raw_)) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognised wait status {:#x}", raw_);
}

std::expected<ExitStatus, int> run(const std::string& program, const std::vector<std::string>& args,
                                   const Options& options) {
  Spawn spawn(program, args, options);
  auto pid = spawn.start();
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

// Both pipes are drained together, since a child blocked on a full error pipe would never finish
// its output. It returns only after both streams have ended, which a grandchild that keeps them
// open can delay.
std::expected<Captured, int> run_captured(const std::string& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of programs another thread starts meanwhile; a stray
  // write end there would hold back the end of the stream.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(e);
  }
  Spawn spawn(program, args, {});
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, err[1], 2);
  // The parent's write ends are closed right after the start, whether or not it worked; while they
  // were open, the reads below would never see the end.
  auto pid = spawn.start();
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(pid.error());
  }
  std::string text[2];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hang-up may come without POLLIN and the read then
      // returns 0. A closed stream's descriptor is -1, which poll passes over.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        text[i].append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Streams are still open here only when poll itself failed; the child is waited for even then,
  // so it does not stay a zombie.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  auto status = wait_for(*pid);
  if (!status) return std::unexpected(status.error());
  return Captured{*status, std::move(text[0]), std::move(text[1])};
}

}  // namespace brelk::process
