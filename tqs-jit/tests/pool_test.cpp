// The partial-token pool: eviction, shedding, the wake-up and their audit
// events.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_jit/pool.hpp"

namespace {

using vesk_tqs_jit::pool::hex_prefix;
using vesk_tqs_jit::pool::PartialToken;
using vesk_tqs_jit::pool::PartialTokenPool;

const char* kEvicted = "pool at capacity — evicted the oldest PartialToken to admit a newer one";
const char* kShedOnTake = "shed expired PartialTokens from the pool before serving a mint";

PartialToken token(std::uint8_t tag, std::int64_t expires_in = 300, std::uint64_t issued_ago = 0) {
  PartialToken t;
  t.jti.fill(tag);
  t.k_tok[0] = tag;
  const std::uint64_t now = vesk_tqs_common::clock::now_secs();
  t.issued_at = now - issued_ago;
  t.expires_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + expires_in);
  return t;
}

struct PoolTest : ::testing::Test {
  boost::asio::io_context io;
  brelk::log::Capture cap;
};

// Every eviction is an audit event naming the token it dropped: the
// precompute deals only what the pool lacks, so a full pool losing stock
// is news each time.
TEST_F(PoolTest, FullPoolEvictsTheOldestWithAnAuditEventEachTime) {
  PartialTokenPool pool(2, 50, io.get_executor());
  pool.push(token(0x0a));
  pool.push(token(0x0b));
  EXPECT_TRUE(cap.find(kEvicted).empty());
  pool.push(token(0x0c));
  ASSERT_EQ(pool.size(), 2u);
  auto ev = cap.find(kEvicted);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(ev[0].target, "vesk.audit.security");
  EXPECT_EQ(ev[0].get("event"), "tqs.jit.pool_evicted");
  EXPECT_EQ(ev[0].get("capacity"), "2");
  EXPECT_EQ(ev[0].get("jti"), "0a0a0a0a");
  pool.push(token(0x0d));
  pool.push(token(0x0e));
  ev = cap.find(kEvicted);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].get("jti"), "0b0b0b0b");
  EXPECT_EQ(ev[2].get("jti"), "0c0c0c0c");
  EXPECT_EQ(pool.try_pop()->jti[0], 0x0d);
  EXPECT_EQ(pool.try_pop()->jti[0], 0x0e);
  EXPECT_FALSE(pool.try_pop());
}

// A token past half its validity no longer counts as stock: in a full pool
// the fresh token dealt for it takes its place quietly, and only a pool
// whose every token still counts evicts (and says so).
TEST_F(PoolTest, AFreshTokenRetiresAStaleOneInAFullPoolWithoutAnEviction) {
  const std::uint64_t now = vesk_tqs_common::clock::now_secs();
  PartialTokenPool pool(3, 50, io.get_executor());
  pool.push(token(1));
  pool.push(token(2, 100, 200));  // stale: issued 200 s ago, 100 s left
  EXPECT_FALSE(pool.retire_stale(now));  // room left: nothing to retire
  pool.push(token(3));
  ASSERT_TRUE(pool.retire_stale(now));
  pool.push(token(4));
  EXPECT_FALSE(pool.retire_stale(now));  // full, every token fresh
  pool.push(token(5));
  const auto ev = cap.find(kEvicted);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].get("jti"), "01010101");
  const auto retired = cap.find("stale PartialToken retired for a fresh one");
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].level, brelk::log::Level::Debug);
  EXPECT_EQ(retired[0].get("jti"), "02020202");
  for (int tag : {3, 4, 5}) EXPECT_EQ(pool.try_pop()->jti[0], tag);

  // Capacity 0 holds no stock: its one token is evicted, never retired.
  PartialTokenPool none(0, 0, io.get_executor());
  none.push(token(6, 100, 200));
  EXPECT_FALSE(none.retire_stale(now));
}

TEST_F(PoolTest, CapacityZeroHoldsAtMostOneToken) {
  PartialTokenPool pool(0, 0, io.get_executor());
  pool.push(token(1));
  pool.push(token(2));
  EXPECT_EQ(pool.size(), 1u);
  const auto ev = cap.find(kEvicted);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_FALSE(ev[0].get("jti"));  // nothing to evict the first time
  EXPECT_EQ(ev[1].get("jti"), "01010101");
  EXPECT_EQ(pool.try_pop()->jti[0], 2);
}

// The whole u32 range is a valid bound: the pool reserves room only for
// what its precompute can be asked to fill, not a terabyte up front.
TEST_F(PoolTest, TheLargestBoundIsMadeWithoutReservingIt) {
  PartialTokenPool pool(0xFFFFFFFF, 0, io.get_executor());
  EXPECT_EQ(pool.capacity(), 0xFFFFFFFFu);
  for (std::uint8_t tag = 1; tag <= 3; ++tag) pool.push(token(tag));
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_TRUE(cap.find(kEvicted).empty());
  EXPECT_EQ(pool.try_pop()->jti[0], 1);
}

TEST_F(PoolTest, ExpiredTokensAreShedOnPushAndBeforeATake) {
  PartialTokenPool pool(8, 0, io.get_executor());
  pool.push(token(1, 0));  // expires this very second
  pool.push(token(2, -5));
  EXPECT_EQ(pool.size(), 1u);  // the second push shed the first
  const auto dbg = cap.find("pool shed expired on push");
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_EQ(dbg[0].level, brelk::log::Level::Debug);
  EXPECT_EQ(dbg[0].target, "vesk_tqs_jit::pool");
  EXPECT_EQ(dbg[0].get("shed"), "1");

  pool.push(token(9, 300));
  // A pool of expired tokens only: nothing, and one audit event for all.
  PartialTokenPool stale(8, 0, io.get_executor());
  stale.push(token(1, 1));
  stale.push(token(2, 1));
  stale.push(token(3, 1));
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::seconds(vesk_tqs_common::clock::now_secs() + 1)));
  cap.clear();
  EXPECT_FALSE(stale.try_pop());
  const auto warn = cap.find(kShedOnTake);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(warn[0].get("event"), "tqs.jit.pool_shed_expired");
  EXPECT_EQ(warn[0].get("shed"), "3");
  EXPECT_EQ(warn[0].get("depth"), "0");
  EXPECT_EQ(pool.try_pop()->jti[0], 9);  // the live one was kept
}

TEST_F(PoolTest, WakeUpOnlyWhenATokenLandsInAnEmptyPool) {
  PartialTokenPool pool(4, 0, io.get_executor());
  EXPECT_FALSE(pool.take_notification());
  pool.push(token(1));
  EXPECT_TRUE(pool.take_notification());
  pool.push(token(2));  // not empty before: no wake-up
  EXPECT_FALSE(pool.take_notification());
  pool.try_pop();
  pool.try_pop();
  pool.push(token(3));
  pool.push(token(4));
  EXPECT_TRUE(pool.take_notification());
  EXPECT_FALSE(pool.take_notification());  // one, not two
}

TEST(HexPrefix, TwoLowerDigitsPerByte) {
  const std::uint8_t b[] = {0x0a, 0xff};
  EXPECT_EQ(hex_prefix(b), "0aff");
}

}  // namespace
