// The one rule for a link's failed read or write: a peer's hang-up that this
// daemon's stop follows within the grace is told at INFO; anything else at
// the caller's level, a hang-up only once the grace has passed without a
// stop. The reporter never holds its caller up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async_flag.hpp"
#include "common/async_runtime.hpp"
#include "common/log.hpp"
#include "ipc/link_loss.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace log = brelk::log;
using brelk::async::ShutdownFlag;
using vesk_ipc::IpcError;
using vesk_ipc::link_loss::Line;
using vesk_ipc::link_loss::Reporter;

brelk::async::Runtime runtime() {
  auto rt = brelk::async::Runtime::start(2);
  if (!rt) throw std::runtime_error(rt.error().render());
  return std::move(*rt);
}

IpcError broken_pipe() { return IpcError::io(std::make_error_code(std::errc::broken_pipe)); }
IpcError timed_out() { return IpcError::io(std::make_error_code(std::errc::timed_out)); }

Line line(std::string message, log::Level level = log::Level::Warn) {
  return {level, "link_loss_test", std::move(message), {log::field("jit_index", std::uint64_t{3})}};
}

// The level the one event of `message` was told at, waiting up to `limit`
// for it (a liveness bound: a report that never comes fails).
std::optional<log::Level> told(const log::Capture& cap, const std::string& message,
                               std::chrono::steady_clock::duration limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = cap.find(message);
    if (!found.empty()) {
      EXPECT_EQ(found.size(), 1u) << message;
      return found.front().level;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(LinkLoss, PartOfStopOnlyForAHangUpThatAStopFollows) {
  auto rt = runtime();
  ShutdownFlag stopped;
  stopped.set();
  EXPECT_TRUE(rt.block_on(vesk_ipc::link_loss::part_of_stop(broken_pipe(), stopped)));
  EXPECT_TRUE(rt.block_on(vesk_ipc::link_loss::part_of_stop(IpcError::connection_closed(), stopped)));
  // Not a hang-up: a loss even in a stop (a peer that stopped reading).
  EXPECT_FALSE(rt.block_on(vesk_ipc::link_loss::part_of_stop(timed_out(), stopped)));

  ShutdownFlag later;
  auto waiting = asio::co_spawn(rt.executor(), vesk_ipc::link_loss::part_of_stop(broken_pipe(), later), asio::use_future);
  std::this_thread::sleep_for(20ms);
  later.set();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  ShutdownFlag never;
  EXPECT_FALSE(rt.block_on(vesk_ipc::link_loss::part_of_stop(broken_pipe(), never)));
}

TEST(LinkLoss, TheReporterTellsEachLineAtItsLevelOrAtInfoInAStop) {
  auto rt = runtime();
  log::Capture cap;
  {
    ShutdownFlag stop;
    Reporter reporter(rt.executor(), stop);
    // At once: no hang-up, whatever follows.
    reporter.report(timed_out(), line("timed out", log::Level::Error));
    EXPECT_EQ(told(cap, "timed out", 0s), log::Level::Error);
    // A hang-up waits for the verdict; the stop comes within the grace.
    reporter.report(broken_pipe(), line("hung up, then stopped"));
    EXPECT_TRUE(cap.find("hung up, then stopped").empty());
    stop.set();
    rt.block_on(reporter.wait());
    EXPECT_EQ(told(cap, "hung up, then stopped", 0s), log::Level::Info);
    // Once the stop has begun a hang-up is told at once.
    reporter.report(IpcError::connection_closed(), line("hung up in the stop"));
    EXPECT_EQ(told(cap, "hung up in the stop", 0s), log::Level::Info);
    EXPECT_EQ(cap.find("hung up in the stop").front().fields.size(), 1u);
  }
  {
    // No stop within the grace: the loss, at its own level.
    ShutdownFlag stop;
    Reporter reporter(rt.executor(), stop);
    reporter.report(broken_pipe(), line("hung up, no stop"));
    rt.block_on(reporter.wait());
    EXPECT_EQ(told(cap, "hung up, no stop", 0s), log::Level::Warn);
  }
}

// A burst of hang-ups within one grace waits in bounded room; past it each
// is told at once, at its own level, never dropped.
TEST(LinkLoss, PastItsRoomAHangUpIsToldAtOnce) {
  auto rt = runtime();
  log::Capture cap;
  ShutdownFlag stop;
  Reporter reporter(rt.executor(), stop);
  for (std::size_t i = 0; i < Reporter::kWaiting; ++i) reporter.report(broken_pipe(), line("waits " + std::to_string(i)));
  reporter.report(broken_pipe(), line("no room"));
  EXPECT_EQ(told(cap, "no room", 0s), log::Level::Warn);
  EXPECT_TRUE(cap.find("waits 0").empty());
  stop.set();
  rt.block_on(reporter.wait());
  for (std::size_t i = 0; i < Reporter::kWaiting; ++i)
    EXPECT_EQ(told(cap, "waits " + std::to_string(i), 0s), log::Level::Info) << i;
}

}  // namespace
