// Outside programs started by argv, never through a shell: the child gets
// only its standard streams (every other descriptor is closed in it), and an
// exec failure (ENOENT, EACCES) reaches the caller as that OS error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelk::process {

// How a child ended, as waitpid reported it.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}
  bool success() const;
  std::optional<int> code() const;    // normal exit
  std::optional<int> signal() const;  // ended by a signal
  // "exit status: N", or "signal: N (NAME)" with " (core dumped)" when a core
  // was dumped ("signal: N" for a signal without a name).
  std::string text() const;

 private:
  int raw_;
};

struct Options {
  // Variables added to (or replacing those of) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// Starts `program` with `args` after argument 0 (which is `program`), with
// the standard streams of this process, and waits for it. A program name
// without '/' is searched on PATH as execvp does. The error is the errno of
// the failed start.
std::expected<ExitStatus, int> run(const std::string& program, const std::vector<std::string>& args,
                                   const Options& options = {});

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

// As run(), but standard input is /dev/null and standard output and error
// are captured (both drained together, so neither pipe can fill and stall the
// child).
std::expected<Captured, int> run_captured(const std::string& program, const std::vector<std::string>& args);

// --- Long-lived children -------------------------------------------------
//
// Daemons are started with fork and exec rather than posix_spawn, because
// a child may have to enter new namespaces and change its credentials
// between the two. Everything the child needs (argument and environment
// arrays, the candidate paths of a PATH search, the steps below) is built
// before the fork; the child then makes only async-signal-safe calls. A
// close-on-exec status pipe carries the errno of the first step that failed
// (or of execve) back, and the spawn fails with it after the child has been
// reaped.
//
// In the child, in this order:
//  1. every signal at its default disposition, then an empty signal mask;
//  2. the standard streams redirected when asked (a detached child's 0-2
//     become /dev/null), then a session of its own when asked, then every
//     descriptor from 3 up close-on-exec, so the program gets exactly 0-2
//     plus what is named below;
//  3. the hand-over steps, in the order they were added: each named
//     descriptor loses its flags and survives exec at its number;
//  4. the move steps (a descriptor put at a fixed number);
//  5. the confinement steps, in the order they were added (unshare,
//     no-new-privileges, groups, gid, uid);
//  6. last, because a credential change clears it: the parent-death signal
//     SIGTERM, then an exit when the parent (the pid taken before the fork)
//     is already gone. The signal follows the thread that forked: fork from
//     a thread that lives as long as the parent. A detached child
//     (spawn_detached) skips this step.
//
// A command with own_pid_namespace() starts its child as the first process
// (the init) of a new PID namespace instead, and the program runs under it
// as the namespace's second process. The init takes steps 1 (its signals
// stay blocked), 2 and 6 (the parent gone: the descriptor of the report
// pipe sees no reader), then starts the program's process, which takes
// step 2's session, an empty signal mask and steps 3-5, and execs. The
// child is created with the raw clone system call, which runs no handler
// of this (multi-threaded) process: from there on, the init and the
// program's process make raw system calls only.
//
// Every child the kit starts (these and those of run() and run_captured())
// is recorded until its owner has taken its exit status; reap_adopted()
// reaps the other ended children of this process, those it adopted.

// A started child process. Dropping the handle neither signals nor reaps it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }
  // Sends `signo`; the error is kill(2)'s errno (ESRCH once reaped).
  std::expected<void, int> kill(int signo) const;
  // The exit status once the child has ended (reaping it), nothing while it
  // runs. After the first status it keeps returning that one.
  std::expected<std::optional<ExitStatus>, int> try_wait();
  // Waits for the child to end (retrying interrupted waits).
  std::expected<ExitStatus, int> wait();
  bool reaped() const { return status_.has_value(); }

 private:
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

// One step the child takes between fork and exec (see above).
struct ChildStep {
  enum class Kind : std::uint8_t {
    HandOver,    // fd: clear its descriptor flags
    MoveTo,      // fd to target: dup2 and close the original, or clear
                 // close-on-exec when it already is the target
    Unshare,     // flags: unshare(flags) in one call
    NoNewPrivs,  // prctl(PR_SET_NO_NEW_PRIVS, 1)
    DropGroups,  // setgroups(0, NULL)
    SetGid,      // id: setresgid(id, id, id)
    SetUid,      // id: setresuid(id, id, id); a child taking another uid
                 // than this process's first joins a new, empty session
                 // keyring, so that it possesses none of this process's
    MountProc,   // after an unshare of the mount namespace: every mount of
                 // it made private (nothing reaches the parent's), then a
                 // procfs of the child's PID namespace on /proc
    SealMounts,  // after an unshare of the mount namespace: every mount of
                 // it made private, then read-only and nosuid, all at once
                 // (mount_setattr, recursive): the program writes nothing
                 // of the file systems it was given, and no set-uid bit
                 // counts in them
    PrivatePlaces,  // paths, data: one fresh tmpfs (nosuid, nodev, its
                    // size and inodes bounded by `data`), mounted on the
                    // first of the paths that is a directory; a
                    // subdirectory of it (mode 1777) for each path that is
                    // one, bound onto it, that path's own last, so each
                    // shows only its part and one bound holds for them
                    // all. Gone with the last process of the namespace
  };
  Kind kind;
  int fd = -1;
  int target = -1;
  int flags = 0;
  std::uint32_t id = 0;
  std::vector<std::string> paths{};
  std::string data{};
};

// What one private file system (Command::private_places) may hold: `size`
// as tmpfs reads it, a number of bytes with an optional k, m or g, or a
// percentage of the host's memory ("10%"); and at most `inodes` files and
// directories. Unbounded, a tmpfs may take half the memory, and its pages
// count against no process of its writer's.
struct TmpfsBound {
  std::string size;
  std::uint64_t inodes = 0;
};

// A program to start: argument 0 is the program text itself (a name without
// '/' is searched on PATH, the child's own when the command sets one).
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value);
  // Sets a variable in the child's environment (replacing an inherited one).
  Command& env(std::string name, std::string value);
  // Takes a variable out of the inherited environment.
  Command& env_remove(std::string_view name);
  // Starts from an empty environment instead of this process's.
  Command& env_clear();
  // The child's standard input, output or error becomes a copy of `fd`
  // (which stays open, and the caller's, in this process). Unset, the child
  // shares this process's stream, and with it the open file description:
  // its offset and status flags.
  Command& stdin_fd(int fd);
  Command& stdout_fd(int fd);
  Command& stderr_fd(int fd);
  // The child starts a session of its own (setsid): a new process group, and
  // no controlling terminal, so it can neither open /dev/tty nor push input
  // into this process's terminal, and a signal from that terminal does not
  // reach it.
  Command& new_session();
  // `fd` survives exec at its own number (hand-over of a listener).
  Command& hand_over(int fd);
  // `fd` is put at `target` in the child (dup2 and close, or only
  // close-on-exec cleared when it already is `target`).
  Command& move_to(int fd, int target);
  Command& unshare(int flags);
  Command& no_new_privs();
  Command& drop_groups();
  Command& set_gid(std::uint32_t gid);
  Command& set_uid(std::uint32_t uid);
  Command& mount_proc();
  // The mount steps of a child whose writes must not outlive it: see
  // ChildStep::SealMounts and ChildStep::PrivatePlaces. Seal first, then
  // mount what it may write on top (the seal reaches only what is mounted
  // at that moment). A bound whose size is no such text, or with no
  // inodes, fails the spawn (EINVAL).
  Command& seal_mounts();
  Command& private_places(std::vector<std::string> paths, const TmpfsBound& bound);
  // The child is the init of a new PID namespace, and the program runs as
  // its second process: so that nothing it starts can name a process
  // outside that namespace (to signal, trace or open it), and whatever it
  // leaves behind ends with it. The init keeps this process's credentials
  // (the credential steps run in the program's process only), holds no
  // descriptor, forwards every signal it is sent (SIGTERM of a stop, its
  // parent-death signal) to the program, reaps every process orphaned in
  // the namespace, and when the program ends exits with its exit code, or
  // 128 + N when signal N ended it (an init cannot be ended by a signal of
  // its own); with its end the kernel ends whatever is left in the
  // namespace. The program gets no parent-death signal: it ends with its
  // init. The handle is the init's: a SIGKILL to it ends the whole
  // namespace. Needs the right to create a PID namespace (root).
  Command& own_pid_namespace();

  const std::string& program() const { return program_; }
  // The arguments after argument 0.
  const std::vector<std::string>& args() const { return args_; }
  // The variable as the child would see it.
  std::optional<std::string> env_value(std::string_view name) const;
  // The child's whole environment, NAME=VALUE, inherited entries first (in
  // this process's order), then the ones this command sets (in the order
  // set).
  std::vector<std::string> environment() const;
  const std::vector<ChildStep>& steps() const { return steps_; }

  // Starts the child. The error is the errno of the failed fork, pipe, step
  // or execve.
  std::expected<Child, int> spawn() const;

  // Starts the child detached, for a program handed a job and never waited
  // for (the desktop's URL opener): its standard input, output and error are
  // /dev/null (stdin_fd, stdout_fd and stderr_fd do not apply), it runs in a
  // session of its own, it gets no parent-death signal (step 6 is left out:
  // it may outlive this process), and it is not this process's child. It is started by an
  // intermediate process that ends at once and is reaped here, so nothing
  // is left to reap. Returns once the program has been exec'd. The error is
  // the errno of the failed pipe, either fork, step or execve.
  std::expected<void, int> spawn_detached() const;

 private:
  // fork and exec, detached or not: the pid of the (first) child.
  std::expected<pid_t, int> start(bool detached) const;

  std::string program_;
  std::vector<std::string> args_;
  bool inherit_env_ = true;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  int std_fds_[3] = {-1, -1, -1};  // what becomes the child's 0, 1 and 2
  bool new_session_ = false;
  bool pid_namespace_ = false;
  std::vector<ChildStep> steps_;
};

// An ended child this process reaped without having started it.
struct Reaped {
  pid_t pid;
  ExitStatus status;
};

// Reaps every ended child of this process that the kit did not start: the
// orphans it adopted as the first process of its PID namespace (or as a
// subreaper). A child the kit started is never taken from its owner, even
// once it has ended. Cheap when no child has ended; when one of the kit's
// own waits for its owner, the others are found through /proc.
std::vector<Reaped> reap_adopted();

}  // namespace brelk::process
