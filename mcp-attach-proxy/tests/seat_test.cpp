// The seat: its descriptor variable, and a refused peer seen from inside
// (the audit line) and from the peer (no byte, the connection closed).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async_runtime.hpp"
#include "common/log.hpp"
#include "mcp_attach_proxy/seat.hpp"
#include "socket_root.hpp"
#include "stand_in_assembler.hpp"

namespace {

namespace seat = vesk_mcp_attach_proxy::seat;
using test_support::SocketRoot;

TEST(SeatListener, FromEnv) {
  struct Case {
    std::optional<std::string> value;
    // -1 stands for success without a listener, which is what an unset variable gives.
    std::optional<int> fd;  // nullopt with an error text
    std::string error;
  };
  // Surrounding spaces and a plus sign are accepted. An empty value is an error, unlike an unset
  // one, and 2147483648 is one more than a 32-bit int can hold.
  const Case cases[] = {
      {std::nullopt, -1, ""},
      {" 7 ", 7, ""},
      {"+8", 8, ""},
      {"abc", std::nullopt, "VESK_ATTACH_SEAT_LISTEN_FD=\"abc\" is not a file descriptor"},
      {"-1", std::nullopt, "VESK_ATTACH_SEAT_LISTEN_FD=\"-1\" is not a file descriptor"},
      {"", std::nullopt, "VESK_ATTACH_SEAT_LISTEN_FD=\"\" is not a file descriptor"},
      {"2147483648", std::nullopt, "VESK_ATTACH_SEAT_LISTEN_FD=\"2147483648\" is not a file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto r = seat::seat_listener(c.value);
    if (!c.fd) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    } else if (*c.fd < 0) {
      ASSERT_TRUE(r.has_value());
      // The outer result succeeded and the inner optional is empty: no seat was asked for, which
      // is not a failure.
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ((*r)->release(), *c.fd);  // released: the test does not own it
    }
  }
}

// Returns a Unix stream socket already listening at `path`, or -1 when bind or listen fails. Both
// callers hand the descriptor on to a UnixListener.
int listen_at(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most size - 1 bytes are copied into the zeroed address, so the path stays NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return -1;
  return fd;
}

TEST(Seat, ForeignPeerReadsNothingAndIsAudited) {
  // The connecting peer is this process itself: its uid 0 is the one named in the expected detail
  // text, while the seat is told to expect 4242.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  // Up before the seat starts, because serve_seat does not begin listening until the assembler's
  // socket answers.
  test_support::StandInAssembler asmb(root / "asm.sock", [](const auto&) { return std::vector<std::uint8_t>{}; });
  const std::string path = root / "seat.sock";
  const int fd = listen_at(path);
  ASSERT_GE(fd, 0);
  // Capturing begins before the seat is spawned, so its earliest events are recorded too.
  brelk::log::Capture cap;
  auto rt = brelk::async::Runtime::start(2);
  ASSERT_TRUE(rt.has_value());
  // The seat runs on the runtime's context, which leaves this thread free for the blocking connect
  // and read below.
  boost::asio::co_spawn(rt->context(),
                        seat::serve_seat(vesk_proc_hardening::UnixListener(fd), 4242,
                                         seat::Inputs{"helper", asmb.path(), {}, std::nullopt, std::nullopt, std::nullopt}),
                        boost::asio::detached);
  const std::string message =
      "attach seat REFUSED a connection: the connecting OS principal is not the human this agent is enrolled to; no "
      "MCP session was started and no mint was requested";
  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The socket is already listening, so the connect can complete from the backlog before the seat
  // accepts it.
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char buf[16];
  // Blocks until the seat closes its end. 0 means end of stream without a byte; any data would
  // give a positive count.
  EXPECT_EQ(::read(c, buf, sizeof buf), 0);
  ::close(c);
  // The peer may see the close before the audit event is captured, so this polls for up to 500 x
  // 20 ms = 10 s.
  for (int i = 0; i < 500 && cap.find(message).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto found = cap.find(message);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].target, "vesk.audit.security");
  EXPECT_EQ(found[0].get("event"), "attach_seat.accept.denied");
  EXPECT_EQ(found[0].get("expected_uid"), "4242");
  EXPECT_EQ(found[0].get("detail"), "peer uid 0 is not the enrolled human's uid 4242");
  EXPECT_EQ(cap.find("attach seat listening (ADR-0031 D-31-8: every accept is peer-cred checked)").size(), 1u);
  rt->stop();
}

// Serves the seat; `ended` is set when serve_seat returns.
boost::asio::awaitable<void> serve_then_mark(int fd, std::string asm_path, std::atomic<bool>* ended) {
  // Named first: GCC 12 mishandles temporaries inside an await expression.
  seat::Inputs in{"helper", std::move(asm_path), {}, std::nullopt, std::nullopt, std::nullopt};
  // The expected uid is the test's own, so this needs no root.
  auto op = seat::serve_seat(vesk_proc_hardening::UnixListener(fd), ::geteuid(), std::move(in));
  (void)co_await std::move(op);
  *ended = true;
}

// The supervisor starts the assembler and the proxy together: a proxy that
// comes up first waits for the assembler's socket and then serves, instead
// of ending (nothing restarts it, and the seat would stay dead).
TEST(Seat, WaitsForAnAssemblerThatStartsLater) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = root / "seat.sock";
  const int fd = listen_at(path);
  ASSERT_GE(fd, 0);
  const std::string asm_path = root / "asm.sock";
  brelk::log::Capture cap;
  auto rt = brelk::async::Runtime::start(2);
  ASSERT_TRUE(rt.has_value());
  // Written by the coroutine on the runtime and read by this thread, hence atomic; it has to
  // outlive the coroutine, which holds a plain pointer to it.
  std::atomic<bool> ended{false};
  boost::asio::co_spawn(rt->context(), serve_then_mark(fd, asm_path, &ended), boost::asio::detached);
  // Waits up to 5 s for the first failed attempt to be logged. Starting the assembler before that
  // could let the first attempt succeed, and the test would prove nothing about waiting.
  for (int i = 0; i < 250 && cap.find("upstream not ready — retrying").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(cap.find("upstream not ready — retrying").empty()) << "the proxy did not wait for the assembler";
  // Logging a retry is not enough: serve_seat must also still be running.
  EXPECT_FALSE(ended.load());
  // Binds the same path the seat has been trying, so a later retry finds it.
  test_support::StandInAssembler asmb(asm_path, [](const auto&) { return std::vector<std::uint8_t>{}; });
  const std::string listening = "attach seat listening (ADR-0031 D-31-8: every accept is peer-cred checked)";
  for (int i = 0; i < 500 && cap.find(listening).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Exactly one listening event: the retries before it must not have announced the seat.
  EXPECT_EQ(cap.find(listening).size(), 1u);
  // Still false after the listening event, so the seat went on to serve instead of returning once
  // the assembler appeared.
  EXPECT_FALSE(ended.load());
  rt->stop();
}

}  // namespace
