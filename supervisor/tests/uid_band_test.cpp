#include "supervisor/uid_band.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "temp_dir.hpp"
#include "common/file_write.hpp"
#include "write_seam.hpp"

namespace uid_band_test {

using namespace vesk_supervisor::uid_band;

class Band : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"uid-band"};
  std::filesystem::path file_ = dir_.path() / "ipc" / ".uid-band.json";
  std::uint64_t now_ = 1'000'000;
  UidBand band_{file_, kCooldownSecs, [this] { return now_; }};

  std::string text() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(const std::string& text) const {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
};

TEST_F(Band, FirstAllocationOfAnAbsentOrBlankFile) {
  auto uid = band_.allocate();
  ASSERT_TRUE(uid) << uid.error().text();
  EXPECT_EQ(*uid, 60000u);
  EXPECT_EQ(text(), R"({"slots":{"60000":"InUse"}})");
  put("\n \t\n");
  EXPECT_EQ(band_.allocate().value_or(0), 60000u);
}

TEST_F(Band, AllocatesTheLowestFreeUid) {
  put(R"({"slots":{"60002":"InUse","60000":"Reserved"}})");
  EXPECT_EQ(band_.allocate().value_or(0), 60001u);
  EXPECT_EQ(band_.allocate().value_or(0), 60003u);
  EXPECT_EQ(text(), R"({"slots":{"60000":"Reserved","60001":"InUse","60002":"InUse","60003":"InUse"}})");
}

TEST_F(Band, AReleasedUidCoolsDownForSixtySeconds) {
  ASSERT_TRUE(band_.release(60000));  // never allocated: cools down all the same
  EXPECT_EQ(text(), R"({"slots":{"60000":{"Cooldown":1000000}}})");
  now_ += 59;
  EXPECT_EQ(band_.allocate().value_or(0), 60001u);
  auto early = band_.reserve(60000);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, UidBandError::Kind::AlreadyHeld);
  EXPECT_EQ(early.error().text(),
            "uid 60000 is already held by this host's principal registry — two OS principals may not share a uid, "
            "because each would satisfy the other's SO_PEERCRED gate");
  now_ += 1;
  EXPECT_EQ(band_.allocate().value_or(0), 60000u);
}

// An agent comes back under the uid its keys belong to: other principals
// are kept off it, and taking it back waits for its cooldown, takes over an
// in-use entry nothing runs under any more, and refuses one still in use.
TEST_F(Band, KeptUidsAreSkippedAndClaimedBack) {
  const std::uint32_t keep[] = {60000, 60002};
  EXPECT_EQ(band_.allocate(keep).value_or(0), 60001u);
  EXPECT_EQ(band_.allocate_lease(keep)->uid(), 60003u);  // released at once: cooling now

  auto none_running = [](std::uint32_t) { return true; };
  auto running = [](std::uint32_t) { return false; };
  struct Case {
    const char* table;
    std::uint32_t uid;
    bool stale;
    std::optional<std::uint64_t> cooling;  // nothing: the claim holds it
    bool held = false;                     // AlreadyHeld
  };
  const Case cases[] = {
      {R"({"slots":{}})", 60001, false, std::nullopt},
      {R"({"slots":{"60001":{"Cooldown":999990}}})", 60001, false, 50},
      {R"({"slots":{"60001":{"Cooldown":999940}}})", 60001, false, std::nullopt},  // cooled down
      {R"({"slots":{"60001":"InUse"}})", 60001, true, std::nullopt},
      {R"({"slots":{"60001":"InUse"}})", 60001, false, std::nullopt, true},
      {R"({"slots":{"60001":"Reserved"}})", 60001, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    put(c.table);
    auto claimed = band_.claim(c.uid, c.stale ? std::function<bool(std::uint32_t)>(none_running) : running);
    if (c.held) {
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error().kind, UidBandError::Kind::AlreadyHeld);
      EXPECT_EQ(text(), c.table);  // unchanged
      continue;
    }
    ASSERT_TRUE(claimed) << claimed.error().text();
    if (c.cooling) {
      EXPECT_FALSE(claimed->lease);
      EXPECT_EQ(claimed->cooling_secs, *c.cooling);
      EXPECT_EQ(text(), c.table);
      continue;
    }
    ASSERT_TRUE(claimed->lease);
    EXPECT_EQ(claimed->lease->uid(), c.uid);
    EXPECT_EQ(text(), R"({"slots":{"60001":"InUse"}})");
    claimed->lease.reset();  // released: cooling down as any band uid
    EXPECT_EQ(text(), R"({"slots":{"60001":{"Cooldown":1000000}}})");
  }
}

// After a supervisor was killed its slots stay in the table: the next one
// takes back, in one operation, every in-use or reserved slot whose uid no
// process runs under, so that it reserves and allocates as a clean start
// does; a uid still running stays held, and cooling slots are left to
// expire. An old table (written before this) is read as it stands.
TEST_F(Band, AKilledSupervisorsSlotsAreTakenBackWhereNothingRunsUnderThem) {
  put(R"({"slots":{"1001":"Reserved","1002":"Reserved","60000":"InUse","60001":"InUse","60002":{"Cooldown":999990}}})");
  std::vector<std::uint32_t> asked;
  auto freed = band_.reclaim_abandoned([&](std::uint32_t uid) {
    asked.push_back(uid);
    return uid != 1002 && uid != 60001;  // these two still run a process
  });
  ASSERT_TRUE(freed) << freed.error().text();
  EXPECT_EQ(freed->freed, (std::vector<std::uint32_t>{1001, 60000}));
  EXPECT_EQ(freed->still_held, (std::vector<std::uint32_t>{1002, 60001}));
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{1001, 1002, 60000, 60001}));
  EXPECT_EQ(text(), R"({"slots":{"1002":"Reserved","60001":"InUse","60002":{"Cooldown":999990}}})");
  // Reserved and allocated as by a clean start; the held ones stay refused.
  EXPECT_TRUE(band_.reserve(1001));
  EXPECT_EQ(band_.allocate().value_or(0), 60000u);
  auto held = band_.reserve(1002);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, UidBandError::Kind::AlreadyHeld);
}

TEST_F(Band, ExhaustedBandLeavesTheFileAlone) {
  State full;
  for (std::uint32_t uid = kFirstUid; uid <= kLastUid; ++uid) full[uid] = Slot{Slot::Kind::InUse, 0};
  put(write_state(full));
  const auto before = text();
  auto r = band_.allocate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "uid band [60000,64999] is exhausted — no free principal to allocate");
  EXPECT_EQ(text(), before);
}

TEST_F(Band, ConfiguredUidsOutsideTheBandAreReservedAndRemovedOnRelease) {
  {
    auto lease = band_.reserve(1001);
    ASSERT_TRUE(lease);
    EXPECT_EQ(text(), R"({"slots":{"1001":"Reserved"}})");
    auto again = band_.reserve(1001);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().uid, 1001u);
  }
  EXPECT_EQ(text(), R"({"slots":{}})");
  // Outside the band and not reserved: nothing to cool down.
  ASSERT_TRUE(band_.release(1002));
  EXPECT_EQ(text(), R"({"slots":{}})");
}

TEST_F(Band, LeasesReleaseOnceWhenDropped) {
  {
    auto a = band_.allocate_lease();
    ASSERT_TRUE(a);
    PrincipalLease moved = std::move(*a);
    EXPECT_EQ(moved.uid(), 60000u);
    EXPECT_EQ(text(), R"({"slots":{"60000":"InUse"}})");
  }
  EXPECT_EQ(text(), R"({"slots":{"60000":{"Cooldown":1000000}}})");
}

TEST_F(Band, UnreadableTablesAreRefusedAndKept) {
  struct Case {
    std::string text;
    UidBandError::Kind kind;
  };
  const Case cases[] = {
      {"not json", UidBandError::Kind::Corrupt},
      {"{}", UidBandError::Kind::Corrupt},
      {"[]", UidBandError::Kind::Corrupt},
      {R"({"slots":{},"slots":{}})", UidBandError::Kind::Corrupt},
      {R"({"slots":{"x":"InUse"}})", UidBandError::Kind::Corrupt},
      {R"({"slots":{"-1":"InUse"}})", UidBandError::Kind::Corrupt},
      {R"({"slots":{"4294967296":"InUse"}})", UidBandError::Kind::Corrupt},
      {R"({"slots":{"60000":"Busy"}})", UidBandError::Kind::Corrupt},
      {R"({"slots":{"60000":{"Cooldown":"soon"}}})", UidBandError::Kind::Corrupt},
      {R"({"slots":{"60000":{"Cooldown":1,"x":2}}})", UidBandError::Kind::Corrupt},
      {R"({"slots":{"60000":"InUse","60000":"Reserved"}})", UidBandError::Kind::Corrupt},
      {R"({"slots":{"60000":"InUse","060000":"Reserved"}})", UidBandError::Kind::Corrupt},
      {"{\"slots\":{\"60000\":\"In\xff\"}}", UidBandError::Kind::Io},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto allocated = band_.allocate();
    auto reserved = band_.reserve(1001);
    auto released = band_.release(60000);
    for (const UidBandError* err : {allocated ? nullptr : &allocated.error(), reserved ? nullptr : &reserved.error(),
                                    released ? nullptr : &released.error()}) {
      ASSERT_NE(err, nullptr) << c.text;
      EXPECT_EQ(err->kind, c.kind) << c.text << ": " << err->text();
    }
    EXPECT_EQ(text(), c.text);
  }
  put("not json");
  auto corrupt = band_.allocate();
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().text().starts_with("uid band state is corrupt: ")) << corrupt.error().text();
  // Other members are ignored.
  put(R"({"version":3,"slots":{"60000":"InUse"}})");
  EXPECT_EQ(band_.allocate().value_or(0), 60001u);
}

// A full disk while the table is replaced, and a supervisor killed between
// the replacement's steps: the table keeps what it held (its uids are never
// handed out again), the next operation reads it and takes the lock, and a
// temporary left behind is replaced. Played through the seam of the one
// write loop: a write that accepts nothing, a write cut short by a full
// disk, and a process killed half-way through its write.
namespace full_disk {
std::atomic<int> writes{0};
// Half of the first write lands, then the disk is full.
ssize_t half_then_full(int fd, const void* data, std::size_t n) {
  if (writes++ == 0 && n > 1) return ::write(fd, data, n / 2);
  errno = ENOSPC;
  return -1;
}
// Half of the first write lands, then the process is killed.
ssize_t half_then_killed(int fd, const void* data, std::size_t n) {
  (void)!::write(fd, data, n / 2);
  ::raise(SIGKILL);
  return -1;
}
}  // namespace full_disk

TEST_F(Band, AFullDiskOrAKillPartWayLeavesTheTableWhole) {
  const std::string before = R"({"slots":{"1001":"Reserved","60000":"InUse","60001":{"Cooldown":999990}}})";
  const auto temp = std::filesystem::path(file_.string() + ".tmp");
  struct Case {
    const char* name;
    std::function<void()> fail;  // one operation that fails part-way
    const char* error;           // its text; empty: the process was killed
  };
  const Case cases[] = {
      {"a write that accepts nothing",
       [&] {
         const test_support::WritesAcceptNothing nothing;
         auto uid = band_.allocate();
         ASSERT_FALSE(uid);
         EXPECT_EQ(uid.error().text(), "uid band state IO: write zero");
       },
       "write zero"},
      {"a disk that fills half-way",
       [&] {
         full_disk::writes = 0;
         brelk::detail::write_call.store(&full_disk::half_then_full);
         auto lease = band_.reserve(1002);
         brelk::detail::write_call.store(nullptr);
         ASSERT_FALSE(lease);
         EXPECT_EQ(lease.error().text(), "uid band state IO: No space left on device (os error 28)");
       },
       "full"},
      {"a kill half-way through the write",
       [&] {
         const pid_t child = ::fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
           brelk::detail::write_call.store(&full_disk::half_then_killed);
           (void)band_.allocate();
           ::_exit(0);  // not reached
         }
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
         EXPECT_TRUE(std::filesystem::exists(temp)) << "the kill came between the steps";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(before);
    c.fail();
    EXPECT_EQ(text(), before);
    // Read, locked and replaced again as ever: 60000 is not handed out twice.
    EXPECT_EQ(band_.allocate().value_or(0), 60002u);
    EXPECT_EQ(text(), R"({"slots":{"1001":"Reserved","60000":"InUse","60001":{"Cooldown":999990},"60002":"InUse"}})");
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
  // The table keeps the mode a table made in place had: 0666 less the umask.
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Band, TheStateFileIsNeverReachedThroughALink) {
  const auto target = dir_.path() / "elsewhere";
  std::ofstream(target) << "precious";
  std::filesystem::create_directories(file_.parent_path());
  std::filesystem::create_symlink(target, file_);
  auto r = band_.allocate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UidBandError::Kind::Io);
  EXPECT_TRUE(r.error().text().starts_with("uid band state IO: Too many levels of symbolic links"));
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "precious");
}

TEST_F(Band, ProcessesSharingTheFileNeverHandOutOneUidTwice) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  constexpr int kProcs = 4, kEach = 25;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const UidBand band(file_);
      for (int i = 0; i < kEach; ++i) {
        const std::uint32_t uid = band.allocate().value_or(0);
        if (::write(out[1], &uid, sizeof uid) != sizeof uid) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(out[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::uint32_t> seen;
  std::uint32_t uid = 0;
  int count = 0;
  while (::read(out[0], &uid, sizeof uid) == sizeof uid) {
    EXPECT_TRUE(seen.insert(uid).second) << uid << " handed out twice";
    ++count;
  }
  ::close(out[0]);
  EXPECT_EQ(count, kProcs * kEach);
  EXPECT_EQ(*seen.begin(), 60000u);
  EXPECT_EQ(*seen.rbegin(), 60000u + kProcs * kEach - 1);
}

// Any user who can pass the IPC directory may open the table for reading
// and flock that descriptor: the table's lock is not that one, so such a
// user holds up no operation. (Root only: it needs a process of another
// uid.)
TEST_F(Band, ALockAnotherUidTakesOnTheTableHoldsUpNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock the table as another uid (nobody)";
  put(R"({"slots":{"60000":"InUse"}})");
  ::chmod(file_.parent_path().c_str(), 0711);
  ::chmod(file_.c_str(), 0644);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
    // The lock file, too, if it could be opened.
    auto lock_path = file_;
    lock_path += std::string(kLockFileSuffix);
    if (const int lock = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC); lock >= 0) ::flock(lock, LOCK_EX);
    const char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the holder did not take its lock";
  ::close(ready[0]);
  auto allocation = std::async(std::launch::async, [this] { return band_.allocate(); });
  // A liveness bound: an operation that waits for the holder waits for ever.
  const bool done = allocation.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(done) << "the operation waited for another user's lock";
  const auto uid = allocation.get();
  ASSERT_TRUE(uid) << uid.error().text();
  EXPECT_EQ(*uid, 60001u);
  EXPECT_EQ(text(), R"({"slots":{"60000":"InUse","60001":"InUse"}})");
}

}  // namespace uid_band_test
