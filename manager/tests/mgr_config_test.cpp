/*
 * Checks how ManagerConfig::from_env turns environment variables into a config or a refusal. A
 * test starts with the names in kAllVars cleared, calls base() for a small accepted set and then
 * changes single variables. Covered are the URL scheme rules, the order in which refusals are
 * reported, the fallback from current to older variable names, and the defaults for scope, state
 * directory and socket path. The process environment is shared by all cases, so a loop over cases
 * has to undo what the previous one set.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "env_guard.hpp"
#include "manager/mgr/config.hpp"

namespace brelk_manager::subcommands::manager::config {
namespace {

// Seven settings in three spellings each, then three retired variables and XDG_DATA_HOME, 25 names
// in all. A name that from_env reads but this list lacks would let the environment of the machine
// running the tests change their outcome.
const char* const kAllVars[] = {
    "BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", "BRELK_MANAGER_CAA_ENROLLMENT_URL", "VESK_MANAGER_CAA_ENROLLMENT_URL",
    "BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", "BRELK_MANAGER_OIDC_DISCOVERY_URL", "VESK_MANAGER_OIDC_DISCOVERY_URL",
    "BRELK_AGENT_MANAGER_OIDC_CLIENT_ID",     "BRELK_MANAGER_OIDC_CLIENT_ID",     "VESK_MANAGER_OIDC_CLIENT_ID",
    "BRELK_AGENT_MANAGER_OIDC_SCOPE",         "BRELK_MANAGER_OIDC_SCOPE",         "VESK_MANAGER_OIDC_SCOPE",
    "BRELK_AGENT_MANAGER_STATE_DIR",          "BRELK_MANAGER_STATE_DIR",          "VESK_MANAGER_STATE_DIR",
    "BRELK_AGENT_MANAGER_CAA_TRUST_ANCHOR_PATH", "BRELK_MANAGER_CAA_TRUST_ANCHOR_PATH",
    "VESK_MANAGER_CAA_TRUST_ANCHOR_PATH",     "BRELK_AGENT_MANAGER_IPC_SOCKET_PATH", "BRELK_MANAGER_IPC_SOCKET_PATH",
    "VESK_MANAGER_IPC_SOCKET_PATH",           "VESK_MANAGER_MTLS_CERT_PATH",      "VESK_MANAGER_MTLS_KEY_PATH",
    "VESK_MANAGER_IPC_LISTEN_ADDR",           "XDG_DATA_HOME",
};

class ManagerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kAllVars) env_.unset(v);
  }
  // These four are enough for acceptance; scope, trust anchor and socket path may be left out.
  // Call it before a case's own changes, because it overwrites these names.
  void base() {
    env_.set("BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", "https://caa.example/v1/enroll");
    env_.set("BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", "https://idp.example/.well-known/openid-configuration");
    env_.set("BRELK_AGENT_MANAGER_OIDC_CLIENT_ID", "cli");
    env_.set("BRELK_AGENT_MANAGER_STATE_DIR", "/var/x/state");
  }
  // Folds both outcomes into one string, so a single table column can expect either a refusal text
  // or acceptance.
  std::string refusal() {
    auto c = ManagerConfig::from_env();
    return c ? std::string("<accepted>") : c.error().text();
  }
  test_support::EnvGuard env_;
};

TEST_F(ManagerConfigTest, EnrollmentUrlSchemeRule) {
  const std::string bad =
      "environment variable BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL has invalid value \"{}\": must be https:// (or "
      "loopback http:// for local dev)";
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"https://caa.example/v1/enroll", true},
      {"http://localhost:8443/v1/enroll", true},
      {"http://127.0.0.1:9/x", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:80/x", false},
      {"HTTP://localhost/x", false},
      {"http://127.0.0.2/x", false},
      {"ftp://caa.example/", false},
      // A text prefix is not a host: each of these posts to a remote host.
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost:x@evil.example/", false},
      {"http://localhost@evil.example/", false},
  };
  for (const auto& c : cases) {
    base();
    env_.set("BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", c.url);
    auto got = ManagerConfig::from_env();
    EXPECT_EQ(got.has_value(), c.accepted) << c.url;
    // When a bad URL is accepted by mistake, the line above reports it and there is no error to
    // read, so both conditions are needed.
    if (!c.accepted && !got) {
      std::string want = bad;
      want.replace(want.find("{}"), 2, c.url);
      EXPECT_EQ(got.error().text(), want);
    }
  }
}

TEST_F(ManagerConfigTest, RefusalsInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    std::string text;
  } cases[] = {
      {{}, {"BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL"},
       "environment variable BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL is required but not set"},
      // The URL check comes before the retired variables.
      {{{"VESK_MANAGER_MTLS_CERT_PATH", "/x"}}, {"BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL"},
       "environment variable BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL is required but not set"},
      {{{"VESK_MANAGER_MTLS_KEY_PATH", "/secret/key.pem"}},
       {},
       "environment variable VESK_MANAGER_MTLS_KEY_PATH has invalid value \"<set>\": mTLS to the CAA was removed; the "
       "manager uses the OIDC device-flow grant. Unset this and set BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL + "
       "BRELK_AGENT_MANAGER_OIDC_CLIENT_ID."},
      {{{"VESK_MANAGER_IPC_LISTEN_ADDR", "127.0.0.1:9"}},
       {},
       "environment variable VESK_MANAGER_IPC_LISTEN_ADDR has invalid value \"<set>\": the provision IPC is no longer "
       "loopback TCP (#76); it is a Unix socket. Unset this and use BRELK_AGENT_MANAGER_IPC_SOCKET_PATH to override "
       "the path."},
      {{{"VESK_MANAGER_MTLS_CERT_PATH", ""}}, {}, "<accepted>"},
      {{}, {"BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", "BRELK_AGENT_MANAGER_OIDC_CLIENT_ID"},
       "no credential configured: set BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL + BRELK_AGENT_MANAGER_OIDC_CLIENT_ID"},
      {{}, {"BRELK_AGENT_MANAGER_OIDC_CLIENT_ID"},
       "environment variable BRELK_AGENT_MANAGER_OIDC_CLIENT_ID is required but not set"},
      {{{"BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", "http://localhost/.well-known"}},
       {},
       "environment variable BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL has invalid value \"http://localhost/.well-known\": "
       "must be https://"},
      {{{"HOME", ""}}, {"BRELK_AGENT_MANAGER_STATE_DIR"}, "<home>"},
  };
  for (const auto& c : cases) {
    // SetUp clears the names once per test, not per row, so whatever the previous row set is
    // removed here.
    for (const char* v : kAllVars) env_.unset(v);
    base();
    for (const auto& [k, v] : c.set) env_.set(k, v);
    // Unsetting comes last, because most of the names removed here were just set by base().
    for (const auto& k : c.unset) env_.unset(k);
    // The home directory differs between machines, so this row is a marker and not a text to
    // compare. HOME is not in kAllVars and the reset above leaves it empty, which is harmless only
    // as long as this row stays last.
    if (c.text == "<home>") {
      // Without HOME the account database still names a home; only check
      // that the default lands under it.
      auto got = ManagerConfig::from_env();
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->state_dir.string().ends_with("/.local/share/vesk-manager")) << got->state_dir;
      continue;
    }
    EXPECT_EQ(refusal(), c.text);
  }
}

TEST_F(ManagerConfigTest, RenamedNamesDefaultsAndWarnings) {
  base();
  // An empty value counts as unset, so the lookup moves on to the older spellings. BRELK_MANAGER_
  // is tried before VESK_MANAGER_, hence from-brelk below.
  env_.set("BRELK_AGENT_MANAGER_OIDC_CLIENT_ID", "");
  env_.set("BRELK_MANAGER_OIDC_CLIENT_ID", "from-brelk");
  env_.set("VESK_MANAGER_OIDC_CLIENT_ID", "from-vesk");
  // The current name wins over this one, and an older name that is passed over gives no warning.
  // That leaves one warning in all, the one for the client ID.
  env_.set("VESK_MANAGER_OIDC_SCOPE", "openid");
  env_.set("BRELK_AGENT_MANAGER_OIDC_SCOPE", "openid email");
  // Has to exist before from_env runs, since the warning is logged during that call.
  brelk::log::Capture logs;
  auto c = ManagerConfig::from_env();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->credential_mode.client_id, "from-brelk");
  EXPECT_EQ(c->credential_mode.scope, "openid email");
  EXPECT_EQ(c->ipc_socket_path, "/var/x/state/provision.sock");
  EXPECT_FALSE(c->caa_trust_anchor_path.has_value());
  auto warned = logs.find(
      "manager config read from a deprecated variable name; re-provision this host. All pre-rename spellings are "
      "accepted for the migration window only");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].get("deprecated"), "BRELK_MANAGER_OIDC_CLIENT_ID");
  EXPECT_EQ(warned[0].get("replacement"), "BRELK_AGENT_MANAGER_OIDC_CLIENT_ID");

  // With scope and state directory unset in all spellings, the defaults apply. XDG_DATA_HOME
  // supplies the base, and the socket path follows the state directory: /data/home gives
  // /data/home/vesk-manager, and the socket is provision.sock inside it.
  env_.unset("BRELK_AGENT_MANAGER_OIDC_SCOPE");
  env_.unset("VESK_MANAGER_OIDC_SCOPE");
  env_.unset("BRELK_AGENT_MANAGER_STATE_DIR");
  env_.set("XDG_DATA_HOME", "/data/home");
  c = ManagerConfig::from_env();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->credential_mode.scope, "openid email profile");
  EXPECT_EQ(c->state_dir, "/data/home/vesk-manager");
  EXPECT_EQ(c->ipc_socket_path, "/data/home/vesk-manager/provision.sock");
}

}  // namespace
}  // namespace brelk_manager::subcommands::manager::config
