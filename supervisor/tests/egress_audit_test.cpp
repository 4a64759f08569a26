// The decision audit: the per-agent budget and its late warning, the egress
// sink's variables (a URL that merely mentions localhost is refused), and a
// real collector receiving a refused peer's record.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/env_snapshot.hpp"
#include "common/log.hpp"
#include "console_sink/console_sink.hpp"
#include "http/testing.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"
#include "supervisor/egress_broker.hpp"

namespace egress_audit_test {

namespace eb = vesk_supervisor::egress_broker;
using namespace std::chrono_literals;

// A record that lacks agent_id compares unequal to the name, so it is not counted for anyone.
std::size_t decisions_for(const brelk::log::Capture& cap, const std::string& agent) {
  std::size_t n = 0;
  for (const auto& e : cap.find("egress broker decision")) n += e.get("agent_id") == agent ? 1 : 0;
  return n;
}

TEST(EgressAudit, BudgetOf500PerSecondPerAgentWithALateSuppressionWarning) {
  brelk::log::Capture cap;
  // Read before the first audit call, so the elapsed time checked below is never shorter than the
  // time since the window opened.
  const auto opened = std::chrono::steady_clock::now();
  // One call more than the budget: 500 records are logged and the 501st is held back, which is the
  // "1" the late warning reports.
  for (int i = 0; i < 501; ++i) eb::audit("burst", 7, "h.example", 443, 3, "deny", "host_not_in_policy", std::nullopt);
  // Exactly the budget, sent after burst has used up its own. If the two shared one budget, calm
  // would show fewer than 500 records.
  for (int i = 0; i < 500; ++i) eb::audit("calm", 7, "h.example", 443, 3, "deny", "host_not_in_policy", std::nullopt);
  // The budget's window is one second: a machine too loaded to log the
  // burst well inside it cannot tell this test anything (a skip, not a fault).
  if (std::chrono::steady_clock::now() - opened >= 900ms) GTEST_SKIP() << "too slow to test a one-second window";
  EXPECT_EQ(decisions_for(cap, "burst"), 500u);
  EXPECT_EQ(decisions_for(cap, "calm"), 500u) << "agents are budgeted separately";
  const char* warning =
      "audit record budget exceeded in the last window — records suppressed, not individually logged";
  EXPECT_TRUE(cap.find(warning).empty()) << "reported only when the next window opens";

  // Counted from before the first record, so 1100 ms leaves about 100 ms for the small gap between
  // that reading and the window's real opening.
  std::this_thread::sleep_until(opened + 1100ms);
  // Drops the thousand earlier records, because the checks below pick events by position.
  cap.clear();
  // This one call yields two events in a fixed order: first the summary of the window that has
  // ended, then its own decision.
  eb::audit("burst", 7, "h.example", 443, 3, "allow", "relay_started",
            boost::asio::ip::make_address("192.0.2.10"));
  auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, warning);
  EXPECT_EQ(events[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(events[0].target, "vesk.audit.security");
  EXPECT_EQ(events[0].get("event"), "egress_broker.audit_budget_exceeded");
  EXPECT_EQ(events[0].get("agent_id"), "burst");
  EXPECT_EQ(events[0].get("suppressed"), "1");
  EXPECT_EQ(events[0].get("budget"), "500");
  EXPECT_EQ(events[1].message, "egress broker decision");
  EXPECT_EQ(events[1].get("event"), "egress_broker.decision");
  EXPECT_EQ(events[1].get("resolved_ip"), "192.0.2.10");
}

// Each row gets a fresh environment and a fresh capture, so a message logged for one row cannot
// satisfy the check of another.
TEST(EgressAudit, SinkVariablesAcceptOnlyHttpsOrAParsedLoopbackHost) {
  using vesk_mcp_attach_proxy::denial_sink::target_from;
  const std::string not_https =
      "egress decision sink DISABLED: VESK_EGRESS_SINK_URL is not https. Records will be logged locally only.";
  const std::string together =
      "egress decision sink DISABLED: VESK_EGRESS_SINK_URL and VESK_EGRESS_SINK_TOKEN must be set together; records "
      "will be logged locally only";
  const std::string unset =
      "egress decision sink not configured; records are logged locally only (set VESK_EGRESS_SINK_URL + "
      "VESK_EGRESS_SINK_TOKEN to forward them)";
  struct Row {
    const char* url;    // nullptr: unset
    const char* token;  // nullptr: unset
    bool enabled;
    std::string line;   // the refusal's message; empty when enabled
  };
  // The refused http rows put a loopback name in the path, in the query and at the front of a
  // longer host name. A substring or prefix test would let them through; only comparing the parsed
  // host refuses them. The blank URL with a token gets the "must be set together" message, so a
  // value of spaces counts as unset.
  const Row rows[] = {
      {"https://collector.example/ingest", "t", true, ""},
      {"http://localhost:9/ingest", "t", true, ""},
      {"http://127.0.0.1:9/ingest", "t", true, ""},
      {"http://collector.example/localhost", "t", false, not_https},
      {"http://collector.example/?h=127.0.0.1", "t", false, not_https},
      {"http://localhost.evil.example/ingest", "t", false, not_https},
      {"http://collector.example/ingest", "t", false, not_https},
      {"https://collector.example/ingest", nullptr, false, together},
      {"   ", "t", false, together},
      {nullptr, nullptr, false, unset},
  };
  for (const auto& row : rows) {
    brelk::env::Snapshot env;
    // A null pointer leaves the variable out altogether, which keeps "unset" distinct from the row
    // whose value is only spaces.
    if (row.url) env.set(eb::kSinkUrlVar, row.url);
    if (row.token) env.set(eb::kSinkTokenVar, row.token);
    brelk::log::Capture cap;
    auto target = target_from(env, eb::kSinkUrlVar, eb::kSinkTokenVar, eb::kSinkLabel);
    EXPECT_EQ(target.has_value(), row.enabled) << (row.url ? row.url : "(unset)");
    if (!row.line.empty()) {
      // Exactly one line is expected, so a refusal logged twice fails as well as one that is
      // missing or worded differently.
      EXPECT_EQ(cap.find(row.line).size(), 1u) << (row.url ? row.url : "(unset)");
    }
  }
}

TEST(EgressAudit, CollectorReceivesTheRefusedPeersRecordWithTheToken) {
  if (eb::console_sink_installed()) GTEST_SKIP() << "an earlier test in this process installed the egress sink";
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  vesk_http::testing::TestServer collector;
  collector.route("POST", "/ingest", [](auto&) { return vesk_http::testing::Reply{204, {}, ""}; });
  const std::string url = collector.base_url() + "/ingest";
  auto settings = std::make_shared<const brelk::env::Snapshot>(
      brelk::env::Snapshot{{eb::kSinkUrlVar, url}, {eb::kSinkTokenVar, "ingest-token-1"}});

  // The broker admits another uid than ours: our connection is the refused
  // peer (reachable because the tests run as root, or refused by the kernel).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to reach a socket owned by another uid";
  brelk::log::Capture cap;
  const std::string path = root / "egress-broker.sock";
  // The lanes are empty and the resolver is null because the connection ends at the uid check,
  // before a host is read or looked up.
  auto broker = eb::start(test_support::shared_runtime().executor(),
                          eb::BrokerSettings{path, "a1", ::geteuid() + 4242, {}, nullptr, settings});
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  // Past the upload task's first (immediate) tick, as the sink's own tests
  // do: a record queued at that very instant can be refused as "queue full".
  std::this_thread::sleep_for(1s);
  // Nothing is sent on this connection. Connecting alone must produce the record, which is why the
  // expected body has an empty host and zero for port and atyp.
  const int fd = test_support::connect_to(path);
  ASSERT_GE(fd, 0);

  // The deadline only ends the wait; whether the upload arrived is decided by the size check
  // further down.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (collector.requests().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  ::close(fd);
  auto seen = collector.requests();
  // Gathers the log messages with their error fields, so that a failed upload shows its cause in
  // the assertion output.
  std::string lines;
  for (const auto& e : cap.events()) lines += e.message + (e.get("error") ? " " + *e.get("error") : "") + "\n";
  ASSERT_EQ(seen.size(), 1u) << lines;
  EXPECT_EQ(seen[0].header("x-brelk-ingest-token"), "ingest-token-1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The whole body has to match, so a second event, an extra field or a changed field order fails.
  // Thirteen digits fit a time in milliseconds, where one in seconds would have ten. credUid is 0
  // because the test gets this far only as root.
  const std::regex want(
      R"(\{"events":\[\{"occurredAtMs":[0-9]{13},"agentId":"a1","credUid":0,"requestedHost":"","port":0,"atyp":0,)"
      R"("decision":"deny","reason":"peer_uid_mismatch","resolvedIp":null\}\]\})");
  EXPECT_TRUE(std::regex_match(seen[0].body, want)) << seen[0].body;
}

}  // namespace egress_audit_test
