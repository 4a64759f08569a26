// The lock file: what it opens, what it refuses, and that another open of
// it cannot take the lock while it is held.
#include "common/lock_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_read.hpp"
#include "common/os_error.hpp"

namespace {

namespace fs = std::filesystem;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(BRELK_BINARY_DIR) + "/lock-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(LockFileTest, MadeOwnerOnlyHeldAgainstAnotherOpenAndLetGoWhenClosed) {
  const mode_t old = ::umask(0);
  auto first = brelk::LockFile::open(dir / "a.lock");
  ::umask(old);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "no umask widens it";
  EXPECT_NE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC, 0);

  ASSERT_EQ(first->try_lock(), true);
  auto second = brelk::LockFile::open(dir / "a.lock");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->try_lock(), false);
  first = std::move(second);  // the holder's descriptor closes
  EXPECT_EQ(first->try_lock(), true);
  EXPECT_EQ(first->lock(), 0) << "taking it again is no fault";
}

// A link, something other than a file, or a lock file anyone but its owner
// could hold (made by another user, or open to group or others) is refused
// by the open, at once: never locked, never waited on, and left in place.
TEST_F(LockFileTest, WhatCouldBeHeldByAnotherIsRefused) {
  std::ofstream(dir / "target") << "precious";
  fs::create_symlink(dir / "target", dir / "link.lock");
  fs::create_directory(dir / "dir.lock");
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;  // a file made with these bits; 0: none made here
    std::error_code error;
    bool foreign = false;  // owned by nobody (root only)
  } cases[] = {
      {"link.lock", 0, std::error_code(ELOOP, std::generic_category())},
      {"dir.lock", 0, std::error_code(EISDIR, std::generic_category())},
      {"fifo.lock", 0, brelk::not_regular_file_error()},
      {"missing/x.lock", 0, std::error_code(ENOENT, std::generic_category())},
      {"everyone.lock", 0666, brelk::open_lock_file_error()},
      {"group.lock", 0640, brelk::open_lock_file_error()},
      {"other.lock", 0604, brelk::open_lock_file_error()},
      {"foreign.lock", 0600, brelk::foreign_lock_file_error(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && !root) continue;
    if (c.mode != 0) {
      std::ofstream(dir / c.name) << "";
      ASSERT_EQ(::chmod((dir / c.name).c_str(), c.mode), 0);
      if (c.foreign) {
        ASSERT_EQ(::chown((dir / c.name).c_str(), 65534, 65534), 0);
      }
    }
    auto file = brelk::LockFile::open(dir / c.name);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.error) << file.error().message();
  }
  EXPECT_EQ(brelk::os_error_text(brelk::foreign_lock_file_error()),
            "the lock file belongs to another user, and anyone who can open a lock file can hold its lock, so only "
            "one made by this user or root is used; remove it and try again");
  EXPECT_TRUE(fs::exists(dir / "everyone.lock")) << "a refused lock file is left where it is";
  std::ifstream in(dir / "target");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "precious");
}

}  // namespace
