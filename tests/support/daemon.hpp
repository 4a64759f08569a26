// The real program as a background process for tests: started with an
// environment of the test's choosing (and as another uid when the test runs
// as root), its standard output and error captured line by line while it
// runs, waited on for a line or a socket file with a deadline, signalled,
// and killed and reaped at teardown if it is still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "socket_root.hpp"

extern char** environ;

namespace test_support {

struct ProcessOptions {
  std::string argv0;                                     // empty: the path itself
  std::vector<std::pair<std::string, std::string>> env;  // added or overridden
  std::vector<std::string> unset;                        // removed from the environment
  std::string stdin_text;                                // written, then standard input is closed
  std::optional<std::uint32_t> uid;                      // run as this uid (and gid); needs root
  std::optional<unsigned> max_open_files;                // RLIMIT_NOFILE (soft and hard) of the process
  // A terminal (the slave of a pseudo-terminal) as standard input and as the
  // controlling terminal of a session the process leads, as when an operator
  // starts it in a terminal; stdin_text is then not written.
  int terminal = -1;
  // The first process of a PID namespace of its own, as under `unshare
  // --pid --fork` (its /proc still shows this process's namespace); needs
  // root, and no `uid`.
  bool own_pid_namespace = false;

  // Sets `name`, replacing any value given before.
  void set(const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
    env.emplace_back(name, value);
  }
  // Leaves `name` out of the environment, whatever was given before.
  void remove(const std::string& name) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
    unset.push_back(name);
  }
};

class Daemon {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `path` with the arguments after argument 0. Throws when the
  // process cannot be started at all; a program that cannot be executed
  // exits with status 127 (and 126 when the uid switch fails).
  Daemon(const std::string& path, const std::vector<std::string>& args, const ProcessOptions& opts = {}) {
    int out[2], err[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    // Everything the child needs is built before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<std::string> env_text = environment(opts);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text;
    argv_text.push_back(opts.argv0.empty() ? path : opts.argv0);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    started_ = file_clock_now();
    // The system call itself, which takes the namespace flag; the child
    // makes only raw calls (dup2, setpgid, setrlimit, execve) before exec.
    if (opts.own_pid_namespace && opts.uid) throw std::runtime_error("own_pid_namespace and uid together");
    pid_ = opts.own_pid_namespace
               ? static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr))
               : ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (opts.terminal >= 0) {
        // A session of its own is a process group of its own too.
        if (::setsid() < 0 || ::ioctl(opts.terminal, TIOCSCTTY, 0) != 0 || ::dup2(opts.terminal, 0) < 0) ::_exit(126);
      } else {
        ::dup2(in[0], 0);
        // Its own process group, so teardown reaches anything it started.
        ::setpgid(0, 0);
      }
      if (opts.max_open_files) {
        const rlimit files{*opts.max_open_files, *opts.max_open_files};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
      }
      if (opts.uid && !become_uid(*opts.uid)) ::_exit(126);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    reader_ = std::thread([this, o = out[0], e = err[0], i = in[1], text = opts.stdin_text] { pump(o, e, i, text); });
  }

  // Kills the process (and its group) if it still runs, then reaps it.
  ~Daemon() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }

  void signal(int signo) {
    if (!status_) ::kill(pid_, signo);
  }

  // True once a line (of either stream) containing `needle` was written,
  // waiting at most `limit`.
  bool wait_for_line(std::string_view needle, Clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return find_line(needle) || streams_closed_; }) && find_line(needle);
  }

  // True once `path` is a socket that accepts connections, waiting at most
  // `limit`; false at once when the process has ended. The file appears at
  // bind(), a moment before listen(): a client that connects in between is
  // refused, so a socket this network namespace lists is waited on until it
  // listens. One bound in another namespace is not listed; its file is
  // trusted after a second, if it was made since this process started: an
  // older one is a file an earlier process left, which nothing listens on
  // until this process replaces it (on a loaded machine that can take more
  // than a second).
  bool wait_for_socket(const std::string& path, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    std::optional<Clock::time_point> seen;
    for (;;) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        const bool made_since_start = st.st_ctim.tv_sec > started_.tv_sec ||
                                      (st.st_ctim.tv_sec == started_.tv_sec && st.st_ctim.tv_nsec > started_.tv_nsec);
        if (!seen && made_since_start) seen = Clock::now();
        const auto listening = unix_socket_listening(path);
        if (listening.value_or(seen && Clock::now() - *seen >= std::chrono::seconds(1))) return true;
      }
      if (exited() || Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Whether the Unix socket bound at `path` listens, as /proc/net/unix shows
  // it; nothing when no socket there is bound at that path.
  static std::optional<bool> unix_socket_listening(const std::string& path) {
    FILE* f = std::fopen("/proc/net/unix", "re");
    if (f == nullptr) return std::nullopt;
    std::optional<bool> found;
    char line[4096];
    constexpr unsigned long kAcceptingConnections = 0x10000;  // __SO_ACCEPTCON
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char name[sizeof line] = {};
      unsigned long flags = 0;
      if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %*s %4095s", &flags, name) != 2) continue;
      if (path != name) continue;
      found = found.value_or(false) || (flags & kAcceptingConnections) != 0;
    }
    std::fclose(f);
    return found;
  }

  // The exit status (or 128 + the signal that ended it) once the process
  // ended within `limit`; nothing while it still runs. Its output has been
  // read to the end by then.
  std::optional<int> wait_exit(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (r < 0 && errno != EINTR) {
        status_ = -1;
        break;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child of the process may hold the pipes open; their end is awaited
    // only as long as the deadline allows.
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, std::max(end, Clock::now() + std::chrono::milliseconds(200)), [&] { return streams_closed_; });
    return status_;
  }

  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_.has_value();
  }

  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Complete lines so far, standard output and error interleaved in the
  // order they were read.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Now, as the kernel stamps files: the change time of a file made here
  // and now. Neither the coarse nor the fine wall clock will do: where the
  // kernel hands out fine-grained file times a file made before the fork
  // can be stamped later than the coarse clock read after it, and with
  // coarse file times a file made after the fork can be stamped earlier
  // than the fine clock. File times are ordered among themselves, so a file
  // the process makes is stamped no earlier than this, and one made before
  // it no later (the process cannot make one within the tick of the fork).
  static timespec file_clock_now() {
    timespec now{};
    const int fd = ::memfd_create("daemon-start", MFD_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      now = st.st_ctim;
    } else {
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    }
    if (fd >= 0) ::close(fd);
    return now;
  }

  static std::vector<std::string> environment(const ProcessOptions& opts) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool drop = false;
      for (const auto& u : opts.unset) drop = drop || name == u;
      for (const auto& [k, v] : opts.env) drop = drop || name == k;
      if (!drop) out.emplace_back(entry);
    }
    for (const auto& [k, v] : opts.env) out.push_back(k + "=" + v);
    return out;
  }

  bool find_line(std::string_view needle) const {
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return partial_[0].find(needle) != std::string::npos || partial_[1].find(needle) != std::string::npos;
  }

  void pump(int out_fd, int err_fd, int in_fd, std::string text) {
    // A program that exits without reading its input must not kill the test
    // with SIGPIPE: blocked on this thread, the write just fails with EPIPE.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    std::size_t written = 0;
    if (text.empty()) {
      ::close(in_fd);
      in_fd = -1;
    }
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int open_reads = 2;
    char buf[4096];
    while (open_reads > 0) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].fd >= 0 && fds[2].revents != 0) {
        const ssize_t n = ::write(fds[2].fd, text.data() + written, text.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = text.size();  // the reader is gone
        if (written == text.size()) {
          ::close(fds[2].fd);
          fds[2].fd = -1;
        }
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_reads;
          if (!partial_[i].empty()) lines_.push_back(std::exchange(partial_[i], {}));
        } else {
          (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
          partial_[i].append(buf, static_cast<std::size_t>(n));
          for (auto nl = partial_[i].find('\n'); nl != std::string::npos; nl = partial_[i].find('\n')) {
            lines_.push_back(partial_[i].substr(0, nl));
            partial_[i].erase(0, nl + 1);
          }
        }
        cv_.notify_all();
      }
    }
    if (fds[2].fd >= 0) ::close(fds[2].fd);
    std::lock_guard lock(mu_);
    streams_closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  timespec started_{};
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::string partial_[2];
  std::vector<std::string> lines_;
  bool streams_closed_ = false;
};

// How many lines of the daemon's output contain `needle`.
inline std::size_t count_lines(const Daemon& daemon, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : daemon.lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// True once at least `count` lines of the daemon's output contain `needle`,
// waiting at most `limit`: what a daemon does at its own pace (a token a
// tick, a respawn after its back-off) is counted when it has happened, never
// after a fixed wait that a loaded machine can outlast.
inline bool wait_for_count(const Daemon& daemon, std::string_view needle, std::size_t count,
                           Daemon::Clock::duration limit) {
  const auto end = Daemon::Clock::now() + limit;
  for (;;) {
    if (count_lines(daemon, needle) >= count) return true;
    if (Daemon::Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The daemon's lines from the `from`-th on (as lines() counts them) written at
// WARN or ERROR: the level is the word after the line's timestamp.
inline std::vector<std::string> warnings_and_errors(const Daemon& daemon, std::size_t from = 0) {
  std::vector<std::string> loud;
  const auto all = daemon.lines();
  for (std::size_t i = from; i < all.size(); ++i) {
    std::istringstream words(all[i]);
    std::string stamp, level;
    words >> stamp >> level;
    if (level == "WARN" || level == "ERROR") loud.push_back(all[i]);
  }
  return loud;
}

}  // namespace test_support
