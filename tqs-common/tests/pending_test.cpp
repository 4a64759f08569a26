// The approval-hold records and their helpers, and the partial token's move
// and push forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/env_snapshot.hpp"
#include "tqs_common/partial_token.hpp"
#include "tqs_common/pending.hpp"

namespace {

namespace pt = vesk_tqs_common::partial_token;

TEST(CibaSwitch, OnlyTheFiveExactSpellings) {
  EXPECT_FALSE(pt::switch_on(std::nullopt));
  for (const char* on : {"1", "true", "TRUE", "yes", "YES"}) EXPECT_TRUE(pt::switch_on(on)) << on;
  // Near misses show that the match is exact, with no trimming and no case folding: "True" and
  // "Yes" are off although "TRUE" and "yes" are on, and one blank on either side is enough to
  // switch it off.
  for (const char* off : {"True", "on", "", " 1", "1 ", "0", "Yes"}) EXPECT_FALSE(pt::switch_on(off)) << '"' << off << '"';
  // Not UTF-8: the entry's read gives nothing, which is off.
  brelk::env::Snapshot env{{"VESK_ENABLE_CIBA", "\xff"}};
  EXPECT_FALSE(pt::switch_on(env.utf8("VESK_ENABLE_CIBA")));
}

TEST(PendingId, ThirtyTwoLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  bool leading_zero = false;
  for (int i = 0; i < 200; ++i) {
    const std::string id = pt::new_pending_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // About one id in sixteen starts with a zero digit. Hex printed without padding would turn a
    // first byte of 5 into "5" instead of "05", so such an id would also fail the length check
    // above.
    leading_zero = leading_zero || id[0] == '0';
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(leading_zero);  // a byte below 16 keeps its zero digit (p ≈ 1 − 2^-18)
}

TEST(ApprovalCache, EntryEndsAtTheEarlierOfItsLimits) {
  // Only the first byte is 7 and the rest are zero, which is enough to tell a copied digest from a
  // default one.
  const std::array<std::uint8_t, 32> digest{7};
  const struct {
    std::uint64_t approved_at, expires_at, want;
  } rows[] = {
      {1000, 5000, 1600},                    // ten minutes after the approval
      {1000, 1300, 1300},                    // the approval's own end comes first
      {UINT64_MAX - 10, UINT64_MAX, UINT64_MAX},  // the sum saturates
  };
  for (const auto& r : rows) {
    // The end is the smaller of approved_at + 600 and expires_at. Row one gives 1600 against 5000,
    // row two 1600 against 1300. In row three a wrapping sum would come out as 589 and win the
    // comparison, leaving an entry that had ended long before its approval.
    const auto e = pt::ApprovalCacheEntry::from_approval(digest, r.approved_at, r.expires_at);
    EXPECT_EQ(e.expires_at, r.want);
    EXPECT_EQ(e.human_confirmed_at, r.approved_at);
    // A new entry starts its count at one, not zero.
    EXPECT_EQ(e.minted, 1u);
    EXPECT_EQ(e.approval_digest, digest);
  }
}

TEST(SharedTables, KeyedLookupsWork) {
  auto pending = pt::new_pending_entries();
  // Buckets times load factor is the number of entries the map takes before it rehashes, so a new
  // table must have room for at least 100.
  EXPECT_GE(pending->map.bucket_count() * pending->map.max_load_factor(), 100.0);
  pt::PendingEntry e;
  e.pending_id = pt::new_pending_id();
  e.response_key.span()[0] = 9;
  // The id is copied first because the entry is moved into the map below, after which its own
  // pending_id can no longer be relied on for the lookup.
  const std::string id = e.pending_id;
  pending->map.emplace(id, std::move(e));
  EXPECT_EQ(pending->map.at(id).response_key[0], 9);

  auto cache = pt::new_approval_cache();
  vesk_trust::CibaApprovalKey k{42, "agent", "tool", "read", "*", {}, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt};
  cache->map.emplace(k, pt::ApprovalCacheEntry{});
  // Looking up through a separate copy shows that hash and equality go by the key's contents,
  // absent optionals included.
  vesk_trust::CibaApprovalKey same = k;
  EXPECT_EQ(cache->map.count(same), 1u);
  same.purpose = "";  // present-but-empty is another key
  EXPECT_EQ(cache->map.count(same), 0u);
}

// Each field gets its own value, so two fields swapped or dropped on the way through the push form
// show up in the comparison. The times are 300 apart, like those of a precomputed token.
pt::PartialToken filled() {
  pt::PartialToken t;
  std::ranges::fill(t.k_tok.span(), 1);
  std::ranges::fill(t.tqs_sk_bytes.span(), 2);
  t.tqs_pk_bytes.fill(3);
  t.r_tok_bytes.fill(4);
  std::ranges::fill(t.r_tok_scalar_bytes.span(), 5);
  t.token_iv.fill(6);
  t.jti.fill(7);
  t.session_id = 8;
  t.policy_epoch = 9;
  t.issued_at = 10;
  t.expires_at = 310;
  return t;
}

TEST(PartialToken, MovedFromHoldsZerosAndPushKeepsEveryField) {
  pt::PartialToken t = filled();
  pt::PartialToken moved = std::move(t);
  const std::array<std::uint8_t, 32> zero{};
  // Reading the moved-from token is deliberate: the move has to wipe the secrets at the source, so
  // that one live copy remains rather than two.
  EXPECT_EQ(t.k_tok.array(), zero);
  EXPECT_EQ(t.tqs_sk_bytes.array(), zero);
  EXPECT_EQ(t.r_tok_scalar_bytes.array(), zero);

  // Conversion consumes the token, hence the rvalue call; the next check expects its key to be
  // zero afterwards.
  auto push = std::move(moved).into_push();
  EXPECT_EQ(moved.k_tok.array(), zero);
  auto encoded = push.encode();
  // The size is the fields alone: five 32-byte values, a 12-byte nonce, a 16-byte identifier and
  // four 8-byte numbers, 160 + 12 + 16 + 32.
  EXPECT_EQ(encoded.body.size(), 220u);
  auto decoded = vesk_ipc::messages::precompute_jit::parse_precompute_to_jit(encoded.type, encoded.body);
  ASSERT_TRUE(decoded);
  auto back = pt::PartialToken::from_push(
      std::move(std::get<vesk_ipc::messages::precompute_jit::PartialTokenPushMessage>(decoded->value)));
  // Built afresh, since both earlier tokens have been emptied by their moves.
  const pt::PartialToken want = filled();
  EXPECT_EQ(back.k_tok, want.k_tok);
  EXPECT_EQ(back.tqs_sk_bytes, want.tqs_sk_bytes);
  EXPECT_EQ(back.tqs_pk_bytes, want.tqs_pk_bytes);
  EXPECT_EQ(back.r_tok_bytes, want.r_tok_bytes);
  EXPECT_EQ(back.r_tok_scalar_bytes, want.r_tok_scalar_bytes);
  EXPECT_EQ(back.token_iv, want.token_iv);
  EXPECT_EQ(back.jti, want.jti);
  EXPECT_EQ(std::tie(back.session_id, back.policy_epoch, back.issued_at, back.expires_at),
            std::tie(want.session_id, want.policy_epoch, want.issued_at, want.expires_at));
  back.zeroize();
  EXPECT_EQ(back.k_tok.array(), zero);
  EXPECT_EQ(back.tqs_pk_bytes, want.tqs_pk_bytes);  // public fields stay
}

}  // namespace
