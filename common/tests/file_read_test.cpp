// The whole-file reader against real files: the bytes, the limit that lets a
// caller see a file is too long, the error of a failed read, and what is
// not a regular file refused at once, for reading and for writing.
#include "common/file_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "common/os_error.hpp"

namespace {

namespace fs = std::filesystem;

class ReadWholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(BRELK_BINARY_DIR) + "/file-read-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ReadWholeFile, BytesLimitAndErrors) {
  // Longer than one read, with a NUL and bytes that are not UTF-8.
  std::string bytes(200000, 'x');
  bytes[7] = '\0';
  bytes[70000] = '\xff';
  std::ofstream(dir / "f", std::ios::binary) << bytes;

  EXPECT_EQ(brelk::read_whole_file(dir / "f", UINT64_MAX), bytes);
  struct Row {
    std::uint64_t limit;
    std::size_t size;
  } rows[] = {{0, 1}, {65535, 65536}, {70000, 70001}, {199999, 200000}, {200000, 200000}, {500000, 200000}};
  for (const auto& r : rows) {
    auto got = brelk::read_whole_file(dir / "f", r.limit);
    ASSERT_TRUE(got) << r.limit;
    EXPECT_EQ(*got, bytes.substr(0, r.size)) << r.limit;
    // The refusing form: the whole file or EFBIG, never a part.
    auto within = brelk::read_file_within(dir / "f", r.limit);
    if (r.limit >= bytes.size()) {
      EXPECT_EQ(within.value_or(""), bytes) << r.limit;
    } else {
      ASSERT_FALSE(within) << r.limit;
      EXPECT_EQ(within.error(), std::errc::file_too_large) << r.limit;
    }
    // The sized form names the file's size and reads nothing past the limit.
    auto sized = brelk::read_sized_file(dir / "f", r.limit);
    ASSERT_TRUE(sized) << r.limit;
    EXPECT_EQ(sized->size, bytes.size()) << r.limit;
    EXPECT_EQ(sized->bytes, r.limit >= bytes.size() ? bytes : "") << r.limit;
  }
  EXPECT_EQ(brelk::read_whole_file(dir / "none", 10).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(brelk::read_whole_file(dir, 10).error(), std::errc::is_a_directory);
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(brelk::read_whole_file(dir / "link", 10, O_NOFOLLOW).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(brelk::read_whole_file(dir / "link", 10).value_or("").size(), 11u);
}

// A FIFO with no writer, a FIFO with no reader, a socket and a device: each
// refused at once, for reading and for writing, with the text every caller
// shows; a regular file opened for writing is blocking as usual.
TEST_F(ReadWholeFile, WhatIsNotARegularFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "dir");

  struct Case {
    const char* name;
    std::error_code want;
  } cases[] = {{"fifo", brelk::not_regular_file_error()},
               {"sock", brelk::not_regular_file_error()},
               {"zero", brelk::not_regular_file_error()},
               {"dir", std::error_code(EISDIR, std::generic_category())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    // A liveness bound: a read that waits for a writer waits for ever.
    auto read = std::async(std::launch::async, [&] { return brelk::read_whole_file(p, 1 << 20); });
    auto write = std::async(std::launch::async, [&] {
      return brelk::open_regular_file(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    });
    const bool prompt = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                        write.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!prompt) {
      // Lets a blocked open of the FIFO go, so the test can end.
      const int unblock = ::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
      ADD_FAILURE() << "an open or read of " << c.name << " blocked";
      read.wait();
      write.wait();
      ::close(unblock);
    }
    auto r = read.get();
    auto w = write.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().message();
    if (w) ::close(*w);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.want) << w.error().message();
  }
  EXPECT_EQ(brelk::os_error_text(brelk::not_regular_file_error()), "not a regular file");
  ::close(sock);

  // A regular file: created, blocking, and closed on exec.
  auto fd = brelk::open_regular_file(dir / "made", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
}

}  // namespace
