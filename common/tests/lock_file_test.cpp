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
  ASSERT_TRUE(first) << first.error();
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

TEST_F(LockFileTest, ALinkOrSomethingOtherThanAFileIsRefused) {
  std::ofstream(dir / "target") << "precious";
  fs::create_symlink(dir / "target", dir / "link.lock");
  fs::create_directory(dir / "dir.lock");
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int error;
  } cases[] = {{"link.lock", ELOOP}, {"dir.lock", EISDIR}, {"fifo.lock", EINVAL}, {"missing/x.lock", ENOENT}};
  for (const auto& c : cases) {
    auto file = brelk::LockFile::open(dir / c.name, O_NONBLOCK);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error(), c.error) << c.name;
  }
  std::ifstream in(dir / "target");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "precious");
}

}  // namespace
