// The assembler socket when its listener fails: the connections already
// being served keep being answered, and shutdown still ends the loop.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async_runtime.hpp"
#include "common/log.hpp"
#include "eib_bin/ipc_loop.hpp"
#include "eventually.hpp"
#include "ipc/server.hpp"
#include "socket_root.hpp"
#include "temp_dir.hpp"

// Named, so its helpers do not meet the other test files' in a batch build.
namespace accept_failure {
namespace {

using namespace std::chrono_literals;
using namespace vesk_eib_bin;
namespace asio = boost::asio;

const vesk_eib::Uuid kBound = *vesk_eib::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

std::shared_ptr<state::EibRuntimeState> make_state(const std::filesystem::path& dir) {
  std::array<std::uint8_t, 32> k{};
  k.fill(5);
  return std::make_shared<state::EibRuntimeState>(kBound, vesk_eib::EibStateStore(dir), vesk_eib::StateKey(k),
                                                  vesk_eib::EibState{}, state::DestinationBindingMode::Off,
                                                  vesk_eib::EndpointAllowlist{}, vesk_eib::TlsTrustAnchors{});
}

int fail_accept() { return EPROTO; }

// One request on a blocking connection and its answer's JSON; empty when
// the connection ended first.
std::string exchange(int fd) {
  vesk_eib::ipc::AssemblerRequest req;
  req.provider = "p";
  req.auth_uuid = kBound;
  req.requesting_tool = "t";
  auto body = req.to_json();
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  frame.insert(frame.end(), body.span().begin(), body.span().end());
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return "";
  auto read_n = [fd](std::size_t want) {
    std::string out(want, '\0');
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r = ::recv(fd, out.data() + got, want - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  };
  const auto head = read_n(4);
  if (head.size() < 4) return "";
  const std::size_t len = (std::size_t{static_cast<std::uint8_t>(head[0])} << 24) |
                          (std::size_t{static_cast<std::uint8_t>(head[1])} << 16) |
                          (std::size_t{static_cast<std::uint8_t>(head[2])} << 8) | static_cast<std::uint8_t>(head[3]);
  return read_n(len);
}

int connect_with_deadline(const std::string& path) {
  const int fd = test_support::connect_to(path);
  if (fd < 0) return fd;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

constexpr std::string_view kNoGrant = R"("reason":"no grant for provider 'p'")";

// After the failed accept the connection already admitted is answered, as
// many times as it asks; the loop ends once that connection has ended (the
// first round) or at shutdown, which still cancels it (the second).
TEST(AssemblerSocket, AnAcceptFailureClosesOnlyTheListener) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  test_support::TempDir tmp("eib-accept");
  auto rt = brelk::async::Runtime::start(1);
  ASSERT_TRUE(rt);
  for (const bool shut_down : {false, true}) {
    SCOPED_TRACE(shut_down ? "ended by shutdown" : "ended by the served peer");
    const std::string path = root / (shut_down ? "b.sock" : "a.sock");
    brelk::log::Capture log;
    brelk::async::ShutdownFlag flag;
    auto writer = flag.writer();
    auto loop = asio::co_spawn(rt->executor(),
                               ipc_loop::run_assembler_loop(path, ::geteuid(), make_state(tmp.path()), flag),
                               asio::use_future);
    ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(path); }));
    const int served = connect_with_deadline(path);
    ASSERT_GE(served, 0);
    EXPECT_NE(exchange(served).find(kNoGrant), std::string::npos);

    vesk_ipc::server::detail::accept_fault.store(&fail_accept);
    const int late = connect_with_deadline(path);
    ASSERT_TRUE(test_support::eventually([&] { return !log.find("assembler accept error: Protocol error").empty(); }));
    vesk_ipc::server::detail::accept_fault.store(nullptr);
    if (late >= 0) ::close(late);
    // The listener is gone; the connection it admitted is not.
    EXPECT_EQ(test_support::connect_to(path), -ECONNREFUSED);
    EXPECT_NE(exchange(served).find(kNoGrant), std::string::npos);
    EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout);
    for (const auto& e : log.events())
      EXPECT_EQ(e.message.find("assembler request decode failed"), std::string::npos) << e.message;

    if (shut_down) {
      writer.set();
      ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
      char c;
      EXPECT_EQ(::recv(served, &c, 1, 0), 0) << "shutdown closes the connections still open";
    } else {
      ::close(served);
      ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
    }
    loop.get();
    if (shut_down) ::close(served);
    EXPECT_TRUE(log.find("eib-assembler loop received shutdown").empty());
  }
}

}  // namespace
}  // namespace accept_failure
