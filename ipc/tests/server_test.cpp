#include "ipc/server.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/async_runtime.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "uds_fixture.hpp"

namespace server_test {

namespace {

namespace asio = boost::asio;
namespace srv = vesk_ipc::server;
using namespace std::chrono_literals;
using ipc_test::client;
using ipc_test::read_n;
using vesk_ipc::handshake::IpcRole;
using vesk_ipc::peer_auth::PeerAuthError;
using vesk_ipc::peer_auth::PeerGate;

constexpr std::uint32_t kForeign = 65534;

// Options with the gate and whatever `set` changes.
template <class Set>
srv::ServerOptions options(PeerGate gate, Set set) {
  srv::ServerOptions o(std::move(gate));
  set(o);
  return o;
}
srv::ServerOptions options(PeerGate gate) { return srv::ServerOptions(std::move(gate)); }

// Serves `fd` in `group`; the loop's end arrives through the
// returned future.
std::future<srv::ServeEnd> serve_on(brelk::async::Runtime& rt, srv::TaskGroup& group, int fd,
                                    srv::ServerOptions o, srv::ServerHooks h, srv::ConnectionHandler c) {
  srv::Acceptor acceptor(rt.executor());
  acceptor.assign(asio::local::stream_protocol(), fd);
  auto promise = std::make_shared<std::promise<srv::ServeEnd>>();
  auto done = promise->get_future();
  group.spawn([](srv::Acceptor a, srv::ServerOptions o, srv::ServerHooks h, srv::ConnectionHandler c,
                 srv::TaskGroup& g, std::shared_ptr<std::promise<srv::ServeEnd>> p) -> asio::awaitable<void> {
    p->set_value(co_await srv::serve(std::move(a), std::move(o), std::move(h), std::move(c), g));
  }(std::move(acceptor), std::move(o), std::move(h), std::move(c), group, promise));
  return done;
}

// One listener in a private directory, served on a runtime of its own; the
// test thread (or a forked child) plays the peers with blocking sockets.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    path = root / "server.sock";
    listen_fd = ipc_test::listen_at(path);
    ASSERT_GE(listen_fd, 0) << std::strerror(-listen_fd);
  }

  // Starts the loop; its end arrives through the returned future.
  std::future<srv::ServeEnd> start(srv::ServerOptions options, srv::ServerHooks hooks,
                                   srv::ConnectionHandler handler) {
    return serve_on(rt, group, listen_fd, std::move(options), std::move(hooks), std::move(handler));
  }

  void TearDown() override {
    group.cancel_all();
    rt.block_on(group.wait());
  }

  // A handler that writes "ok" and then holds the connection until the peer
  // closes it or the task is cancelled.
  static srv::ConnectionHandler greet_and_hold(std::atomic<int>& started, std::atomic<int>& ended) {
    return [&started, &ended](srv::Admitted c) -> asio::awaitable<void> {
      ++started;
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{ended};
      co_await asio::async_write(c.socket, asio::buffer("ok", 2), asio::as_tuple(asio::use_awaitable));
      std::array<char, 1> b{};
      co_await c.socket.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    };
  }

  uds_root::SocketRoot root;
  std::string path;
  int listen_fd = -1;
  // Members, not locals: a handler still running when a test body returns
  // counts here until TearDown has cancelled and awaited it.
  std::atomic<int> started{0}, ended{0};
  brelk::async::Runtime rt = std::move(*brelk::async::Runtime::start(2));
  srv::TaskGroup group{rt.executor()};
};

TEST_F(Server, ForeignUidPeerReadsNothingAndTheHookSeesBothUids) {
  if (::geteuid() != 0) GTEST_SKIP() << "connects as another uid: needs root";
  std::mutex m;
  std::vector<PeerAuthError> refusals;
  srv::ServerHooks hooks;
  hooks.refused = [&](const PeerAuthError& e) {
    std::lock_guard l(m);
    refusals.push_back(e);
  };
  auto end = start(options(PeerGate::uid(0)), hooks, greet_and_hold(started, ended));

  const std::string p = path;
  // The child writes a request and must then see the end of the stream with
  // not one byte from the server.
  EXPECT_EQ(uds_root::as_uid(kForeign,
                             [p] {
                               const int fd = client(p);
                               if (fd < 0) return 1;
                               ipc_test::write_all(fd, {1, 2, 3});
                               return read_n(fd, 16).empty() ? 0 : 2;
                             }),
            0);
  std::lock_guard l(m);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].kind(), PeerAuthError::Kind::UidMismatch);
  EXPECT_EQ(refusals[0].actual(), kForeign);
  EXPECT_EQ(refusals[0].expected(), 0u);
  EXPECT_EQ(refusals[0].message(), "peer UID 65534 does not match expected UID 0");
  EXPECT_EQ(started.load(), 0);
}

TEST_F(Server, AListGateAdmitsItsSecondEntryAndAnEmptyListRefusesEveryone) {
  std::mutex m;
  std::vector<std::string> refusals;
  srv::ServerHooks hooks;
  hooks.refused = [&](const PeerAuthError& e) {
    std::lock_guard l(m);
    refusals.push_back(e.message());
  };
  auto end = start(options(PeerGate::any_of({4242, ::geteuid()})), hooks, greet_and_hold(started, ended));
  int fd = client(path);
  EXPECT_EQ(ipc_test::text(read_n(fd, 2)), "ok");
  ::close(fd);

  group.cancel_all();
  rt.block_on(group.wait());
  srv::TaskGroup second(rt.executor());
  listen_fd = ipc_test::listen_at(path = root / "empty.sock");
  ASSERT_GE(listen_fd, 0);
  auto second_end = serve_on(rt, second, listen_fd, options(PeerGate::any_of({})), hooks,
                             greet_and_hold(started, ended));
  fd = client(path);
  EXPECT_TRUE(read_n(fd, 2).empty());
  ::close(fd);
  second.cancel_all();
  rt.block_on(second.wait());

  EXPECT_EQ(started.load(), 1);
  std::lock_guard l(m);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0], fmt::format("peer UID {} matches none of the accepted UIDs []", ::geteuid()));
}

TEST_F(Server, ASilentPeerTimesOutAtTheDeadlineWhileAnotherIsServed) {
  std::atomic<int> timed_out{0}, failed{0};
  srv::ServerHooks hooks;
  hooks.handshake_timed_out = [&](const vesk_ipc::peer_auth::PeerCredentials& peer) {
    EXPECT_EQ(peer.pid, ::getpid());
    ++timed_out;
  };
  hooks.handshake_failed = [&](auto&, auto&) { ++failed; };
  auto end = start(options(PeerGate::uid(::geteuid()),
                           [](auto& o) { o.handshake = srv::HandshakeStep{IpcRole::Tqs, 5000ms, std::nullopt}; }),
                   hooks, greet_and_hold(started, ended));

  const auto t0 = std::chrono::steady_clock::now();
  // The silent peer reads past the handshake deadline.
  const int silent = client(path, 30);
  const int talker = client(path);
  ASSERT_TRUE(ipc_test::write_all(talker, ipc_test::hello_frame(4)));
  // The server's hello, then the handler's greeting, before the silent
  // peer's deadline: no time-out yet shows the talker did not wait behind
  // it (at once on a quiet machine; the long deadline leaves a loaded one
  // room).
  EXPECT_EQ(read_n(talker, 14), ipc_test::hello_frame(3));
  EXPECT_EQ(ipc_test::text(read_n(talker, 2)), "ok");
  EXPECT_EQ(timed_out.load(), 0);

  // The silent peer got the server's hello and then the end of the stream.
  EXPECT_EQ(read_n(silent, 14), ipc_test::hello_frame(3));
  EXPECT_TRUE(read_n(silent, 1).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5000ms);
  EXPECT_EQ(timed_out.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(started.load(), 1);
  ::close(silent);
  ::close(talker);
}

TEST_F(Server, APeerAnnouncingAnotherRoleIsRefused) {
  std::mutex m;
  std::vector<std::string> failures;
  srv::ServerHooks hooks;
  hooks.handshake_failed = [&](auto&, const vesk_ipc::IpcError& e) {
    std::lock_guard l(m);
    failures.push_back(e.message());
  };
  auto end = start(options(PeerGate::uid(::geteuid()),
                           [](auto& o) {
                             o.handshake = srv::HandshakeStep{IpcRole::Supervisor, 2s, IpcRole::Authenticator};
                           }),
                   hooks, greet_and_hold(started, ended));
  const int fd = client(path);
  ASSERT_TRUE(ipc_test::write_all(fd, ipc_test::hello_frame(3)));
  EXPECT_EQ(read_n(fd, 14), ipc_test::hello_frame(1));
  EXPECT_TRUE(read_n(fd, 1).empty());
  ::close(fd);
  EXPECT_EQ(started.load(), 0);
  std::lock_guard l(m);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "handshake failed: peer role Tqs, expected Authenticator");
}

TEST_F(Server, ShutdownCancelsEveryConnectionTaskAndTheWaitReturns) {
  auto end = start(options(PeerGate::uid(::geteuid())), {}, greet_and_hold(started, ended));
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(client(path));
    EXPECT_EQ(ipc_test::text(read_n(fds.back(), 2)), "ok");
  }
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(ended.load(), 0);

  // The peers keep their connections open: only the cancellation can end
  // the handlers.
  group.cancel_all();
  rt.block_on(group.wait());
  EXPECT_EQ(ended.load(), 3);
  ASSERT_EQ(end.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(end.get().reason, srv::ServeEnd::Reason::Cancelled);
  for (int fd : fds) {
    EXPECT_TRUE(read_n(fd, 1).empty());
    ::close(fd);
  }
  // The listener is closed with the loop.
  EXPECT_EQ(uds_root::connect_to(path), -ECONNREFUSED);
}

TEST_F(Server, WithSixteenPermitsTheSeventeenthConnectionIsClosedAtOnce) {
  std::atomic<int> throttled{0};
  srv::ServerHooks hooks;
  hooks.throttled = [&] { ++throttled; };
  auto end = start(options(PeerGate::uid(::geteuid()), [](auto& o) { o.permit_cap = 16; }), hooks, greet_and_hold(started, ended));
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) {
    fds.push_back(client(path));
    EXPECT_EQ(ipc_test::text(read_n(fds.back(), 2)), "ok") << i;
  }
  const int excess = client(path);
  EXPECT_TRUE(read_n(excess, 2).empty());
  ::close(excess);
  EXPECT_EQ(throttled.load(), 1);
  EXPECT_EQ(started.load(), 16);

  // A finished connection returns its permit. It does so a moment after its
  // handler has ended, so a connect made before then is closed as the
  // seventeenth was (and counted); the peer tries again until it is served.
  ::close(fds.back());
  fds.pop_back();
  int refused = 0;
  const bool served = ipc_test::eventually([&] {
    const int next = client(path);
    if (ipc_test::text(read_n(next, 2)) == "ok") {
      fds.push_back(next);
      return true;
    }
    ::close(next);
    ++refused;
    return false;
  });
  EXPECT_TRUE(served) << "the permit of the closed connection never came back";
  EXPECT_EQ(throttled.load(), 1 + refused);
  EXPECT_EQ(started.load(), 17);
  for (int fd : fds) ::close(fd);
}

TEST_F(Server, AfterAOneShotListenersConnectionAConnectIsRefused) {
  auto end = start(options(PeerGate::uid(::geteuid()), [](auto& o) { o.one_shot = srv::OneShot::FirstConnection; }), {},
                   greet_and_hold(started, ended));
  const int fd = client(path);
  EXPECT_EQ(ipc_test::text(read_n(fd, 2)), "ok");
  EXPECT_EQ(uds_root::connect_to(path), -ECONNREFUSED);
  ::close(fd);
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(end.get().reason, srv::ServeEnd::Reason::OneShotDone);
}

TEST_F(Server, AOneShotWaitingForAnAdmittedPeerSkipsRefusedOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "connects as another uid: needs root";
  auto end = start(options(PeerGate::uid(0),
                           [](auto& o) {
                             o.one_shot = srv::OneShot::FirstAdmitted;
                             o.refusal_reply = "REJECT";
                           }),
                   {}, greet_and_hold(started, ended));
  const std::string p = path;
  EXPECT_EQ(uds_root::as_uid(kForeign,
                             [p] {
                               const int fd = client(p);
                               return ipc_test::text(read_n(fd, 16)) == "REJECT" ? 0 : 1;
                             }),
            0);
  const int fd = client(path);
  EXPECT_EQ(ipc_test::text(read_n(fd, 2)), "ok");
  EXPECT_EQ(uds_root::connect_to(path), -ECONNREFUSED);
  ::close(fd);
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(started.load(), 1);
}

// The one-shot whose connection the caller keeps: the admitted peer comes
// back with its credentials; a refused first peer ends the wait without one.
// Either way the listener is closed.
TEST_F(Server, AcceptFirstHandsTheAdmittedConnectionBackOrEndsAtARefusal) {
  std::atomic<int> refused{0};
  auto first_of = [&](const PeerGate& gate) {
    srv::Acceptor acceptor(rt.executor());
    acceptor.assign(asio::local::stream_protocol(), listen_fd);
    srv::ServerHooks hooks;
    hooks.refused = [&](const PeerAuthError&) { ++refused; };
    // In an optional: a future's value must be default-constructible.
    return *rt.block_on([](srv::Acceptor a, srv::ServerOptions o, srv::ServerHooks h)
                            -> asio::awaitable<std::optional<std::expected<srv::Admitted, srv::ServeEnd>>> {
      co_return co_await srv::accept_first(std::move(a), std::move(o), std::move(h));
    }(std::move(acceptor), options(gate), std::move(hooks)));
  };

  const int peer = client(path);
  auto admitted = first_of(PeerGate::uid(::geteuid()));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->peer.pid, ::getpid());
  EXPECT_EQ(uds_root::connect_to(path), -ECONNREFUSED);
  asio::write(admitted->socket, asio::buffer("ok", 2));
  EXPECT_EQ(ipc_test::text(read_n(peer, 2)), "ok");
  ::close(peer);

  listen_fd = ipc_test::listen_at(path = root / "refusing.sock");
  ASSERT_GE(listen_fd, 0);
  const int stranger = client(path);
  auto none = first_of(PeerGate::any_of({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().reason, srv::ServeEnd::Reason::OneShotDone);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_TRUE(read_n(stranger, 1).empty());
  EXPECT_EQ(uds_root::connect_to(path), -ECONNREFUSED);
  ::close(stranger);
}

// Every daemon's listener lines come from one place: the texts the
// descriptor-exhaustion tests wait for, under the daemon's own target.
TEST(ListenerLines, EachHookWritesItsLineUnderTheDaemonsTarget) {
  brelk::log::Capture cap;
  const auto emfile = boost::system::error_code(EMFILE, boost::system::system_category());
  auto agent = srv::logged_hooks({"daemon_a", "agent", "agent socket", 64});
  agent.accept_failed(emfile);
  agent.exhausted(emfile);
  agent.resumed();
  agent.throttled();
  auto seat = srv::logged_hooks({"daemon_b", "JIT seat 3", "", 0});
  seat.resumed();

  using L = brelk::log::Level;
  const std::string why = brelk::os_error_text(emfile);
  const std::vector<std::tuple<L, std::string, std::string>> expected{
      {L::Error, "daemon_a", "agent accept error: " + why},
      {L::Warn, "daemon_a", "agent accept paused: " + why + "; retrying every 100 ms until descriptors free up"},
      {L::Info, "daemon_a", "agent socket accepting again"},
      {L::Warn, "daemon_a", "agent connection refused: connection limit reached"},
      {L::Info, "daemon_b", "JIT seat 3 accepting again"},
  };
  const auto events = cap.events();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, std::get<0>(expected[i])) << i;
    EXPECT_EQ(events[i].target, std::get<1>(expected[i])) << i;
    EXPECT_EQ(events[i].message, std::get<2>(expected[i])) << i;
  }
  EXPECT_EQ(events[3].get("limit"), std::optional<std::string>("64"));
}

TEST_F(Server, InlineServingFinishesAConnectionBeforeTheNextAccept) {
  auto end = start(options(PeerGate::uid(::geteuid()), [](auto& o) { o.serve_inline = true; }), {}, greet_and_hold(started, ended));
  const int first = client(path);
  EXPECT_EQ(ipc_test::text(read_n(first, 2)), "ok");
  const int second = client(path);  // queued by the kernel, not yet accepted
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started.load(), 1);
  ::close(first);
  EXPECT_EQ(ipc_test::text(read_n(second, 2)), "ok");
  ::close(second);
}

// An operation whose completion handler throws std::bad_alloc, as a
// library's composed operation does when it cannot grow a buffer: the
// exception leaves the handler, not the coroutine that awaits it. (The
// initiation is named: GCC 12 destroys a temporary bound to a reference
// parameter in an await twice when the coroutine is destroyed there.)
asio::awaitable<void> allocation_fails_in_a_handler() {
  auto initiation = [](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler)]() mutable { throw std::bad_alloc(); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

// One request byte: 'b' fails the handler with std::bad_alloc thrown by its
// own code, 'h' with one escaping an operation's completion handler; any
// other is answered "ok", the success a failed call must never get.
srv::ConnectionHandler answer_or_fail() {
  return [](srv::Admitted c) -> asio::awaitable<void> {
    std::array<char, 1> b{};
    auto [ec, n] = co_await asio::async_read(c.socket, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (b[0] == 'b') throw std::bad_alloc();
    if (b[0] == 'h') co_await allocation_fails_in_a_handler();
    co_await asio::async_write(c.socket, asio::buffer("ok", 2), asio::as_tuple(asio::use_awaitable));
  };
}

// Whether the server closed the connection without a byte: end of stream,
// not the 5 s receive limit.
bool closed_unanswered(int fd) {
  std::uint8_t b = 0;
  return ::read(fd, &b, 1) == 0;
}

// A connection whose handler fails ends alone, closed without a reply, with
// an ERROR line naming the listener and the peer; the loop goes on and the
// next connection is answered. The same whether connections run as tasks
// of the group or inline in the loop.
TEST_F(Server, AFailingConnectionIsClosedUnansweredAndTheNextIsServed) {
  for (const bool inline_serving : {false, true}) {
    SCOPED_TRACE(inline_serving ? "inline" : "in the group");
    brelk::log::Capture logs;
    srv::TaskGroup connections(rt.executor());
    const std::string p = root / (inline_serving ? "inline.sock" : "grouped.sock");
    const int fd = ipc_test::listen_at(p);
    ASSERT_GE(fd, 0);
    auto end = serve_on(rt, connections, fd,
                        options(PeerGate::uid(::geteuid()), [&](auto& o) { o.serve_inline = inline_serving; }),
                        srv::logged_hooks({"daemon_a", "test", "", 0}), answer_or_fail());
    for (const char request : {'h', 'b'}) {
      const int failing = client(p);
      ASSERT_TRUE(ipc_test::write_all(failing, {static_cast<std::uint8_t>(request)}));
      EXPECT_TRUE(closed_unanswered(failing)) << request;
      ::close(failing);
    }
    const int good = client(p);
    ASSERT_TRUE(ipc_test::write_all(good, {'a'}));
    EXPECT_EQ(ipc_test::text(read_n(good, 2)), "ok");
    ::close(good);
    EXPECT_EQ(end.wait_for(0s), std::future_status::timeout);  // still accepting

    // The peer can see its connection closed before the failing task has
    // written its line: wait (a liveness bound) for both lines.
    const auto error_events = [&] {
      std::vector<brelk::log::Event> out;
      for (auto& e : logs.events())
        if (e.level == brelk::log::Level::Error && e.target == "daemon_a") out.push_back(std::move(e));
      return out;
    };
    for (auto until = std::chrono::steady_clock::now() + 30s;
         error_events().size() < 2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    std::vector<std::string> errors;
    for (const auto& e : error_events()) {
      errors.push_back(e.message);
      EXPECT_EQ(e.get("peer_pid"), std::to_string(::getpid()));
      EXPECT_EQ(e.get("peer_uid"), std::to_string(::geteuid()));
    }
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "test connection failed: std::bad_alloc; connection closed",
                          "test connection failed: the task was dropped: an exception escaped one of its operations; "
                          "connection closed"}));
    connections.cancel_all();
    rt.block_on(connections.wait());
  }
}

}  // namespace

namespace {

// Out of descriptors for a moment: the accept fails with EMFILE while the
// peer waits in the listen queue.
class NoDescriptors {
 public:
  NoDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // A new descriptor takes the lowest free number: below the limit there
    // is then none.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoDescriptors() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Connects a socket made before the descriptors ran out.
int connect_prepared(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
}

// A bound socket that does not listen yet: an accept on it fails at once
// (EINVAL) until listen() is called on it.
int bound_only(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

srv::ServerHooks counting_failures(std::atomic<int>& failures, std::atomic<int>& last_error) {
  srv::ServerHooks hooks;
  hooks.accept_failed = [&failures, &last_error](const boost::system::error_code& ec) {
    last_error = ec.value();
    ++failures;
  };
  return hooks;
}

// When each accept failure was reported.
struct FailureTimes {
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::size_t count() {
    std::lock_guard l(m);
    return at.size();
  }
  // The shortest time between two consecutive failures.
  std::chrono::steady_clock::duration shortest_gap() {
    std::lock_guard l(m);
    auto shortest = std::chrono::steady_clock::duration::max();
    for (std::size_t i = 1; i < at.size(); ++i) shortest = std::min(shortest, at[i] - at[i - 1]);
    return shortest;
  }
};

TEST_F(Server, AnAcceptFailureEndsTheLoopOrIsRetriedAfterAPause) {
  std::atomic<int> last_error{0};
  const std::string late = root / "late.sock";
  const int late_fd = bound_only(late);
  ASSERT_GE(late_fd, 0) << std::strerror(-late_fd);
  FailureTimes times;
  srv::ServerHooks hooks;
  hooks.accept_failed = [&times, &last_error](const boost::system::error_code& ec) {
    last_error = ec.value();
    std::lock_guard l(times.m);
    times.at.push_back(std::chrono::steady_clock::now());
  };
  auto retried = serve_on(rt, group, late_fd, options(PeerGate::uid(::geteuid()), [](auto& o) {
                            o.on_accept_failure = srv::AcceptFailure::PauseAndRetry;
                            o.accept_retry_pause = 200ms;
                          }),
                          hooks, greet_and_hold(started, ended));
  // The loop pauses between attempts instead of spinning on the failure:
  // no two failures in a row come closer than most of the 200 ms pause (a
  // spinning loop puts microseconds between them). A timestamp per failure
  // tells that however late this thread looks.
  ASSERT_TRUE(ipc_test::eventually([&] { return times.count() >= 3; })) << times.count();
  EXPECT_EQ(last_error.load(), EINVAL);
  // Once the socket listens, the same loop accepts and serves the peer.
  ASSERT_EQ(::listen(late_fd, 8), 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect_prepared(fd, late), 0);
  EXPECT_EQ(ipc_test::text(read_n(fd, 2)), "ok");
  ::close(fd);
  EXPECT_GE(times.shortest_gap(), 150ms) << times.count() << " failures";

  // Ending on the first failure closes the listener.
  const std::string second = root / "ends.sock";
  const int second_fd = bound_only(second);
  ASSERT_GE(second_fd, 0);
  std::atomic<int> end_failures{0};
  std::atomic<int> end_error{0};
  auto ended_with = serve_on(rt, group, second_fd, options(PeerGate::uid(::geteuid())),
                             counting_failures(end_failures, end_error), greet_and_hold(started, ended));
  ASSERT_EQ(ended_with.wait_for(20s), std::future_status::ready);
  auto e = ended_with.get();
  EXPECT_EQ(e.reason, srv::ServeEnd::Reason::AcceptFailed);
  EXPECT_EQ(e.error.value(), EINVAL);
  EXPECT_EQ(end_failures.load(), 1);
  EXPECT_EQ(::listen(second_fd, 8), -1) << "the listener must be closed when the loop ends";
  EXPECT_EQ(errno, EBADF);
}

// Descriptor exhaustion is the failure a busy daemon meets: the peer waits
// in the queue and is served once descriptors are free again.
TEST_F(Server, RunningOutOfDescriptorsPausesTheLoopAndThePeerIsServedLater) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe; with no descriptor free they
  // report false faults, so this case runs in builds without them.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  // Even a loop that ends on other failures waits this one out; it says so
  // once per pause however many attempts fail, and once when it resumes.
  std::atomic<int> failures{0};
  std::atomic<int> last_error{0};
  std::atomic<int> pauses{0};
  std::atomic<int> resumes{0};
  auto hooks = counting_failures(failures, last_error);
  hooks.exhausted = [&](const boost::system::error_code& ec) {
    last_error = ec.value();
    ++pauses;
  };
  hooks.resumed = [&] { ++resumes; };
  auto end = start(options(PeerGate::uid(::geteuid()), [](auto& o) { o.accept_retry_pause = 20ms; }), hooks,
                   greet_and_hold(started, ended));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    NoDescriptors none;
    ASSERT_EQ(connect_prepared(fd, path), 0);
    for (int i = 0; i < 200 && pauses.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    // About ten attempts fail in this time, in one pause.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(pauses.load(), 1);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(last_error.load(), EMFILE);
  EXPECT_EQ(ipc_test::text(read_n(fd, 2)), "ok");
  EXPECT_EQ(resumes.load(), 1);
  EXPECT_EQ(end.wait_for(0s), std::future_status::timeout) << "the loop must still be serving";
  ::close(fd);
}

}  // namespace

}  // namespace server_test
