/*
 * Drives the orchestrator's state machine directly, without a socket, a real clock or an identity
 * provider. The current time, the time of the last request and the idle timer are passed to
 * handle_tick as plain numbers, so hours of idling take no waiting. Requests carry the sending
 * half of a one-shot channel while the test keeps the receiving half, which tells an answer from a
 * request dropped unanswered. One test pins the key derivation to a known value, and the others
 * use that derivation to compute the keys they expect.
 */
#include "unseal_orch/orchestrator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/codec.hpp"
#include "common/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk_unseal_orch::orchestrator;
using Receiver = brelk::async::OneshotReceiver<UnsealResponse>;

// The bytes 0 to 31, the same key as in the openssl command below. It is returned by value, so a
// test can hand one copy over and derive the expected key from another.
std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

AuthUuid uuid(std::uint8_t fill) {
  AuthUuid u{};
  u.fill(fill);
  return u;
}

struct Fixture : ::testing::Test {
  asio::io_context io;

  // The sender moves into the request and the receiver goes back to the test. Dropping the
  // receiver is how a test plays a requester that has given up.
  std::pair<UnsealRequest, Receiver> request(AuthUuid id) {
    auto [tx, rx] = brelk::async::oneshot<UnsealResponse>(io.get_executor());
    UnsealRequest r;
    r.auth_uuid = id;
    r.reply.emplace(std::move(tx));
    return {std::move(r), std::move(rx)};
  }

  // What the reply channel holds: a value, or nothing when it was closed
  // unanswered.
  std::optional<UnsealResponse> answer(Receiver& rx) {
    auto f = asio::co_spawn(io, rx.receive(), asio::use_future);
    // An io_context that has run out of work stays stopped, and run() would then return at once.
    // Without the restart, a second call in the same test would leave its coroutine unfinished and
    // f.get() would block.
    io.restart();
    io.run();
    return f.get();
  }

  std::vector<std::string> messages(const brelk::log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.events()) out.push_back(e.message);
    return out;
  }
};

TEST(KUnseal, KnownAnswerWithTheUuidFirstInTheInfo) {
  const auto master = counting_key();
  AuthUuid id{};
  ASSERT_TRUE(brelk::codec::hex_decode_into("00112233445566778899aabbccddeeff", id));
  auto key = derive_k_unseal(master, id);
  ASSERT_TRUE(key);
  // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:000102…1f
  //   -kdfopt hexsalt:00×32 -kdfopt hexinfo:00112233…ff6272656c6b2d…7631 HKDF
  EXPECT_EQ(brelk::codec::hex_encode(key->span()), "43b844c1dea7955845bbe556ab7bed7c1ae96c9b1a7d1852a9af388ec681018b");
  auto other = id;
  // Flips a single bit of the UUID, enough to demand a different key.
  other[0] ^= 1;
  EXPECT_FALSE(*derive_k_unseal(master, other) == *key);
}

TEST_F(Fixture, TimerZeroCoolsDownAndWipesInOneTick) {
  Orchestrator o(0);
  o.receive_master_key(counting_key());
  ASSERT_EQ(o.state(), OrchestratorState::Active);
  brelk::log::Capture cap;
  // With a timer of 0 both limits are met at once: 100 - 100 = 0 starts the cooldown, and the
  // cooldown's own age of 0 ends it in the same call. The two log lines prove that COOLDOWN was
  // passed through, not skipped.
  o.handle_tick(100, 100, 0);
  EXPECT_EQ(messages(cap), (std::vector<std::string>{"idle past the zeroize deadline, state → COOLDOWN",
                                                      "master key zeroized, state → WAITING"}));
  EXPECT_EQ(o.state(), OrchestratorState::Waiting);
  EXPECT_FALSE(o.has_master_key());
  EXPECT_FALSE(o.cooldown_since());
  // In WAITING the tick does nothing; zeroize still logs.
  cap.clear();
  // An idle time of 1000 would be far past the timer, so the silence comes from the state and not
  // from the numbers.
  o.handle_tick(1000, 0, 0);
  EXPECT_TRUE(cap.events().empty());
  o.zeroize();
  EXPECT_EQ(messages(cap), std::vector<std::string>{"master key zeroized, state → WAITING"});
}

TEST_F(Fixture, IdleRulesMeasureFromRequestThenFromCooldownStart) {
  Orchestrator o(60);
  o.receive_master_key(counting_key());
  o.handle_tick(1059, 1000, 60);  // one second short
  EXPECT_EQ(o.state(), OrchestratorState::Active);
  o.handle_tick(1060, 1000, 60);  // "≥": exactly the timer
  EXPECT_EQ(o.state(), OrchestratorState::Cooldown);
  EXPECT_EQ(o.cooldown_since(), 1060u);

  // A request in COOLDOWN returns to ACTIVE and is answered with the key.
  auto [req, rx] = request(uuid(7));
  // False means that no fetch is needed because the key is still held. In WAITING the same call
  // returns true.
  EXPECT_FALSE(o.take_request(std::move(req)));
  EXPECT_EQ(o.state(), OrchestratorState::Active);
  EXPECT_FALSE(o.cooldown_since());
  auto got = answer(rx);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kind, UnsealResponse::Kind::Key);
  EXPECT_TRUE(got->key == *derive_k_unseal(counting_key(), uuid(7)));

  // The next idle period counts from that request (at 1070).
  o.handle_tick(1100, 1070, 60);
  EXPECT_EQ(o.state(), OrchestratorState::Active);
  o.handle_tick(1130, 1070, 60);
  EXPECT_EQ(o.state(), OrchestratorState::Cooldown);
  // The cooldown began at 1130, so 1189 is 59 seconds in and the key is still there, while 1190
  // makes 60 and wipes it. Measured from the request at 1070, the key would already be gone.
  o.handle_tick(1189, 1070, 60);
  EXPECT_TRUE(o.has_master_key());
  o.handle_tick(1190, 1070, 60);
  EXPECT_EQ(o.state(), OrchestratorState::Waiting);
  EXPECT_FALSE(o.has_master_key());
}

TEST_F(Fixture, ClockSteppedBackCountsAsNoTimePassed) {
  Orchestrator o(60);
  o.receive_master_key(counting_key());
  // Plain unsigned subtraction would turn 500 - 1000 into a huge number and end the active period
  // at once. The same holds for the tick at 10 below, where the key would be lost.
  o.handle_tick(500, 1000, 60);  // before the last request: difference 0
  EXPECT_EQ(o.state(), OrchestratorState::Active);
  o.handle_tick(1060, 1000, 60);
  ASSERT_EQ(o.state(), OrchestratorState::Cooldown);
  o.handle_tick(10, 1000, 60);  // before cooldown_since
  EXPECT_EQ(o.state(), OrchestratorState::Cooldown);
  // The backward step did not move the start of the cooldown from 1060: 1119 is 59 seconds later
  // and 1120 is 60.
  o.handle_tick(1119, 1000, 60);
  EXPECT_EQ(o.state(), OrchestratorState::Cooldown);
  o.handle_tick(1120, 1000, 60);
  EXPECT_EQ(o.state(), OrchestratorState::Waiting);
}

TEST_F(Fixture, QueuedAcrossFailedAttemptsAnsweredInOrderWhenTheKeyArrives) {
  Orchestrator o(28800);
  auto [r1, rx1] = request(uuid(1));
  auto [r2, rx2] = request(uuid(2));
  // Same agent as the first request. It is queued as an entry of its own, hence the count of 3,
  // and gets its own reply.
  auto [r3, rx3] = request(uuid(1));
  // Each request in WAITING asks for a key; two attempts fail (nothing
  // happens to the record), the third brings it.
  EXPECT_TRUE(o.take_request(std::move(r1)));
  EXPECT_TRUE(o.take_request(std::move(r2)));
  EXPECT_TRUE(o.take_request(std::move(r3)));
  EXPECT_EQ(o.pending_count(), 3u);
  EXPECT_EQ(o.state(), OrchestratorState::Waiting);
  o.receive_master_key(counting_key());
  EXPECT_EQ(o.pending_count(), 0u);
  auto a1 = answer(rx1), a2 = answer(rx2), a3 = answer(rx3);
  ASSERT_TRUE(a1 && a2 && a3);
  EXPECT_TRUE(a1->key == *derive_k_unseal(counting_key(), uuid(1)));
  EXPECT_TRUE(a2->key == *derive_k_unseal(counting_key(), uuid(2)));
  EXPECT_TRUE(a1->key == a3->key);  // one agent, one key
  EXPECT_FALSE(a1->key == a2->key);
}

TEST_F(Fixture, AbandonedRequestsAreDroppedLiveOnesKeepTheirOrder) {
  Orchestrator o(28800);
  auto [r1, rx1] = request(uuid(1));
  auto [r2, rx2] = request(uuid(2));
  auto [r3, rx3] = request(uuid(3));
  o.take_request(std::move(r1));
  o.take_request(std::move(r2));
  { auto gone = std::move(rx2); }  // its connection gave up
  // Taking a request clears out those whose receiver is gone. The second goes as the third comes
  // in, which leaves 2.
  o.take_request(std::move(r3));
  EXPECT_EQ(o.pending_count(), 2u);
  for (int i = 0; i < 100; ++i) {  // an outage: every requester gives up
    // The receiver dies at the end of each pass, so the next request finds it dead and removes it.
    // The queue therefore grows by one over 100 rounds, not by 100.
    auto [r, rx] = request(uuid(9));
    o.take_request(std::move(r));
  }
  EXPECT_EQ(o.pending_count(), 3u);  // 1, 3 and the last abandoned one
  o.receive_master_key(counting_key());
  auto a1 = answer(rx1), a3 = answer(rx3);
  ASSERT_TRUE(a1 && a3);
  EXPECT_TRUE(a1->key == *derive_k_unseal(counting_key(), uuid(1)));
  EXPECT_TRUE(a3->key == *derive_k_unseal(counting_key(), uuid(3)));
}

TEST_F(Fixture, WithoutAKeyTheReplyClosesUnanswered) {
  auto [r, rx] = request(uuid(4));
  // A null key pointer stands for having no master key. The request is moved in and destroyed
  // there, and losing its sender is what closes the channel.
  Orchestrator::derive_and_respond(nullptr, std::move(r));
  EXPECT_FALSE(answer(rx));
}

}  // namespace
