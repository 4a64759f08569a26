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
#include "frame_peer.hpp"
#include "ipc/framing.hpp"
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
std::string exchange(test_support::FramePeer& peer) {
  vesk_eib::ipc::AssemblerRequest req;
  req.provider = "p";
  req.auth_uuid = kBound;
  req.requesting_tool = "t";
  const auto body = req.to_json();
  const auto frame = vesk_ipc::framing::encode_json_frame(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!frame) return "";
  if (::send(peer.fd(), frame->data(), frame->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame->size())) return "";
  const auto head = peer.read_n(4);
  if (head.size() < 4) return "";
  const std::size_t len = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
  const auto answer = peer.read_n(len);
  return {answer.begin(), answer.end()};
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
    // The socket file appears at its bind, a moment before it listens.
    test_support::FramePeer served(-1);
    ASSERT_TRUE(test_support::eventually([&] {
      served = test_support::FramePeer(path);
      return served.ok();
    }));
    served.set_timeout(20s);
    EXPECT_NE(exchange(served).find(kNoGrant), std::string::npos);

    vesk_ipc::server::detail::accept_fault.store(&fail_accept);
    const test_support::FramePeer late(path);
    ASSERT_TRUE(test_support::eventually([&] { return !log.find("assembler accept error: Protocol error (os error 71)").empty(); }));
    vesk_ipc::server::detail::accept_fault.store(nullptr);
    // The listener is gone (its serve task logs the failure, then ends and
    // closes it); the connection it admitted is not.
    EXPECT_TRUE(test_support::eventually([&] {
      const int fd = test_support::connect_to(path);
      if (fd >= 0) ::close(fd);
      return fd == -ECONNREFUSED;
    }));
    EXPECT_NE(exchange(served).find(kNoGrant), std::string::npos);
    EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout);
    for (const auto& e : log.events())
      EXPECT_EQ(e.message.find("assembler request decode failed"), std::string::npos) << e.message;

    if (shut_down) {
      writer.set();
      ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
      char c;
      EXPECT_EQ(::recv(served.fd(), &c, 1, 0), 0) << "shutdown closes the connections still open";
    } else {
      served = test_support::FramePeer(-1);
      ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
    }
    loop.get();
    EXPECT_TRUE(log.find("eib-assembler loop received shutdown").empty());
  }
}

}  // namespace
}  // namespace accept_failure
