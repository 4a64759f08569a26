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
#include <thread>

#include "temp_dir.hpp"
#include "socket_root.hpp"
#include "common/uid_processes.hpp"
#include "common/file_write.hpp"
#include "write_seam.hpp"

namespace uid_band_test {

using namespace vesk_supervisor::uid_band;

class Band : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"uid-band"};
  std::filesystem::path file_ = dir_.path() / "ipc" / ".uid-band.json";
  std::uint64_t now_ = 1'000'000;
  // The uids processes run under, as the band is told.
  std::set<std::uint32_t> running_;
  // Nothing host-wide: the processes, claims, record and keyrings of the
  // uids this band hands out are the test's to say.
  UidBand band_{file_, kCooldownSecs, [this] { return now_; },
                [this](std::uint32_t uid) { return running_.contains(uid); }, no_host_claims(), nullptr,
                no_uid_keyrings()};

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
  std::filesystem::create_directories(file_.parent_path());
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
// in-use entry nothing runs under any more, and refuses one a process still
// runs under, held in the table or not.
TEST_F(Band, KeptUidsAreSkippedAndClaimedBack) {
  const std::uint32_t keep[] = {60000, 60002};
  EXPECT_EQ(band_.allocate(keep).value_or(0), 60001u);
  EXPECT_EQ(band_.allocate_lease(keep)->uid(), 60003u);  // released at once: cooling now

  struct Case {
    const char* table;
    std::uint32_t uid;
    bool running;                          // a process runs under the uid
    std::optional<std::uint64_t> cooling;  // nothing: the claim holds it
    bool held = false;                     // AlreadyHeld
  };
  const Case cases[] = {
      {R"({"slots":{}})", 60001, false, std::nullopt},
      {R"({"slots":{}})", 60001, true, std::nullopt, true},
      {R"({"slots":{"60001":{"Cooldown":999990}}})", 60001, false, 50},
      {R"({"slots":{"60001":{"Cooldown":999940}}})", 60001, false, std::nullopt},  // cooled down
      {R"({"slots":{"60001":"InUse"}})", 60001, false, std::nullopt},
      {R"({"slots":{"60001":"InUse"}})", 60001, true, std::nullopt, true},
      {R"({"slots":{"60001":"Reserved"}})", 60001, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    put(c.table);
    running_.clear();
    if (c.running) running_.insert(c.uid);
    auto claimed = band_.claim(c.uid);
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
  running_ = {1002, 60001};  // these two still run a process
  auto freed = band_.reclaim_abandoned();
  ASSERT_TRUE(freed) << freed.error().text();
  EXPECT_EQ(freed->freed, (std::vector<std::uint32_t>{1001, 60000}));
  EXPECT_EQ(freed->still_held, (std::vector<std::uint32_t>{1002, 60001}));
  EXPECT_EQ(text(), R"({"slots":{"1002":"Reserved","60001":"InUse","60002":{"Cooldown":999990}}})");
  // Reserved and allocated as by a clean start; the held ones stay refused.
  EXPECT_TRUE(band_.reserve(1001));
  EXPECT_EQ(band_.allocate().value_or(0), 60000u);
  auto held = band_.reserve(1002);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, UidBandError::Kind::AlreadyHeld);
}

// A process left under a band uid (a group's that escaped its stop, one
// of another host's band) would pass the peer checks of whoever is given
// the uid next: the band hands out the next free uid instead, and refuses
// to reserve it. A configured uid outside the band is an account of the
// deployment's own, reserved whatever runs under it.
TEST_F(Band, AUidAProcessRunsUnderIsNeitherHandedOutNorReserved) {
  running_ = {60000, 60002, 1001};
  EXPECT_EQ(band_.allocate().value_or(0), 60001u);
  EXPECT_EQ(band_.allocate().value_or(0), 60003u);
  auto reserved = band_.reserve(60002);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind, UidBandError::Kind::AlreadyHeld);
  EXPECT_TRUE(band_.reserve(1001));
  EXPECT_EQ(text(), R"({"slots":{"60001":"InUse","60003":"InUse"}})");
  running_.clear();
  EXPECT_EQ(band_.allocate().value_or(0), 60000u);
}

// The stop removes the band file with the IPC directory: a release that
// comes after it makes neither again (nor widens anything), and has nothing
// left to do. Where the directory still is, the table records the release.
TEST_F(Band, AReleaseAfterTheDirectoryWentMakesNothing) {
  {
    auto lease = band_.allocate_lease();
    ASSERT_TRUE(lease);
    std::filesystem::remove_all(file_.parent_path());
    EXPECT_TRUE(band_.release(60001));
  }
  EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));
  std::filesystem::create_directories(file_.parent_path());
  ASSERT_TRUE(band_.release(60001));
  EXPECT_EQ(text(), R"({"slots":{"60001":{"Cooldown":1000000}}})");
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
      const UidBand band(file_, kCooldownSecs, &UidBand::system_seconds, [](std::uint32_t) { return false; },
                         no_host_claims(), nullptr, no_uid_keyrings());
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

// The band's own look at the process table, with a real process under the
// uid it would hand out next: skipped, refused to a claim and a
// reservation, and kept by the take-back of a killed run's slots until the
// process has ended.
TEST(BandProcesses, AUidARealProcessRunsUnderIsSkippedUntilItEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process under a band uid";
  test_support::TempDir dir{"uid-band-processes"};
  // Near the top of the band, far from the uids every other host on this
  // machine starts from: both tables hold the rest.
  State low;
  for (std::uint32_t uid = kFirstUid; uid < kLastUid - 100; ++uid) low[uid] = Slot{Slot::Kind::InUse, 0};
  for (const char* name : {"probe.json", "band.json"}) std::ofstream(dir.path() / name) << write_state(low);
  const UidBand probe(dir.path() / "probe.json");
  const auto uid = probe.allocate();
  ASSERT_TRUE(uid) << uid.error().text();
  ASSERT_TRUE(probe.release(*uid));  // its claim on the host goes
  const pid_t holder = test_support::spawn_as_uid(*uid, [] {
    for (;;) ::pause();
    return 0;
  });
  ASSERT_GT(holder, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{holder};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!brelk::process::uid_has_processes(*uid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const UidBand band(dir.path() / "band.json");
  const auto other = band.allocate();
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(*other, *uid);
  auto claimed = band.claim(*uid);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind, UidBandError::Kind::AlreadyHeld);
  auto reserved = band.reserve(*uid);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind, UidBandError::Kind::AlreadyHeld);

  const UidBand killed_run(dir.path() / "killed.json");
  {
    std::ofstream(dir.path() / "killed.json") << write_state({{*uid, Slot{Slot::Kind::InUse, 0}}});
  }
  auto kept = killed_run.reclaim_abandoned();
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->still_held, std::vector<std::uint32_t>{*uid});
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  reap.pid = 0;
  auto freed = killed_run.reclaim_abandoned();
  ASSERT_TRUE(freed) << freed.error().text();
  EXPECT_EQ(freed->freed, std::vector<std::uint32_t>{*uid});
}

// The host's record of what each band uid holds: an entry reads back as it
// was written; anything but the record's own form is refused, naming the
// uid; a directory others could write is not believed. An agent's keys are
// found by the agent and a place the uid still holds.
TEST(HostRecord, EntriesReadBackAndOnlyTheRecordsOwnFormIsBelieved) {
  test_support::TempDir dir{"uid-record"};
  const HostUidRecord record(dir.path() / "record");
  const auto read_text = [&](std::uint32_t uid) {
    std::ifstream in(record.dir() / (std::to_string(uid) + ".json"));
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  };
  auto none = record.read(60000);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none) << "no directory yet: no entry";
  const std::string agent = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const UidHolding keys{agent, {"/var/lib/brelk/keys/" + agent, "/var/lib/brelk/eib/demo"}};
  ASSERT_TRUE(record.write(60001, keys));
  EXPECT_EQ(read_text(60001),
            R"({"agent":")" + agent + R"(","places":["/var/lib/brelk/keys/)" + agent + R"(","/var/lib/brelk/eib/demo"]})");
  EXPECT_EQ(record.read(60001).value(), keys);
  ASSERT_TRUE(record.write(60002, {std::nullopt, {"/run/brelk/demo/llm"}}));
  EXPECT_EQ(read_text(60002), R"({"places":["/run/brelk/demo/llm"]})");
  ASSERT_TRUE(record.forget(60002));
  EXPECT_FALSE(record.read(60002).value());
  EXPECT_TRUE(record.forget(60002)) << "an entry that is not there is forgotten already";
  struct stat st {};
  ASSERT_EQ(::stat(record.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  for (const std::string text : {"", "{}", R"({"places":"/x"})", R"({"agent":7,"places":[]})",
                                 R"({"places":[],"owner":60003})", R"({"places":[]} {})"}) {
    SCOPED_TRACE(text);
    std::ofstream(record.dir() / "60003.json") << text;
    auto refused = record.read(60003);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("the record of uid 60003 "), std::string::npos) << refused.error().message();
  }
  ASSERT_TRUE(record.forget(60003));

  // Found by the agent and a place the uid still holds (this test's own uid
  // holds what it makes).
  const std::uint32_t me = ::geteuid();
  const auto place = dir.path() / "keys";
  std::filesystem::create_directory(place);
  ASSERT_TRUE(record.write(me, {agent, {place}}));
  const std::filesystem::path asked[] = {dir.path() / "elsewhere", place};
  EXPECT_EQ(record.keys_of(agent, asked).value(), std::vector<std::uint32_t>{me});
  EXPECT_TRUE(record.keys_of("0" + agent.substr(1), asked).value().empty()) << "another agent's";
  EXPECT_TRUE(record.keys_of(agent, std::span(asked, 1)).value().empty()) << "another place";
  std::filesystem::remove(place);
  EXPECT_TRUE(record.keys_of(agent, asked).value().empty()) << "a place the uid no longer holds";

  ASSERT_EQ(::chmod(record.dir().c_str(), 0777), 0);
  for (auto refused : {record.read(60001).has_value(), record.write(60004, keys).has_value(),
                       record.keys_of(agent, asked).has_value()})
    EXPECT_FALSE(refused);
  EXPECT_NE(record.read(60001).error().message().find("is not this user's alone"), std::string::npos);
}

// As root, over real directories: a band uid goes to a new principal only
// when nothing of its last one is left. Whose directory it still owns, or
// whose agent's keys its keyring still holds, is passed over by every band
// of the host, and refused to a reservation; one whose entry names nothing
// left loses it and is handed out with its keyring emptied; a uid whose
// entry cannot be read, or whose keyring cannot be emptied, goes to no one.
// Keyrings their last principals made unemptiable are passed over however
// many there are; those that cannot be emptied for no doing of the uids'
// fail the allocation after a few.
TEST(HostRecord, AUidGoesToANewPrincipalOnlyWithNothingOfItsLastOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to band uids";
  test_support::TempDir dir{"uid-record-band"};
  const auto record = std::make_shared<const HostUidRecord>(dir.path() / "record");
  std::set<std::uint32_t> holding_keys{60001};  // their keyrings link something
  std::set<std::uint32_t> unemptiable{60005};   // by their last principals
  bool none_emptiable = false;                  // the keyring calls fail
  std::vector<std::uint32_t> emptied;
  using brelk::process::UidKeyringRefusal;
  UidKeyrings keyrings{[&](std::uint32_t uid) -> std::expected<bool, brelk::Error> { return holding_keys.contains(uid); },
                       [&](std::uint32_t uid) -> std::expected<void, UidKeyringRefusal> {
                         if (none_emptiable)
                           return std::unexpected(
                               UidKeyringRefusal{brelk::Error("keyring of " + std::to_string(uid) + ": ENOSYS"), false});
                         if (unemptiable.contains(uid))
                           return std::unexpected(
                               UidKeyringRefusal{brelk::Error("keyring of " + std::to_string(uid) + ": EACCES"), true});
                         emptied.push_back(uid);
                         return {};
                       }};
  const UidBand band(dir.path() / "ipc" / ".uid-band.json", kCooldownSecs, &UidBand::system_seconds,
                     [](std::uint32_t) { return false; }, no_host_claims(), record, keyrings);
  const auto given = [&](const std::string& name, std::uint32_t owner) {
    const auto p = dir.path() / name;
    std::filesystem::create_directory(p);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  };
  const std::string agent = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  // 60000: an agent's key directory it still owns; 60001: the directory is
  // gone, its keyring still holds the wrapping key; 60002: a killed run's
  // directory it still owns; 60003: its directory now another uid's; 60004:
  // an entry that cannot be read; 60005: nothing left, but a keyring that
  // cannot be emptied; 60006: nothing left.
  ASSERT_TRUE(record->write(60000, {agent, {given("keys", 60000)}}));
  ASSERT_TRUE(record->write(60001, {agent, {dir.path() / "gone"}}));
  ASSERT_TRUE(record->write(60002, {std::nullopt, {given("llm", 60002)}}));
  ASSERT_TRUE(record->write(60003, {agent, {given("handed-on", 60010)}}));
  std::ofstream(record->dir() / "60004.json") << "{";
  ASSERT_TRUE(record->write(60006, {std::nullopt, {dir.path() / "gone"}}));
  const std::uint32_t first = band.allocate().value_or(0);
  EXPECT_EQ(first, 60003u);
  EXPECT_FALSE(record->read(60003).value()) << "an entry that names nothing left goes";
  EXPECT_EQ(band.allocate().value_or(0), 60006u);
  for (const std::uint32_t kept : {60000u, 60001u, 60002u}) EXPECT_TRUE(record->read(kept).value()) << kept;
  for (const std::uint32_t held : {60000u, 60001u, 60002u}) {
    auto reserved = band.reserve(held);
    ASSERT_FALSE(reserved) << held;
    EXPECT_EQ(reserved.error().kind, UidBandError::Kind::AlreadyHeld);
  }
  // The same principal again, its directory given to it once more (a start
  // after a kill): the uid that owns it. An agent's key directory is not
  // handed out this way.
  const std::filesystem::path llm_place[] = {dir.path() / "llm"}, key_place[] = {dir.path() / "keys"};
  EXPECT_EQ(band.allocate({}, key_place).value_or(0), 60007u);
  EXPECT_EQ(band.allocate({}, llm_place).value_or(0), 60002u);
  EXPECT_EQ(emptied, (std::vector<std::uint32_t>{60003, 60006, 60007, 60002}));
  // Once the keyring is emptied (the operator purged it), the uid is free
  // again.
  holding_keys.clear();
  EXPECT_EQ(band.allocate().value_or(0), 60001u);
  EXPECT_EQ(band.allocate().value_or(0), 60008u) << "60004 unreadable, 60005 not emptied";

  // Any number of keyrings made unemptiable by their own principals (what
  // every agent can do to its uid) is passed over, never failing the
  // allocation.
  for (std::uint32_t uid = 60009; uid < 60020; ++uid) unemptiable.insert(uid);
  EXPECT_EQ(band.allocate().value_or(0), 60020u);
  // Keyrings that cannot be emptied one after another for no doing of the
  // uids' (no keyring calls at all, say), and a record others could write:
  // the allocation fails at once, saying why, instead of passing over every
  // uid of the band.
  unemptiable = {60005};
  none_emptiable = true;
  auto no_keyrings = band.allocate();
  ASSERT_FALSE(no_keyrings);
  EXPECT_EQ(no_keyrings.error().kind, UidBandError::Kind::Io);
  EXPECT_EQ(no_keyrings.error().text(), "uid band state IO: keyring of 60010: ENOSYS") << "60005 and 60009 passed over";
  none_emptiable = false;
  ASSERT_EQ(::chmod(record->dir().c_str(), 0777), 0);
  auto unbelievable = band.allocate();
  ASSERT_FALSE(unbelievable);
  EXPECT_NE(unbelievable.error().text().find("is not this user's alone"), std::string::npos) << unbelievable.error().text();
}

// Two supervisors beside each other, each with a table of its own, never
// hand out one uid: the host's claim on a uid is held as long as its lease,
// or the process; a claims directory others could write is refused.
TEST(HostClaims, TwoTablesNeverHandOutOneUid) {
  test_support::TempDir dir{"uid-band-host"};
  const auto claims = dir.path() / "claims";
  const auto band = [&](const char* name) {
    return UidBand(dir.path() / name, kCooldownSecs, &UidBand::system_seconds, [](std::uint32_t) { return false; },
                   host_claims_in(claims), nullptr, no_uid_keyrings());
  };
  int told[2], ended[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(ended), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    const UidBand a = band("a.json");
    const std::uint32_t uid = a.allocate().value_or(0);
    char go = 0;
    if (::write(told[1], &uid, sizeof uid) != sizeof uid || ::read(ended[0], &go, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  std::uint32_t theirs = 0;
  ASSERT_EQ(::read(told[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  EXPECT_EQ(theirs, 60000u);
  const UidBand b = band("b.json");
  EXPECT_EQ(b.allocate().value_or(0), 60001u);
  for (auto refused : {b.reserve(60000).has_value(), b.claim(60000).has_value()}) EXPECT_FALSE(refused);
  EXPECT_EQ(b.reserve(60000).error().kind, UidBandError::Kind::AlreadyHeld);
  ASSERT_EQ(::write(ended[1], "x", 1), 1);
  ASSERT_EQ(test_support::wait_child(other), 0);
  EXPECT_EQ(b.allocate().value_or(0), 60000u) << "the claim went with the process";
  {
    auto lease = b.allocate_lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->uid(), 60002u);
  }
  EXPECT_EQ(band("c.json").allocate().value_or(0), 60002u) << "the claim went with the lease";

  ASSERT_EQ(::chmod(claims.c_str(), 0777), 0);
  auto refused = band("d.json").allocate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UidBandError::Kind::Io);
  EXPECT_NE(refused.error().text().find("is not this user's alone"), std::string::npos) << refused.error().text();
}

}  // namespace uid_band_test
