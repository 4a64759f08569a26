// The approval routes: an answer reaches the seat that asked for as long as
// that seat's hold can take it, and the routes of holds that can no longer
// be answered go (at their hold's lifetime at the latest), so unanswered
// requests leave nothing behind.
#include "tqs_precompute_bin/approval_routes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tqs_common/pending.hpp"

namespace approval_routes_test {

using vesk_tqs_precompute_bin::runtime::ApprovalRoutes;
using vesk_tqs_common::partial_token::kPendingHoldSecs;

constexpr std::uint64_t kT = 1'700'000'000;

TEST(ApprovalRoutes, AnAnswerIsRoutedUntilItsHoldEndsAndOnlyOnce) {
  ApprovalRoutes r;
  r.record("a", 3, 42, kT);
  r.record("b", 4, 42, kT);
  EXPECT_EQ(r.next_expiry(), kT + kPendingHoldSecs);
  EXPECT_EQ(r.take("a", kT + kPendingHoldSecs), 3);  // the hold's last second
  EXPECT_EQ(r.take("a", kT), std::nullopt);           // consumed
  EXPECT_EQ(r.take("b", kT + kPendingHoldSecs + 1), std::nullopt);
  EXPECT_EQ(r.size(), 0u);

  // A later relay of the same id replaces the route, seat and lifetime.
  r.record("c", 1, 42, kT);
  r.record("c", 2, 42, kT + 50);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.take("c", kT + 50 + kPendingHoldSecs), 2);
}

TEST(ApprovalRoutes, UnansweredRoutesGoOnceTheirHoldsEnd) {
  ApprovalRoutes r;
  for (int i = 0; i < 1000; ++i) r.record("id-" + std::to_string(i), static_cast<std::uint8_t>(i % 200), 42, kT + i % 10);
  EXPECT_EQ(r.expire(kT + kPendingHoldSecs), 0u);
  EXPECT_EQ(r.expire(kT + kPendingHoldSecs + 1), 100u);  // relayed at kT
  EXPECT_EQ(r.next_expiry(), kT + 1 + kPendingHoldSecs);
  EXPECT_EQ(r.expire(kT + 9 + kPendingHoldSecs + 1), 900u);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.next_expiry(), std::nullopt);
  // A clock far ahead saturates rather than wrapping to an expired route.
  r.record("late", 0, 42, UINT64_MAX - 5);
  EXPECT_EQ(r.expire(UINT64_MAX - 1), 0u);
  EXPECT_EQ(r.take("late", UINT64_MAX), 0);
}

TEST(ApprovalRoutes, ASeatPastItsHoldBoundGivesUpItsOldestRoute) {
  ApprovalRoutes r;
  for (std::size_t i = 0; i < ApprovalRoutes::kRoutesPerSeat; ++i) EXPECT_EQ(r.record("s" + std::to_string(i), 7, 42, kT + i), 0u);
  r.record("other-seat", 8, 42, kT);
  EXPECT_EQ(r.record("one-more", 7, 42, kT + 500), 1u);
  EXPECT_EQ(r.take("s0", kT), std::nullopt);  // the oldest of seat 7
  EXPECT_EQ(r.take("s1", kT), 7);
  EXPECT_EQ(r.take("one-more", kT + 500), 7);
  EXPECT_EQ(r.take("other-seat", kT), 8);
  EXPECT_EQ(r.size(), ApprovalRoutes::kRoutesPerSeat - 2);
}

TEST(ApprovalRoutes, RoutesGoWithTheirSeatSessionOrDrain) {
  ApprovalRoutes r;
  r.record("a", 0, 42, kT);
  r.record("b", 1, 42, kT);
  r.record("c", 1, 43, kT);
  EXPECT_EQ(r.drop_seat(1), 2u);
  EXPECT_EQ(r.drop_seat(1), 0u);
  r.record("d", 2, 43, kT);
  EXPECT_EQ(r.keep_session(43), 1u);
  EXPECT_EQ(r.take("a", kT), std::nullopt);
  EXPECT_EQ(r.take("d", kT), 2);
  r.record("e", 2, 43, kT);
  r.record("f", 2, 43, kT);
  EXPECT_EQ(r.clear(), 2u);
  EXPECT_EQ(r.next_expiry(), std::nullopt);
  // A cleared seat counts from nothing again.
  for (std::size_t i = 0; i < ApprovalRoutes::kRoutesPerSeat; ++i) EXPECT_EQ(r.record(std::to_string(i), 2, 43, kT), 0u);
}

}  // namespace approval_routes_test
