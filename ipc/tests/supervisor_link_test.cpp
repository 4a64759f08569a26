/*
 * Drives SupervisorLink over a real Unix socket against a scripted peer, so that hellos, requests
 * and replies are checked as raw bytes. A test starts the peer with supervisor() before it calls
 * open(), because opening waits for the peer's hello. It then runs the link's coroutines to
 * completion on its own thread while the script writes frames and reads replies on the peer
 * thread. What the peer saw comes back through hello_seen or a promise. Dropping the link ends a
 * script that waits in a read, and the peer is joined before its listener closes.
 */
#include "ipc/supervisor_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_select.hpp"
#include "shared_runtime.hpp"
#include "uds_fixture.hpp"

namespace supervisor_link_test {

namespace asio = boost::asio;
namespace sl = vesk_ipc::supervisor_link;
namespace sup = vesk_ipc::messages::supervisor;
using namespace std::chrono_literals;
using ipc_test::frame;
using ipc_test::read_n;
using ipc_test::write_all;
using vesk_ipc::handshake::IpcRole;
using Bytes = std::vector<std::uint8_t>;

// A stand-in supervisor: a listener in a private directory and a thread that
// accepts one connection, answers the hello with `role` and then runs the
// test's script on the raw connection.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    listener = ipc_test::listen_at(path);
    ASSERT_GE(listener, 0);
  }
  void TearDown() override {
    // The thread still uses listener in accept4, and destroying a std::thread that is joinable
    // would terminate the program.
    if (peer.joinable()) peer.join();
    ::close(listener);
  }
  template <class Script>
  void supervisor(std::uint8_t role, Script script) {
    peer = std::thread([this, role, script] {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // With this limit a script's read_n returns short after 5 s without data, so the join in
      // TearDown is not held up for good.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // A hello is 14 bytes: the 4-byte length, which says 10, and those 10 bytes. It is stored
      // before the answer goes out, so it is filled by the time open() has judged the peer's role.
      hello_seen = read_n(fd, 14);
      write_all(fd, ipc_test::hello_frame(role));
      script(fd);
      ::close(fd);
    });
  }
  std::expected<sl::SupervisorLink, sl::SupervisorLink::OpenError> open(IpcRole role = IpcRole::Authenticator) {
    return open_at(path, role);
  }
  static std::expected<sl::SupervisorLink, sl::SupervisorLink::OpenError> open_at(std::string at, IpcRole role) {
    using R = std::expected<sl::SupervisorLink, sl::SupervisorLink::OpenError>;
    // The closure is a temporary whose captures are references. It lives until the end of this
    // statement, and run() has finished the coroutine by then.
    auto r = test_support::run([&]() -> asio::awaitable<std::optional<R>> {
      co_return co_await sl::SupervisorLink::open(at, role);
    }());
    return std::move(*r);
  }

  uds_root::SocketRoot root;
  std::string path = root / "auth-supervisor.sock";
  int listener = -1;
  std::thread peer;
  Bytes hello_seen;
};

// Answers like a daemon: 33 for 32, 35 for 34 and 36, a text for 37.
std::optional<sup::SupervisorResponse> answer(const sup::SupervisorRequest& r,
                                              std::chrono::steady_clock::time_point start) {
  return std::visit(
      [&](const auto& req) -> std::optional<sup::SupervisorResponse> {
        using T = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<T, sup::StatusQuery>) return sl::status_report(start);
        else if constexpr (std::is_same_v<T, sup::Shutdown> || std::is_same_v<T, sup::Restart>)
          return sup::SupervisorResponse{sup::Acknowledged{}};
        else if constexpr (std::is_same_v<T, sup::BeginAuth>)
          return sup::SupervisorResponse{sup::ErrorReply{"BeginAuth is obsolete; use control socket RegisterAgent"}};
        else return std::nullopt;
      },
      r.value);
}

TEST_F(Link, HelloAsOwnRoleAndRefusalOfAPeerThatIsNoSupervisor) {
  supervisor(3, [](int) {});
  auto link = open();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().step, sl::SupervisorLink::Step::Handshake);
  EXPECT_EQ(link.error().text, "handshake failed: peer role Tqs, expected Supervisor");
  EXPECT_EQ(hello_seen, ipc_test::hello_frame(2));

  // Nothing listens at this path, so the connect fails with ENOENT (2) before any hello and no
  // peer script is needed.
  auto missing = open_at(root / "absent.sock", IpcRole::Assembler);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, sl::SupervisorLink::Step::Connect);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST_F(Link, StatusIsReportedAndShutdownOrRestartIsAcknowledgedAndEndsTheLink) {
  for (std::uint8_t request : {34, 36}) {
    std::promise<std::pair<Bytes, Bytes>> replies;
    supervisor(1, [&replies, request](int fd) {
      write_all(fd, frame(32));
      // 21 bytes are the 4-byte length, the type and two 8-byte numbers, so the length field says
      // 17.
      Bytes status = read_n(fd, 21);
      // The payload of 34 is a big-endian u32 of milliseconds: 0x1388 is 5000. Type 36 carries
      // none.
      write_all(fd, request == 34 ? frame(34, {0, 0, 0x13, 0x88}) : frame(36));
      replies.set_value({status, read_n(fd, 5)});
      read_n(fd, 1);  // the daemon's close
    });
    auto link = open();
    ASSERT_TRUE(link.has_value()) << link.error().text;
    // A start 90.7 s ago shows that the report cuts off the fraction: rounding would give 91.
    const auto start = std::chrono::steady_clock::now() - 90700ms;
    brelk::async::ShutdownFlag never;
    auto end = test_support::run(link->run([&](const auto& r) { return answer(r, start); }, never));
    EXPECT_EQ(end.reason, sl::LinkEnd::Reason::Acknowledged);
    auto [status, ack] = replies.get_future().get();
    // Whole seconds since the start (90), then 0, both big-endian u64.
    EXPECT_EQ(status, (Bytes{0, 0, 0, 17, 33, 0, 0, 0, 0, 0, 0, 0, 90, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ack, (Bytes{0, 0, 0, 1, 35}));
    // Destroys the link, so the peer's last read sees the end of the stream. Without it the join
    // below would wait for the receive limit. The join itself must come before the next round, as
    // assigning to a joinable std::thread terminates.
    link = std::unexpected(sl::SupervisorLink::OpenError{});
    peer.join();
  }
}

TEST_F(Link, BeginAuthGetsTheHandlersReplyOtherFramesGoToTheHooksAndEndOfStreamEnds) {
  std::promise<Bytes> reply;
  supervisor(1, [&reply](int fd) {
    // Sixteen payload bytes make this a well-formed status response, so it reaches the second hook
    // and not the one for invalid frames.
    write_all(fd, frame(33, Bytes(16, 0)));  // a response: not for the daemon
    write_all(fd, frame(99));                // no supervisor message
    write_all(fd, frame(48));                // no reply
    write_all(fd, frame(37));
    const std::string text = "BeginAuth is obsolete; use control socket RegisterAgent";
    // The text has 55 bytes, so the frame has 60. As these are the first bytes the peer reads
    // after the hello, they also show that none of the three earlier frames was answered.
    reply.set_value(read_n(fd, 5 + text.size()));
  });
  auto link = open();
  ASSERT_TRUE(link.has_value()) << link.error().text;
  int unexpected = 0;
  std::vector<std::uint8_t> invalid;
  sl::LinkHooks hooks{[&](const sl::Invalid& bad) { invalid.push_back(bad.type); }, [&] { ++unexpected; }};
  brelk::async::ShutdownFlag never;
  auto end = test_support::run(
      link->run([](const auto& r) { return answer(r, std::chrono::steady_clock::now()); }, never, hooks));
  EXPECT_EQ(end.reason, sl::LinkEnd::Reason::Closed);
  EXPECT_EQ(unexpected, 1);
  EXPECT_EQ(invalid, Bytes{99});
  Bytes expected = frame(79, Bytes{});
  const std::string text = "BeginAuth is obsolete; use control socket RegisterAgent";
  expected = frame(79, Bytes(text.begin(), text.end()));
  EXPECT_EQ(reply.get_future().get(), expected);
}

TEST_F(Link, AFrameSplitOverTwoWritesArrivesWholeWhileAnotherBranchWins) {
  // The rest of the frame follows only once a receive has lost to the timer
  // with the first half already sent: the case is made by that order, not by
  // how long the peer sleeps.
  std::atomic<bool> half_sent{false};
  std::promise<void> lost_with_half;
  auto lost_with_half_seen = lost_with_half.get_future();
  supervisor(1, [&](int fd) {
    const Bytes f = frame(34, {0, 0, 0, 7});
    // Three of the nine bytes do not even complete the length prefix, so the receive cannot know
    // the frame's size yet.
    write_all(fd, Bytes(f.begin(), f.begin() + 3));
    // Set only after the write, so whoever reads true knows that the three bytes are already in
    // the socket.
    half_sent = true;
    lost_with_half_seen.wait_for(20s);
    write_all(fd, Bytes(f.begin() + 3, f.end()));
  });
  auto link = open();
  ASSERT_TRUE(link.has_value()) << link.error().text;
  int lost_while_half_there = 0;
  auto outcome = test_support::run([&]() -> asio::awaitable<std::pair<int, sl::Incoming>> {
    int lost = 0;
    for (;;) {
      // Sampled before the race starts: a loss counts only if the half frame was there for the
      // whole wait, not if it arrived just before the timer fired.
      const bool half_there = half_sent.load();
      asio::steady_timer tick(co_await asio::this_coro::executor, 40ms);
      // Each round starts a new receive() on the same link, so bytes taken in by one that lost
      // must be kept for the next.
      auto r = co_await brelk::async::select(tick.async_wait(asio::use_awaitable), link->receive());
      if (auto& got = r.get<1>()) co_return std::pair{lost, std::move(*got)};
      ++lost;
      // Only the first such loss releases the peer, since a second set_value on a promise throws.
      if (half_there && ++lost_while_half_there == 1) lost_with_half.set_value();
    }
  }());
  // Once the peer is joined its end is closed, which the receives at the end of this test rely on.
  peer.join();
  EXPECT_GE(outcome.first, 1);
  EXPECT_GE(lost_while_half_there, 1);  // the timer won while the frame was half there
  auto* req = std::get_if<sup::SupervisorRequest>(&outcome.second);
  ASSERT_NE(req, nullptr);
  auto* shutdown = std::get_if<sup::Shutdown>(&req->value);
  ASSERT_NE(shutdown, nullptr);
  EXPECT_EQ(shutdown->grace_period_ms, 7u);

  // Then the supervisor is gone: the end, and the same end again.
  for (int i = 0; i < 2; ++i) {
    auto end = test_support::run(link->receive());
    auto* read_end = std::get_if<sl::ReadEnd>(&end);
    ASSERT_NE(read_end, nullptr);
    EXPECT_EQ(read_end->error.kind(), vesk_ipc::IpcError::Kind::ConnectionClosed);
  }
}

TEST_F(Link, TheDaemonsShutdownEndsTheLink) {
  // The peer sends nothing and holds the connection open while it waits, so it is the flag that
  // ends run().
  supervisor(1, [](int fd) { read_n(fd, 1); });
  auto link = open();
  ASSERT_TRUE(link.has_value()) << link.error().text;
  brelk::async::ShutdownFlag flag;
  // Set before run() starts: a flag that is already up must end the link too, not just one raised
  // while it waits.
  flag.set();
  auto end = test_support::run(link->run([](const auto&) { return std::nullopt; }, flag));
  EXPECT_EQ(end.reason, sl::LinkEnd::Reason::Shutdown);
  link = std::unexpected(sl::SupervisorLink::OpenError{});
}

}  // namespace supervisor_link_test
