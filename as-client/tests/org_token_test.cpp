/*
 * Runs the organization token fetch, prekey fetch and agent registration against local TLS
 * servers, and feeds the token, UUID and identity metadata parsers directly. The network tests
 * start a server, register canned replies, run the client to completion, then compare its result
 * and the requests the server recorded. The error tables pin message text as well as failure, so
 * rewording a message breaks them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "as_client/metadata.hpp"
#include "as_client/org_token.hpp"
#include "as_client/registration.hpp"
#include "as_client/renewal.hpp"
#include "common/codec.hpp"
#include "support.hpp"

namespace vesk_auth {
namespace {

using as_client_test::run;
using org_token_client::OrgTokenRequest;
using vesk_http::testing::RecordedRequest;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;

std::string token_b64() { return brelk::codec::base64url_encode(as_client_test::org_token().encode()); }

TEST(OrgTokenFetch, PostsTheRequestAndDecodesTheToken) {
  TestServer server(as_client_test::pki().localhost);
  // The double slash is deliberate: the base URL is passed with a trailing slash and the client
  // appends its path without merging the two.
  server.route("POST", "//v1/admin/org-token/issue", [](const RecordedRequest&) {
    // The extra member shows that unknown fields in the reply are ignored.
    return Reply{200, {}, R"({"other":1,"org_token_b64":")" + token_b64() + "\"}"};
  });
  auto r = run(org_token_client::fetch_org_token(server.base_url() + "/", OrgTokenRequest{"user-1", "c", 0},
                                                 as_client_test::trusting_test_ca()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->encode(), as_client_test::org_token().encode());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Compared as text, so member order and the absence of spaces are fixed, and a requested trust
  // of 0 must still be written out.
  EXPECT_EQ(seen[0].body, R"({"subject_user_id":"user-1","agent_class":"c","requested_trust":0})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("Authorization"));
}

// An error status is reported with the reply's text, where the invalid byte 0xFF becomes U+FFFD.
// If that body is cut short, the status survives and the partial text is dropped, while a cut 200
// counts as a failed request. AAAA is valid base64url for three bytes, so that row gets past the
// text decoding and fails in the token decoder.
TEST(OrgTokenFetch, ReplyTable) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string expected;
    std::optional<std::size_t> cut_after{};  // the body announced, then cut short: `expected` is the whole text
  } cases[] = {
      {"403 empty", 403, "", "admin auth returned error 403: "},
      {"500 cut short", 500, "down for maintenance", "admin auth returned error 500: ", 4},
      {"200 cut short", 200, R"({"org_token_b64":"AAAA"})", "admin auth request failed: read response: partial message", 4},
      {"500 text", 500, "down\xff", "admin auth returned error 500: down\xEF\xBF\xBD"},
      {"not JSON", 200, "nope", "org_token decode failed: "},
      {"member a number", 200, R"({"org_token_b64":5})", "org_token decode failed: missing org_token_b64 field"},
      {"an array", 200, R"(["x"])", "org_token decode failed: missing org_token_b64 field"},
      {"a text", 200, R"("x")", "org_token decode failed: missing org_token_b64 field"},
      {"padded", 200, R"({"org_token_b64":")" + token_b64() + "==\"}", "org_token decode failed: "},
      {"not an org token", 200, R"({"org_token_b64":"AAAA"})", "org_token decode failed: message too short"},
  };
  for (const auto& c : cases) {
    TestServer server(as_client_test::pki().localhost);
    server.route("POST", "/v1/admin/org-token/issue", [&](const RecordedRequest&) {
      Reply reply{c.status, {}, c.body};
      // Left empty in most rows, which sends the whole body; 4 stops the reply after four bytes of
      // the announced length.
      reply.cut_after = c.cut_after;
      return reply;
    });
    auto r = run(org_token_client::fetch_org_token(server.base_url(), OrgTokenRequest{"u", "c", 0},
                                                   as_client_test::trusting_test_ca()));
    ASSERT_FALSE(r) << c.name;
    // Cut rows must match in full, which proves that no partial body was appended. The others
    // match by prefix, leaving the tail of the message free.
    if (c.cut_after) EXPECT_EQ(r.error().message(), c.expected) << c.name;
    else EXPECT_EQ(r.error().message().substr(0, c.expected.size()), c.expected) << c.name << ": " << r.error().message();
  }
}

// Every HTTPS client of the authorization side verifies the chain and the
// host name.
TEST(HttpsClients, RefuseAnUntrustedCaAndAWrongHostName) {
  struct Peer {
    const char* name;
    vesk_http::testing::CertKey cert;
  } peers[] = {{"untrusted CA", as_client_test::pki().untrusted}, {"wrong host", as_client_test::pki().wrong_host}};
  for (const auto& p : peers) {
    TestServer server(p.cert);
    // The routes answer 200 so that a client which skipped the certificate check would reach a
    // handler and leave a recorded request, instead of failing for lack of a route.
    server.route("POST", "/v1/admin/org-token/issue", [](const RecordedRequest&) {
      return Reply{200, {}, R"({"org_token_b64":")" + token_b64() + "\"}"};
    });
    server.route("POST", "/v1/agent/x3dh/prekey", [](const RecordedRequest&) { return Reply{200, {}, "{}"}; });
    server.route("POST", "/v3/register_agent", [](const RecordedRequest&) { return Reply{200, {}, ""}; });

    auto token = run(org_token_client::fetch_org_token(server.base_url(), OrgTokenRequest{"u", "c", 0},
                                                       as_client_test::trusting_test_ca()));
    ASSERT_FALSE(token) << p.name;
    EXPECT_EQ(token.error().kind(), org_token_client::OrgTokenError::Kind::Request) << p.name;

    auto client = renewal_client::make_renewal_http_client(as_client_test::trusting_test_ca());
    auto prekey = run(renewal_client::fetch_prekey(client, server.base_url(), std::nullopt, {}, {}));
    ASSERT_FALSE(prekey) << p.name;
    EXPECT_EQ(prekey.error().kind(), renewal_client::RenewalError::Kind::Transport) << p.name;

    // Built anew for each peer, since the call below moves the inputs away.
    v6_3_registration::RegistrationInputs in;
    in.org_token = as_client_test::org_token();
    in.as_client = vesk_as_client::ASClient(as_client_test::trusting_test_ca());
    in.as_url = server.base_url();
    in.keystore = vesk_keystore::memory::MemoryKeyStore::create();
    in.agent_class = "c";
    auto reg = run(v6_3_registration::perform_agent_registration(std::move(in)));
    ASSERT_FALSE(reg) << p.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reg.error().message().rfind("AS client error: network error: ", 0), 0u) << reg.error().message();

    // Covers all three clients at once: each has to give up before its HTTP request reaches the
    // server.
    EXPECT_TRUE(server.requests().empty()) << p.name;
  }
}

// Surrounding blanks and a newline are accepted, but the text between them must be unpadded
// base64url. The rows try a padding sign, the + and / of the standard alphabet, and a well-formed
// text too short to be a token. Each must give the same error kind, with the prefix telling a text
// failure from a token failure.
TEST(ProvidedOrgToken, TrimsThenDecodesStrictly) {
  auto ok = agent_service::decode_provided_org_token("  " + token_b64() + "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->encode(), as_client_test::org_token().encode());
  struct Case {
    std::string text;
    std::string prefix;
  } cases[] = {
      {token_b64() + "=", "admin request invalid: provided org_token not base64url: "},
      {"ab+/", "admin request invalid: provided org_token not base64url: "},
      {"AAAA", "admin request invalid: provided org_token decode failed: message too short"},
  };
  for (const auto& c : cases) {
    auto r = agent_service::decode_provided_org_token(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), error::AdminError::Kind::InvalidRequest);
    EXPECT_EQ(r.error().message().substr(0, c.prefix.size()), c.prefix) << r.error().message();
  }
}

TEST(UuidParse, HyphensAnywhereAndExactLength) {
  const std::array<std::uint8_t, 16> expected = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // Each spelling leaves the same 32 digits once its hyphens are dropped; the last has 35
  // characters, with hyphens at both ends. Upper and lower case mix freely.
  for (const char* text : {"12345678-9abc-def0-0123-456789abcdef", "123456789ABCDEF00123456789abcdef",
                           "-1234-56789abcdef00123456789abcdef-"}) {
    auto r = agent_service::parse_uuid_hex_to_bytes(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, expected);
  }
  EXPECT_EQ(agent_service::parse_uuid_hex_to_bytes(std::string(31, 'a')).error().message(), "expected 32 hex chars, got 31");
  EXPECT_EQ(agent_service::parse_uuid_hex_to_bytes(std::string(33, 'a')).error().message(), "expected 32 hex chars, got 33");
  // Unlike a hyphen, a space is counted, so 1 + 32 gives 33.
  EXPECT_EQ(agent_service::parse_uuid_hex_to_bytes(" " + std::string(32, 'a')).error().message(), "expected 32 hex chars, got 33");
  // Has the right length of 32, so the refusal must come from the digit check.
  EXPECT_FALSE(agent_service::parse_uuid_hex_to_bytes(std::string(31, 'a') + "g"));
}

TEST(PersistedRecords, IdsAndIdentityMetadata) {
  using namespace metadata_persistence;
  EXPECT_EQ(policy_key_id("U"), "U-policy");
  EXPECT_EQ(identity_key_id("U"), "U-identity");
  EXPECT_EQ(session_ctx_key_id("U"), "U-session-ctx");

  IdentityMetadata m{"analyst", "user-1"};
  EXPECT_EQ(m.to_json(), R"({"agent_class":"analyst","subject_user_id":"user-1"})");
  // Members may come in either order, and the unknown hostname is skipped.
  auto extra = IdentityMetadata::from_json(R"({"hostname":"h","subject_user_id":"u","agent_class":"a"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->agent_class, "a");
  // An array is read by position, the agent class first and the user id second, so the order of
  // the two fields is part of the stored format.
  auto pair = IdentityMetadata::from_json(R"(["a","u"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->subject_user_id, "u");
  // A repeated member is refused instead of the last one winning, and an array of one element is
  // refused instead of being filled up. The fragments may appear anywhere in the message, unlike
  // the prefixes in the tables above.
  struct Case {
    const char* text;
    const char* contains;
  } cases[] = {
      {R"({"subject_user_id":"u"})", "missing field `agent_class`"},
      {R"({"agent_class":"a","agent_class":"b","subject_user_id":"u"})", "duplicate field `agent_class`"},
      {R"(["a"])", "struct IdentityMetadata with 2 elements"},
      {R"(5)", "struct IdentityMetadata"},
  };
  for (const auto& c : cases) {
    auto r = IdentityMetadata::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace vesk_auth
