/*
 * Checks the approval digests against SHA-256 values that a separate helper computes over
 * canonical JSON spelled out by hand, so an error in the canonical form cannot hide on both sides
 * of a comparison. Further tests cover which differences in the constraints count, the refusal of
 * constraints that are not objects, and the cache key, where a change to any single member must
 * make a different key.
 */
#include "trust/approval.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "openssl_digest.hpp"

#include <cstdio>
#include <string>
#include <unordered_set>

#include "common/codec.hpp"
#include "json/reader.hpp"

namespace {

using vesk_trust::CibaApprovalKey;
using vesk_trust::compute_approval_context_digest;
using vesk_trust::compute_constraints_hash;

using test_support::sha256_by_openssl;

// Dereferences the parse result unchecked, so it is meant for literals known to be valid JSON.
vesk_json::Value json(std::string_view text) { return *vesk_json::parse_generic(text); }

// Only the constraints and the resource vary; the other required members are fixed and the four
// optional texts absent, which keeps the expected JSON short.
std::string digest(const std::optional<vesk_json::Value>& constraints, std::string_view resource = "r") {
  auto d = compute_approval_context_digest("a1", "t", "read", resource, constraints, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(d);
  // After a failed digest the empty string lets the caller's comparison go on without reading a
  // missing value.
  return d.value_or("");
}

TEST(ApprovalDigest, PinnedCanonicalText) {
  EXPECT_EQ(digest(std::nullopt),
            sha256_by_openssl(R"({"action":"read","agent_instance_id":"a1","resource":"r","tool":"t"})"));
  // Every optional member present, in UTF-16 key order.
  auto all = compute_approval_context_digest("a1", "t", "read", "r", json(R"({"max_requests":9007199254740993})"),
                                             "p", "o", "x", "i");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, sha256_by_openssl(
                      R"({"action":"read","agent_instance_id":"a1","constraints":{"max_requests":9007199254740993},"intent_hash":"i","org_id":"o","purpose":"p","resource":"r","tool":"t","txn_id":"x"})"));
  // Non-ASCII is hashed as raw UTF-8.
  EXPECT_EQ(digest(std::nullopt, "caf\xc3\xa9"),
            sha256_by_openssl("{\"action\":\"read\",\"agent_instance_id\":\"a1\",\"resource\":\"caf\xc3\xa9\",\"tool\":\"t\"}"));
}

TEST(ApprovalDigest, ConstraintsShapeTheDigest) {
  // The same members in another order give the same digest.
  EXPECT_EQ(digest(json(R"({"require_pop":true,"max_requests":5})")),
            digest(json(R"({"max_requests":5,"require_pop":true})")));
  // Absent constraints, an empty object and an explicit null member are three different requests,
  // so their digests have to differ.
  EXPECT_NE(digest(std::nullopt), digest(json("{}")));
  EXPECT_NE(digest(json(R"({"max_requests":null})")), digest(json("{}")));
  EXPECT_EQ(digest(json(R"({"max_requests":null,"time_window_start":null,"time_window_end":null,"max_data_classification":"internal","require_pop":true})")),
            sha256_by_openssl(R"({"action":"read","agent_instance_id":"a1","constraints":{"max_data_classification":"internal","max_requests":null,"require_pop":true,"time_window_end":null,"time_window_start":null},"resource":"r","tool":"t"})"));

  // A JSON null is a value that was given, not a missing argument, so it is refused along with
  // arrays, strings and numbers. Both functions must report the same text.
  for (const auto* bad : {"null", "[]", "\"x\"", "0"}) {
    SCOPED_TRACE(bad);
    auto d = compute_approval_context_digest("a1", "t", "read", "r", json(bad), std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "constraints must be object");
    auto h = compute_constraints_hash(json(bad));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "constraints must be object");
  }
}

TEST(ConstraintsHash, RawDigestOfCanonicalForm) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating point
  // would give ...992 and another hash.
  auto h = compute_constraints_hash(json(R"({"require_pop":true,"max_requests":9007199254740993})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(brelk::codec::hex_encode(*h),
            sha256_by_openssl(R"({"max_requests":9007199254740993,"require_pop":true})"));
  // Spaces in the source text are gone after parsing and leave no trace in the hash.
  EXPECT_EQ(*compute_constraints_hash(json("{}")), *compute_constraints_hash(json(" { } ")));
  EXPECT_NE(*compute_constraints_hash(json(R"({"max_requests":null})")), *compute_constraints_hash(json("{}")));
}

TEST(CibaApprovalKey, EqualityAndHashCoverAllMembers) {
  CibaApprovalKey base;
  base.session_id = 1;
  base.agent_instance_id = "a";
  base.tool = "t";
  base.action = "read";
  base.resource = "r";
  base.constraints_hash = *compute_constraints_hash(vesk_json::Value::object());

  std::vector<CibaApprovalKey> variants;
  // Copies the base and changes one member, so each variant differs from it in exactly one place.
  // A member added to the key needs a line of its own below.
  auto vary = [&](auto change) {
    CibaApprovalKey k = base;
    change(k);
    variants.push_back(k);
  };
  vary([](CibaApprovalKey& k) { k.session_id = 2; });
  vary([](CibaApprovalKey& k) { k.agent_instance_id = "b"; });
  vary([](CibaApprovalKey& k) { k.tool = "u"; });
  vary([](CibaApprovalKey& k) { k.action = "write"; });
  vary([](CibaApprovalKey& k) { k.resource = "s"; });
  // Flips one bit in the last byte, which a comparison or hash that stopped early would miss.
  vary([](CibaApprovalKey& k) { k.constraints_hash[31] ^= 1; });
  // The base leaves the four optional members absent, so setting them to an empty string tests
  // that absent and empty are kept apart.
  vary([](CibaApprovalKey& k) { k.purpose = ""; });
  vary([](CibaApprovalKey& k) { k.org_id = ""; });
  vary([](CibaApprovalKey& k) { k.txn_id = ""; });
  vary([](CibaApprovalKey& k) { k.intent_hash = ""; });

  std::unordered_set<CibaApprovalKey> set{base};
  CibaApprovalKey same = base;
  EXPECT_EQ(same, base);
  // Equal keys must hash equal, otherwise the set would search the wrong bucket and miss an
  // approval it holds.
  EXPECT_EQ(std::hash<CibaApprovalKey>{}(same), std::hash<CibaApprovalKey>{}(base));
  EXPECT_TRUE(set.contains(same));
  for (const auto& k : variants) {
    EXPECT_NE(k, base);
    // This holds even if two hashes collide, because the set also compares the keys.
    EXPECT_FALSE(set.contains(k));
  }
}

}  // namespace
