// The supervisor's child spawner against the floor of starting a program,
// and the uid band's lease round trip against the bare file operations it
// is made of.
//
// - Spawn: our fork+exec with the full child hook (signals reset, every
//   descriptor close-on-exec, two listeners handed over, a socket put at 3,
//   the parent-death signal, the status pipe) starting and reaping
//   /bin/true, unconfined and, as root, confined (new mount, IPC and network
//   namespaces, no-new-privileges, groups, gid, uid), against posix_spawn +
//   waitpid of the same program. Wall time: the work is in the child.
//   posix_spawn starts the child in the parent's memory (vfork); a fork,
//   which the namespace and credential steps need, copies the parent's page
//   tables, and a sanitized build has many: the goals leave room for that,
//   and for the new network namespace of a confined child.
// - Band: allocate_lease and its drop (two locked read-modify-write rounds
//   of the state file) against one bare open/flock/read/truncate/write/close
//   of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench_main.hpp"
#include "common/process.hpp"
#include "ratio_reporter.hpp"
#include "supervisor/sandbox.hpp"
#include "supervisor/uid_band.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace spawn_bench {

using bench_support::Goal;
using bench_support::PairSpec;
using bench_support::Timing;

bool posix_spawn_true() {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two listening sockets and a socket pair stand in for the handed-over
// listeners and the agent's chat socket.
struct SpawnSides {
  int listeners[2] = {-1, -1};
  int pair[2] = {-1, -1};
  brelk::process::Command command{"/bin/true"};

  explicit SpawnSides(bool confine) {
    for (int& l : listeners) l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    command.hand_over(listeners[0]).hand_over(listeners[1]).move_to(pair[1], 3);
    if (confine) vesk_supervisor::sandbox::linux::install(command, 60002);
  }
  ~SpawnSides() {
    for (int fd : {listeners[0], listeners[1], pair[0], pair[1]})
      if (fd >= 0) ::close(fd);
  }
  SpawnSides(const SpawnSides&) = delete;
  SpawnSides& operator=(const SpawnSides&) = delete;

  bool ok() const { return listeners[0] >= 0 && listeners[1] >= 0 && pair[0] >= 0; }
  bool subject() {
    auto child = command.spawn();
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
  }
  bool floor() { return posix_spawn_true(); }
};

constexpr const char* kBandBytes = R"({"slots":{"60000":"InUse"}})";

struct BandSides {
  test_support::TempDir dir{"bench-band"};
  // No cooldown: each drop frees the uid for the next round, so the table
  // stays one slot long, as the floor's bytes are.
  vesk_supervisor::uid_band::UidBand band{dir.path() / ".uid-band.json", 0};
  std::string floor_path = (dir.path() / "floor.json").string();
  std::string lock_path = (dir.path() / "floor.json.lock").string();

  bool subject() {
    auto lease = band.allocate_lease();
    return lease.has_value();
  }
  // The table's lock is a file of its own beside it, as the band's is.
  bool floor() {
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return false;
    bool ok = ::flock(lock, LOCK_EX) == 0;
    const int fd = ::open(floor_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    ok = ok && fd >= 0;
    char buf[4096];
    ok = ok && ::pread(fd, buf, sizeof buf, 0) >= 0;
    ok = ok && ::ftruncate(fd, 0) == 0;
    const std::string_view bytes(kBandBytes);
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) ::close(fd);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return ok;
  }
};

void add_pairs() {
  bench_support::add_pair("BM_spawn_unconfined",
                          PairSpec{"spawn+reap, full hook / posix_spawn+waitpid", Goal{4.0}, Timing::Wall, 20, 5},
                          []() -> std::unique_ptr<SpawnSides> {
                            auto s = std::make_unique<SpawnSides>(false);
                            return s->ok() ? std::move(s) : nullptr;
                          });
  // Changing credentials and unsharing namespaces need root.
  if (::geteuid() == 0)
    bench_support::add_pair(
        "BM_spawn_confined",
        PairSpec{"spawn+reap, confined / posix_spawn+waitpid", Goal{6.0}, Timing::Wall, 20, 5},
        []() -> std::unique_ptr<SpawnSides> {
          auto s = std::make_unique<SpawnSides>(true);
          return s->ok() ? std::move(s) : nullptr;
        });
  bench_support::add_pair("BM_band_lease",
                          PairSpec{"allocate_lease+drop / bare lock-open-read-truncate-write-close", Goal{3.0},
                                   Timing::Wall, 100, 10},
                          [] { return std::make_unique<BandSides>(); });
}

}  // namespace spawn_bench

BRELK_BENCH_MAIN(spawn_bench)(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
