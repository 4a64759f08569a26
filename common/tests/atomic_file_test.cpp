// The atomic file writer against real files in a scratch directory.
#include "common/atomic_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "case_in_child.hpp"
#include "write_seam.hpp"

namespace {

namespace fs = std::filesystem;
using Step = brelk::AtomicWriteError::Step;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(BRELK_BINARY_DIR) + "/atomic-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    old_umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask);
    fs::remove_all(dir);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  brelk::AtomicWriteOptions options(const std::string& temp_name) const {
    brelk::AtomicWriteOptions o;
    o.temp = dir / temp_name;
    return o;
  }

  fs::path dir;
  mode_t old_umask = 0;
};

TEST_F(AtomicFile, ReplacesTheTargetWithTheRequestedModeAndLeavesNoTemporary) {
  const fs::path target = dir / "k1.vsik";
  put(target, "old");
  ASSERT_TRUE(brelk::write_file_atomic(target, "new content", options("k1.vsik.tmp")));
  EXPECT_EQ(read(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);  // the default, whatever the old file had
  EXPECT_FALSE(fs::exists(dir / "k1.vsik.tmp"));

  auto shared = options(".floor.tmp");
  shared.mode = 0666;
  shared.umask_applies = true;  // narrowed by the umask (022) as usual
  ASSERT_TRUE(brelk::write_file_atomic(dir / ".floor", "{}", shared));
  EXPECT_EQ(mode_of(dir / ".floor"), 0644u);

  // A umask that leaves the owner no write bit: the record still gets
  // exactly the bits asked for, unless the caller wants the umask's. (In a
  // child: the umask is the whole process's.)
  test_support::expect_case_in_child(30, [&]() -> std::string {
    ::umask(0277);
    if (!brelk::write_file_atomic(target, "newer", options("k1.vsik.tmp"))) return "the private write failed";
    if (mode_of(target) != 0600) return fmt::format("private file mode {:o}", mode_of(target));
    if (!brelk::write_file_atomic(dir / ".floor", "{}", shared)) return "the shared write failed";
    if (mode_of(dir / ".floor") != 0400) return fmt::format("shared file mode {:o}", mode_of(dir / ".floor"));
    return {};
  });
}

TEST_F(AtomicFile, AStaleTemporaryOrAPlantedLinkThereIsReplacedNotFollowed) {
  const fs::path victim = dir / "victim";
  put(victim, "precious");
  fs::create_symlink(victim, dir / "a.tmp");
  put(dir / "b.tmp", "half a key from a crash");

  ASSERT_TRUE(brelk::write_file_atomic(dir / "a", "A", options("a.tmp")));
  ASSERT_TRUE(brelk::write_file_atomic(dir / "b", "B", options("b.tmp")));
  EXPECT_EQ(read(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "a"));
  EXPECT_EQ(read(dir / "a"), "A");
  EXPECT_EQ(read(dir / "b"), "B");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a.tmp")));
  EXPECT_FALSE(fs::exists(dir / "b.tmp"));
}

// A file system without RENAME_NOREPLACE, as NFS and 9p answer it.
int renameat2_unsupported(int, const char*, int, const char*, unsigned int) {
  errno = EINVAL;
  return -1;
}

// The same promise where renameat2 can do it and where it cannot (the
// writer then links the file into place): a new file whole and private, an
// existing name (a file, a dangling link) never replaced, no temporary left.
TEST_F(AtomicFile, NoReplaceRefusesAnExistingTargetAndKeepsIt) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "renameat2" : "renameat2 answers EINVAL");
    struct Restore {
      ~Restore() { brelk::detail::renameat2_call = &::renameat2; }
    } restore;
    if (!native) brelk::detail::renameat2_call = &renameat2_unsupported;
    const fs::path target = dir / (native ? "native.key" : "linked.key");
    const fs::path temp = dir / ".signing.key.tmp";
    auto o = options(".signing.key.tmp");
    o.no_replace = true;
    ASSERT_TRUE(brelk::write_file_atomic(target, "first", o));
    EXPECT_EQ(read(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(fs::exists(temp));

    auto again = brelk::write_file_atomic(target, "second", o);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().step, Step::Rename);
    EXPECT_EQ(again.error().error, std::errc::file_exists);
    EXPECT_EQ(again.error().path, target);
    EXPECT_EQ(read(target), "first");
    EXPECT_FALSE(fs::exists(temp));

    const fs::path link = dir / (native ? "native.link" : "linked.link");
    fs::create_symlink(dir / "nowhere", link);
    auto over_link = brelk::write_file_atomic(link, "third", o);
    ASSERT_FALSE(over_link);
    EXPECT_EQ(over_link.error().error, std::errc::file_exists);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST_F(AtomicFile, EachFailureNamesItsStepAndPathAndLeavesNoTemporary) {
  // Rename onto a non-empty directory fails after the temporary was written.
  fs::create_directories(dir / "busy" / "inside");
  auto renamed = brelk::write_file_atomic(dir / "busy", "x", options("busy.tmp"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, Step::Rename);
  EXPECT_EQ(renamed.error().path, dir / "busy");
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));

  // The temporary's directory is missing.
  auto created = brelk::write_file_atomic(dir / "gone" / "f", "x", options("gone/f.tmp"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().step, Step::Create);
  EXPECT_EQ(created.error().error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(created.error().path, dir / "gone" / "f.tmp");

  // A write cut short by the file size limit (in a child: the limit is the
  // whole process's).
  const fs::path target = dir / "big";
  put(target, "old");
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = brelk::write_file_atomic(target, std::string(4096, 'z'), options("big.tmp"));
    ::_exit(!r && r.error().step == Step::Write && r.error().error == std::errc::file_too_large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(fs::exists(dir / "big.tmp"));

  // A file system that accepts no bytes: the write ends with its own error.
  {
    const test_support::WritesAcceptNothing nothing;
    auto zero = brelk::write_file_atomic(target, "new", options("big.tmp"));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().step, Step::Write);
    EXPECT_EQ(zero.error().error, brelk::write_zero_error());
    EXPECT_EQ(zero.error().path, dir / "big.tmp");
    EXPECT_EQ(nothing.calls(), 1);
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(fs::exists(dir / "big.tmp"));
}

}  // namespace
