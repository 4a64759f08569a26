// `brelk-manager enroll` signing in through the OIDC device flow of a real
// OpenID provider (npm oidc-provider over TLS on 127.0.0.1, trusted through
// SSL_CERT_FILE), the user approving or refusing the code on the provider's
// own pages; the enrollment endpoint and the authenticator are stand-ins.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/file_read.hpp"
#include "crypto_core/aead.hpp"
#include "daemon.hpp"
#include "http/testing.hpp"
#include "oidc_provider.hpp"
#include "process.hpp"
#include "scripted_authenticator.hpp"
#include "socket_root.hpp"
#include "temp_dir.hpp"
#include "typed_frame.hpp"

namespace manager_device_flow_test {

using namespace std::chrono_literals;
using test_support::typed_frame;
using vesk_http::testing::Reply;

// The certificates are made on the first call and then shared by the whole process. The CA that
// SetUp writes to ca.pem must belong to the same set as the localhost certificate served by caa_
// and by the provider; with a second set the manager could not verify either server.
const vesk_http::testing::TestPki& pki() {
  static auto p = vesk_http::testing::TestPki::make();
  return p;
}

// A public client: it authenticates with no secret and has no redirect URI, so the device grant is
// its only way to sign in. The client_id must match the one options() gives the manager, and it
// comes back as the token's aud. The refresh grant goes with the second record the first test
// expects in the store.
const std::string kDeviceClient =
    R"({"client_id":"brelk-cli","token_endpoint_auth_method":"none","response_types":[],"redirect_uris":[],)"
    R"("grant_types":["urn:ietf:params:oauth:grant-type:device_code","refresh_token"]})";

// Decodes the part between the first two dots without checking the signature. For "h.p.s" the dots
// are at 1 and 3, so one character is taken from offset 2. Text that does not decode gives an
// empty string, which the caller's JSON parse then rejects.
std::string payload_of(const std::string& jwt) {
  const auto a = jwt.find('.');
  const auto b = jwt.find('.', a + 1);
  auto bytes = brelk::codec::base64url_decode(std::string_view(jwt).substr(a + 1, b - a - 1));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The encrypted-file token store opened with its own key file: kind,
// account and plaintext of each record.
std::vector<std::array<std::string, 3>> open_store(const std::filesystem::path& state) {
  std::vector<std::array<std::string, 3>> out;
  auto key = brelk::read_whole_file(state / ".keystore.key", UINT64_MAX);
  // A store that cannot be read is taken as "{}": its "records" is then null, the loop runs zero
  // times and the result is empty.
  auto doc = nlohmann::json::parse(brelk::read_whole_file(state / ".keystore", UINT64_MAX).value_or("{}"));
  // The key file holds the raw key bytes. The fixed 32-byte span below needs exactly that length,
  // so any other size ends here.
  if (!key || key->size() != 32) return out;
  for (const auto& r : doc["records"]) {
    auto ct = brelk::codec::base64_decode(r["ciphertext_b64"].get<std::string>());
    auto nonce = brelk::codec::base64_decode(r["nonce_b64"].get<std::string>());
    // One bad record discards the whole result, so a caller that counts records fails instead of
    // comparing a partial list.
    if (!ct || !nonce || nonce->size() != 12) return {};
    auto plain = qk_crypto_core::aead::decrypt(
        std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(key->data()), 32),
        std::span<const std::uint8_t, 12>(nonce->data(), 12), *ct, {});
    if (!plain) return {};
    // The plaintext is copied because the decrypted buffer goes away at the end of this iteration.
    out.push_back({r["kind"].get<std::string>(), r["account"].get<std::string>(), std::string(plain->view())});
  }
  return out;
}

// Each test gets its own state directory, socket path and enrollment server. The provider and the
// authenticator are created in the test bodies, because the tests decide how long each of them
// lives.
class ManagerDeviceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a host without such a directory
    // reports a skip, not a failure.
    if (!sockets_.ok()) GTEST_SKIP() << "no private directory chain for test sockets";
    // Each temporary stream closes at the end of its statement, so the files are complete before a
    // child process opens them.
    std::ofstream(tmp_.path() / "ca.pem") << pki().ca.cert_pem;
    std::ofstream(tmp_.path() / "idp.pem") << pki().localhost.cert_pem;
    std::ofstream(tmp_.path() / "idp.key") << pki().localhost.key_pem;
    std::filesystem::create_directory(tmp_.path() / "empty-path");
    // The reply is the same whatever token is posted; the tests judge the token afterwards from
    // caa_.requests().
    caa_.route("POST", "/v1/enroll", [](const auto&) {
      return Reply(201, {{"Content-Type", "application/json"}},
                   R"({"org_token":"ORG","registration_nonce":"rn-1","expires_at":1893456000,"audit_id":17})");
    });
  }

  // The discovery URL is a parameter because the provider's address is known only once it runs,
  // and the first test later needs that address after the provider has stopped.
  test_support::ProcessOptions options(const std::string& discovery_url) {
    test_support::ProcessOptions o;
    o.env = {{"BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", caa_.base_url() + "/v1/enroll"},
             {"BRELK_AGENT_MANAGER_CAA_TRUST_ANCHOR_PATH", ca()},
             {"BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", discovery_url},
             {"BRELK_AGENT_MANAGER_OIDC_CLIENT_ID", "brelk-cli"},
             {"BRELK_AGENT_MANAGER_STATE_DIR", state_.string()},
             {"SSL_CERT_FILE", ca()},
             // No browser opener to find: the user is the scripted browser.
             {"PATH", (tmp_.path() / "empty-path").string()},
             {"VESK_MANAGER_AGENT_CONTROL_SOCK", sock_},
             {"VESK_MANAGER_CAA_ORG_ID", "org1"},
             {"VESK_MANAGER_SUBJECT_USER_ID", "alice@example.com"},
             {"VESK_MANAGER_TOKEN_STORE", "file"}};
    // Removed so that the host's own log setting or certificate directory cannot change the
    // outcome.
    o.unset = {"VESK_LOG", "SSL_CERT_DIR"};
    return o;
  }

  // Waits for the instruction block, checks it, and answers as the user.
  // The block's user code.
  std::string answer_prompt(test_support::Daemon& mgr, const test_support::OidcProvider& idp, bool approve) {
    // Fatal gtest assertions need a function returning void, so failures here are recorded and an
    // empty code is returned; the caller goes on to its own exit check.
    if (!mgr.wait_for_line("Waiting for sign-in...", 60s)) {
      ADD_FAILURE() << "no instruction block: " << mgr.err();
      return {};
    }
    // The match results point into this string, so it must outlive them.
    const std::string err = mgr.err();
    std::smatch m;
    static const std::regex code_re("And enter code:\n    ([A-Z]{4}-[A-Z]{4})\n");
    static const std::regex expiry_re("Code expires in ([0-9]+) seconds");
    if (!std::regex_search(err, m, code_re)) {
      ADD_FAILURE() << err;
      return {};
    }
    // Copied out before the next search reuses the match object.
    const std::string code = m[1];
    // If nothing matches, the group reads as an empty string and the check below fails.
    std::regex_search(err, m, expiry_re);
    const std::string expires = m[1];
    // A second may pass between the code being issued and the block being printed.
    EXPECT_TRUE(expires == "600" || expires == "599") << expires;
    const std::string rule(62, '=');
    // The block is compared as one string, so order, blank lines and indentation all count; just
    // the code, the expiry and the issuer vary.
    EXPECT_NE(err.find("\n" + rule + "\n  To finish enrolling this device, visit:\n    " + idp.issuer() +
                       "/device\n\n  And enter code:\n    " + code + "\n\n  Or open this complete URL directly:\n    " +
                       idp.issuer() + "/device?user_code=" + code + "\n\n  Code expires in " + expires +
                       " seconds. Waiting for sign-in...\n" + rule + "\n\n"),
              std::string::npos)
        << err;
    // The user name given here becomes the sub claim that the first test expects.
    auto outcome = test_support::OidcProvider::browse(ca(), idp.issuer() + "/device", "alice", approve, code);
    EXPECT_EQ(outcome.value("outcome", ""), approve ? "device-approved" : "device-denied") << outcome.dump();
    return code;
  }

  std::string ca() const { return (tmp_.path() / "ca.pem").string(); }
  std::string idp_cert() const { return (tmp_.path() / "idp.pem").string(); }
  std::string idp_key() const { return (tmp_.path() / "idp.key").string(); }

  // Answers the manager's first request, the prepare. The key and signature have the length of 32
  // and 64 bytes in hex.
  std::string agent_reply() const {
    return typed_frame(0x0D, R"({"agent_public_key":")" + std::string(64, 'a') + R"(","pop_signature":")" +
                                 std::string(128, 'b') + "\"}");
  }
  std::string registered_reply() const {
    return typed_frame(0x08, R"({"type":"Enrolled","client_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})");
  }

  test_support::TempDir tmp_{"mgr-device-e2e"};
  test_support::SocketRoot sockets_;
  std::string sock_ = sockets_ / "auth-control.sock";
  // The fixture does not create this directory; the manager does. It is built from tmp_, so it
  // must be declared after it.
  std::filesystem::path state_ = tmp_.path() / "state";
  vesk_http::testing::TestServer caa_{pki().localhost};
};

// Approved on the provider's pages: the session and both tokens are kept
// under the provider's issuer and the user's subject, and the next enroll
// uses the cached token without going back to the provider.
TEST_F(ManagerDeviceFlow, ApprovedCodeIsCachedAndReused) {
  // Kept outside the block because the provider ends with the block, while the cache checks and
  // the second run still need its issuer.
  std::string issuer;
  {
    test_support::OidcProvider idp(idp_cert(), idp_key(), {"--client", kDeviceClient, "--device-interval", "1"});
    issuer = idp.issuer();
    test_support::ScriptedAuthenticator auth(sock_, {agent_reply(), registered_reply()});
    test_support::Daemon mgr(e2e::manager_bin(), {"enroll", "crewai-worker", "--hostname", "h1"},
                             options(idp.discovery_url()));
    answer_prompt(mgr, idp, true);
    ASSERT_EQ(mgr.wait_exit(120s), 0) << mgr.err();
    EXPECT_TRUE(mgr.out().starts_with("Enrolled agent_class=crewai-worker for subject=alice under audit_id=17 "))
        << mgr.out();
  }
  auto posted = caa_.requests();
  ASSERT_EQ(posted.size(), 1u);
  const std::string id_token = nlohmann::json::parse(posted[0].body)["id_token"].get<std::string>();
  auto claims = nlohmann::json::parse(payload_of(id_token));
  EXPECT_EQ(claims["iss"], issuer);
  EXPECT_EQ(claims["sub"], "alice");
  EXPECT_EQ(claims["aud"], "brelk-cli");

  struct stat st {};
  ASSERT_EQ(::stat((state_ / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string session = *brelk::read_whole_file(state_ / "session.json", UINT64_MAX);
  // The match must cover the whole file, so field order, indentation and the missing final newline
  // are fixed; the two times may vary.
  static const std::regex session_re(
      "\\{\n  \"idp_issuer\": \"([^\"]*)\",\n  \"sub\": \"alice\",\n  \"id_token_exp\": \"([0-9T:-]+Z)\",\n"
      "  \"created_at\": \"[0-9T:.-]+Z\",\n  \"has_refresh_token\": true\n\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(session, m, session_re)) << session;
  EXPECT_EQ(m[1], issuer);

  auto records = open_store(state_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][0], "id_token");
  EXPECT_EQ(records[1][0], "refresh_token");
  for (const auto& r : records) EXPECT_EQ(r[1], issuer + "|alice");
  EXPECT_EQ(records[0][2], id_token);
  // The provider chooses this value, so the test can ask only that it is there.
  EXPECT_FALSE(records[1][2].empty());

  // The provider is gone: only the cache can answer (-v shows the INFO
  // line that says so).
  test_support::ScriptedAuthenticator auth(sock_, {agent_reply(), registered_reply()});
  test_support::Daemon again(e2e::manager_bin(), {"enroll", "crewai-worker", "--hostname", "h1", "-v"},
                             options(issuer + "/.well-known/openid-configuration"));
  ASSERT_EQ(again.wait_exit(120s), 0) << again.err();
  EXPECT_NE(again.err().find("reusing cached id_token"), std::string::npos) << again.err();
  EXPECT_EQ(again.err().find("To finish enrolling"), std::string::npos);
  posted = caa_.requests();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(posted[1].body)["id_token"], id_token);
}

// Aborted on the provider's confirmation page: the run fails with the
// denial, and nothing is cached.
TEST_F(ManagerDeviceFlow, RefusedCodeEndsTheRun) {
  // Nothing listens on the control socket in this test, so the denial must end the run before the
  // manager needs the authenticator.
  test_support::OidcProvider idp(idp_cert(), idp_key(), {"--client", kDeviceClient, "--device-interval", "1"});
  test_support::Daemon mgr(e2e::manager_bin(), {"enroll", "crewai-worker", "--hostname", "h1"},
                           options(idp.discovery_url()));
  answer_prompt(mgr, idp, false);
  ASSERT_EQ(mgr.wait_exit(120s), 1) << mgr.err();
  EXPECT_EQ(mgr.out(), "");
  EXPECT_NE(mgr.err().find("Error: device flow\n\nCaused by:\n    device-flow grant denied by user\n"), std::string::npos)
      << mgr.err();
  EXPECT_FALSE(std::filesystem::exists(state_ / "session.json"));
  // No token was posted, so no org token was minted either.
  EXPECT_TRUE(caa_.requests().empty());
}

}  // namespace manager_device_flow_test
