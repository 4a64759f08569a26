/*
 * Runs a listener made by bind_peer_owned_uds() against a real client process of another uid, and
 * checks that an Asio acceptor built from it delivers the client's bytes intact. SetUp binds the
 * socket, the test moves the listener into the acceptor and then starts the client, and TearDown
 * collects the client's exit code. The client stays until the server hangs up, so the connection
 * has to be closed before TearDown waits.
 */
#include "proc_hardening/peer_gate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <string_view>

#include "fixtures.hpp"

namespace vph = vesk_proc_hardening;

namespace {

constexpr std::string_view kPayload = "bytes the gate must never read";
constexpr std::uint32_t kPeer = 65534;

// A server socket reachable by uid kPeer, and a client of that uid that
// connects, writes kPayload and then waits until the server hangs up.
class PeerGate : public ::testing::Test {
 protected:
  void SetUp() override {
  if (::geteuid() != 0) GTEST_SKIP() << "switches uids and owners: needs root";
    ASSERT_TRUE(root.ok());
    // Mode 0711 lets other uids pass through the directory without listing it, so kPeer can reach
    // the socket by its full path.
    path = root.mkdir("gate", 0711) + "/gate.sock";
    auto l = vph::bind_peer_owned_uds(path, kPeer);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener = std::move(*l);
  }
  void TearDown() override {
    // `child` is still -1 if the test was skipped or stopped before start_client(). Exit code 1
    // means the connect failed, 2 a failed or short write.
    if (child > 0) {
      EXPECT_EQ(test::wait_child(child), 0);
    }
  }
  void start_client() {
    // The lambda takes its own copy of the path and so does not depend on the fixture object.
    const std::string p = path;
    child = test::spawn_as_uid(kPeer, [p] {
      const int fd = test::connect_to(p);
      if (fd < 0) return 1;
      if (::write(fd, kPayload.data(), kPayload.size()) != static_cast<ssize_t>(kPayload.size()))
        return 2;
      char buf[16];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
      return 0;
    });
  }
  // Bytes queued on `fd`, once the client's write has arrived.
  static int queued_bytes(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return -1;
    // Stays -1 if the ioctl fails, so that a failure cannot pass for a byte count.
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
  }

  test::SocketRoot root;
  std::string path;
  vph::UnixListener listener;
  pid_t child = -1;
};

TEST_F(PeerGate, TheListenerServesThroughAnAsioAcceptor) {
  boost::asio::io_context io;
  auto acceptor = vph::into_asio_acceptor(io.get_executor(), std::move(listener));
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
  // Must come before the blocking accept() below: this thread would otherwise wait for a client
  // that it has not started yet.
  start_client();
  boost::asio::local::stream_protocol::socket conn(io);
  boost::system::error_code ec;
  acceptor->accept(conn, ec);
  ASSERT_FALSE(ec) << ec.message();

  // FIONREAD counts the bytes without consuming them, so the full length here shows that accepting
  // took nothing from the stream.
  EXPECT_EQ(queued_bytes(conn.native_handle()), static_cast<int>(kPayload.size()));
  std::string got(kPayload.size(), '\0');
  boost::asio::read(conn, boost::asio::buffer(got), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(got, kPayload);
  conn.close();
}

}  // namespace
