// The renewal loop's timing with a short injected interval and a recording
// renewal in place of the exchange with the authorization server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "auth/renewal_loop.hpp"
#include "common/durations.hpp"
#include "common/log.hpp"
#include "eventually.hpp"
#include "runtime_fixture.hpp"

namespace {

using namespace std::chrono;
using vesk_auth::renewal_loop::InstalledSession;
using vesk_auth::renewal_loop::LoopParts;
using vesk_auth::renewal_loop::RenewFailure;
using vesk_auth::renewal_loop::RenewalCell;
using test_support::eventually;

constexpr const char* kSkipped = "§7.6.1 renewal tick skipped: no registered IK_i yet (awaiting enrollment)";
constexpr const char* kComplete = "§7.6.1 renewal complete; SetSessionContext delivered to TQS";

struct Attempt {
  std::string key;
  steady_clock::time_point start;
  steady_clock::time_point end;  // when the renewal returned (unset while it runs)
};

class Loop : public ::testing::Test {
 protected:
  std::shared_ptr<RenewalCell> cell = std::make_shared<RenewalCell>();
  std::mutex mu;
  std::vector<Attempt> attempts;
  milliseconds renewal_takes{1};
  bool fail = false;
  steady_clock::time_point started;
  auth_test::Rt rt;  // last: stopped before the state above goes

  void start(steady_clock::duration interval) {
    LoopParts parts;
    parts.interval = interval;
    parts.renew = [this](std::string key) -> boost::asio::awaitable<std::expected<InstalledSession, RenewFailure>> {
      std::size_t at = 0;
      {
        std::lock_guard l(mu);
        at = attempts.size();
        attempts.push_back({key, steady_clock::now(), {}});
      }
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, renewal_takes);
      co_await t.async_wait(boost::asio::use_awaitable);
      {
        std::lock_guard l(mu);
        attempts[at].end = steady_clock::now();
      }
      if (fail) co_return std::unexpected(RenewFailure(brelk::Error("fetch_prekey: refused")));
      InstalledSession s;
      s.session_id = "s-" + key;
      co_return s;
    };
    started = steady_clock::now();
    boost::asio::co_spawn(rt.runtime().executor(), vesk_auth::renewal_loop::run_loop(cell, std::move(parts)),
                          boost::asio::detached);
  }
  std::vector<Attempt> snapshot() {
    std::lock_guard l(mu);
    return attempts;
  }
  std::vector<Attempt> wait_for_attempts(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return snapshot().size() >= n; })) << "fewer than " << n << " renewals";
    return snapshot();
  }
  void set_key(std::optional<std::string> k) { rt.run(cell->set(std::move(k))); }
  static long ms(steady_clock::duration d) { return static_cast<long>(duration_cast<milliseconds>(d).count()); }

  // How far each gap between two attempts overran what the gate allowed.
  // The ticks after an attempt come a period apart from the one that started
  // it, and the gate lets the first through that comes at least 4/5 of a
  // period after the attempt ended: a renewal whose end a loaded machine ran
  // late closes one more tick, and that gap may rightly be a period longer.
  // (10 ms of slack: the tick fired a little before the attempt's start was
  // recorded.) What remains is the lateness of the ticks themselves.
  static std::vector<long> overruns(const std::vector<Attempt>& seen, milliseconds period) {
    std::vector<long> out;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      const auto took = seen[i - 1].end - seen[i - 1].start;
      long periods = 1;
      while (periods * period < took + period * 4 / 5 + milliseconds(10)) ++periods;
      out.push_back(ms(seen[i].start - seen[i - 1].start) - periods * static_cast<long>(period.count()));
    }
    return out;
  }
  static long median(std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  static std::vector<long> gaps(const std::vector<Attempt>& seen) {
    std::vector<long> out;
    for (std::size_t i = 1; i < seen.size(); ++i) out.push_back(ms(seen[i].start - seen[i - 1].start));
    return out;
  }
  static std::string show(const std::vector<long>& v) {
    std::string s;
    for (long x : v) s += std::to_string(x) + " ";
    return s;
  }
};

TEST_F(Loop, IdleUntilAKeyIsPublishedAndAfterRevocation) {
  brelk::log::Capture logs;
  start(milliseconds(100));
  ASSERT_TRUE(eventually([&] { return !logs.find(kSkipped).empty(); }));
  EXPECT_TRUE(snapshot().empty());
  set_key("k1");
  wait_for_attempts(1);
  set_key("k2");
  ASSERT_TRUE(eventually([&] {
    const auto s = snapshot();
    return !s.empty() && s.back().key == "k2";
  }));
  auto seen = snapshot();
  EXPECT_EQ(seen.front().key, "k1");
  // No renewal before one whole interval had passed.
  EXPECT_GE(ms(seen.front().start - started), 95);
  // An attempt is recorded when it starts and logged when it ends: each one
  // is logged once it is over.
  const auto all_logged = [&] {
    const auto logged = logs.find(kComplete).size();
    return logged == snapshot().size();
  };
  EXPECT_TRUE(eventually(all_logged));

  set_key(std::nullopt);  // revoked
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(eventually(all_logged));  // an attempt that read the key before is over
  const auto count = snapshot().size();
  std::this_thread::sleep_for(milliseconds(300));  // three ticks
  EXPECT_EQ(snapshot().size(), count);
}

// An interval longer than the clock holds (VESK_RENEWAL_INTERVAL_SECS
// up to 2^64 - 1) never ticks: it neither wraps into a tick that is always
// due (a loop that spins, or renews every few milliseconds) nor renews.
TEST_F(Loop, AnIntervalPastTheClocksRangeNeverTicks) {
  brelk::log::Capture logs;
  set_key("k");
  for (const std::uint64_t secs : {std::uint64_t{10'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    start(brelk::durations::from_secs(secs));
  }
  // A tick that wrapped into the past is always due: the loop would run
  // flat out, its gate (4/5 of the huge interval) turning every tick away.
  const std::clock_t cpu_before = std::clock();
  const auto wall_before = steady_clock::now();
  std::this_thread::sleep_for(milliseconds(300));
  const auto cpu = milliseconds((std::clock() - cpu_before) * 1000 / CLOCKS_PER_SEC);
  EXPECT_LT(cpu, (steady_clock::now() - wall_before) / 2) << "the loop spun";
  EXPECT_TRUE(snapshot().empty());
  EXPECT_TRUE(logs.find(kSkipped).empty());
  EXPECT_TRUE(logs.find(kComplete).empty());
}

TEST_F(Loop, RenewalLongerThanAFifthSkipsOneTick) {
  set_key("k");
  renewal_takes = milliseconds(40);  // interval 100: more than 20 ms
  start(milliseconds(100));
  const auto seen = wait_for_attempts(6);
  // Every gap spans two ticks (the one the renewal overran is skipped). A
  // start is recorded a little after its tick fired, and a loaded machine
  // can make that little longer for one attempt than for the next, which
  // shortens that one gap: so each gap is only held apart from a single
  // period (a tick not skipped), and the median gap to two periods. More
  // than two only where the gate explains it (a renewal a loaded machine
  // ended late), and again the median is held to that, not each gap: a tick
  // run late lengthens one gap, while a loop that skipped two ticks would
  // overrun by a period every time.
  const auto all = gaps(seen);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_GE(all[i], 150) << "gaps (ms): " << show(all);
  EXPECT_GE(median(all), 190) << "gaps (ms): " << show(all);
  const auto over = overruns(seen, milliseconds(100));
  EXPECT_LE(median(over), 60) << "gaps (ms): " << show(gaps(seen)) << "; beyond what the gate allowed: " << show(over);
}

TEST_F(Loop, ShortRenewalsKeepTheCadenceAndFailuresAreRetried) {
  brelk::log::Capture logs;
  set_key("k");
  fail = true;
  start(milliseconds(100));
  const auto seen = wait_for_attempts(8);
  // One period between attempts, failed or not; a period more only where
  // the gate explains it (a renewal a loaded machine ended late closes the
  // next tick). The median gap, not each one: a tick run late lengthens one
  // gap, while a loop that slips, skips ticks or retries a failure later
  // than the next interval overruns every time.
  const auto all = gaps(seen);
  const auto over = overruns(seen, milliseconds(100));
  EXPECT_GE(median(all), 90) << "gaps (ms): " << show(all);
  EXPECT_LE(median(over), 60) << "gaps (ms): " << show(all) << "; beyond what the gate allowed: " << show(over);
  auto warns = logs.find("§7.6.1 renewal tick failed; will retry next interval");
  ASSERT_GE(warns.size(), 2u);
  EXPECT_EQ(warns[0].get("error"), std::optional<std::string>("fetch_prekey: refused"));
}

// The gate reads the injected monotonic clock: a clock that stands still
// after the first renewal keeps every later tick closed.
TEST_F(Loop, GateFollowsItsClock) {
  set_key("k");
  auto frozen = std::make_shared<std::atomic<bool>>(false);
  auto frozen_at = std::make_shared<std::atomic<steady_clock::rep>>(0);
  LoopParts parts;
  parts.interval = milliseconds(100);
  parts.clock = [frozen, frozen_at] {
    if (frozen->load()) return steady_clock::time_point(steady_clock::duration(frozen_at->load()));
    return steady_clock::now();
  };
  parts.renew = [this, frozen, frozen_at](std::string key)
      -> boost::asio::awaitable<std::expected<InstalledSession, RenewFailure>> {
    {
      std::lock_guard l(mu);
      attempts.push_back({key, steady_clock::now(), {}});
    }
    frozen_at->store(steady_clock::now().time_since_epoch().count());
    frozen->store(true);
    co_return InstalledSession{};
  };
  boost::asio::co_spawn(rt.runtime().executor(), vesk_auth::renewal_loop::run_loop(cell, std::move(parts)),
                        boost::asio::detached);
  wait_for_attempts(1);
  std::this_thread::sleep_for(milliseconds(350));  // three ticks
  EXPECT_EQ(snapshot().size(), 1u);
}

// The spawned loop lives in the daemon's task group: shutdown's cancel_all
// ends it without the "renewal loop stopped" error, and the group's wait
// returns.
TEST(SpawnedLoop, CancellingItsGroupStopsItQuietly) {
  brelk::log::Capture logs;
  auth_test::Rt rt;
  brelk::async::TaskGroup group(rt.runtime().executor());
  vesk_auth::renewal_loop::RenewalLoopConfig config;
  config.auth_server_url = "https://127.0.0.1:1";
  config.interval = seconds(1);
  config.renewal_cell = std::make_shared<RenewalCell>();
  vesk_auth::renewal_loop::spawn_renewal_loop(group, std::move(config));
  EXPECT_EQ(group.size(), 1u);
  std::this_thread::sleep_for(milliseconds(20));
  group.cancel_all();
  rt.run(group.wait());
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(logs.find("§7.6.1 autonomous renewal loop started (awaiting registration to learn the IK_i key_id)").size(), 1u);
  EXPECT_TRUE(logs.find("renewal loop stopped").empty());
}

}  // namespace
