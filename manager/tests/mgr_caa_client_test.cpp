/*
 * Checks how the CAA client reads answers, loads trust anchors and decides which URLs it will post
 * to. The first test feeds a status and a body straight to read_answer, with no network. The
 * fixture tests build a config and from it a client; where an exchange is wanted, post runs enroll
 * to its end on the fixture's runtime against a local TestServer. They share one test PKI, so the
 * anchors file written in SetUp vouches for the certificate the TLS servers present.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "common/async_runtime.hpp"
#include "http/testing.hpp"
#include "manager/mgr/caa_client.hpp"
#include "temp_dir.hpp"

namespace brelk_manager::subcommands::manager::caa_client {
namespace {

using vesk_http::testing::Reply;
using vesk_http::testing::TestPki;
using vesk_http::testing::TestServer;

// Made on the first call and kept for the whole run. The anchors file and the server certificate
// must come from the same CA, so both are taken from this one object.
const TestPki& pki() {
  static TestPki p = TestPki::make();
  return p;
}

// 82 bytes long, which is why the case below that appends an x expects the error at column 83.
const std::string kSuccess = R"({"org_token":"OT","registration_nonce":"rn","expires_at":1893456000,"audit_id":17})";

// The 2xx statuses are read as the success record. Other statuses give a refusal when error_code
// and reason are both present, and otherwise a transport error that quotes the body. Unknown
// fields are skipped, and an array is taken in field order. Columns count from 1 and mark where
// reading stopped: with audit_id missing, the closing brace is byte 59; with expires_at given as
// "1", the closing quote is byte 60.
TEST(CaaAnswer, ReadingRules) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {201, kSuccess, ""},
      {299, R"({"extra":[1],"org_token":"OT","registration_nonce":"rn","expires_at":1,"audit_id":17})", ""},
      {200, R"(["OT","rn",1,17])", ""},
      {200, R"({"org_token":"OT","registration_nonce":"rn","expires_at":1})",
       "malformed CAA response: missing field `audit_id` at line 1 column 59"},
      {200, R"({"org_token":"OT","registration_nonce":"rn","expires_at":"1","audit_id":1})",
       "malformed CAA response: invalid type: string, expected i64 at line 1 column 60"},
      {200, R"({"org_token":"OT","registration_nonce":"rn","expires_at":1.5,"audit_id":1})",
       "malformed CAA response: invalid type: floating point `1.5`, expected i64 at line 1 column 60"},
      {200, kSuccess + "x", "malformed CAA response: trailing characters at line 1 column 83"},
      {403, R"({"error_code":"denied","reason":"not entitled"})", "CAA returned HTTP 403: denied (not entitled)"},
      {403, R"({"error_code":"denied","reason":"not entitled","audit_id":null})", "CAA returned HTTP 403: denied (not entitled)"},
      {400, R"({"error_code":"bad"})", "transport error: CAA returned HTTP 400 Bad Request with non-JSON body: {\"error_code\":\"bad\"}"},
      {502, "<html>down</html>", "transport error: CAA returned HTTP 502 Bad Gateway with non-JSON body: <html>down</html>"},
      {799, "\xff", "transport error: CAA returned HTTP 799 <unknown status code> with non-JSON body: \xef\xbf\xbd"},
      // The registry's phrases: none for codes it does not register.
      {444, "x", "transport error: CAA returned HTTP 444 <unknown status code> with non-JSON body: x"},
      {599, "x", "transport error: CAA returned HTTP 599 <unknown status code> with non-JSON body: x"},
      {425, "x", "transport error: CAA returned HTTP 425 Too Early with non-JSON body: x"},
      {103, "x", "transport error: CAA returned HTTP 103 Early Hints with non-JSON body: x"},
  };
  for (const auto& c : cases) {
    auto got = read_answer(c.status, c.body);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is called only
      // on a result that holds one.
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().text();
      EXPECT_EQ(got->org_token.view(), "OT");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // The audit id is kept as a field for the caller but stays out of the text, which has the same
  // form as without it.
  auto with_id = read_answer(403, R"({"error_code":"denied","reason":"r","audit_id":17})");
  EXPECT_EQ(with_id.error().audit_id, 17);
  EXPECT_EQ(with_id.error().text(), "CAA returned HTTP 403: denied (r)");
}

class CaaClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = brelk::async::Runtime::start(2);
    ASSERT_TRUE(rt.has_value());
    runtime_.emplace(std::move(*rt));
    anchors_ = tmp_.path() / "anchors.pem";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a client opens it.
    std::ofstream(anchors_) << pki().ca.cert_pem;
  }
  // Builds a new client on each call, so the anchors setting takes effect per call. A failed build
  // and a failed exchange come back through the same error type. block_on returns only after
  // enroll has finished, so client and req can live in this stack frame.
  std::expected<EnrollSuccess, CaaClientError> post(const std::string& url, std::optional<std::filesystem::path> anchors) {
    config::ManagerConfig cfg;
    cfg.caa_enrollment_url = url;
    cfg.caa_trust_anchor_path = anchors;
    auto client = CaaClient::from_config(cfg);
    if (!client) return std::unexpected(client.error());
    EnrollRequest req;
    req.id_token = "h.p.s";
    req.agent_class = "crewai-worker";
    req.hostname = "h1";
    req.agent_public_key = std::string(64, 'a');
    req.pop_signature = std::string(128, 'b');
    return runtime_->block_on(client->enroll(req));
  }
  test_support::TempDir tmp_{"mgr-caa"};
  std::filesystem::path anchors_;
  // Optional because start can fail and therefore runs in SetUp, where that can be asserted.
  // Declared last, the runtime is destroyed before the temporary directory.
  std::optional<brelk::async::Runtime> runtime_;
};

TEST_F(CaaClientTls, PostsTheCompactBodyToTheUrlAsConfigured) {
  TestServer server(pki().localhost);
  server.route("POST", "/v1/enroll", [](const auto&) { return Reply(201, {{"Content-Type", "application/json"}}, kSuccess); });
  // The query has to reach the server unchanged, although the route is registered by its path
  // alone.
  auto got = post(server.base_url() + "/v1/enroll?x=1", anchors_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->audit_id, 17);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/enroll?x=1");
  EXPECT_EQ(reqs[0].header("User-Agent"), "vesk-manager/0.11.8");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Compared as bytes, so field order and the absence of whitespace are part of what is tested.
  EXPECT_EQ(reqs[0].body, R"({"id_token":"h.p.s","agent_class":"crewai-worker","hostname":"h1","agent_public_key":")" +
                              std::string(64, 'a') + R"(","pop_signature":")" + std::string(128, 'b') + "\"}");
}

TEST_F(CaaClientTls, TrustAnchorsReplaceTheDefaultRoots) {
  TestServer server(pki().localhost);
  server.route("POST", "/e", [](const auto&) { return Reply(200, {}, kSuccess); });
  // Without anchors the test CA is unknown.
  auto untrusted = post(server.base_url() + "/e", std::nullopt);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().text().starts_with("transport error: ")) << untrusted.error().text();
  // A PEM without certificates leaves no root at all.
  const auto empty = tmp_.path() / "empty.pem";
  std::ofstream(empty) << "nothing here\n";
  auto none = post(server.base_url() + "/e", empty);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().text().starts_with("transport error: ")) << none.error().text();
  // A missing file is reported with its path and the system's reason, not under the transport
  // prefix of the two cases above.
  auto missing = post(server.base_url() + "/e", tmp_.path() / "nope.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "CAA trust anchor load failed at " + (tmp_.path() / "nope.pem").string() +
                                        ": No such file or directory (os error 2)");
  // None of the three attempts may get as far as a request, since the request carries the ID
  // token.
  EXPECT_EQ(server.requests().size(), 0u);
}

// The file is read by the client's own reader when the client is built: a
// block it cannot read fails the build, before the device flow and the
// authenticator's prepare run for an exchange that could only fail.
TEST_F(CaaClientTls, ABlockTheClientCannotReadFailsTheBuild) {
  for (const auto& c : vesk_http::testing::pem_bundle_cases(pki())) {
    const auto file = tmp_.path() / "bundle.pem";
    // The cases share one path, so the earlier bundle has to be cut off; blocks left over from it
    // would change the case.
    std::ofstream(file, std::ios::trunc) << c.pem;
    config::ManagerConfig cfg;
    // Only from_config runs in this test and nothing is posted, so no server has to listen here.
    cfg.caa_enrollment_url = "https://localhost:1/e";
    cfg.caa_trust_anchor_path = file;
    auto client = CaaClient::from_config(cfg);
    if (c.readable) {
      EXPECT_TRUE(client.has_value()) << c.name << ": " << client.error().text();
      continue;
    }
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().kind, CaaClientError::Kind::Transport) << c.name;
    EXPECT_TRUE(client.error().text().starts_with("transport error: could not read the extra root certificates: "))
        << c.name << ": " << client.error().text();
  }
}

TEST_F(CaaClientTls, PlainHttpOnlyToLoopbackByItsText) {
  TestServer plain;
  plain.route("POST", "/e", [](const auto&) { return Reply(200, {}, kSuccess); });
  const std::string port = std::to_string(plain.port());
  EXPECT_TRUE(post("http://127.0.0.1:" + port + "/e", std::nullopt).has_value());
  EXPECT_TRUE(post("http://localhost:" + port + "/e", std::nullopt).has_value());
  auto refused = post("http://127.0.0.2:" + port + "/e", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("transport error: refusing plain http://")) << refused.error().text();
}

}  // namespace
}  // namespace brelk_manager::subcommands::manager::caa_client
