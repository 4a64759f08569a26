// The JIT's readers of its environment and its seeded development session.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async_flag.hpp"
#include "common/log.hpp"

#include "env_guard.hpp"
#include "tqs_jit_bin/config.hpp"
#include "tqs_jit_bin/runtime.hpp"

namespace {

namespace config = vesk_tqs_jit_bin::config;
using config::CeilingEmbed;

TEST(JitConfig, EmbedModeIsTrimmedAndCaseFolded) {
  const std::vector<std::pair<std::string, CeilingEmbed>> cases = {
      {" FULL ", CeilingEmbed::Full}, {"Digest", CeilingEmbed::Digest}, {"   ", CeilingEmbed::Digest},
      {"fully", CeilingEmbed::Digest}, {"", CeilingEmbed::Digest}};
  for (const auto& [text, mode] : cases) EXPECT_EQ(config::parse_ceiling_embed(text), mode) << text;
}

TEST(JitConfig, NumbersKeepTheirOwnRules) {
  EXPECT_EQ(config::seat_index_u8("7"), 7);
  EXPECT_EQ(config::seat_index_u8("+7"), 7);
  EXPECT_EQ(config::seat_index_u8("300"), 0);
  EXPECT_EQ(config::seat_index_u8("seven"), 0);
  {
    test_support::EnvGuard env;
    env.set("VESK_TQS_JIT_POOL_CAPACITY", " 16");
    env.set("VESK_TQS_JIT_POOL_WAIT_MS", "+9");
    EXPECT_EQ(config::read_pool_capacity(), 32u);
    EXPECT_EQ(config::read_pool_wait_ms(), 9u);
  }
  {
    // A set but unparsable first timeout does not fall back to the second.
    test_support::EnvGuard env;
    env.set("VESK_TQS_UPSTREAM_TIMEOUT_SECS", "abc");
    env.set("VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS", "5");
    EXPECT_FALSE(config::upstream_timeout());
  }
  {
    test_support::EnvGuard env;
    env.set("VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS", " 5 ");
    env.unset("VESK_TQS_UPSTREAM_TIMEOUT_SECS");
    EXPECT_EQ(config::upstream_timeout(), std::chrono::seconds(5));
  }
}

TEST(JitSeededSession, KeysAreDrawnAfreshAtEachStart) {
  test_support::EnvGuard env;
  env.set("VESK_TQS_SESSION_ID", "+42");
  auto a = vesk_tqs_jit_bin::runtime::build_session_material_seeded();
  auto b = vesk_tqs_jit_bin::runtime::build_session_material_seeded();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->session_id, 42u);
  EXPECT_EQ(a->policy_epoch, 5u);
  EXPECT_EQ(a->audience, "test-rs");
  EXPECT_EQ(a->client_id, "test-agent");
  EXPECT_NE(a->k_session_root, b->k_session_root);
  EXPECT_NE(a->verifier_secret, b->verifier_secret);
  EXPECT_NE(a->k_priv, b->k_priv);
  EXPECT_EQ(a->aud_hash, (std::array<std::uint8_t, 32>{}));
}

// The signal task holds the shutdown flag's only writer: one that cannot be
// made leaves the flag closed, which the main loop takes as a shutdown
// request, instead of a daemon running on deaf to SIGTERM.
TEST(JitSignalTask, ATaskThatCannotBeMadeClosesTheFlag) {
  boost::asio::io_context io;
  brelk::log::Capture capture;
  ::testing::internal::CaptureStderr();
  auto flag = vesk_tqs_jit_bin::runtime::start_signal_task(
      io.get_executor(), [](const boost::asio::any_io_executor&, brelk::async::ShutdownFlag::Writer)
                             -> std::expected<boost::asio::awaitable<void>, brelk::Error> {
        return std::unexpected(brelk::Error("Invalid argument").context("failed to register SIGINT handler"));
      });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to register SIGINT handler\n");
  EXPECT_TRUE(flag.closed());
  EXPECT_FALSE(flag.is_set());
  auto logged = capture.find("failed to register SIGINT handler: Invalid argument");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, brelk::log::Level::Error);

  // The main loop's wait ends on it.
  bool woke = false;
  boost::asio::co_spawn(
      io, [](brelk::async::ShutdownFlag f, bool& out) -> boost::asio::awaitable<void> {
        co_await f.wait();
        out = true;
      }(flag, woke),
      boost::asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(woke);

  // A task that is made holds the writer: the flag stays open until it ends.
  boost::asio::io_context other;
  auto open = vesk_tqs_jit_bin::runtime::start_signal_task(
      other.get_executor(), [](const boost::asio::any_io_executor&, brelk::async::ShutdownFlag::Writer w)
                                -> std::expected<boost::asio::awaitable<void>, brelk::Error> {
        return [](brelk::async::ShutdownFlag::Writer) -> boost::asio::awaitable<void> { co_return; }(std::move(w));
      });
  EXPECT_FALSE(open.closed());
  other.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(open.closed());
}

}  // namespace
