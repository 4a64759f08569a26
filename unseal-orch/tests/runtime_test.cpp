// The main loop's wiring with a short tick, and the start-up's default
// socket directory.
#include "unseal_orch/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "shared_runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vesk_unseal_orch;
using orchestrator::Orchestrator;
using orchestrator::OrchestratorState;
using orchestrator::UnsealResponse;

TEST(OrchRuntime, DefaultSocketDirectory) {
  EXPECT_EQ(runtime::default_socket_dir(0, true, "/run/user/0", "/tmp"), "/run/vesk/orch");
  EXPECT_EQ(runtime::default_socket_dir(0, false, "/run/user/0", "/tmp"), "/run/user/0/vesk/orch");
  EXPECT_EQ(runtime::default_socket_dir(1000, true, "/run/user/1000", std::nullopt), "/run/user/1000/vesk/orch");
  EXPECT_EQ(runtime::default_socket_dir(1000, true, "", "/tmp"), "/tmp/vesk/orch");
  EXPECT_EQ(runtime::default_socket_dir(1000, true, std::nullopt, ""), "/run/vesk/orch");
}

// Requests straight on the channel, a fetch that counts its attempts (the
// first fails), a fixed clock and a 20 ms tick: with a zeroize timer of 0
// the first tick after the key arrives wipes it, and the next request asks
// the identity provider again.
TEST(OrchRuntime, CommandLoopAsksOncePerWaitingSpellAndTicksWipe) {
  auto& rt = test_support::shared_runtime();
  Orchestrator orch(0);
  uds_server::CommandChannel commands(rt.executor(), 64);
  std::atomic<int> attempts{0};
  runtime::MasterKeyFetch fetch = [&]() -> asio::awaitable<std::expected<brelk::Secret<32>, idp_client::IdpError>> {
    if (attempts.fetch_add(1) == 0) co_return std::unexpected(idp_client::IdpError{idp_client::IdpError::Kind::Timeout, {}});
    brelk::Secret<32> key;
    key[0] = 1;
    co_return key;
  };
  runtime::LoopSettings settings;
  settings.tick = 20ms;
  settings.clock = [] { return std::uint64_t{1000}; };
  brelk::log::Capture cap;
  auto loop = asio::co_spawn(rt.executor(), runtime::command_loop(orch, commands, fetch, settings), asio::use_future);

  auto ask = [&]() -> std::optional<UnsealResponse> {
    auto [tx, rx] = brelk::async::oneshot<UnsealResponse>(rt.executor());
    orchestrator::OrchestratorCommand c;
    c.request.auth_uuid.fill(3);
    c.request.reply.emplace(std::move(tx));
    EXPECT_TRUE(test_support::run(commands.send(std::move(c))));
    return test_support::run([](auto r) -> asio::awaitable<std::optional<UnsealResponse>> {
      co_return co_await r.receive();
    }(std::move(rx)));
  };
  auto waiting_after_failure = std::async(std::launch::async, ask);  // stays queued
  for (int i = 0; i < 500 && cap.find("IdP request failed: timeout").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cap.find("IdP request failed: timeout").size(), 1u);
  auto second = ask();  // a new attempt, which answers both
  ASSERT_TRUE(second && second->kind == UnsealResponse::Kind::Key);
  auto first = waiting_after_failure.get();
  ASSERT_TRUE(first && first->key == second->key);
  EXPECT_EQ(attempts.load(), 2);
  for (int i = 0; i < 500 && cap.find("master key zeroized, state → WAITING").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cap.find("idle past the zeroize deadline, state → COOLDOWN").size(), 1u);
  auto third = ask();
  ASSERT_TRUE(third && third->key == second->key);  // the same master key again
  EXPECT_EQ(attempts.load(), 3);
  commands.close();
  loop.get();
}

}  // namespace
