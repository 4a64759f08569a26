// The JIT's readers of its environment and its seeded development session.
#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "tqs_jit_bin/config.hpp"
#include "tqs_jit_bin/runtime.hpp"

namespace {

namespace config = vesk_tqs_jit_bin::config;
using config::CeilingEmbed;

TEST(JitConfig, EmbedModeIsTrimmedAndCaseFolded) {
  const std::vector<std::pair<std::string, CeilingEmbed>> cases = {
      {" FULL ", CeilingEmbed::Full}, {"Digest", CeilingEmbed::Digest}, {"   ", CeilingEmbed::Digest},
      {"fully", CeilingEmbed::Digest}, {"", CeilingEmbed::Digest}};
  for (const auto& [text, mode] : cases) EXPECT_EQ(config::parse_ceiling_embed(text), mode) << text;
}

TEST(JitConfig, NumbersKeepTheirOwnRules) {
  EXPECT_EQ(config::seat_index_u8("7"), 7);
  EXPECT_EQ(config::seat_index_u8("+7"), 7);
  EXPECT_EQ(config::seat_index_u8("300"), 0);
  EXPECT_EQ(config::seat_index_u8("seven"), 0);
  {
    test_support::EnvGuard env;
    env.set("VESK_TQS_JIT_POOL_CAPACITY", " 16");
    env.set("VESK_TQS_JIT_POOL_WAIT_MS", "+9");
    EXPECT_EQ(config::read_pool_capacity(), 32u);
    EXPECT_EQ(config::read_pool_wait_ms(), 9u);
  }
  {
    // A set but unparsable first timeout does not fall back to the second.
    test_support::EnvGuard env;
    env.set("VESK_TQS_UPSTREAM_TIMEOUT_SECS", "abc");
    env.set("VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS", "5");
    EXPECT_FALSE(config::upstream_timeout());
  }
  {
    test_support::EnvGuard env;
    env.set("VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS", " 5 ");
    env.unset("VESK_TQS_UPSTREAM_TIMEOUT_SECS");
    EXPECT_EQ(config::upstream_timeout(), std::chrono::seconds(5));
  }
}

TEST(JitSeededSession, KeysAreDrawnAfreshAtEachStart) {
  test_support::EnvGuard env;
  env.set("VESK_TQS_SESSION_ID", "+42");
  auto a = vesk_tqs_jit_bin::runtime::build_session_material_seeded();
  auto b = vesk_tqs_jit_bin::runtime::build_session_material_seeded();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->session_id, 42u);
  EXPECT_EQ(a->policy_epoch, 5u);
  EXPECT_EQ(a->audience, "test-rs");
  EXPECT_EQ(a->client_id, "test-agent");
  EXPECT_NE(a->k_session_root, b->k_session_root);
  EXPECT_NE(a->verifier_secret, b->verifier_secret);
  EXPECT_NE(a->k_priv, b->k_priv);
  EXPECT_EQ(a->aud_hash, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
