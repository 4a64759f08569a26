// The processes under one uid, found and ended through the real /proc and
// real processes of another uid (root only where a uid must be taken).
#include "common/uid_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "case_in_child.hpp"
#include "socket_root.hpp"

namespace uid_processes_test {

using namespace brelk::process;

// A uid no account or process of this machine has.
constexpr std::uint32_t kNobodysUid = 4000000001u;

TEST(UidProcesses, FindsTheProcessesOfAUidAndNoneOfAnUnusedOne) {
  auto mine = processes_under_uid(::geteuid());
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_NE(std::find(mine->begin(), mine->end(), ::getpid()), mine->end());
  EXPECT_TRUE(uid_has_processes(::geteuid()));
  auto none = processes_under_uid(kNobodysUid);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(uid_has_processes(kNobodysUid));
}

// With too few descriptors left to list /proc, or to open any process's
// status once it is listed, the scan cannot tell: the uid counts as in use.
TEST(UidProcesses, AScanThatCannotOpenAStatusCountsTheUidInUse) {
  struct Case {
    const char* name;
    int above_lowest_free;  // descriptors the limit leaves past the lowest free one
  };
  for (const Case& c : {Case{"/proc cannot be listed", 0}, Case{"no status can be opened", 1}}) {
    SCOPED_TRACE(c.name);
    test_support::expect_case_in_child(60, [&]() -> std::string {
      const int lowest = ::dup(0);
      if (lowest < 0) return "no descriptor to find the lowest free one with";
      ::close(lowest);
      const rlimit lim{static_cast<rlim_t>(lowest + c.above_lowest_free),
                       static_cast<rlim_t>(lowest + c.above_lowest_free)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit failed";
      if (!uid_has_processes(kNobodysUid)) return "a uid whose processes could not be looked at read as free";
      auto scanned = processes_under_uid(kNobodysUid);
      if (scanned) return "the scan answered without having looked";
      if (scanned.error() != EMFILE) return "the scan failed with " + std::to_string(scanned.error());
      return "";
    });
  }
}

// What runs under a uid ends, whatever it did to get away: a child that
// left for a session of its own, and a process that keeps forking.
TEST(UidProcesses, EndingAUidsProcessesReachesEveryOneOfThem) {
  for (const std::uint32_t uid : {0u, ::getuid(), ::geteuid()}) {
    auto refused = end_uid_processes(uid);
    ASSERT_FALSE(refused) << uid;
    EXPECT_NE(refused.error().message().find("refusing to end the processes under uid"), std::string::npos);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under another uid";
  ASSERT_FALSE(uid_has_processes(kNobodysUid));
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t forker = test_support::spawn_as_uid(kNobodysUid, [&] {
    ::close(report[0]);
    // The escapee: a session of its own, its pid told to the test.
    const pid_t escapee = ::fork();
    if (escapee == 0) {
      ::setsid();
      for (;;) ::pause();
    }
    (void)!::write(report[1], &escapee, sizeof escapee);
    for (;;) {
      if (::fork() == 0) {
        for (;;) ::pause();
      }
      ::usleep(1000);
    }
    return 0;
  });
  ASSERT_GT(forker, 0);
  ::close(report[1]);
  pid_t escapee = -1;
  ASSERT_EQ(::read(report[0], &escapee, sizeof escapee), static_cast<ssize_t>(sizeof escapee));
  ::close(report[0]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (processes_under_uid(kNobodysUid).value_or(std::vector<pid_t>{}).size() < 3 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto ended = end_uid_processes(kNobodysUid);
  auto left = processes_under_uid(kNobodysUid);
  // Whatever the outcome, nothing of the test is left running: the forker
  // first, then what it had started.
  ::kill(forker, SIGKILL);
  (void)test_support::wait_child(forker);
  for (const pid_t pid : processes_under_uid(kNobodysUid).value_or(std::vector<pid_t>{})) ::kill(pid, SIGKILL);
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(uid_has_processes(kNobodysUid));
  // The escapee is gone (or a zombie its new parent has yet to reap).
  const std::string status = "/proc/" + std::to_string(escapee) + "/stat";
  std::string stat;
  if (const int fd = ::open(status.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) stat.assign(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

}  // namespace uid_processes_test
