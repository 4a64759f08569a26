// The OAuth client against real TLS token endpoints on 127.0.0.1, and the
// guards every endpoint and trust-anchor bundle passes first.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/async_runtime.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "eib/client.hpp"
#include "http/testing.hpp"
#include "node_peer.hpp"
#include "url/url.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace vesk_eib;
using vesk_http::testing::RecordedRequest;
using vesk_http::testing::Reply;
using vesk_http::testing::TestPki;
using vesk_http::testing::TestServer;

// Built on the first call and shared by the tests here, so that the CA in a Provider's anchors is
// the one that came with the certificates its server and the failing servers present. A second
// TestPki would bring a CA that has nothing to do with those certificates.
const TestPki& pki() {
  static TestPki p = TestPki::make();
  return p;
}

const vesk_http::Headers kJson = {{"Content-Type", "application/json"}};

// One TLS token endpoint with the allowlist and anchors a client needs to reach it. The order of
// the members matters: allowlist is filled from server.base_url(), so server must be declared, and
// thus built, before it.
struct Provider {
  TestServer server{pki().localhost};
  std::vector<std::string> allowlist{server.base_url()};
  TlsTrustAnchors anchors = *TlsTrustAnchors::from_pem_bundle(pki().ca.cert_pem);

  // Builds a config whose values need escaping: the client id holds a space and the redirect URI
  // holds ":", "/", "?" and "=", so a form that skipped the encoding would not match the bodies
  // expected below. With nullopt the secret stays unset, which moves the client id into the body
  // and drops the Authorization header.
  ProviderConfig config(std::optional<std::string> secret) const {
    ProviderConfig c;
    c.provider = "gh";
    c.auth_url = server.base_url() + "/authorize";
    c.token_url = server.base_url() + "/token";
    c.client_id = "cli ent";
    if (secret) c.client_secret = brelk::SecretBytes::from_string(*secret);
    c.redirect_uri = "https://app.example.com/cb?x=1";
    c.scopes = {"repo", "read:user"};
    c.destination = OAuthDestination{"svc", "ab", "anchor"};
    return c;
  }
};

// One runtime for the whole test program, started by the first exchange or refresh. The tests hand
// it one operation at a time through block_on, which is why handlers may use plain variables from
// the test body.
brelk::async::Runtime& runtime() {
  static auto rt = brelk::async::Runtime::start(2);
  return *rt;
}

// Both secrets are named locals, so they live until block_on has the result; the coroutine may
// refer to them for as long as it runs.
std::expected<OAuthGrant, ClientError> exchange(const EibOAuthClient& c, std::string_view code, std::string_view v) {
  auto code_b = brelk::SecretBytes::from_string(code);
  auto v_b = brelk::SecretBytes::from_string(v);
  return runtime().block_on(c.complete_grant(code_b, v_b));
}

std::expected<OAuthGrant, ClientError> refresh(const EibOAuthClient& c, const OAuthGrant& g) {
  return runtime().block_on(c.refresh_grant(g));
}

// Gives "<grant>" for a success, so a test that expected an error fails with a readable mismatch
// instead of asking a value for its error.
std::string error_text(const std::expected<OAuthGrant, ClientError>& r) { return r ? "<grant>" : r.error().text(); }

TEST(OAuthClient, CodeExchangeSendsTheFormWithBasicAuthAndFillsDefaults) {
  Provider p;
  p.server.route("POST", "/token", [](const RecordedRequest&) {
    return Reply{200, kJson, R"({"access_token":"at1","token_type":"bearer","refresh_token":"rt1"})"};
  });
  // The secret is made of characters that the encoding must change: "+" gives %2B, ":" gives %3A,
  // "/" gives %2F and é gives its two UTF-8 bytes %C3%A9. A raw ":" would matter most, since the
  // same character joins id and secret in the pair.
  auto client = EibOAuthClient::create(p.config("s+:/é"), p.allowlist, p.anchors);
  ASSERT_TRUE(client) << client.error().text();
  // The capture has to exist before the exchange runs, because the warning looked up at the end is
  // logged while the token response is handled.
  brelk::log::Capture logs;
  // "&" and "=" in the code would split the form body if sent raw; encoded, "c/+=&" becomes
  // c%2F%2B%3D%26. The space in the verifier becomes "+", as form encoding has it, not %20.
  auto g = exchange(*client, "c/+=&", "ver ifier");
  ASSERT_TRUE(g) << g.error().text();

  auto seen = p.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/token");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  // RFC 6749 §2.3.1: id and secret form-encoded, then joined and base64ed.
  const std::string pair = "cli+ent:s%2B%3A%2F%C3%A9";
  EXPECT_EQ(seen[0].header("authorization"),
            "Basic " + brelk::codec::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size())));
  EXPECT_EQ(seen[0].body,
            "grant_type=authorization_code&code=c%2F%2B%3D%26&redirect_uri=https%3A%2F%2Fapp.example.com%2Fcb%3Fx%3D1"
            "&code_verifier=ver+ifier");

  EXPECT_EQ(g->access_token.view(), "at1");
  EXPECT_EQ(g->refresh_token.view(), "rt1");
  // The reply has no expires_in, so the default of 3600 seconds applies. Comparing with the
  // grant's own obtained_at keeps the check free of the test's clock.
  EXPECT_EQ(g->expires_at, g->obtained_at + 3600);
  // With no scope in the reply, the grant takes the scopes that were asked for in the config.
  EXPECT_EQ(g->scopes, (std::vector<std::string>{"repo", "read:user"}));
  EXPECT_EQ(g->destination, (OAuthDestination{"svc", "ab", "anchor"}));
  EXPECT_FALSE(g->account_ref);
  auto warned = logs.find("OAuth token response omitted expires_in; using conservative default");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].get("default_expires_in_seconds"), "3600");
}

TEST(OAuthClient, RefreshRotatesOrKeepsTheRefreshTokenAndKeepsTheGrantsOwnFields) {
  // Counts the requests so that the handler can answer the first refresh with a new refresh token
  // and the second without one. A plain int is enough, as the second refresh starts after the
  // first has returned.
  int calls = 0;
  Provider p;  // after what its server's handler writes: it stops first
  p.server.route("POST", "/token", [&calls](const RecordedRequest&) {
    // The two spaces in "a  b" check that splitting the scope yields no empty entry: the result
    // must be {"a", "b"}. The id_token member is unknown to the grant and must not cause a
    // refusal.
    if (calls++ == 0)
      return Reply{200, kJson, R"({"access_token":"at2","token_type":"Bearer","expires_in":60,"refresh_token":"rt2",)"
                               R"("scope":"a  b","id_token":"x"})"};
    return Reply{200, kJson, R"({"access_token":"at3","token_type":"Bearer","expires_in":0})"};
  });
  auto client = EibOAuthClient::create(p.config(std::nullopt), p.allowlist, p.anchors);
  ASSERT_TRUE(client);
  // The access token is left unset, since a refresh needs just the refresh token. Scopes,
  // account_ref and allowed_tools get values of their own to show which of them survive: the last
  // two do, while the scopes are replaced.
  OAuthGrant old;
  old.provider = "gh";
  old.refresh_token = brelk::SecretBytes::from_string("rt1");
  old.scopes = {"old"};
  old.account_ref = "acct";
  old.allowed_tools = {"fetch"};
  auto g = refresh(*client, old);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(p.server.requests().at(0).body, "grant_type=refresh_token&refresh_token=rt1&client_id=cli+ent");
  // Without a client secret there is no Basic header; the client id travels in the body instead,
  // as the line above shows.
  EXPECT_FALSE(p.server.requests().at(0).header("authorization"));
  EXPECT_EQ(g->refresh_token.view(), "rt2");
  EXPECT_EQ(g->expires_at, g->obtained_at + 60);
  EXPECT_EQ(g->scopes, (std::vector<std::string>{"a", "b"}));
  // The token response says nothing about the account or the tools, so both must be carried over
  // from the grant that was passed in. Losing allowed_tools here would change what the grant
  // permits after its first refresh.
  EXPECT_EQ(g->account_ref, "acct");
  EXPECT_EQ(g->allowed_tools, std::vector<std::string>{"fetch"});

  auto again = refresh(*client, *g);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->refresh_token.view(), "rt2");  // none issued: the old one stays
  // This reply has no scope member, and the fallback is the config's list, not the {"a", "b"} of
  // the grant being refreshed.
  EXPECT_EQ(again->scopes, (std::vector<std::string>{"repo", "read:user"}));

  // A grant with an empty refresh token is refused before anything is sent, so the server's count
  // below stays at the two earlier refreshes.
  OAuthGrant none;
  EXPECT_EQ(error_text(refresh(*client, none)), "token response missing required field: refresh_token");
  EXPECT_EQ(p.server.requests().size(), 2u);
}

TEST(OAuthClient, AnswersMapToTheirErrorsWithoutEchoingTokens) {
  Reply next;
  Provider p;  // after what its server's handler reads: it stops first
  p.server.route("POST", "/token", [&next](const RecordedRequest&) { return next; });
  auto client = EibOAuthClient::create(p.config("sec"), p.allowlist, p.anchors);
  ASSERT_TRUE(client);
  // Each text is the start of the expected error, since a parse failure may go on with details
  // after it. invalid_grant has a message of its own; the other provider errors show the code, and
  // the description when there is one. The 200 rows hold tokens marked SECRET in bodies that are
  // refused.
  const std::vector<std::pair<Reply, std::string>> rows = {
      {Reply{400, kJson, R"({"error":"invalid_grant","error_description":"gone"})"},
       "refresh token rejected by provider (grant likely revoked)"},
      {Reply{401, kJson, R"({"error":"invalid_client","error_description":"bad secret"})"},
       "oauth2 protocol error: invalid_client: bad secret"},
      {Reply{400, kJson, R"({"error":"unsupported_grant_type"})"}, "oauth2 protocol error: unsupported_grant_type"},
      {Reply{302, {{"Location", "https://elsewhere.example.com/token"}}, ""},
       "oauth2 protocol error: response parse failed: HTTP 302: "},
      {Reply{200, kJson, R"({"access_token":"SECRET-AT"})"},
       "oauth2 protocol error: response parse failed: missing field `token_type`"},
      {Reply{200, kJson, R"({"access_token":"SECRET-AT","token_type":"b","expires_in":-1})"},
       "oauth2 protocol error: response parse failed: invalid value: integer `-1`, expected u64"},
      {Reply{200, kJson, R"({"access_token":"SECRET-AT","token_type":"b","scope":"SECRET-AT2"} x)"},
       "oauth2 protocol error: response parse failed: trailing characters"},
  };
  for (const auto& [reply, want] : rows) {
    SCOPED_TRACE(want);
    // Set while no request is under way: the exchange below starts after it and has ended before
    // the next row changes it.
    next = reply;
    const std::string got = error_text(exchange(*client, "code", "verifier"));
    EXPECT_EQ(got.substr(0, want.size()), want);
    // The search is case-sensitive, so the provider's own description "bad secret" may appear in
    // an error while the SECRET-AT values may not.
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
  }
  EXPECT_EQ(p.server.requests().size(), rows.size());  // the redirect was not followed
}

TEST(OAuthClient, TransportFailuresAndTheDeadline) {
  // Neither certificate may be accepted under the shared anchors. Both cases have to end as
  // transport errors, before any token response is looked at.
  for (const auto& cert : {pki().untrusted, pki().wrong_host}) {
    Provider p;
    TestServer bad(cert);
    auto c = p.config("sec");
    c.token_url = bad.base_url() + "/token";
    // The allowlist names both servers, because auth_url still points at p.server while token_url
    // points at bad. With both origins allowed, create succeeds and the failure has to come from
    // the TLS connection in the exchange.
    auto client =
        EibOAuthClient::create(std::move(c), std::vector<std::string>{p.server.base_url(), bad.base_url()}, p.anchors);
    ASSERT_TRUE(client);
    EXPECT_EQ(error_text(exchange(*client, "c", "v")).rfind("http transport error: ", 0), 0u);
  }
  Provider p;
  p.server.route("POST", "/token", [](const RecordedRequest&) {
    Reply r{200, kJson, R"({"access_token":"a","token_type":"b"})"};
    // The three times belong together: the client gives up after 300 ms, the reply comes after
    // 5000 ms and the test allows 4 s. If the deadline were ignored, the valid reply would turn
    // into a grant and the elapsed time would pass the limit, so both checks would fail.
    r.delay = std::chrono::milliseconds(5000);
    return r;
  });
  auto client = EibOAuthClient::create(p.config("sec"), p.allowlist, p.anchors, std::chrono::milliseconds(300));
  ASSERT_TRUE(client);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(exchange(*client, "c", "v")).rfind("http transport error: ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(EndpointGuards, HttpsOnlyAllowlistDecidesElseNoInternalHosts) {
  const std::vector<std::string> none;
  const std::vector<std::string> local{"https://localhost:8443"};
  // One URL with the allowlist it is judged by. allow points at one of the two vectors above,
  // which must outlive the rows.
  struct Row {
    std::string url;
    const std::vector<std::string>* allow;
    std::string want;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"https://idp.example.com/token", &none, ""},
      {"http://idp.example.com/token", &none, "blocked token_url: scheme must be https, got `http`"},
      {"https://127.0.0.1/t", &none, "blocked token_url: host `127.0.0.1` is internal/loopback/link-local/metadata"},
      {"https://0x7f.1/t", &none, "blocked token_url: host `127.0.0.1` is internal/loopback/link-local/metadata"},
      {"https://2130706433/t", &none, "blocked token_url: host `127.0.0.1` is internal/loopback/link-local/metadata"},
      {"https://[::ffff:127.0.0.1]/t", &none,
       "blocked token_url: host `[::ffff:7f00:1]` is internal/loopback/link-local/metadata"},
      {"https://[2001:db8::1]/t", &none,
       "blocked token_url: host `[2001:db8::1]` is internal/loopback/link-local/metadata"},
      {"https://10.1.2.3/", &none, "blocked token_url: host `10.1.2.3` is internal/loopback/link-local/metadata"},
      {"https://100.64.0.1/", &none, "blocked token_url: host `100.64.0.1` is internal/loopback/link-local/metadata"},
      {"https://0.0.0.0/", &none, "blocked token_url: host `0.0.0.0` is internal/loopback/link-local/metadata"},
      {"https://LocalHost:9/", &none, "blocked token_url: host `localhost` is internal/loopback/link-local/metadata"},
      {"https://db.internal/", &none, "blocked token_url: host `db.internal` is internal/loopback/link-local/metadata"},
      {"https://metadata/", &none, "blocked token_url: host `metadata` is internal/loopback/link-local/metadata"},
      {"https://metadata.google.internal./", &none,
       "blocked token_url: host `metadata.google.internal.` is internal/loopback/link-local/metadata"},
      {"https://intranet/", &none, "blocked token_url: host `intranet` is internal/loopback/link-local/metadata"},
      {"https://localhost:8443/token", &local, ""},
      {"https://localhost:9443/token", &local,
       "blocked token_url: origin `https://localhost:9443` is not in the operator-declared allowlist"},
      {"https://idp.example.com/token", &local,
       "blocked token_url: origin `https://idp.example.com` is not in the operator-declared allowlist"},
      {"https://exa mple.com/", &none, "blocked token_url: unparseable URL: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto r = validate_oauth_endpoint_url("token_url", row.url, *row.allow);
    if (row.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // Compares the start alone, since the row with the unparseable URL is followed by the
      // parser's own reason.
      EXPECT_EQ(r.error().text().substr(0, row.want.size()), row.want);
    }
  }
  for (auto h : {"172.31.255.255", "169.254.169.254", "255.255.255.255", "::", "::1", "::ffff:10.0.0.1", "fd00::1",
                 "fe80::1", "", "...", "a.localhost"})
    EXPECT_TRUE(is_internal_host(h)) << h;
  for (auto h : {"172.32.0.1", "8.8.8.8", "::ffff:100.64.0.1", "2001:db8::1", "idp.example.com"})
    EXPECT_FALSE(is_internal_host(h)) << h;
}

// The host the guard judges is the host Node's WHATWG URL (and so any
// browser-side tool of the operator's) reads from the same text, and each of
// these spellings of loopback is refused.
TEST(EndpointGuards, NumericLoopbackSpellingsAgreeWithNodeAndAreRefused) {
  const std::vector<std::string> urls = {"https://0x7f.1/", "https://2130706433/", "https://[::ffff:127.0.0.1]/"};
  // The peer gets the URLs as one JSON array and answers with one JSON object per line in the same
  // order, which is what lets the loop below pair lines with URLs.
  auto peer = test_support::run_node_peer("whatwg_url_peer.mjs", nlohmann::json(urls).dump());
  ASSERT_TRUE(peer.has_value()) << "node peer failed";
  std::istringstream lines(*peer);
  std::string line;
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(std::getline(lines, line));
    const auto node = nlohmann::json::parse(line);
    ASSERT_FALSE(node.contains("error"));
    auto ours = vesk_url::parse(url);
    ASSERT_TRUE(ours);
    const auto host = node.at("hostname").get<std::string>();
    EXPECT_EQ(ours->hostname(), host);
    EXPECT_EQ(ours->origin(), node.at("origin").get<std::string>());
    // The empty allowlist selects the default rule, under which an internal host is refused.
    auto r = validate_oauth_endpoint_url("token_url", url, {});
    ASSERT_FALSE(r);
    // The expected text is built from Node's hostname, so a guard that judged a different host
    // than Node reads would fail here even if it still refused the URL.
    EXPECT_EQ(r.error().text(), "blocked token_url: host `" + host + "` is internal/loopback/link-local/metadata");
  }
}

TEST(EndpointGuards, AllowlistEntriesAreBareOrigins) {
  // Normalising lowers the case of scheme and host and drops the default port and the lone slash,
  // so differently written entries compare equal to the origin of an endpoint URL.
  auto ok = EndpointAllowlist::parse_entry("HTTPS://IdP.Example.com:443/");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->origin, "https://idp.example.com");
  EXPECT_FALSE(ok->would_be_refused_by_default);
  // An internal origin is a valid entry, as the operator may declare one. It is just flagged, and
  // its port stays because 8443 is not the default for https.
  auto internal = EndpointAllowlist::parse_entry("https://10.0.0.5:8443");
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->origin, "https://10.0.0.5:8443");
  EXPECT_TRUE(internal->would_be_refused_by_default);
  // The last two have an empty query and an empty fragment: the mere "?" or "#" is enough for a
  // refusal.
  for (auto e : {"https://a.example.com/x", "https://a.example.com?", "https://a.example.com#"}) {
    auto r = EndpointAllowlist::parse_entry(e);
    ASSERT_FALSE(r) << e;
    // The message must end with the "t" of "fragment", so nothing is appended after the fixed
    // sentence.
    EXPECT_EQ(*r.error().message().rbegin(), 't') << r.error().message();
    EXPECT_NE(r.error().message().find("must be a bare origin (scheme://host[:port]) with no path, query, or fragment"),
              std::string::npos);
  }
  EXPECT_EQ(EndpointAllowlist::parse_entry("nope").error().message().rfind("entry \"nope\" is not a valid URL: ", 0),
            0u);
}

// Asks the openssl tool for the subject of one certificate, as an independent value to hold the
// audit against. The tool reads a file, so the PEM goes through a temporary one. A failure to
// create or write it returns a marker text that makes the caller's comparison fail.
std::string openssl_subject(const std::string& pem) {
  char path[] = "/tmp/eib-anchor-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ::close(fd);
  if (!written) {
    ::unlink(path);
    return "<writing the certificate failed>";
  }
  std::string out;
  // mkstemp has replaced the X characters in path by now, so this names the file just written.
  // RFC2253 fixes the notation of the subject, which must be the one the audit uses.
  FILE* p = ::popen((std::string("openssl x509 -noout -subject -nameopt RFC2253 -in ") + path).c_str(), "r");
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  ::unlink(path);
  // Eight is the length of "subject=".
  if (out.rfind("subject=", 0) == 0) out.erase(0, 8);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Hashes the decoded bytes of the first certificate in the text. 27 is the length of the BEGIN
// line, so the slice starts right after it; line breaks are dropped before decoding.
std::string der_sha256(const std::string& pem) {
  auto b = pem.find("-----BEGIN CERTIFICATE-----") + 27;
  auto e = pem.find("-----END CERTIFICATE-----");
  std::string b64;
  for (char c : pem.substr(b, e - b))
    if (c != '\n' && c != '\r') b64 += c;
  return hex_sha256(*brelk::codec::base64_decode(b64));
}

TEST(TrustAnchors, BundleAuditsEachCertificateLikeOpenssl) {
  const std::string a = pki().ca.cert_pem, b = pki().localhost.cert_pem;
  // Text between two blocks is skipped and takes no index, so the second certificate has index 1.
  auto t = TlsTrustAnchors::from_pem_bundle(a + "explanatory text\n" + b);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->audits.size(), 2u);
  EXPECT_EQ(t->audits[1].index, 1u);
  EXPECT_EQ(t->audits[0].subject, openssl_subject(a));
  EXPECT_EQ(t->audits[1].subject, openssl_subject(b));
  EXPECT_EQ(t->audits[1].sha256, der_sha256(b));

  auto refused = [](std::string bundle) {
    auto r = TlsTrustAnchors::from_pem_bundle(std::move(bundle));
    return r ? std::string("<read>") : r.error().text();
  };
  EXPECT_EQ(refused(""), "operator-declared TLS trust anchor rejected: PEM bundle contained no certificates");
  EXPECT_EQ(refused("just text\n"), "operator-declared TLS trust anchor rejected: PEM bundle contained no certificates");
  // The byte 0xff cannot occur in UTF-8. The good certificate before it does not save the bundle,
  // which is refused whole.
  EXPECT_EQ(refused(a + "\xff"), "operator-declared TLS trust anchor rejected: PEM bundle is not valid UTF-8");
  // A marker inside a line of text is no block to the client's reader, but
  // the block scan finds it.
  EXPECT_EQ(refused(a + "see -----BEGIN CERTIFICATE----- below\n"),
            "operator-declared TLS trust anchor rejected: PEM block 1 has a BEGIN with no matching END");
}

// The bundle is read first by the HTTP client's own reader: a block it
// cannot read refuses the bundle, rather than ending the read with the roots
// before it kept and every exchange failing once the broker runs.
TEST(TrustAnchors, ABlockTheClientCannotReadRefusesTheBundle) {
  for (const auto& c : vesk_http::testing::pem_bundle_cases(pki())) {
    auto r = TlsTrustAnchors::from_pem_bundle(c.pem);
    if (c.readable) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->audits.size(), 2u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with("operator-declared TLS trust anchor rejected: PEM bundle did not parse: "
                                             "could not read the extra root certificates: "))
        << c.name << ": " << r.error().text();
  }
}

// A bundle is read again, by the HTTP client's own reader, when a client is
// built: one it cannot take is refused then as a trust-anchor error, never
// left to fail the first exchange as a transport error.
TEST(TrustAnchors, TheClientReadsTheBundleAgainWhenItIsBuilt) {
  Provider p;
  const std::string a = pki().ca.cert_pem;
  // Fills in pem directly instead of going through from_pem_bundle, so the check made by create is
  // the one left to refuse the text.
  auto built = [&](std::string pem) {
    TlsTrustAnchors anchors;
    anchors.pem = std::move(pem);
    auto c = EibOAuthClient::create(p.config("sec"), p.allowlist, anchors);
    return c ? std::string("<built>") : c.error().text();
  };
  EXPECT_EQ(built(a), "<built>");
  EXPECT_EQ(built(a + "trailing text\n"), "<built>");
  // "!!!!" is outside the base64 alphabet. The message says "did not re-parse", where the first
  // read says "did not parse", so the wording tells which of the two reads refused the bundle.
  const std::string bad_block = built(a + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE(bad_block.starts_with("operator-declared TLS trust anchor rejected: PEM bundle did not re-parse: "
                                    "could not read the extra root certificates: "))
      << bad_block;
  EXPECT_TRUE(built(a + "-----BEGIN CERTIFICATE-----\nAAAA\n")
                  .starts_with("operator-declared TLS trust anchor rejected: PEM bundle did not re-parse: "));
}

}  // namespace
