// The master-key request against real HTTP servers on 127.0.0.1, plain and
// TLS with a test PKI trusted through SSL_CERT_FILE.
#include "unseal_orch/idp_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/codec.hpp"
#include "env_guard.hpp"
#include "http/testing.hpp"
#include "shared_runtime.hpp"

namespace {

using namespace vesk_unseal_orch::idp_client;
using vesk_http::testing::RecordedRequest;
using vesk_http::testing::Reply;
using vesk_http::testing::TestPki;
using vesk_http::testing::TestServer;

// 64 hex digits that spell the bytes 0x00 to 0x1f in rising order. No two bytes are equal, so a
// lost or swapped byte shows up when the key is compared. The digits are in lower case because the
// test below compares this string with the output of hex_encode.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Made at the first call and kept until the process ends, so the references and certificate
// pointers taken from it stay valid for the whole test.
const TestPki& pki() {
  static TestPki p = TestPki::make();
  return p;
}

// Makes a new client per call, so a change of settings or environment made before the call comes
// before the client exists. The quotes in the org id are there to make the request body need JSON
// escaping.
std::expected<brelk::Secret<32>, IdpError> ask(const std::string& endpoint, IdpSettings s = {}) {
  IdpClient client(endpoint, s);
  return test_support::run(client.request_master_key("emp-1", "org \"x\""));
}

// Text for assertion output. A success gives a fixed phrase instead of the key, and it can be
// called on either outcome because the error is read only when there is no value.
std::string error_of(const std::expected<brelk::Secret<32>, IdpError>& r) {
  return r ? std::string("(a key)") : r.error().message();
}

TEST(IdpClient, PostsTheExactBodyAndReadsTheKey) {
  TestServer server;
  // The reply puts an unknown field with a nested object and array ahead of the key, so the parser
  // has to skip a whole value it does not know and still find the two fields it needs.
  server.route("POST", "/v1/unseal/request", [](const RecordedRequest&) {
    return Reply{200, {}, R"({"note":{"x":[1]},"master_key_hex":")" + kKeyHex + R"(","expires_at":0})"};
  });
  auto key = ask(server.base_url());
  ASSERT_TRUE(key) << error_of(key);
  EXPECT_EQ(brelk::codec::hex_encode(key->span()), kKeyHex);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Compared as one string, which fixes the field order, the absence of spaces and the escaping:
  // the id org "x" leaves as org \"x\".
  EXPECT_EQ(seen[0].body, R"({"employee_id":"emp-1","org_id":"org \"x\"","request_type":"unseal"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("authorization"));
  // The endpoint is used as written: a trailing slash doubles.
  TestServer slash;
  // The endpoint ends in a slash and the path begins with one, so the target is
  // //v1/unseal/request. A client that tidied the URL would miss this route.
  slash.route("POST", "//v1/unseal/request", [](auto&) {
    // In the array form the fields go by position, key first and expiry second.
    // 18446744073709551615 is 2^64 - 1, the largest value an unsigned 64-bit expiry can hold, and
    // the white space around the array must be tolerated.
    return Reply{200, {}, "  [\"" + kKeyHex + "\", 18446744073709551615]\n"};  // the array form
  });
  auto again = ask(slash.base_url() + "/");
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(slash.requests().at(0).target, "//v1/unseal/request");
}

// Each body comes with status 200, so acceptance depends on the content alone. The length is
// judged before the digits: adding 00 to the key gives 66 characters and a length error, while the
// body with 00010g keeps 64 characters and so gets as far as the decoder, which reports the g at
// position 5, counted from zero.
TEST(IdpClient, SuccessBodiesThatAreRefused) {
  // The same 32 bytes as kKeyHex with the letters in upper case. The first case shows that both
  // spellings are accepted.
  const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"master_key_hex":")" + upper + R"(","expires_at":1})", ""},
      {R"({"master_key_hex":")" + kKeyHex + R"(00","expires_at":1})", "invalid response: expected 64 hex chars, got 66"},
      {R"({"master_key_hex":"00010g)" + kKeyHex.substr(6) + R"(","expires_at":1})",
       "hex decode: Invalid character 'g' at position 5"},
      {R"({"master_key_hex":")" + kKeyHex + R"("})", "invalid response: json: missing field `expires_at`"},
      {R"({"master_key_hex":")" + kKeyHex + R"(","expires_at":-1})", "invalid response: json: "},
      {R"({"master_key_hex":")" + kKeyHex + R"(","expires_at":1.5})", "invalid response: json: "},
      {R"({"master_key_hex":")" + kKeyHex + R"(","expires_at":"1"})", "invalid response: json: "},
      {R"({"expires_at":1,"master_key_hex":")" + kKeyHex + R"(","expires_at":2})",
       "invalid response: json: duplicate field `expires_at`"},
      {R"({"master_key_hex":")" + kKeyHex + R"(","expires_at":1} x)", "invalid response: json: trailing characters"},
  };
  for (const auto& c : cases) {
    TestServer server;
    // The handler holds the case by reference. That works because the server is destroyed at the
    // end of the iteration, before the table goes away.
    server.route("POST", "/v1/unseal/request", [&](auto&) { return Reply{200, {}, c.body}; });
    auto r = ask(server.base_url());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << error_of(r);
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    // Compares just as many characters as the table gives. Entries that stop after "json: " leave
    // the parser's wording open, while the longer ones pin it down to the field name.
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.body << " gave " << r.error().message();
  }
}

TEST(IdpClient, RefusalsShowStatusAndTheBodyWhole) {
  // Longer than a kibibyte, with a character across the 1,024 mark and
  // control characters past it: all of it is shown, as it came (the logger
  // spells the control characters out on its one line).
  const std::string long_body = std::string(1023, 'a') + "\xC3\xA9" + "\nERROR fake line\t\x01\x7f" + std::string(1000, 'b');
  // The reply is built in full for each row, with the exact message expected from it. Codes
  // without a standard phrase, 460 and 444 here, go straight from the number to the colon. The 302
  // row expects the redirect itself to be reported, so its Location must not be followed.
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      // The standard phrase, never the server's own.
      {[] { Reply r{503, {}, "down"}; r.reason = "Nope"; return r; }(),
       "ZKP failed: IdP returned 503 Service Unavailable: down"},
      {Reply{500, {}, ""}, "ZKP failed: IdP returned 500 Internal Server Error: "},
      {Reply{460, {}, "odd"}, "ZKP failed: IdP returned 460: odd"},
      {Reply{444, {}, "odd"}, "ZKP failed: IdP returned 444: odd"},
      {Reply{425, {}, "early"}, "ZKP failed: IdP returned 425 Too Early: early"},
      {Reply{302, {{"Location", "https://elsewhere.example/"}}, ""}, "ZKP failed: IdP returned 302 Found: "},
      {Reply{403, {}, long_body}, "ZKP failed: IdP returned 403 Forbidden: " + long_body},
      {Reply{502, {}, "bad \xff byte"}, "ZKP failed: IdP returned 502 Bad Gateway: bad \xEF\xBF\xBD byte"},
      // A body that cannot be read (the peer closes before the length it
      // announced): the refusal with no body.
      {[] { Reply r{503, {}, "down for good"}; r.cut_after = 4; return r; }(),
       "ZKP failed: IdP returned 503 Service Unavailable: "},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.route("POST", "/v1/unseal/request", [&](auto&) { return c.reply; });
    auto r = ask(server.base_url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdpError::Kind::ZkpFailed) << c.error;
    // The whole message is compared, not a prefix, so a shortened or altered body fails. The one
    // change expected is for text that is not UTF-8: the byte 0xFF comes out as EF BF BD, the
    // replacement character U+FFFD.
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(IdpClient, BodiesPastTheReadCapOrUnreadable) {
  // Past the read cap: a refusal shows what was read and says it was cut, a
  // success is refused.
  TestServer refusal;
  // One byte over the cap is the smallest body that must be cut. The message then holds exactly
  // kBodyCap letters and the marker, so an error of one in the limit shows.
  refusal.route("POST", "/v1/unseal/request", [](auto&) { return Reply{503, {}, std::string(kBodyCap + 1, 'c')}; });
  auto cut = ask(refusal.base_url());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "ZKP failed: IdP returned 503 Service Unavailable: " + std::string(kBodyCap, 'c') + " [truncated]");
  TestServer huge;
  // Spaces alone would fail as JSON too, so the test checks the full message to prove that the cap
  // was the reason.
  huge.route("POST", "/v1/unseal/request", [](auto&) { return Reply{200, {}, std::string(kBodyCap + 1, ' ')}; });
  auto over = ask(huge.base_url());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, IdpError::Kind::InvalidResponse);
  EXPECT_EQ(over.error().message(), "invalid response: json: read response: response body exceeds the cap");
  // A success whose body cannot be read, cut short or stalled past the
  // deadline, has no key in it: an invalid response, not a network error.
  TestServer short_body;
  // The body is a complete, valid answer. Sending stops after 10 bytes, at {"master_k, so the
  // failure comes from the cut and not from the content.
  short_body.route("POST", "/v1/unseal/request", [](auto&) {
    Reply r{200, {}, R"({"master_key_hex":")" + kKeyHex + R"(","expires_at":0})"};
    r.cut_after = 10;
    return r;
  });
  TestServer stalled;
  stalled.route("POST", "/v1/unseal/request", [](auto&) {
    Reply r{200, {}, R"({"master_key_hex":")" + kKeyHex + R"(","expires_at":0})"};
    r.drip_interval = std::chrono::milliseconds(100);
    return r;
  });
  for (auto* server : {&short_body, &stalled}) {
    // The deadline leaves time for the status to arrive, after which the body stalls. That order
    // is what makes the result InvalidResponse; when no status arrives in time, the next test
    // expects Timeout.
    auto r = ask(server->base_url(), IdpSettings{std::chrono::milliseconds(2000)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdpError::Kind::InvalidResponse) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("invalid response: json: ")) << r.error().message();
  }
}

TEST(IdpClient, DeadlineGivesTimeout) {
  TestServer server;
  server.route("POST", "/v1/unseal/request", [](auto&) {
    Reply r{200, {}, "{}"};
    // The reply is held back for 3000 ms against a deadline of 200 ms, so time runs out before
    // there is a status to judge. The body {} lacks both fields and would give InvalidResponse if
    // it were read.
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  auto r = ask(server.base_url(), IdpSettings{std::chrono::milliseconds(200)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IdpError::Kind::Timeout);
  EXPECT_EQ(r.error().message(), "timeout");
}

TEST(IdpClient, TransportFaultsAreNetworkErrors) {
  const auto ca_file = std::filesystem::path(BRELK_BINARY_DIR) / "idp-client-test-ca.pem";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a client loads it.
  std::ofstream(ca_file) << pki().ca.cert_pem;
  test_support::EnvGuard env;
  env.set("SSL_CERT_FILE", ca_file.string());
  const std::string ok_body = R"({"master_key_hex":")" + kKeyHex + R"(","expires_at":0})";

  TestServer good(pki().localhost);
  good.route("POST", "/v1/unseal/request", [&](auto&) { return Reply{200, {}, ok_body}; });
  // The control case: with the same CA file, route and body the request succeeds, so the two
  // failures below come from the certificates alone.
  auto trusted = ask(good.base_url());
  EXPECT_TRUE(trusted) << error_of(trusted);

  for (const auto* cert : {&pki().untrusted, &pki().wrong_host}) {
    TestServer bad(*cert);
    bad.route("POST", "/v1/unseal/request", [&](auto&) { return Reply{200, {}, ok_body}; });
    auto r = ask(bad.base_url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdpError::Kind::Network) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("network: ", 0), 0u);
    // The server recorded no request, which shows that the employee and org ids were not sent
    // before the certificate was refused.
    EXPECT_TRUE(bad.requests().empty());
  }

  // Plain http only to this host; elsewhere nothing is sent at all.
  auto plain = ask("http://192.0.2.7:9");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "network: refusing plain http:// to non-loopback host \"192.0.2.7\": use https (plain http is allowed only "
            "to localhost, 127.0.0.0/8 or ::1)");
  auto garbage = ask("not a url");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, IdpError::Kind::Network);
  std::filesystem::remove(ca_file);
}

}  // namespace
