/*
 * Exercises the check of which user runs the process at the other end of a local socket, and the
 * errors it gives. The texts are compared first, from credentials made up by hand and with no
 * socket. The fixture then joins two sockets inside this process, so the kernel reports the test's
 * own ids, and a refusal is produced by asking for a uid one higher. The last test follows a
 * client's check of its listener through to the audit log and the bytes still waiting unread.
 */
#include "ipc/peer_auth.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <sys/ioctl.h>

#include "common/log.hpp"

namespace {

namespace pa = vesk_ipc::peer_auth;
using pa::PeerAuthError;

// The uid comes first and the pid last. The texts show only the uid; the pid is reached through
// peer().
const pa::PeerCredentials kPeer{1001, 100, 4711};

TEST(PeerAuthError, TextsInEachWording) {
  struct Case {
    PeerAuthError error;
    pa::Wording wording;
    std::string text;
  } cases[] = {
      {PeerAuthError::cred_unavailable("Bad file descriptor (os error 9)"), {},
       "peer_cred lookup failed: Bad file descriptor (os error 9)"},
      // The control socket shows the operating system's text alone.
      {PeerAuthError::cred_unavailable("Bad file descriptor (os error 9)"), pa::Wording::bare("expected UID"),
       "Bad file descriptor (os error 9)"},
      // Actual uid first, expected last.
      {PeerAuthError::uid_mismatch(1000, kPeer), {}, "peer UID 1001 does not match expected UID 1000"},
      {PeerAuthError::uid_mismatch(1000, kPeer), pa::Wording::expected("the expected control-plane UID"),
       "peer UID 1001 does not match the expected control-plane UID 1000"},
      {PeerAuthError::uid_mismatch(1000, kPeer), pa::Wording::expected("expected agent UID"),
       "peer UID 1001 does not match expected agent UID 1000"},
      {PeerAuthError::uid_not_accepted({1001, 1002}, {1003, 0, 1}), {},
       "peer UID 1003 matches none of the accepted UIDs [1001, 1002]"},
      {PeerAuthError::uid_not_accepted({}, kPeer), {}, "peer UID 1001 matches none of the accepted UIDs []"},
  };
  // Empty braces in a row stand for the default wording, which supplies the "peer_cred lookup
  // failed" prefix.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(c.wording), c.text);
  EXPECT_EQ(PeerAuthError::uid_mismatch(1000, kPeer).peer().pid, 4711);
}

// A connected pair: both ends run as this process.
class PeerCredentials : public ::testing::Test {
 protected:
  void SetUp() override { boost::asio::local::connect_pair(a, b); }
  // Declared before the sockets because members are destroyed in reverse order, and the sockets
  // need their context until they are gone.
  boost::asio::io_context io;
  pa::Socket a{io}, b{io};
};

TEST_F(PeerCredentials, TheKernelsRecordOfTheConnectingProcess) {
  auto peer = pa::read_peer_credentials(a);
  ASSERT_TRUE(peer.has_value());
  // The kernel records the effective ids, so these are compared and not the real ones.
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->gid, ::getegid());
  EXPECT_EQ(peer->pid, ::getpid());
}

TEST_F(PeerCredentials, UnreadableCredentialsCarryTheOsText) {
  // The check is made on the closed end itself, so the system call fails on a bad descriptor.
  b.close();
  auto closed = pa::read_peer_credentials(b);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), PeerAuthError::Kind::PeerCredUnavailable);
  EXPECT_EQ(closed.error().message(), "peer_cred lookup failed: Bad file descriptor (os error 9)");

  // A pipe is an open descriptor but not a socket, which gives a different system error from the
  // closed one.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto pipe = pa::read_peer_credentials(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  // Checked after both ends are closed, so a failure here doesn't leave them open.
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().os_text(), "Socket operation on non-socket (os error 88)");
}

TEST_F(PeerCredentials, OneUidOrAListDecides) {
  const std::uint32_t me = ::geteuid();
  EXPECT_TRUE(pa::verify_peer_uid(a, me).has_value());
  auto other = pa::verify_peer_uid(a, me + 1);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().actual(), me);
  EXPECT_EQ(other.error().expected(), me + 1);

  // The matching uid is second, so a check that stopped at the first entry would fail.
  const std::vector<std::uint32_t> second{me + 1, me};
  EXPECT_TRUE(pa::verify_peer_uid_any(a, second).has_value());
  EXPECT_TRUE(pa::PeerGate::any_of(second).check(a).has_value());
  // An empty list accepts nobody; it doesn't mean that any uid will do.
  auto none = pa::PeerGate::any_of({}).check(a);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), PeerAuthError::Kind::UidNotAccepted);
  EXPECT_FALSE(pa::PeerGate::uid(me + 1).check(a).has_value());
}

// A client's check of the listener it reached: refusals in the local-IPC
// words, audited, and nothing read from the connection.
TEST_F(PeerCredentials, AListenerOfAnotherUidIsRefusedUnread) {
  namespace lg = brelk::log;
  const std::uint32_t me = ::geteuid();
  const std::string sent = "bytes the check must never read";
  // Queued before the check, so that a read during it would have something to take.
  boost::asio::write(b, boost::asio::buffer(sent));
  lg::Capture cap;
  auto ok = pa::verify_listener_uid(a, me);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->pid, ::getpid());
  auto other = pa::verify_listener_uid(a, me + 1);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), vesk_ipc::IpcError::unauthorized_peer(me, me + 1));
  // Reports how many bytes are waiting without taking them. Starting from -1 keeps a failed call
  // from looking like a count.
  int queued = -1;
  ::ioctl(a.native_handle(), FIONREAD, &queued);
  EXPECT_EQ(queued, static_cast<int>(sent.size()));

  b.close();
  auto closed = pa::verify_listener_uid(b, me);
  ASSERT_FALSE(closed.has_value());
  // This text leaves out the operating system's reason, which read_peer_credentials does give.
  EXPECT_EQ(closed.error().message(), "peer credentials unavailable");

  auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);  // the refusals only
  EXPECT_EQ(events[0].target, lg::kAuditTarget);
  EXPECT_EQ(events[0].get("event"), "ipc.peer.unauthorized");
  EXPECT_EQ(events[0].get("peer_uid"), std::to_string(me));
  EXPECT_EQ(events[0].get("expected_uid"), std::to_string(me + 1));
  EXPECT_EQ(events[1].get("event"), "ipc.peer.credentials_unavailable");
}

}  // namespace
