// The seat count and the precompute's sockets, bound for real in a private
// directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "common/log.hpp"
#include "env_guard.hpp"
#include "socket_root.hpp"
#include "tqs_precompute_bin/endpoints.hpp"

namespace {

using namespace vesk_tqs_precompute_bin::runtime;

// lstat reports on the path itself rather than a symlink's target. A failed call is recorded as a
// test failure and yields mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file still exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PoolSize, PlainDecimalElseOneAndAtMost256) {
  test_support::EnvGuard env;
  env.unset("VESK_TQS_POOL_SIZE");
  EXPECT_EQ(read_pool_size(), 1u);
  // A leading plus sign is accepted but surrounding spaces are not. Zero is a real answer, not a
  // fallback. The twenty-digit value is too large for 64 bits and falls back to 1 like other
  // unreadable text.
  const struct {
    const char* value;
    std::size_t seats;
  } rows[] = {{"3", 3}, {"+3", 3}, {"0", 0}, {"256", 256}, {" 3", 1}, {"3 ", 1}, {"-1", 1}, {"x", 1}, {"", 1},
              {"99999999999999999999", 1}};
  for (const auto& row : rows) {
    env.set("VESK_TQS_POOL_SIZE", row.value);
    EXPECT_EQ(read_pool_size(), row.seats) << '"' << row.value << '"';
  }
  // A readable number above the limit is an error, neither clamped to 256 nor replaced by 1. One
  // byte names seats 0 to 255, which makes 256 seats.
  env.set("VESK_TQS_POOL_SIZE", "257");
  auto refused = read_pool_size();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "VESK_TQS_POOL_SIZE=257 exceeds the 256 seats a one-byte seat number can name — refusing to start");
}

TEST(AuthSocket, PrivateWhateverTheUmaskAndAnExistingFileLeftAlone) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = root / "auth-tqs.sock";
  // With the mask cleared, the 0600 checked below has to come from bind_auth_socket itself. The
  // umask belongs to the whole process, so it is restored before the first assertion that could
  // leave the test early.
  const mode_t old = ::umask(0);
  auto listener = bind_auth_socket(path);
  ::umask(old);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(mode_of(path) & 0777, 0600u);

  // A regular file already sits at the path. Its unchanged contents show that the failed bind
  // neither removed nor truncated it.
  const std::string taken = root / "taken.sock";
  std::ofstream(taken) << "keep me";
  auto refused = bind_auth_socket(taken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to bind auth socket " + taken + ": ")) << refused.error().message();
  EXPECT_EQ(read_file(taken), "keep me");
}

TEST(JitEndpoints, OnePrivateListenerPerSeatInOrder) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  test_support::EnvGuard env;
  const std::string seat0 = root / "jit-precompute-0.sock";
  const std::string seat1 = root / "jit-precompute-1.sock";
  env.set("VESK_TQS_JIT_PRECOMPUTE_SOCKET_0", seat0);
  env.set("VESK_TQS_JIT_PRECOMPUTE_SOCKET_1", seat1);
  {
    // A stale socket from an earlier run: nobody listens on it.
    boost::asio::io_context io;
    // The listener is destroyed before its io_context at the end of this block, leaving the path
    // of seat 0 used. The two-seat bind below has to cope with that.
    auto stale = bind_jit_endpoints(1, io.get_executor());
    ASSERT_TRUE(stale) << stale.error().message();
  }
  boost::asio::io_context io;
  // Capturing starts after the stale bind, so the two "bound" events counted below belong to the
  // second call alone.
  brelk::log::Capture cap;
  auto endpoints = bind_jit_endpoints(2, io.get_executor());
  ASSERT_TRUE(endpoints) << endpoints.error().message();
  ASSERT_EQ(endpoints->size(), 2u);
  EXPECT_EQ((*endpoints)[0].seat, 0);
  EXPECT_EQ((*endpoints)[1].seat, 1);
  for (const auto& p : {seat0, seat1}) {
    EXPECT_EQ(mode_of(p) & 0777, 0600u);
    // The io_context is never run, so nothing accepts. The connect still succeeds because the
    // kernel queues it on a listening socket, which proves that the endpoint listens before any
    // JIT is served.
    const int fd = test_support::connect_to(p);
    EXPECT_GE(fd, 0) << p;
    if (fd >= 0) ::close(fd);
  }
  const auto bound = cap.find("JIT-precompute endpoint bound (awaiting its JIT)");
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[1].get("jit_index"), "1");
  EXPECT_EQ(bound[1].get("sock_path"), seat1);
  EXPECT_EQ(cap.find("all JIT-precompute endpoints bound — JITs may start whenever")[0].get("endpoints"), "2");
}

TEST(JitEndpoints, FirstFailureStopsTheWalk) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  test_support::EnvGuard env;
  const std::string seat0 = root / "jit-precompute-0.sock";
  env.set("VESK_TQS_JIT_PRECOMPUTE_SOCKET_0", seat0);
  env.unset("VESK_TQS_JIT_PRECOMPUTE_SOCKET_1");
  boost::asio::io_context io;
  // Seat 0 is bound before the variable for seat 1 is looked up, so the error for seat 1 arrives
  // with the socket file of seat 0 already on disk.
  auto missing = bind_jit_endpoints(2, io.get_executor());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "VESK_TQS_JIT_PRECOMPUTE_SOCKET_1 not set — expected Supervisor to provide");
  EXPECT_TRUE(S_ISSOCK(mode_of(seat0)));  // seat 0's file stays

  // Not a socket: refused and left as it was.
  const std::string file = root / "not-a-socket";
  std::ofstream(file) << "data";
  env.set("VESK_TQS_JIT_PRECOMPUTE_SOCKET_0", file);
  auto refused = bind_jit_endpoints(1, io.get_executor());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("bind " + file + ": ")) << refused.error().message();
  EXPECT_EQ(read_file(file), "data");

  // Zero seats: nothing read, nothing bound.
  env.unset("VESK_TQS_JIT_PRECOMPUTE_SOCKET_0");
  // The variable for seat 0 is unset, so looking up even one seat would turn this into an error.
  auto none = bind_jit_endpoints(0, io.get_executor());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
