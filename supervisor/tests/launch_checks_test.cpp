// The launch's refusals of principal uids and registration settings, with
// the texts an operator reads after "graph launch failed: ".
#include "supervisor/launch_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace launch_checks_test {

namespace g = vesk_supervisor::graph;
using Kind = vesk_supervisor::error::SupervisorError::Kind;

// Both ends of the band, 60000 and 64999, are tried, and so is the first uid outside each end.
// 59999 and 65000 get past the band check and fail at the account lookup, so the test needs a host
// with no passwd entry for either.
TEST(LaunchChecks, ControlPlaneUidRootTheBandAndUnknownAccountsAreRefused) {
  const std::pair<std::uint32_t, std::string> refused[] = {
      {0, "control_plane_uid = 0 names root"},
      {60000, "control_plane_uid = 60000 is inside the reserved per-agent principal band [60000, 64999]."},
      {64999, "control_plane_uid = 64999 is inside the reserved per-agent principal band [60000, 64999]."},
      {59999, "control_plane_uid = 59999 has no passwd entry on this host."},
      {65000, "control_plane_uid = 65000 has no passwd entry on this host."},
  };
  // Only the start of each text is compared, so advice that follows these sentences may be
  // reworded without touching the table.
  for (const auto& [uid, start] : refused) {
    auto r = g::validate_control_plane_uid(uid);
    ASSERT_FALSE(r) << uid;
    EXPECT_EQ(r.error().kind(), Kind::ConfigInvalid);
    EXPECT_TRUE(r.error().text().starts_with("Configuration validation failed: " + start)) << r.error().text();
  }
  // An existing account passes with its login name (uid 0 aside, every host
  // has at least the nobody-like accounts; the test host has "daemon" = 1).
  auto daemon = g::validate_control_plane_uid(1);
  ASSERT_TRUE(daemon) << daemon.error().text();
  EXPECT_FALSE(daemon->empty());
}

// A uid given as nullopt stays unset. subject_user_id is filled in because validate_registration
// refuses an agent without one.
vesk_supervisor::config::AgentConfig agent(std::string id, std::optional<std::uint32_t> cred,
                                           std::optional<std::uint32_t> llm) {
  vesk_supervisor::config::AgentConfig a;
  a.agent_id = std::move(id);
  a.cred_uid = cred;
  a.llm_uid = llm;
  a.subject_user_id = "u1";
  return a;
}

TEST(LaunchChecks, ConfiguredUidsAreDistinctAcrossAndWithinAgents) {
  const std::string tail =
      ". Two agents on one OS principal means each can pass the other's unseal SO_PEERCRED gate. Every per-agent "
      "principal must be distinct.";
  // Within one agent the clash is named as cred_uid first, then llm_uid.
  auto same_agent = g::validate_uid_distinctness({agent("a1", 5000, 5000)});
  ASSERT_FALSE(same_agent);
  EXPECT_EQ(same_agent.error().text(),
            "Configuration validation failed: agents a1 (cred_uid) and a1 (llm_uid) both declare uid 5000" + tail);
  // Both fields of every agent are compared with one another: a1's llm_uid meets a2's cred_uid at
  // 5001, and the earlier agent is named first.
  auto across = g::validate_uid_distinctness({agent("a1", std::nullopt, 5001), agent("a2", 5001, std::nullopt)});
  ASSERT_FALSE(across);
  EXPECT_EQ(across.error().text(),
            "Configuration validation failed: agents a1 (llm_uid) and a2 (cred_uid) both declare uid 5001" + tail);
  // The four unset uids do not count as equal to one another.
  EXPECT_TRUE(g::validate_uid_distinctness({agent("a1", 5000, 5001), agent("a2", std::nullopt, std::nullopt),
                                            agent("a3", std::nullopt, std::nullopt)}));
}

TEST(LaunchChecks, RegistrationSettingsAreCheckedInOrder) {
  // 64 hex digits make the 32 bytes a verify key must have.
  const std::string key(64, 'a');
  vesk_supervisor::config::RegistrationConfig good;
  good.auth_server_url = "https://as.example";
  good.admin_authenticator_url = "https://admin.example";
  good.pinned_as_verify_keys_hex = {key};
  struct Row {
    std::function<void(vesk_supervisor::config::RegistrationConfig&, std::vector<vesk_supervisor::config::AgentConfig>&)> change;
    std::string text;
  };
  // A key is decoded before its length is judged. The empty string is valid hex of 0 bytes, so it
  // fails on length. In the two-key row the good digits fill positions 0 to 63, so the first 'z'
  // is at 64, and the hex error is the one reported, with the index of the second key.
  const Row rows[] = {
      {[](auto& r, auto&) { r.auth_server_url.clear(); }, "registration.auth_server_url is empty"},
      {[](auto& r, auto&) { r.admin_authenticator_url.clear(); }, "registration.admin_authenticator_url is empty"},
      {[](auto& r, auto&) { r.pinned_as_verify_keys_hex.clear(); },
       "registration.pinned_as_verify_keys_hex must contain at least one hex value"},
      {[](auto& r, auto&) { r.pinned_as_verify_keys_hex = {"abc"}; },
       "registration.pinned_as_verify_keys_hex[0] is not valid hex: Odd number of digits"},
      {[](auto& r, auto&) { r.pinned_as_verify_keys_hex = {""}; },
       "registration.pinned_as_verify_keys_hex[0] must be 32 bytes, got 0"},
      {[&](auto& r, auto&) { r.pinned_as_verify_keys_hex = {key, key + "zz"}; },
       "registration.pinned_as_verify_keys_hex[1] is not valid hex: Invalid character 'z' at position 64"},
      {[](auto& r, auto&) { r.policy_verify_key_hex = "00"; }, "registration.policy_verify_key_hex must be 32 bytes, got 1"},
      {[](auto&, auto& agents) { agents[1].subject_user_id = ""; },
       "agent a2 is missing subject_user_id while registration is enabled"},
  };
  for (const auto& row : rows) {
    // Settings and agents are made anew for each row, so that one row's change cannot cause the
    // next row's refusal. Two agents are needed because the last row alters agents[1].
    auto reg = good;
    std::vector agents{agent("a1", std::nullopt, std::nullopt), agent("a2", std::nullopt, std::nullopt)};
    row.change(reg, agents);
    auto r = g::validate_registration(reg, agents);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().text(), "Configuration validation failed: " + row.text);
  }
  // The base settings pass when nothing is changed.
  std::vector agents{agent("a1", std::nullopt, std::nullopt)};
  EXPECT_TRUE(g::validate_registration(good, agents));
}

// The pair is written with the uuid in lower case and without dashes, whatever the case it was
// parsed from. The second check expects the agents whose flag is false, in the order given.
TEST(LaunchChecks, PeerPairsAndManagerEnrolledAgents) {
  auto uuid = brelk::Uuid::parse("0123456789abcdef0123456789ABCDEF");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(g::orch_peer_uid_pair(*uuid, 60001), "0123456789abcdef0123456789abcdef:60001");
  EXPECT_EQ(g::manager_enrollment_unreachable({{"a1", false}, {"a2", true}, {"a3", false}}),
            (std::vector<std::string>{"a1", "a3"}));
}

}  // namespace launch_checks_test
