// fork + exec of a Command (common/process.hpp). The child side runs between
// fork and exec of a possibly multi-threaded parent, so it touches only what
// was built before the fork and calls only async-signal-safe functions. The
// credential changes are raw system calls: after a raw clone (a PID
// namespace's init) the C library still counts this process's other
// threads, and its own setresuid would wait for them to follow.
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "child_registry.hpp"
#include "common/process.hpp"

extern char** environ;

namespace brelk::process {
namespace fork_exec {
namespace {

std::string_view entry_name(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Hand-over steps first, then moves, then confinement: a listener must be
// kept before a move may overwrite its number, and the credential change
// must come after everything that needs the parent's privileges.
int step_rank(ChildStep::Kind kind) {
  switch (kind) {
    case ChildStep::Kind::HandOver:
      return 0;
    case ChildStep::Kind::MoveTo:
      return 1;
    default:
      return 2;
  }
}

// Everything the child reads, built before the fork.
struct Prepared {
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  std::vector<std::string> candidates;  // execve targets, tried in order
  std::vector<ChildStep> steps;
  int std_fds[3] = {-1, -1, -1};
  bool new_session = false;
  int fd_bound = 0;  // fallback loop bound when close_range is missing
  pid_t parent = 0;
  // The child is a new PID namespace's init, and the program its second
  // process.
  bool pid_namespace = false;
  // Detached: /dev/null (open, close-on-exec) for 0-2, and no parent-death
  // signal.
  bool detached = false;
  int null_fd = -1;
};

std::vector<std::string> exec_candidates(const std::string& program, const std::optional<std::string>& path_var) {
  if (program.find('/') != std::string::npos) return {program};
  // execvp's rule: an unset PATH searches /bin and /usr/bin; an empty
  // element is the working directory.
  const std::string path = path_var.value_or("/bin:/usr/bin");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

int open_fd_bound() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < INT_MAX)
    return static_cast<int>(lim.rlim_cur);
  return 65536;
}

[[noreturn]] void child_fail(int status_fd, int err) {
  // A short write cannot happen for four bytes on a pipe; if the parent is
  // gone there is nobody to tell.
  [[maybe_unused]] const ssize_t n = ::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

// A directory at `path` (a link followed, as a mount on it follows it).
bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Place `index`'s part of a private file system: the subdirectory named by
// the index in decimal, made in `root` with mode 1777 (the host's shared
// places' mode) and bound onto `place`. A clone of the part is moved there,
// keeping the file system's nosuid and nodev.
int attach_part(int root, std::size_t index, const char* place) {
  char name[24];
  std::size_t len = 0;
  do {
    name[len++] = static_cast<char>('0' + index % 10);
    index /= 10;
  } while (index != 0 && len < sizeof name - 1);
  std::reverse(name, name + len);
  name[len] = '\0';
  if (::mkdirat(root, name, 0700) != 0 || ::fchmodat(root, name, 01777, 0) != 0) return errno;
  const int part = static_cast<int>(::syscall(SYS_open_tree, root, name, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  if (part < 0) return errno;
  const int err =
      ::syscall(SYS_move_mount, part, "", AT_FDCWD, place, MOVE_MOUNT_F_EMPTY_PATH) == 0 ? 0 : errno;
  ::close(part);
  return err;
}

// ChildStep::PrivatePlaces.
int private_places(const ChildStep& step) {
  if (step.data.empty()) return EINVAL;
  const std::size_t count = step.paths.size();
  std::size_t first = 0;
  while (first < count && !is_directory(step.paths[first].c_str())) ++first;
  if (first == count) return 0;
  // The file system's root shows at the first place until that place's own
  // part covers it, last; no other place ever shows it.
  const char* holder = step.paths[first].c_str();
  if (::mount("tmpfs", holder, "tmpfs", MS_NOSUID | MS_NODEV, step.data.c_str()) != 0) return errno;
  const int root = ::open(holder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return errno;
  int err = 0;
  for (std::size_t i = first + 1; i < count && err == 0; ++i)
    if (is_directory(step.paths[i].c_str())) err = attach_part(root, i, step.paths[i].c_str());
  if (err == 0) err = attach_part(root, first, holder);
  ::close(root);
  return err;
}

// A process that possesses a keyring has the possessor's rights over it,
// and over what it links, whatever its uid: a child about to take another
// uid than this process's leaves this process's session keyring (root's,
// which links root's user keyring) for a new, empty one of its own. Made
// while the child is still this process's uid, it counts against no quota
// of the uid's. Where the keyring calls are closed to this process (a kernel
// without them, a filter refusing them) they are closed to the child too,
// and there is nothing to possess.
int leave_session_keyring(std::uint32_t uid) {
  if (uid == static_cast<std::uint32_t>(::syscall(SYS_getuid)) &&
      uid == static_cast<std::uint32_t>(::syscall(SYS_geteuid)))
    return 0;
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr, 0L, 0L, 0L) >= 0) return 0;
  return errno == ENOSYS || errno == EPERM ? 0 : errno;
}

int run_step(const ChildStep& step) {
  switch (step.kind) {
    case ChildStep::Kind::HandOver:
      return ::fcntl(step.fd, F_SETFD, 0) == 0 ? 0 : errno;
    case ChildStep::Kind::MoveTo: {
      if (step.fd == step.target) {
        const int flags = ::fcntl(step.fd, F_GETFD);
        if (flags < 0 || ::fcntl(step.fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return errno;
        return 0;
      }
      if (::dup2(step.fd, step.target) < 0) return errno;
      ::close(step.fd);
      return 0;
    }
    case ChildStep::Kind::Unshare:
      return ::unshare(step.flags) == 0 ? 0 : errno;
    case ChildStep::Kind::NoNewPrivs:
      return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno;
    case ChildStep::Kind::DropGroups:
      return ::syscall(SYS_setgroups, 0, nullptr) == 0 ? 0 : errno;
    case ChildStep::Kind::SetGid:
      return ::syscall(SYS_setresgid, step.id, step.id, step.id) == 0 ? 0 : errno;
    case ChildStep::Kind::SetUid:
      if (const int err = leave_session_keyring(step.id); err != 0) return err;
      return ::syscall(SYS_setresuid, step.id, step.id, step.id) == 0 ? 0 : errno;
    case ChildStep::Kind::MountProc:
      // Private first, so that the mount below (and every later one of
      // this namespace) reaches no other namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
      return ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 ? 0 : errno;
    case ChildStep::Kind::SealMounts: {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
      // One call for the whole tree: no mount of it is left writable by
      // being missed, and none is added meanwhile (the namespace is this
      // process's alone). Kernels before 5.12 lack the call: the step fails
      // rather than leave the tree as it was.
      struct mount_attr attr {};
      attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;
      return ::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) == 0 ? 0 : errno;
    }
    case ChildStep::Kind::PrivatePlaces:
      return private_places(step);
  }
  return EINVAL;
}

// A fork made with the raw system call: no handler of this process runs
// (the C library's fork runs those registered with pthread_atfork), and
// `flags` may add namespaces. The child returns 0 on a copy of the stack.
pid_t raw_fork(unsigned long flags) {
  return static_cast<pid_t>(::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// Every signal back at its default action, so that no handler of the parent
// can run in the child once a signal is let through.
void default_dispositions() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // The C library refuses the two signals it keeps for itself (32 and 33),
  // yet an ignored one would survive execve into the child's program; the
  // kernel call resets those too.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } kernel_dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (::sigaction(sig, &dfl, nullptr) != 0)
      (void)::syscall(SYS_rt_sigaction, sig, &kernel_dfl, nullptr, sizeof kernel_dfl.mask);
  }
}

// The kernel's signal set with every signal in it (SIGKILL and SIGSTOP are
// left out by the kernel itself).
constexpr std::uint64_t kEverySignal = ~std::uint64_t{0};

void empty_signal_mask(int status_fd) {
  const std::uint64_t none = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) child_fail(status_fd, errno);
}

// Step 2: the standard streams (with the session of the program's own
// process when it is started directly), then nothing above 2 survives exec
// unless a step names it.
void standard_streams(const Prepared& p, int status_fd) {
  if (p.detached) {
    // /dev/null may itself sit at 0-2 (this process had one of them
    // closed): dup2 onto itself would leave it close-on-exec.
    for (int fd = 0; fd <= 2; ++fd) {
      const int r = fd == p.null_fd ? ::fcntl(fd, F_SETFD, 0) : ::dup2(p.null_fd, fd);
      if (r < 0) child_fail(status_fd, errno);
    }
  } else {
    // A source that is itself one of 0-2 is copied above 2 first, so that
    // no redirect overwrites the source of a later one.
    int source[3];
    for (int fd = 0; fd <= 2; ++fd) {
      source[fd] = p.std_fds[fd];
      if (source[fd] >= 0 && source[fd] <= 2 && source[fd] != fd) {
        source[fd] = ::fcntl(source[fd], F_DUPFD_CLOEXEC, 3);
        if (source[fd] < 0) child_fail(status_fd, errno);
      }
    }
    for (int fd = 0; fd <= 2; ++fd) {
      if (source[fd] < 0) continue;
      const int r = source[fd] == fd ? ::fcntl(fd, F_SETFD, 0) : ::dup2(source[fd], fd);
      if (r < 0) child_fail(status_fd, errno);
    }
    if (p.new_session && ::setsid() < 0) child_fail(status_fd, errno);
  }
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.fd_bound; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // EBADF for holes
  }
}

// Steps 3-5: hand-over, moves, confinement.
void run_steps(const Prepared& p, int status_fd) {
  for (const auto& step : p.steps)
    if (const int err = run_step(step); err != 0) child_fail(status_fd, err);
}

[[noreturn]] void exec_program(const Prepared& p, int status_fd) {
  int err = ENOENT;
  bool denied = false;
  for (const auto& target : p.candidates) {
    ::execve(target.c_str(), p.argv.data(), p.envp.data());
    err = errno;
    if (err == EACCES) denied = true;
    if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
  }
  if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  child_fail(status_fd, err);
}

[[noreturn]] void child_main(const Prepared& p, int status_fd) {
  // 1. Signals: dispositions first, so no handler of the parent can run
  // once the mask (all blocked across the fork) opens.
  default_dispositions();
  empty_signal_mask(status_fd);
  standard_streams(p, status_fd);
  run_steps(p, status_fd);

  // 6. The parent-death signal, after the credential change that would
  // clear it; a parent that died before this point would never send it. A
  // detached child's parent is the intermediate, gone on purpose.
  if (!p.detached) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) child_fail(status_fd, errno);
    if (::getppid() != p.parent) ::_exit(127);
  }
  exec_program(p, status_fd);
}

// The program's process under a PID namespace's init: the init's standard
// streams and signal dispositions, a session of its own, then the steps.
// No parent-death signal: it ends with its init's namespace.
[[noreturn]] void program_under_init(const Prepared& p, int status_fd) {
  if (p.new_session && ::setsid() < 0) child_fail(status_fd, errno);
  empty_signal_mask(status_fd);
  run_steps(p, status_fd);
  exec_program(p, status_fd);
}

// The exit code that tells the init's parent how the program ended: its
// own code, or 128 + N for signal N (an init is not ended by a signal it
// raises itself).
int program_end_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// The init of a new PID namespace (this process's child made with
// CLONE_NEWPID). It keeps this process's credentials, so no process of the
// program's principal may signal or trace it; it holds no descriptor once
// the program runs. Its signals stay blocked and are taken one at a time:
// a pid namespace's init is sent only signals it handles or waits for.
[[noreturn]] void init_main(const Prepared& p, int status_fd) {
  default_dispositions();
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kEverySignal, nullptr, sizeof kEverySignal) != 0)
    child_fail(status_fd, errno);
  standard_streams(p, status_fd);
  // It carries a copy of this process's memory: never written out in a
  // core dump. (The program's process is dumpable again after its exec.)
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) child_fail(status_fd, errno);
  // The parent's death reaches the program as SIGTERM through the init. A
  // parent already gone is seen on the report pipe, whose only reader it
  // held (its pid cannot be compared: it lies outside this namespace).
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) child_fail(status_fd, errno);
  pollfd report{status_fd, POLLOUT, 0};
  const timespec now{0, 0};
  if (::syscall(SYS_ppoll, &report, 1, &now, nullptr, 0) < 0 || (report.revents & POLLERR) != 0) ::_exit(127);

  const pid_t program = raw_fork(0);
  if (program < 0) child_fail(status_fd, errno);
  if (program == 0) program_under_init(p, status_fd);
  // Every descriptor goes, the report pipe's too: the program's copy alone
  // tells the parent how its start went.
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
    for (int fd = 0; fd < p.fd_bound; ++fd) ::close(fd);
  }
  for (;;) {
    siginfo_t info;
    const long sig = ::syscall(SYS_rt_sigtimedwait, &kEverySignal, &info, nullptr, sizeof kEverySignal);
    if (sig <= 0) continue;
    if (sig != SIGCHLD) {
      (void)::syscall(SYS_kill, program, sig);
      continue;
    }
    // Every ended process: the program, and each orphan of the namespace.
    for (;;) {
      int status = 0;
      const long ended = ::syscall(SYS_wait4, -1, &status, WNOHANG | __WALL, nullptr);
      if (ended <= 0) break;
      if (ended == program) ::_exit(program_end_code(status));
    }
  }
}

// The intermediate of a detached start: a session of its own, then the
// program's process, then an exit that hands that process to the reaper of
// orphans. Its copy of the report pipe closes at its exit; a failed fork
// is reported on it.
[[noreturn]] void intermediate_main(const Prepared& p, int status_fd) {
  (void)::setsid();
  const pid_t pid = ::fork();
  if (pid < 0) child_fail(status_fd, errno);
  if (pid == 0) child_main(p, status_fd);
  ::_exit(0);
}

}  // namespace
}  // namespace fork_exec

std::expected<void, int> Child::kill(int signo) const {
  // Once reaped, the pid is free for the system to hand to another process:
  // a signal sent to it now could reach a stranger.
  if (status_) return std::unexpected(ESRCH);
  if (::kill(pid_, signo) != 0) return std::unexpected(errno);
  return {};
}

std::expected<std::optional<ExitStatus>, int> Child::try_wait() {
  if (status_) return status_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) break;
    if (errno != EINTR) return std::unexpected(errno);
  }
  status_ = ExitStatus(status);
  child_registry::forget(pid_);
  return status_;
}

std::expected<ExitStatus, int> Child::wait() {
  if (status_) return *status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(errno);
  status_ = ExitStatus(status);
  child_registry::forget(pid_);
  return *status_;
}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  std::erase_if(env_changes_, [&](const auto& c) { return c.first == name; });
  env_changes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string_view name) {
  std::erase_if(env_changes_, [&](const auto& c) { return c.first == name; });
  env_changes_.emplace_back(std::string(name), std::nullopt);
  return *this;
}

Command& Command::env_clear() {
  inherit_env_ = false;
  env_changes_.clear();
  return *this;
}

Command& Command::stdin_fd(int fd) {
  std_fds_[STDIN_FILENO] = fd;
  return *this;
}

Command& Command::stdout_fd(int fd) {
  std_fds_[STDOUT_FILENO] = fd;
  return *this;
}

Command& Command::stderr_fd(int fd) {
  std_fds_[STDERR_FILENO] = fd;
  return *this;
}

Command& Command::new_session() {
  new_session_ = true;
  return *this;
}

Command& Command::hand_over(int fd) {
  steps_.push_back({ChildStep::Kind::HandOver, fd});
  return *this;
}

Command& Command::move_to(int fd, int target) {
  steps_.push_back({ChildStep::Kind::MoveTo, fd, target});
  return *this;
}

Command& Command::unshare(int flags) {
  steps_.push_back({.kind = ChildStep::Kind::Unshare, .flags = flags});
  return *this;
}

Command& Command::no_new_privs() {
  steps_.push_back({.kind = ChildStep::Kind::NoNewPrivs});
  return *this;
}

Command& Command::drop_groups() {
  steps_.push_back({.kind = ChildStep::Kind::DropGroups});
  return *this;
}

Command& Command::set_gid(std::uint32_t gid) {
  steps_.push_back({.kind = ChildStep::Kind::SetGid, .id = gid});
  return *this;
}

Command& Command::set_uid(std::uint32_t uid) {
  steps_.push_back({.kind = ChildStep::Kind::SetUid, .id = uid});
  return *this;
}

Command& Command::mount_proc() {
  steps_.push_back({.kind = ChildStep::Kind::MountProc});
  return *this;
}

Command& Command::seal_mounts() {
  steps_.push_back({.kind = ChildStep::Kind::SealMounts});
  return *this;
}

namespace {

// tmpfs's size text: digits, then at most one of k, m, g or %.
bool tmpfs_size_text(std::string_view size) {
  const auto digits = size.find_first_not_of("0123456789");
  if (digits == 0) return false;
  if (digits == std::string_view::npos) return true;
  return digits + 1 == size.size() && std::string_view("kKmMgG%").find(size[digits]) != std::string_view::npos;
}

}  // namespace

Command& Command::private_places(std::vector<std::string> paths, const TmpfsBound& bound) {
  // The file system's root, which no place shows, is root's alone. Empty
  // (refused at the spawn) when the bound is not one.
  std::string data;
  if (tmpfs_size_text(bound.size) && bound.inodes > 0)
    data = "mode=0700,size=" + bound.size + ",nr_inodes=" + std::to_string(bound.inodes);
  steps_.push_back({.kind = ChildStep::Kind::PrivatePlaces, .paths = std::move(paths), .data = std::move(data)});
  return *this;
}

Command& Command::own_pid_namespace() {
  pid_namespace_ = true;
  return *this;
}

std::optional<std::string> Command::env_value(std::string_view name) const {
  for (const auto& [n, v] : env_changes_)
    if (n == name) return v;
  if (!inherit_env_) return std::nullopt;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> out;
  if (inherit_env_) {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      if (entry.find('=') == std::string_view::npos) continue;
      const auto name = fork_exec::entry_name(entry);
      const bool changed = std::ranges::any_of(env_changes_, [&](const auto& c) { return c.first == name; });
      if (!changed) out.emplace_back(entry);
    }
  }
  for (const auto& [n, v] : env_changes_)
    if (v) out.push_back(n + "=" + *v);
  return out;
}

std::expected<Child, int> Command::spawn() const {
  auto pid = start(false);
  if (!pid) return std::unexpected(pid.error());
  return Child(*pid);
}

std::expected<void, int> Command::spawn_detached() const {
  auto pid = start(true);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

std::expected<pid_t, int> Command::start(bool detached) const {
  fork_exec::Prepared p;
  p.argv_text.push_back(program_);
  p.argv_text.insert(p.argv_text.end(), args_.begin(), args_.end());
  for (auto& a : p.argv_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  p.env_text = environment();
  for (auto& e : p.env_text) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.candidates = fork_exec::exec_candidates(program_, env_value("PATH"));
  p.steps = steps_;
  std::ranges::stable_sort(p.steps, {}, [](const ChildStep& s) { return fork_exec::step_rank(s.kind); });
  std::ranges::copy(std_fds_, p.std_fds);
  p.new_session = new_session_;
  p.fd_bound = fork_exec::open_fd_bound();
  p.parent = ::getpid();
  p.detached = detached;
  // A detached child is no child of this process: there is no init to
  // watch.
  if (detached && pid_namespace_) return std::unexpected(EINVAL);
  p.pid_namespace = pid_namespace_;
  struct NullFd {
    int fd = -1;
    ~NullFd() {
      if (fd >= 0) ::close(fd);
    }
  } null;
  if (detached) {
    null.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null.fd < 0) return std::unexpected(errno);
    p.null_fd = null.fd;
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  // The write end must not sit where a move step puts a descriptor.
  int lowest = 3;
  for (const auto& s : p.steps)
    if (s.kind == ChildStep::Kind::MoveTo) lowest = std::max(lowest, s.target + 1);
  int status_fd = pipe_fds[1];
  if (status_fd < lowest) {
    status_fd = ::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, lowest);
    const int err = errno;
    ::close(pipe_fds[1]);
    if (status_fd < 0) {
      ::close(pipe_fds[0]);
      return std::unexpected(err);
    }
  }

  // Recorded before anyone can look for ended children: one that ends at
  // once stays its owner's.
  const pid_t pid = child_registry::fork_recorded(
      [&] { return p.pid_namespace ? fork_exec::raw_fork(CLONE_NEWPID) : ::fork(); },
      [&] {
        if (p.pid_namespace) fork_exec::init_main(p, status_fd);
        if (detached) fork_exec::intermediate_main(p, status_fd);
        fork_exec::child_main(p, status_fd);
      });
  const int fork_err = errno;
  ::close(status_fd);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(fork_err);
  }

  int child_err = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&child_err);
  while (got < sizeof child_err) {
    const ssize_t n = ::read(pipe_fds[0], bytes + got, sizeof child_err - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  Child child(pid);
  // The intermediate of a detached start has ended (its end of the pipe is
  // closed) or is about to: reap it whatever the report.
  if (detached) (void)child.wait();
  if (got == 0) return pid;
  // The child failed before exec (or its report was cut short): reap it.
  if (!detached) (void)child.wait();
  return std::unexpected(got == sizeof child_err && child_err != 0 ? child_err : EIO);
}

}  // namespace brelk::process
