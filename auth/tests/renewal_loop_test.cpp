// The renewal loop's timing with a short injected interval and a recording
// renewal in place of the exchange with the authorization server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <thread>

#include "auth/renewal_loop.hpp"
#include "common/log.hpp"
#include "runtime_fixture.hpp"

namespace {

using namespace std::chrono;
using vesk_auth::renewal_loop::InstalledSession;
using vesk_auth::renewal_loop::LoopParts;
using vesk_auth::renewal_loop::RenewalCell;

struct Attempt {
  std::string key;
  steady_clock::time_point start;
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

  void start(milliseconds interval) {
    LoopParts parts;
    parts.interval = interval;
    parts.renew = [this](std::string key) -> boost::asio::awaitable<std::expected<InstalledSession, brelk::Error>> {
      {
        std::lock_guard l(mu);
        attempts.push_back({key, steady_clock::now()});
      }
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, renewal_takes);
      co_await t.async_wait(boost::asio::use_awaitable);
      if (fail) co_return std::unexpected(brelk::Error("fetch_prekey: refused"));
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
  void set_key(std::optional<std::string> k) { rt.run(cell->set(std::move(k))); }
  static long ms(steady_clock::duration d) { return static_cast<long>(duration_cast<milliseconds>(d).count()); }
};

TEST_F(Loop, IdleUntilAKeyIsPublishedAndAfterRevocation) {
  brelk::log::Capture logs;
  start(milliseconds(100));
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_TRUE(snapshot().empty());
  EXPECT_GE(logs.find("§7.6.1 renewal tick skipped: no registered IK_i yet (awaiting enrollment)").size(), 1u);
  set_key("k1");
  std::this_thread::sleep_for(milliseconds(150));
  set_key("k2");
  std::this_thread::sleep_for(milliseconds(150));
  auto seen = snapshot();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().key, "k1");
  EXPECT_EQ(seen.back().key, "k2");
  // No renewal before one whole interval had passed.
  EXPECT_GE(ms(seen.front().start - started), 95);
  EXPECT_EQ(logs.find("§7.6.1 renewal complete; SetSessionContext delivered to TQS").size(), seen.size());

  set_key(std::nullopt);  // revoked
  std::this_thread::sleep_for(milliseconds(50));
  const auto count = snapshot().size();
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(snapshot().size(), count);
}

TEST_F(Loop, RenewalLongerThanAFifthSkipsOneTick) {
  set_key("k");
  renewal_takes = milliseconds(40);  // interval 100: more than 20 ms
  start(milliseconds(100));
  std::this_thread::sleep_for(milliseconds(760));
  auto seen = snapshot();
  ASSERT_GE(seen.size(), 2u);
  // Every gap spans two ticks (the one the renewal overran is skipped); the
  // mean, not each gap, is held to two: a tick a loaded machine runs late
  // shortens the next gap, while a loop that skipped two ticks would drift.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(ms(seen[i].start - seen[i - 1].start), 190) << i;
  const auto mean = ms(seen.back().start - seen.front().start) / static_cast<long>(seen.size() - 1);
  EXPECT_LE(mean, 260);
}

TEST_F(Loop, ShortRenewalsKeepTheCadenceAndFailuresAreRetried) {
  brelk::log::Capture logs;
  set_key("k");
  fail = true;
  start(milliseconds(100));
  std::this_thread::sleep_for(milliseconds(460));
  auto seen = snapshot();
  ASSERT_GE(seen.size(), 3u);
  // The mean gap, not each one: a tick a loaded machine runs late is made
  // up by the next, while a loop that slips (or skips) drifts for good.
  const auto mean = ms(seen.back().start - seen.front().start) / static_cast<long>(seen.size() - 1);
  EXPECT_GE(mean, 90);
  EXPECT_LE(mean, 160);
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
      -> boost::asio::awaitable<std::expected<InstalledSession, brelk::Error>> {
    {
      std::lock_guard l(mu);
      attempts.push_back({key, steady_clock::now()});
    }
    frozen_at->store(steady_clock::now().time_since_epoch().count());
    frozen->store(true);
    co_return InstalledSession{};
  };
  boost::asio::co_spawn(rt.runtime().executor(), vesk_auth::renewal_loop::run_loop(cell, std::move(parts)),
                        boost::asio::detached);
  std::this_thread::sleep_for(milliseconds(450));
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
