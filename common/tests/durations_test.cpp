// Configured seconds and milliseconds as clock durations and deadlines: the
// values at the edge of what the clock holds, and beyond, up to 2^64 - 1.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "common/durations.hpp"

namespace durations_test {

using namespace std::chrono;
using brelk::durations::Clock;
namespace dur = brelk::durations;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kLongest = Clock::duration::max();

TEST(Durations, SecondsAndMillisecondsSaturateAtTheLongestTheClockHolds) {
  struct Case {
    const char* name;
    Clock::duration got;
    Clock::duration want;
  } cases[] = {
      {"0 s", dur::from_secs(0), Clock::duration::zero()},
      {"45 s", dur::from_secs(45), seconds(45)},
      // The clock holds 9,223,372,036.85 s: the last whole second fits.
      {"9223372036 s", dur::from_secs(9223372036), seconds(9223372036)},
      {"9223372037 s", dur::from_secs(9223372037), kLongest},
      {"10^10 s", dur::from_secs(10'000'000'000), kLongest},
      {"2^63-1 s", dur::from_secs(9223372036854775807ull), kLongest},
      {"2^64-1 s", dur::from_secs(kU64Max), kLongest},
      {"30000 ms", dur::from_millis(30000), seconds(30)},
      {"9223372036854 ms", dur::from_millis(9223372036854), milliseconds(9223372036854)},
      {"9223372036855 ms", dur::from_millis(9223372036855), kLongest},
      {"2^64-1 ms", dur::from_millis(kU64Max), kLongest},
      {"signed -5 s", dur::saturating(seconds(-5)), seconds(-5)},
      {"signed min s", dur::saturating(seconds::min()), Clock::duration::min()},
      {"signed max ms", dur::saturating(milliseconds::max()), kLongest},
      {"hours", dur::saturating(hours(3)), seconds(10800)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.count(), c.want.count()) << c.name;
}

// The deadlines a daemon builds from its settings at 2^64 - 1 seconds: the
// renewal loop's next tick, the JIT's connect deadline, the supervisor's
// wait for a uid's cooldown (bounded by its own deadline). None wraps into
// the past.
TEST(Durations, DeadlinesSaturateAtTheClocksLastInstant) {
  const auto now = Clock::now();
  const auto end = Clock::time_point::max();
  const auto own_deadline = now + seconds(90);
  struct Case {
    const char* name;
    Clock::time_point got;
    Clock::time_point want;
  } cases[] = {
      {"5 s", dur::deadline_after_secs(now, 5), now + seconds(5)},
      {"renewal tick at 2^64-1 s", dur::deadline_after(now, dur::from_secs(kU64Max)), end},
      {"connect deadline at 10^10 s", dur::deadline_after_secs(now, 10'000'000'000), end},
      {"connect deadline at 2^64-1 s", dur::deadline_after_secs(now, kU64Max), end},
      {"cooldown wake at 2^64-1 s", std::min(own_deadline, dur::deadline_after_secs(now, kU64Max)), own_deadline},
      {"the longest ms count", dur::deadline_after(now, milliseconds::max()), end},
      {"one past the end", dur::deadline_after(end - seconds(1), seconds(2)), end},
      {"just to the end", dur::deadline_after(end - seconds(2), seconds(2)), end},
      {"negative is none", dur::deadline_after(now, seconds(-5)), now},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got.time_since_epoch().count(), c.want.time_since_epoch().count()) << c.name;
}

// A timer set for a saturated deadline waits: it is not taken for one that
// is due (which would make a periodic loop spin).
TEST(Durations, ATimerAtTheSaturatedDeadlineDoesNotFire) {
  boost::asio::io_context io;
  bool far_fired = false, near_fired = false;
  boost::asio::steady_timer far(io, dur::deadline_after_secs(Clock::now(), kU64Max));
  boost::asio::steady_timer near(io, dur::deadline_after(Clock::now(), milliseconds(50)));
  far.async_wait([&](boost::system::error_code ec) { far_fired = !ec; });
  near.async_wait([&](boost::system::error_code ec) {
    near_fired = !ec;
    far.cancel();
  });
  io.run_for(seconds(30));
  EXPECT_TRUE(near_fired);
  EXPECT_FALSE(far_fired);
}

}  // namespace durations_test
