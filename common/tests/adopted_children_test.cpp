// The reaping of children this process did not start (orphans it adopted)
// beside those the kit started, whose exit status stays their owner's.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/process.hpp"

namespace adopted_children_test {

using brelk::process::Command;
using brelk::process::Reaped;

// Reaped until `want` of them came, within a liveness bound.
std::vector<Reaped> reap_until(std::size_t want) {
  std::vector<Reaped> all;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (all.size() < want && std::chrono::steady_clock::now() < end) {
    for (auto& r : brelk::process::reap_adopted()) all.push_back(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return all;
}

// An orphan alone, then one behind two of the kit's own children that
// ended and wait for their owners (the first ended child the system names
// is one of those): each orphan is reaped, the kit's children never. The
// exit code says which step failed.
int orphans_are_reaped_and_the_kits_own_children_never() {
  auto parent = Command("/bin/sh").arg("-c").arg("sh -c 'sleep 0.1; exit 5' & exit 0").spawn();
  if (!parent || !parent->wait()) return 11;
  auto alone = reap_until(1);
  if (alone.size() != 1 || alone[0].status.code() != 5 || alone[0].pid == parent->pid()) return 12;

  auto own = Command("/bin/sh").arg("-c").arg("exit 3").spawn();
  if (!own) return 13;
  ::usleep(100 * 1000);
  auto orphaning = Command("/bin/sh").arg("-c").arg("sh -c 'sleep 0.1; exit 6' & exit 4").spawn();
  if (!orphaning) return 14;
  auto behind = reap_until(1);
  if (behind.size() != 1 || behind[0].status.code() != 6) return 15;
  if (behind[0].pid == own->pid() || behind[0].pid == orphaning->pid()) return 16;
  ::usleep(100 * 1000);
  if (!brelk::process::reap_adopted().empty()) return 17;
  // Their statuses are still their owners'.
  auto own_end = own->try_wait();
  if (!own_end || !own_end->has_value() || (*own_end)->code() != 3) return 18;
  auto orphaning_end = orphaning->wait();
  if (!orphaning_end || orphaning_end->code() != 4) return 19;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? 0 : 20;
}

// Orphans come to this process as a subreaper: in a child of the test, so
// that no other test meets them.
TEST(AdoptedChildren, OrphansAreReapedAndTheKitsOwnChildrenNeverAre) {
  EXPECT_EXIT(
      {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) ::_exit(10);
        ::_exit(orphans_are_reaped_and_the_kits_own_children_never());
      },
      ::testing::ExitedWithCode(0), "");
}

// The same as the first process of a PID namespace whose /proc is still
// the parent namespace's (as under `unshare --pid` with no /proc of its
// own): the orphans behind the kit's children are found through that /proc
// and reaped by their pids in this namespace.
TEST(AdoptedChildren, TheFirstProcessOfAPidNamespaceWithAnotherNamespacesProcReapsItsOrphans) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a PID namespace of its own";
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(10);
        const pid_t init = ::fork();  // pid 1 of the new namespace
        if (init < 0) ::_exit(11);
        if (init == 0) ::_exit(::getpid() == 1 ? orphans_are_reaped_and_the_kits_own_children_never() : 9);
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 8);
      },
      ::testing::ExitedWithCode(0), "");
}

// Children started on one thread and waited for a while later, while
// another thread keeps reaping adopted ones: none is ever taken from its
// owner, whichever way it was started.
TEST(AdoptedChildren, AReaperOnAnotherThreadNeverTakesTheKitsChildren) {
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread reaper([&] {
    while (!done.load()) taken += static_cast<int>(brelk::process::reap_adopted().size());
  });
  int failures = 0;
  for (int i = 0; i < 100; ++i) {
    auto child = Command("/bin/true").spawn();
    if (!child) {
      ++failures;
      continue;
    }
    // Ended, unreaped, while the reaper looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto end = child->wait();
    if (!end || !end->success()) ++failures;
    auto ran = brelk::process::run("/bin/true", {});
    if (!ran || !ran->success()) ++failures;
  }
  done = true;
  reaper.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(taken.load(), 0);
}

}  // namespace adopted_children_test
