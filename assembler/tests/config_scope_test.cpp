// The environment table, the scope document a call asks its JIT for, and
// the reason an agent is given when the JIT declines.
#include <gtest/gtest.h>

#include "assembler/config.hpp"
#include "assembler/scope.hpp"

namespace vesk_assembler {
namespace {

using brelk::env::Snapshot;
using vesk_ipc::messages::assembler::ToolCallRequest;

// One environment is repaired step by step, so each message also pins the order of the checks:
// supervisor, TQS and agent sockets first, then the broker path with its UUID.
TEST(AssemblerConfig, RefusalsNameTheFirstProblem) {
  Snapshot env;
  EXPECT_EQ(AssemblerConfig::from(env).error().message(), "VESK_ASSEMBLER_SUPERVISOR_SOCK not set");
  env.set("VESK_ASSEMBLER_SUPERVISOR_SOCK", "/s");
  EXPECT_EQ(AssemblerConfig::from(env).error().message(), "VESK_ASSEMBLER_TQS_SOCK not set");
  env.set("VESK_ASSEMBLER_TQS_SOCK", "/t");
  // Not UTF-8 counts as unset.
  env.set("VESK_ASSEMBLER_AGENT_SOCK", "\xff");
  EXPECT_EQ(AssemblerConfig::from(env).error().message(), "VESK_ASSEMBLER_AGENT_SOCK not set");
  // Set but empty is enough for the agent socket; the configuration loads, unlike the non-UTF-8
  // value just before.
  env.set("VESK_ASSEMBLER_AGENT_SOCK", "");
  ASSERT_TRUE(AssemblerConfig::from(env));

  // An empty broker path is still a broker path: the UUID becomes required.
  env.set("VESK_ASSEMBLER_EIB_SOCK", "");
  EXPECT_EQ(AssemblerConfig::from(env).error().message(), "VESK_ASSEMBLER_EIB_SOCK is set but VESK_AUTH_UUID is not");
  env.set("VESK_AUTH_UUID", "not-a-uuid");
  EXPECT_TRUE(AssemblerConfig::from(env).error().message().starts_with("VESK_AUTH_UUID is not a valid UUID: "));
  // The urn:uuid: prefix and upper-case digits are accepted, and the parsed value prints in plain
  // lower-case form.
  env.set("VESK_AUTH_UUID", "urn:uuid:0F0E0D0C-0B0A-0908-0706-050403020100");
  auto c = AssemblerConfig::from(env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->auth_uuid->to_string(), "0f0e0d0c-0b0a-0908-0706-050403020100");

  // Without a broker path the UUID is never looked at.
  env.unset("VESK_ASSEMBLER_EIB_SOCK");
  env.set("VESK_AUTH_UUID", "garbage");
  c = AssemblerConfig::from(env);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->auth_uuid);
}

TEST(AssemblerConfig, OptionalValuesAndTimeouts) {
  Snapshot env;
  env.set("VESK_ASSEMBLER_SUPERVISOR_SOCK", "/s");
  env.set("VESK_ASSEMBLER_TQS_SOCK", "/t");
  env.set("VESK_ASSEMBLER_AGENT_SOCK", "/a");
  // A blank proxy URL reads as absent, yet the auth token below keeps its surrounding spaces: the
  // two settings are not trimmed alike.
  env.set("VESK_ASSEMBLER_RSV_PROXY_URL", "   ");
  env.set("VESK_ASSEMBLER_RSV_AUTH_TOKEN", " tok ");
  auto c = AssemblerConfig::from(env);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->rsv_proxy_url);
  EXPECT_EQ(c->rsv_auth_token, " tok ");
  EXPECT_EQ(c->http_timeout.count(), 30000);
  // A leading plus parses and 0 is a real value, but a space, a minus sign, an empty string or a
  // number beyond 64 bits falls back to the default of 30000.
  struct Case {
    const char* value;
    long long ms;
  } cases[] = {{"+1500", 1500}, {"0", 0}, {" 5", 30000}, {"-1", 30000}, {"", 30000}, {"99999999999999999999", 30000}};
  for (const auto& k : cases) {
    env.set("VESK_ASSEMBLER_HTTP_TIMEOUT_MS", k.value);
    EXPECT_EQ(AssemblerConfig::from(env)->http_timeout.count(), k.ms) << k.value;
  }
  // Past what the steady clock holds (about 292 years): the longest it
  // holds, never a wrapped, negative duration.
  const auto longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count();
  // With a nanosecond clock the limit is 9223372036854775807 ns. 9223372036855 ms would need
  // 9223372036855000000 ns and is clamped, while 9223372036854 ms still fits and is kept as given.
  const struct {
    const char* value;
    long long ms;
  } huge[] = {{"18446744073709551615", longest}, {"18446744073709551614", longest},
              {"9223372036854775808", longest},  {"9223372036854775807", longest},
              {"9223372036855", longest},        {"9223372036854", 9223372036854}};
  for (const auto& k : huge) {
    env.set("VESK_ASSEMBLER_HTTP_TIMEOUT_MS", k.value);
    EXPECT_EQ(AssemblerConfig::from(env)->http_timeout.count(), k.ms) << k.value;
  }

  // Unlike the millisecond timeout, this value is trimmed, so " 5 " counts. Zero and anything that
  // does not parse mean no deadline rather than an immediate one.
  struct Deadline {
    const char* value;
    bool some;
  } deadlines[] = {{" 5 ", true}, {"+5", true}, {"0", false}, {"-5", false}, {"5s", false}, {"", false}};
  for (const auto& d : deadlines) {
    env.set("VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS", d.value);
    // Taken before the call, so the deadline must lie at least the full five seconds after it,
    // however slowly the test runs.
    const auto before = std::chrono::steady_clock::now();
    auto got = upstream_deadline(*AssemblerConfig::from(env));
    EXPECT_EQ(got.has_value(), d.some) << d.value;
    if (got) {
      EXPECT_GE(*got - before, std::chrono::seconds(5));
    }
  }
  env.unset("VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS");
  EXPECT_FALSE(upstream_deadline(*AssemblerConfig::from(env)));

  // Whatever does not parse gives session 0. Here a trailing space is enough to fail, and
  // 18446744073709551616 is one more than 64 bits hold, while the number just below it is kept.
  struct Session {
    const char* value;
    std::uint64_t id;
  } sessions[] = {{"+42", 42}, {"42 ", 0}, {"-1", 0}, {"", 0}, {"18446744073709551616", 0}, {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& s : sessions) {
    env.set("VESK_SESSION_ID", s.value);
    EXPECT_EQ(AssemblerConfig::from(env)->session_id, s.id) << s.value;
  }

  // The agent a call is prepared for; not UTF-8 reads as unset.
  env.set("VESK_AGENT_INSTANCE_ID", "inst-1");
  env.set("VESK_ORG_ID", "\xff");
  auto who = AssemblerConfig::from(env);
  EXPECT_EQ(who->agent_instance_id, "inst-1");
  EXPECT_EQ(who->org_id, "");
}

// The resource "db/x" holds "db" on purpose: the class is judged from the tool and provider, so a
// "fetch" call on this resource is still "http".
ToolCallRequest call(std::string tool) {
  ToolCallRequest r;
  r.request_id = "r1";
  r.tool = std::move(tool);
  r.action = {"read"};
  r.resource = "db/x";
  return r;
}

TEST(ScopeJson, MembersInOrderWithBothOptionalOnes) {
  auto r = call("Query_DB");
  // The no-break space in front goes too, so trimming covers Unicode white space and not just
  // ASCII.
  r.acting_for_user = "\u00a0 alice \t";
  // The whole text is compared, which fixes the member order as well as the values. Unset
  // constraints appear as null instead of being left out, and the tool keeps its own spelling even
  // though the class is found in lower case.
  EXPECT_EQ(*build_scope_json(r, std::nullopt, "o1"),
            R"({"tool":"Query_DB","action":["read"],"resource":"db/x","constraints":{"max_requests":null,)"
            R"("time_window_start":null,"time_window_end":null,"max_data_classification":null,"require_pop":null},)"
            R"("user_principal_id":"alice","brelk_per_rs":{"v":1,"class":"sql","ask":{"action":["read"],)"
            R"("resource":"db/x","constraints":{"max_requests":null,"time_window_start":null,"time_window_end":null,)"
            R"("max_data_classification":null,"require_pop":null}},"policy_epoch":0},"org_id":"o1"})");
  r.acting_for_user.reset();
  auto plain = *build_scope_json(r, 9, "");
  EXPECT_EQ(plain.find("user_principal_id"), std::string::npos);
  EXPECT_EQ(plain.find("org_id"), std::string::npos);
  // The closing brace in the pattern shows that the epoch ends the nested object.
  EXPECT_NE(plain.find(R"("policy_epoch":9})"), std::string::npos);
  // Nothing but spaces and an em space: the user was named but is blank, so the builder refuses
  // instead of asking on nobody's behalf.
  r.acting_for_user = " \u2003 ";
  EXPECT_FALSE(build_scope_json(r, std::nullopt, "o1"));
}

// The rows pin precedence as much as matching: "MySLACK" as provider overrides a plain tool name,
// while an unrelated provider such as "calendar" leaves the decision to the tool.
TEST(ScopeJson, ResourceClass) {
  struct Case {
    const char* tool;
    std::optional<std::string> provider;
    const char* cls;
  } cases[] = {{"Query_DB", {}, "sql"},         {"run_shell_db", {}, "sql"},  {"SlackPostMessage", {}, "slack"},
               {"run_shell", {}, "shell"},      {"fetch", {}, "http"},        {"fetch", "MySLACK", "slack"},
               {"fetch", "calendar", "http"},   {"my_database", {}, "sql"}};
  for (const auto& c : cases) {
    auto r = call(c.tool);
    r.provider = c.provider;
    EXPECT_EQ(resource_class(r), c.cls) << c.tool;
  }
}

// An empty reason gets a fixed sentence; otherwise the JIT's own words follow the code unchanged.
// The bare word "Intent" is already enough for the intent code.
TEST(JitRejection, MapsToTheCanonicalCodes) {
  struct Case {
    const char* jit;
    const char* agent;
  } cases[] = {
      {"", "0x002B TBACScopeOAuthMismatch: scope violation (TQS declined to mint)"},
      {"IntentCaptureRequired", "0x004B IntentGateDenied: IntentCaptureRequired"},
      {"Intent", "0x004B IntentGateDenied: Intent"},
      {"intent", "0x002B TBACScopeOAuthMismatch: intent"},
      {"abc", "0x002B TBACScopeOAuthMismatch: abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(jit_rejection_reason(c.jit), c.agent) << c.jit;
}

}  // namespace
}  // namespace vesk_assembler
