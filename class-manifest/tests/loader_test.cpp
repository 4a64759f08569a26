/*
 * Runs the manifest loader against real files in a temporary directory, with manifests signed by
 * an outside helper. A Fixture signs a batch, holds the matching admin key and writes the texts
 * out under names the test picks; the tests then load them and compare the result, the error text
 * and the exact bytes of the floor file. Child processes stand in for other loads and other users,
 * and a pipe tells the parent when their locks are held. Where floor entries matter, the order of
 * loads matters too, since an accepted higher version raises the floor for the next one.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../tests/peers/manifest_signer.hpp"
#include "class_manifest/admin_key.hpp"
#include "class_manifest/floor.hpp"
#include "class_manifest/loader.hpp"
#include "socket_root.hpp"

namespace fs = std::filesystem;
namespace ms = manifest_signer;
namespace vcm = vesk_class_manifest;
using nlohmann::json;

namespace {

// A directory of its own for one test, so that floors and lock files of different tests do not
// meet. It is removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a string it may change.
    std::string tmpl = (fs::temp_directory_path() / "class-manifest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw when a removal fails; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// load can look at the file.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, so comparing
// with a non-empty text also shows that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// texts[i] is the signed form of the i-th document given to the constructor, and key is the public
// key of that same batch. The tests rely on this order when they pick a text by its index.
struct Fixture {
  TempDir dir;
  vcm::AdminKey key;
  std::vector<std::string> texts;

  // Signs the documents in one run of the outside signer.
  explicit Fixture(const std::vector<json>& docs) {
    auto batch = ms::sign(docs);
    key = *vcm::decode_admin_key_hex(batch.pub_hex);
    for (auto& m : batch.manifests) texts.push_back(std::move(m.text));
  }

  fs::path put(const std::string& name, const std::string& text) {
    write_file(dir / name, text);
    return dir / name;
  }
  // The default org and class are those of base_manifest() without arguments, so a test names them
  // only when it loads something else.
  auto load(const fs::path& p, const std::string& org = "org-1", const std::string& cls = "analyst") {
    return vcm::load_signed_manifest_any(p, key, org, cls);
  }
  // The name is spelled out instead of taken from the floor header, so a change of the file name
  // on disk shows up as a failure.
  fs::path floor() const { return dir / ".class-manifest-version.json"; }
};

// One floor file goes through its life here: made by version 7, kept when 6 is refused, left alone
// when 7 comes again, and raised by 8.
TEST(ClassManifestLoader, FloorIsCreatedRaisedAndKept) {
  Fixture f({ms::base_manifest("org-1", "analyst", 7), ms::base_manifest("org-1", "analyst", 8),
             ms::base_manifest("org-1", "analyst", 6)});
  const auto m7 = f.put("m7.json", f.texts[0]);
  const auto m8 = f.put("m8.json", f.texts[1]);
  const auto m6 = f.put("m6.json", f.texts[2]);

  auto r = f.load(m7);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->manifest.version, 7u);
  EXPECT_EQ(read_file(f.floor()), R"({"org-1":{"analyst":7}})");

  // A rollback is refused and leaves the floor alone.
  r = f.load(m6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "class manifest at " + m6.string() + ": brelk/class-manifest/v1: version rollback rejected");
  EXPECT_EQ(read_file(f.floor()), R"({"org-1":{"analyst":7}})");

  // The same version again passes without rewriting the file.
  struct stat before{}, after{};
  // A rewrite goes through a temporary file and a rename, which would give the floor another
  // inode. The same inode and the same modification time to the nanosecond show that the three
  // reloads did not write.
  ASSERT_EQ(::stat(f.floor().c_str(), &before), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.load(m7));
  ASSERT_EQ(::stat(f.floor().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Other entries survive a raise, and the file stays compact and sorted.
  write_file(f.floor(), R"({"org-1":{"zeta":3,"analyst":7},"org-0":{"x":1}})");
  // The floor is edited by hand first, with its names out of order. Raising analyst from 7 to 8
  // reads the whole map and writes it back, so zeta and org-0 must survive, now in the sorted
  // order of std::map.
  ASSERT_TRUE(f.load(m8));
  EXPECT_EQ(read_file(f.floor()), R"({"org-0":{"x":1},"org-1":{"analyst":8,"zeta":3}})");
  EXPECT_FALSE(fs::exists(f.dir / ".class-manifest-version.tmp"));
}

// A floor that cannot be parsed must stop the load. If it were taken for a missing file, the load
// would start from an empty floor and accept an older version.
TEST(ClassManifestLoader, CorruptFloorBlocksEveryLoad) {
  Fixture f(std::vector<json>{ms::base_manifest()});
  const auto m = f.put("m.json", f.texts[0]);
  const std::string prefix = "reading class manifest " + f.floor().string() + ": ";
  // In turn: no text at all, an array for the outer object, a negative version, a fractional one,
  // a number where an org's object belongs, and text after the end.
  for (const char* floor : {"", "[]", R"({"org-1":{"analyst":-1}})", R"({"org-1":{"analyst":1.5}})",
                            R"({"org-1":7})", R"({"org-1":{}} x)"}) {
    write_file(f.floor(), floor);
    auto r = f.load(m);
    ASSERT_FALSE(r) << floor;
    EXPECT_EQ(r.error().kind, vcm::ClassManifestLoadError::Kind::Io);
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    // The parser's position must reach the message, so that whoever reads it can find the damage.
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
    // The refused load must leave the damaged file as it was.
    EXPECT_EQ(read_file(f.floor()), floor);
  }
  // A repeated name keeps its last value.
  write_file(f.floor(), R"({"org-1":{"analyst":9,"analyst":3}})");
  // The manifest has version 7. With the last value, 3, that is a raise; had the first value, 9,
  // been kept, the load would be refused as a rollback.
  EXPECT_TRUE(f.load(m));
  EXPECT_EQ(read_file(f.floor()), R"({"org-1":{"analyst":7}})");
}

// The writers' lock is a file of their own that no other user can open: a
// user who can only read the manifest directory (the subject of an attach
// proxy) locks the directory, the manifest and the floor, and a load that
// rewrites the floor goes ahead at once. Needs root, to run that reader
// under another uid.
TEST(ClassManifestLoader, AReaderOfAnotherUidCannotHoldUpALoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the reader under another uid";
  Fixture f({ms::base_manifest("org-1", "analyst", 1), ms::base_manifest("org-1", "analyst", 2)});
  const auto m1 = f.put("m1.json", f.texts[0]);
  const auto m2 = f.put("m2.json", f.texts[1]);
  ASSERT_TRUE(f.load(m1));  // the floor and the lock file exist
  // mkdtemp makes the directory with mode 0700, so the other uid could not even enter it without
  // this.
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
  // The floor's mode depends on the umask the test runs under, so it is set outright to let the
  // reader open it.
  ASSERT_EQ(::chmod(f.floor().c_str(), 0644), 0);
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / vcm::kFloorLockFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The child writes its report only after trying its locks, so the parent's read doubles as the
  // signal that they are in place.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t reader = test_support::spawn_as_uid(65534, [&] {
    ::close(ready[0]);
    // Everything it can open, it locks; the writers' lock file it cannot open.
    std::string report;
    for (const fs::path& p : {f.dir.path(), f.floor(), m2}) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      // The conditional is worked out before +=, giving one letter for a path. The descriptors are
      // left open on purpose, because closing them would release the locks.
      report += fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'L' : '-';
    }
    // The open has to fail with EACCES in particular: a missing lock file would also fail to open,
    // but would prove nothing about its mode.
    report += ::open((f.dir / vcm::kFloorLockFileName).c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES ? 'A' : '!';
    (void)!::write(ready[1], report.data(), report.size());
    ::sleep(60);  // holds them until killed
    return 0;
  });
  ASSERT_GT(reader, 0);
  ::close(ready[1]);
  // Four letters and the terminating zero that EXPECT_STREQ needs.
  char report[5] = {};
  ASSERT_EQ(::read(ready[0], report, 4), 4);
  ::close(ready[0]);
  EXPECT_STREQ(report, "LLLA");

  // Version 2 is above the floor's 1, so this load has to take the writers' lock and replace the
  // floor.
  auto r = f.load(m2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(f.floor()), R"({"org-1":{"analyst":2}})");
  // It went ahead while the reader still held its locks.
  int status = 0;
  // With WNOHANG, 0 means the child has not exited yet, so its locks were still held during the
  // load.
  EXPECT_EQ(::waitpid(reader, &status, WNOHANG), 0);
  ::kill(reader, SIGKILL);
  ::waitpid(reader, &status, 0);
}

// A load that must rewrite the floor waits for another one that does, but
// not for ever: past 5 s it fails naming the lock file, and the floor is
// unchanged. A load of the version already on the floor takes no lock.
TEST(ClassManifestLoader, TheWritersLockIsWaitedForAWhileOnly) {
  Fixture f({ms::base_manifest("org-1", "analyst", 1), ms::base_manifest("org-1", "analyst", 2)});
  const auto m1 = f.put("m1.json", f.texts[0]);
  const auto m2 = f.put("m2.json", f.texts[1]);
  // Puts version 1 on the floor and makes the lock file, which the child opens below without
  // O_CREAT.
  ASSERT_TRUE(f.load(m1));
  const fs::path lock = f.dir / vcm::kFloorLockFileName;

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The child opens the file itself: a flock belongs to the open file, so a descriptor of its
    // own conflicts with the one the load opens.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'L' : '-';
    (void)!::write(ready[1], &ok, 1);
    ::sleep(60);
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child has tried the lock, so the loads below cannot run ahead of it.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'L');

  // Version 1 equals the floor entry, so the load returns before it reaches the lock and passes
  // while the child holds it.
  EXPECT_TRUE(f.load(m1));
  // Version 2 needs a rewrite, so this call tries the lock about every 10 ms and gives up once 5 s
  // have gone by.
  auto r = f.load(m2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, vcm::ClassManifestLoadError::Kind::Io);
  EXPECT_EQ(r.error().message(), "reading class manifest " + lock.string() +
                                     ": held by another load of this directory for more than 5 s; try again");
  EXPECT_EQ(read_file(f.floor()), R"({"org-1":{"analyst":1}})");

  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  // The holder has been killed and reaped, which closed its descriptor and let the lock go. The
  // same load now succeeds, so the earlier failure left nothing behind that blocks it.
  ASSERT_TRUE(f.load(m2));
  EXPECT_EQ(read_file(f.floor()), R"({"org-1":{"analyst":2}})");
}

// In a directory others may write, another user makes the writers' lock
// file before any load has (open to all) and holds it: a load that must
// rewrite the floor refuses that file at once, naming it and saying why,
// rather than wait for its holder; the floor is unchanged. Needs root, to
// run the holder under another uid.
TEST(ClassManifestLoader, ALockFileAnotherUserMadeIsRefusedNotWaitedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the lock file as another uid";
  Fixture f(std::vector<json>{ms::base_manifest("org-1", "analyst", 1)});
  const auto m = f.put("m.json", f.texts[0]);
  // Lets the other uid create a file in the directory, which mkdtemp left open to its owner only.
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0777), 0);
  const fs::path lock = f.dir / vcm::kFloorLockFileName;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = test_support::spawn_as_uid(65534, [&] {
    ::close(ready[0]);
    ::umask(0);
    // O_EXCL makes the open fail if the file is already there, so an 'L' also proves that the
    // other uid is its owner. With the umask cleared, mode 0666 takes full effect.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'L' : '-';
    (void)!::write(ready[1], &ok, 1);
    ::sleep(60);  // holds it until killed
    return 0;
  });
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'L');

  // The load runs while the holder is alive and has the lock; the result is checked only after the
  // child is gone, so a failed check does not leave it running.
  auto r = f.load(m);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(r);
  // The text must be the one about ownership. The text about a load holding the lock for more than
  // 5 s would mean that the load had waited.
  EXPECT_EQ(r.error().message(), "reading class manifest " + lock.string() +
                                     ": the lock file belongs to another user, and anyone who can open a lock file "
                                     "can hold its lock, so only one made by this user or root is used; remove it "
                                     "and try again");
  EXPECT_FALSE(fs::exists(f.floor()));
  // Removed, it is made again as the load's own.
  fs::remove(lock);
  ASSERT_TRUE(f.load(m));
  EXPECT_EQ(read_file(f.floor()), R"({"org-1":{"analyst":1}})");
}

// The temporary name follows from the floor's name and can be known beforehand. A link put there
// must not lead the write into the file it points to, and the floor must end up as a regular file.
TEST(ClassManifestLoader, PlantedTemporaryLinkIsNotFollowed) {
  Fixture f(std::vector<json>{ms::base_manifest()});
  const auto m = f.put("m.json", f.texts[0]);
  const auto victim = f.put("victim", "precious");
  fs::create_symlink(victim, f.dir / ".class-manifest-version.tmp");
  ASSERT_TRUE(f.load(m));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(f.floor()), R"({"org-1":{"analyst":7}})");
  EXPECT_FALSE(fs::is_symlink(f.floor()));
}

// Each refused load must give its own message and must not create a floor. The cases share one
// directory, so a single check at the end covers them.
TEST(ClassManifestLoader, RefusalsInOrderLeaveNoFloor) {
  json superseded = ms::base_manifest();
  superseded["status"] = "superseded";
  json future = ms::base_manifest();
  // 1000 s ahead leaves ample room for the time between signing and loading.
  future["issued_at"] = ms::u64(vcm::now_unix_secs() + 1000);
  json expired = ms::base_manifest();
  expired["issued_at"] = ms::u64(1);
  // The window runs from second 1 to second 2 of the Unix epoch, so it is long past.
  expired["max_age_secs"] = ms::u64(1);
  json no_lanes = ms::base_manifest();
  no_lanes["runtime"]["egress"] = {{"lanes", json::object()}};
  // The cases below use these by index: 0 valid, 1 another org, 2 another class, 3 superseded, 4
  // future, 5 expired, 6 without lanes.
  Fixture f({ms::base_manifest(), ms::base_manifest("org-2", "analyst"), ms::base_manifest("org-1", "ops"),
             superseded, future, expired, no_lanes});
  // The document is the valid one signed with another secret, so the signature is the only thing
  // wrong with it.
  const auto other_key = ms::sign({ms::base_manifest()}, ms::kOtherSecret).manifests[0].text;
  const std::string d = f.dir.path().string() + "/";

  struct Case {
    const char* name;
    std::string text;  // written to d + name; nullptr-like "" name means: no file
    std::string message;
  };
  // Starts with the closing backtick, because the rows supply the text up to "v1" themselves.
  const std::string v1 = "` is no longer accepted (ADR-0063 D-3, G17) \xE2\x80\x94 re-publish this class as `brelk/class-manifest/v2`";
  // The first four rows have neither issued_at nor max_age_secs with a value, or are no JSON, so
  // they stop at the peek with the v1 text. The later ones pass the peek. In "extra.json" the
  // final brace is cut off and put back after one more member, which must be refused as malformed
  // rather than as a bad signature.
  const Case cases[] = {
      {"not-json.json", "not json", "class manifest at " + d + "not-json.json: `brelk/class-manifest/v1" + v1},
      {"empty.json", "", "class manifest at " + d + "empty.json: `brelk/class-manifest/v1" + v1},
      {"v1.json", R"({"org_id":"org-1","version":3})", "class manifest at " + d + "v1.json: `brelk/class-manifest/v1" + v1},
      {"nulls.json", R"({"issued_at":null,"max_age_secs":null})",
       "class manifest at " + d + "nulls.json: `brelk/class-manifest/v1" + v1},
      // Whatever makes a file Malformed, the text is the error's own.
      {"lf.json", f.texts[0] + "\n",
       "class manifest at " + d + "lf.json: brelk/class-manifest/v1: malformed or closed-schema violation"},
      {"no-lanes.json", f.texts[6],
       "class manifest at " + d + "no-lanes.json: brelk/class-manifest/v1: malformed or closed-schema violation"},
      {"extra.json", f.texts[0].substr(0, f.texts[0].size() - 1) + R"(,"zz":1})",
       "class manifest at " + d + "extra.json: brelk/class-manifest/v1: malformed or closed-schema violation"},
      {"key.json", other_key,
       "class manifest at " + d + "key.json: brelk/class-manifest/v1: admin_signature failed verification"},
      {"org.json", f.texts[1],
       "class manifest at " + d +
           "org.json: identity mismatch (expected org=org-1/class=analyst, got org=org-2/class=analyst)"},
      {"cls.json", f.texts[2],
       "class manifest at " + d + "cls.json: identity mismatch (expected org=org-1/class=analyst, got org=org-1/class=ops)"},
      {"superseded.json", f.texts[3],
       "class manifest at " + d + "superseded.json: brelk/class-manifest/v1: candidate manifest is not active"},
      {"future.json", f.texts[4],
       "class manifest at " + d + "future.json: brelk/class-manifest/v2: manifest not yet valid (now < issued_at)"},
      {"expired.json", f.texts[5],
       "class manifest at " + d +
           "expired.json: brelk/class-manifest/v2: manifest expired (issued_at + max_age_secs < now)"},
  };
  for (const auto& c : cases) {
    auto r = f.load(f.put(c.name, c.text));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  auto r = f.load(f.dir / "missing.json");
  ASSERT_FALSE(r);
  // The number of the system error is part of the text, so a missing file can be told from one
  // that may not be read.
  EXPECT_EQ(r.error().message(), "reading class manifest " + d + "missing.json: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(f.floor()));
}

// Both ends of the window belong to it: with issued_at 100 and max_age 10, the times 100 to 110
// pass, while 99 is too early and 111 too late.
TEST(ClassManifestLoader, ValidityWindowEdges) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t issued_at, max_age, now;
    std::optional<vcm::ClassManifestError> error;
  };
  using E = vcm::ClassManifestError;
  // For 100 + (kMax - 50) a plain sum would wrap to 49 and the manifest would look expired; the
  // end is held at kMax instead. The last row does not overflow: its end is kMax - 1, one second
  // before now.
  const Case cases[] = {
      {100, 10, 99, E::NotYetValid},
      {100, 10, 100, std::nullopt},
      {100, 10, 110, std::nullopt},
      {100, 10, 111, E::Expired},
      {100, 0, 100, std::nullopt},
      {100, 0, 101, E::Expired},
      // The end saturates instead of wrapping into the past.
      {100, kMax - 50, kMax, std::nullopt},
      {100, kMax, 1000, std::nullopt},
      {kMax, kMax, kMax, std::nullopt},
      {0, kMax - 1, kMax, E::Expired},
  };
  for (const auto& c : cases) {
    vcm::ClassManifestV2 m;
    m.issued_at = c.issued_at;
    m.max_age_secs = c.max_age;
    auto r = vcm::check_validity_window(m, c.now);
    // A passing check is turned into nullopt, so success and the kind of error are compared in one
    // step.
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.error) << c.issued_at << "+" << c.max_age << " @" << c.now;
  }
}

// One of the two fields with a value is enough, even when that value is 0; null counts as absent.
// A record may also be written as an array in field order, hence "[1,2]". The whole text has to
// parse, so a repeated field, trailing text or a number that is no unsigned integer makes the
// answer false.
TEST(ClassManifestLoader, PeekRecognisesV2) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"issued_at":1})", true},
      {R"({"max_age_secs":0,"other":{"deep":[1,{"x":null}]}})", true},
      {R"({"issued_at":null,"max_age_secs":5})", true},
      {"[1,2]", true},
      {"[null,null]", false},
      {R"({"issued_at":null,"max_age_secs":null})", false},
      {R"({"version":3})", false},
      {R"({"issued_at":-1})", false},
      {R"({"issued_at":1.5})", false},
      {R"({"issued_at":"1"})", false},
      {R"({"issued_at":1,"issued_at":2})", false},
      {R"({"issued_at":1} x)", false},
      {"", false},
      {"nope", false},
  };
  for (const auto& [text, v2] : cases) EXPECT_EQ(vcm::peeks_as_v2(text), v2) << text;
}

TEST(ClassManifestLoader, PathWithoutDirectoryUsesTheCurrentOne) {
  Fixture f(std::vector<json>{ms::base_manifest()});
  f.put("m.json", f.texts[0]);
  EXPECT_EQ(vcm::floor_path_for("m.json"), fs::path(".class-manifest-version.json"));
  EXPECT_EQ(vcm::floor_path_for("/etc/brelk/org/m.json"), fs::path("/etc/brelk/org/.class-manifest-version.json"));
  const fs::path cwd = fs::current_path();
  // The current directory belongs to the whole process. It is put back right after the load and
  // before the ASSERT, which could otherwise leave the test early and the later tests in the wrong
  // place.
  fs::current_path(f.dir.path());
  auto r = f.load("m.json");
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(f.floor()), R"({"org-1":{"analyst":7}})");
}

// Two processes raise different classes in one floor file at the same time. Without the lock held
// from the second read to the rename, one could write back a map that lacks the other's latest
// entry.
TEST(ClassManifestLoader, ConcurrentLoadersKeepBothEntries) {
  constexpr int kLoads = 50;
  std::vector<json> docs;
  // Texts 0 to 49 are class a in versions 1 to 50, and 50 to 99 are class b in the same versions.
  for (const char* cls : {"a", "b"}) {
    for (int v = 1; v <= kLoads; ++v) docs.push_back(ms::base_manifest("org-1", cls, static_cast<std::uint64_t>(v)));
  }
  Fixture f(docs);
  for (int i = 0; i < 2 * kLoads; ++i) f.put("m" + std::to_string(i) + ".json", f.texts[static_cast<std::size_t>(i)]);

  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    // The child leaves through _exit, so its copy of the Fixture is not destroyed and the shared
    // directory stays in place for the parent and the other child.
    if (children[c] == 0) {
      const std::string cls = c == 0 ? "a" : "b";
      int failures = 0;
      for (int v = 0; v < kLoads; ++v) {
        // Child 1 starts at file 50, which is version 1 of class b. Its versions only rise, so a
        // refusal here points to trouble with the floor or its lock.
        if (!f.load(f.dir / ("m" + std::to_string(c * kLoads + v) + ".json"), "org-1", cls)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by itself, so WIFEXITED is asked
    // first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Both classes must stand at their last version; an update lost near the end would leave a lower
  // number or a missing name.
  EXPECT_EQ(read_file(f.floor()), R"({"org-1":{"a":50,"b":50}})");
}

}  // namespace
