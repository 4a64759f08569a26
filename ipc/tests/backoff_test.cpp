#include "ipc/backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "shared_runtime.hpp"
#include "uds_fixture.hpp"

namespace {

namespace bo = vesk_ipc::backoff;
namespace lg = brelk::log;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vesk_test::upstream";

// The connect, run to its end on the shared runtime.
std::expected<bo::Socket, bo::ConnectGiveUp> connect(std::string label, std::string path,
                                                     std::optional<Clock::time_point> deadline) {
  auto r = test_support::run([&]() -> boost::asio::awaitable<std::optional<std::expected<bo::Socket, bo::ConnectGiveUp>>> {
    co_return co_await bo::connect_with_backoff(label, path, deadline, kTarget);
  }());
  return std::move(*r);
}

TEST(Backoff, PausesDoubleFromFiftyMillisecondsUpToOneSecond) {
  const std::pair<std::uint32_t, long> table[] = {{1, 50}, {2, 100}, {3, 200}, {4, 400}, {5, 800}, {6, 1000}, {40, 1000}};
  for (auto [attempt, ms] : table) EXPECT_EQ(bo::pause_after(attempt).count(), ms) << attempt;
}

class BackoffConnect : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root.ok()); }
  std::vector<std::string> warned(const lg::Capture& cap, std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& e : cap.find("upstream not ready — retrying")) {
      EXPECT_EQ(e.target, kTarget);
      EXPECT_EQ(e.level, lg::Level::Warn);
      out.push_back(e.get(key).value_or("?"));
    }
    return out;
  }
  uds_root::SocketRoot root;
  std::string path = root / "upstream.sock";
};

TEST_F(BackoffConnect, AListenerAppearingAfter300msIsReachedAtTheFourthAttempt) {
  int listener = -1;
  lg::Capture cap;
  // The upstream starts listening between the third attempt and the fourth
  // (at 0, 50, 150 and 350 ms): as soon as the third failure is logged, which
  // comes before its 200 ms pause. Waiting for the warning rather than for a
  // time keeps the third attempt from finding it on a slow runtime.
  std::thread late([&] {
    ipc_test::eventually([&] { return cap.find("upstream not ready — retrying").size() >= 3; });
    listener = ipc_test::listen_at(path);
  });
  const auto t0 = Clock::now();
  auto socket = connect("TQS", path, std::nullopt);
  const auto took = Clock::now() - t0;
  late.join();
  ASSERT_TRUE(socket.has_value()) << socket.error().error;
  EXPECT_GE(took, 340ms);
  EXPECT_LT(took, 1500ms);

  EXPECT_EQ(warned(cap, "backoff_ms"), (std::vector<std::string>{"50", "100", "200"}));
  EXPECT_EQ(warned(cap, "attempt"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(warned(cap, "label"), (std::vector<std::string>{"TQS", "TQS", "TQS"}));
  EXPECT_EQ(warned(cap, "error")[0], "No such file or directory (os error 2)");
  auto ok = cap.find("upstream connect succeeded after retry");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].level, lg::Level::Info);
  EXPECT_EQ(ok[0].get("attempt"), "4");
  EXPECT_EQ(ok[0].get("label"), "TQS");
  ::close(listener);
}

TEST_F(BackoffConnect, AOneSecondDeadlineWithoutAListenerGivesUpAfterTheFirstLateFailure) {
  lg::Capture cap;
  const auto t0 = Clock::now();
  // A second and a bit: the deadline sits in the middle between the fifth
  // attempt and the sixth, so a late pause on a loaded machine moves no
  // attempt to its other side.
  auto r = connect("Precompute", path, t0 + 1150ms);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  // Attempts at 0, 50, 150, 350 and 750 ms fail before the deadline and
  // are each followed by a pause; the one at 1550 ms is the last.
  EXPECT_EQ(r.error().label, "Precompute");
  EXPECT_EQ(r.error().attempts, 6u);
  EXPECT_EQ(r.error().error, "No such file or directory (os error 2)");
  EXPECT_EQ(warned(cap, "backoff_ms"), (std::vector<std::string>{"50", "100", "200", "400", "800"}));
  EXPECT_GE(took, 1550ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(cap.find("upstream connect succeeded after retry").empty());
}

TEST_F(BackoffConnect, AFirstAttemptThatSucceedsLogsNothing) {
  const int listener = ipc_test::listen_at(path);
  ASSERT_GE(listener, 0);
  lg::Capture cap;
  auto socket = connect("TQS", path, Clock::now());
  EXPECT_TRUE(socket.has_value());
  EXPECT_TRUE(cap.events().empty());
  ::close(listener);
}

}  // namespace
