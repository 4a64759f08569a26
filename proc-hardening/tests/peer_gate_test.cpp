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

#include "common/log.hpp"
#include "fixtures.hpp"

namespace vph = vesk_proc_hardening;
namespace lg = brelk::log;
using vph::PeerGateError;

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
    path = root.mkdir("gate", 0711) + "/gate.sock";
    auto l = vph::bind_peer_owned_uds(path, kPeer);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener = std::move(*l);
  }
  void TearDown() override {
    if (child > 0) {
      EXPECT_EQ(test::wait_child(child), 0);
    }
  }
  void start_client() {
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
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
  }

  test::SocketRoot root;
  std::string path;
  vph::UnixListener listener;
  pid_t child = -1;
};

TEST_F(PeerGate, AnotherUidIsRefusedAndNothingIsRead) {
  start_client();
  const int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  lg::Capture cap;
  auto r = vph::check_peer_uid(conn, 4242);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PeerGateError::unauthorized_peer(kPeer, 4242));
  EXPECT_EQ(r.error().message(), "unauthorized peer uid 65534, expected 4242");

  // Every byte the peer sent is still queued: the gate consumed none.
  EXPECT_EQ(queued_bytes(conn), static_cast<int>(kPayload.size()));
  ::close(conn);

  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, lg::kAuditTarget);
  EXPECT_EQ(events[0].get("event"), "ipc.peer.unauthorized");
  EXPECT_EQ(events[0].get("peer_uid"), "65534");
  EXPECT_EQ(events[0].get("expected_uid"), "4242");
}

TEST_F(PeerGate, TheExpectedUidIsAdmittedThroughAnAsioAcceptor) {
  boost::asio::io_context io;
  auto acceptor = vph::into_asio_acceptor(io.get_executor(), std::move(listener));
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
  start_client();
  boost::asio::local::stream_protocol::socket conn(io);
  boost::system::error_code ec;
  acceptor->accept(conn, ec);
  ASSERT_FALSE(ec) << ec.message();

  lg::Capture cap;
  EXPECT_FALSE(vph::check_peer_uid(conn, 0).has_value());
  EXPECT_EQ(queued_bytes(conn.native_handle()), static_cast<int>(kPayload.size()));
  ASSERT_TRUE(vph::check_peer_uid(conn, kPeer).has_value());
  EXPECT_EQ(cap.events().size(), 1u);  // only the refusal is audited

  std::string got(kPayload.size(), '\0');
  boost::asio::read(conn, boost::asio::buffer(got), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(got, kPayload);
  conn.close();
}

TEST(PeerGateCredentials, UnavailableWithoutAConnectedPeer) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket closed(io);
  lg::Capture cap;
  EXPECT_EQ(vph::check_peer_uid(pipe_fds[0], 0).error(), PeerGateError::peer_credential_unavailable());
  EXPECT_EQ(vph::check_peer_uid(closed, 0).error(), PeerGateError::peer_credential_unavailable());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  for (const auto& e : cap.events()) {
    EXPECT_EQ(e.target, lg::kAuditTarget);
    EXPECT_EQ(e.get("event"), "ipc.peer.credentials_unavailable");
  }
  EXPECT_EQ(cap.events().size(), 2u);
}

}  // namespace
