#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/testing.hpp"
#include "test_pki.hpp"

namespace vesk_http {
namespace {

using testing::Reply;
using testing::TestPki;
using testing::TestServer;

using test_pki::pki;
using test_pki::trusting_test_ca;

TEST(HttpClient, TlsExchangeKeepsStatusReasonHeadersAndBody) {
  TestServer server(pki().localhost);
  server.route("POST", "/v1/x", [](const testing::RecordedRequest& r) {
    return Reply{201, {{"X-B", "2"}, {"X-A", "1"}}, "echo:" + r.body};
  });
  Client client(trusting_test_ca());
  auto r = send_blocking(client, Request{"POST", server.base_url() + "/v1/x?q=1", {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(r->reason, "Created");
  EXPECT_EQ(r->body, "echo:{}");
  ASSERT_GE(r->headers.size(), 2u);
  EXPECT_EQ(r->headers[0].first, "X-B");
  EXPECT_EQ(r->headers[1].first, "X-A");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/x?q=1");
  EXPECT_EQ(seen[0].header("host"), "localhost:" + std::to_string(server.port()));
}

// Dialled by IP literal, a certificate is taken only when it names that
// address as an IP address: a trusted chain alone is not enough, nor the
// address written as a DNS name.
TEST(HttpClient, IpLiteralIsVerifiedAgainstTheIpSan) {
  struct Case {
    const char* name;
    testing::CertKey leaf;
    bool verified;
  } cases[] = {
      {"IP:127.0.0.1", pki().localhost, true},
      {"DNS:wrong.example only", pki().wrong_host, false},
      {"DNS:localhost and DNS:127.0.0.1, no IP", pki().address_as_name, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.leaf);
    server.route("GET", "/", [](auto&) { return Reply{200, {}, "ok"}; });
    auto r = send_blocking(Client(trusting_test_ca()),
                           Request{"GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/", {}, {}});
    if (c.verified) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, "ok");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Tls) << r.error().message;
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(HttpClient, CertificateFaultsFailVerification) {
  struct Case {
    const char* name;
    testing::CertKey leaf;
    bool trust_ca;
  } cases[] = {
      {"wrong host", pki().wrong_host, true},
      {"untrusted CA", pki().untrusted, true},
      {"expired", pki().expired, true},
      {"no roots at all", pki().localhost, false},
  };
  for (auto& c : cases) {
    TestServer server(c.leaf);
    server.route("GET", "/", [](auto&) { return Reply{200, {}, "secret"}; });
    auto opts = trusting_test_ca();
    if (!c.trust_ca) opts.extra_root_pems = {"no certificates here"};
    auto r = send_blocking(Client(opts), Request{"GET", server.base_url() + "/", {}, {}});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, HttpErrorKind::Tls) << c.name << ": " << r.error().message;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST(HttpClient, PlainHttpOnlyToLoopbackAndOnlyWhenAllowed) {
  TestServer server;
  server.route("GET", "/", [](auto&) { return Reply{200, {}, "plain"}; });
  auto opts = trusting_test_ca();
  auto refused = send_blocking(Client(opts), Request{"GET", server.base_url() + "/", {}, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::SchemeRefused);
  opts.allow_plain_loopback = true;
  auto ok = send_blocking(Client(opts), Request{"GET", server.base_url() + "/", {}, {}});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body, "plain");
  // Decided from the parsed host, never from text: none of these is loopback.
  for (const char* url : {"http://10.0.0.1/", "http://127.0.0.1.example.com/", "http://localhost.evil/",
                          "http://[::2]/", "ftp://127.0.0.1/"}) {
    auto r = send_blocking(Client(opts), Request{"GET", url, {}, {}});
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(r.error().kind == HttpErrorKind::SchemeRefused || r.error().kind == HttpErrorKind::BadUrl)
        << url << ": " << r.error().message;
  }
  auto named = send_blocking(Client(opts), Request{"GET", "http://10.0.0.1/", {}, {}});
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().host, "10.0.0.1");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, LoopbackHostTable) {
  EXPECT_TRUE(is_loopback_host("http://localhost:1/"));
  EXPECT_TRUE(is_loopback_host("http://LOCALHOST/"));
  EXPECT_TRUE(is_loopback_host("http://127.8.9.10/"));
  EXPECT_TRUE(is_loopback_host("http://[::1]:80/"));
  EXPECT_FALSE(is_loopback_host("http://128.0.0.1/"));
  EXPECT_FALSE(is_loopback_host("http://example.com/"));
  EXPECT_FALSE(is_loopback_host("not a url"));
  EXPECT_FALSE(is_loopback_host("http://127.0.0.1.example.com/"));
}

TEST(HttpClient, RedirectsAreReturnedUnlessFollowingIsAsked) {
  TestServer server(pki().localhost);
  server.route("GET", "/old", [](auto&) { return Reply{302, {{"Location", "/new"}}, ""}; });
  server.route("GET", "/new", [](auto&) { return Reply{200, {}, "moved here"}; });
  auto opts = trusting_test_ca();
  auto r = send_blocking(Client(opts), Request{"GET", server.base_url() + "/old", {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302u);
  opts.max_redirects = 2;
  auto f = send_blocking(Client(opts), Request{"GET", server.base_url() + "/old", {}, {}});
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->body, "moved here");
}

TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  TestServer other(pki().localhost);
  other.route("GET", "/landing", [](auto&) { return Reply{200, {}, "other"}; });
  TestServer server(pki().localhost);
  std::string elsewhere = "https://127.0.0.1:" + std::to_string(other.port()) + "/landing";
  server.route("GET", "/same", [](auto&) { return Reply{302, {{"Location", "/landing"}}, ""}; });
  server.route("GET", "/landing", [](auto&) { return Reply{200, {}, "same"}; });
  server.route("GET", "/away", [elsewhere](auto&) { return Reply{302, {{"Location", elsewhere}}, ""}; });
  auto opts = trusting_test_ca();
  opts.max_redirects = 1;
  Headers creds = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Keep", "k"}};
  auto same = send_blocking(Client(opts), Request{"GET", server.base_url() + "/same", creds, {}});
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer t");
  auto away = send_blocking(Client(opts), Request{"GET", server.base_url() + "/away", creds, {}});
  ASSERT_TRUE(away.has_value()) << away.error().message;
  EXPECT_EQ(away->body, "other");
  auto seen = other.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[0].header("cookie"), std::nullopt);
  EXPECT_EQ(seen[0].header("x-keep"), "k");
}

TEST(HttpClient, DeadlineAndBodyCapHoldWhileReading) {
  TestServer server(pki().localhost);
  // The drip's body takes far longer than the deadline, which in turn leaves
  // a loaded machine ample time for the connection and the header.
  server.route("GET", "/drip", [](auto&) {
    Reply r{200, {}, std::string(900, 'x')};
    r.drip_interval = std::chrono::milliseconds(50);
    return r;
  });
  server.route("GET", "/big", [](auto&) { return Reply{200, {}, std::string(5000, 'y')}; });
  server.route("GET", "/cut", [](auto&) {
    Reply r{200, {}, std::string(100, 'z')};
    r.cut_after = 10;
    return r;
  });
  auto opts = trusting_test_ca();
  opts.total_timeout = std::chrono::seconds(4);
  opts.body_cap = 1000;
  auto drip = send_blocking(Client(opts), Request{"GET", server.base_url() + "/drip", {}, {}});
  ASSERT_FALSE(drip.has_value());
  EXPECT_EQ(drip.error().kind, HttpErrorKind::Timeout) << drip.error().message;
  auto big = send_blocking(Client(opts), Request{"GET", server.base_url() + "/big", {}, {}});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, HttpErrorKind::BodyTooLarge) << big.error().message;
  EXPECT_GT(big.error().body_length, 1000u);
  auto cut = send_blocking(Client(opts), Request{"GET", server.base_url() + "/cut", {}, {}});
  ASSERT_FALSE(cut.has_value());
  // Each failed while its body was read: the answer's status is still told,
  // for the callers that judge by it.
  for (const auto* failed : {&drip, &big, &cut}) {
    EXPECT_TRUE(failed->error().reading_body) << failed->error().message;
    EXPECT_EQ(failed->error().answered_status(), 200u) << failed->error().message;
  }
}

// A caller that has what it came for ends the reading of a body its server
// keeps sending (an event stream left open after the event that mattered):
// the answer comes back then, with the body read so far, rather than at the
// deadline as a failure.
TEST(HttpClient, AWatcherEndsTheReadingOfABodyLeftOpen) {
  testing::ScriptedPeer upstream(testing::ScriptedPeer::endless(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "e\r\ndata: answer\n\n\r\n",
      "3\r\n:\n\n\r\n", std::chrono::milliseconds(20)));
  ClientOptions opts;
  opts.allow_plain_loopback = true;
  opts.total_timeout = std::chrono::seconds(20);
  std::string seen;
  Request req{"GET", upstream.url("/events"), {}, {}};
  req.watch_body = [&seen](const Response& answer, std::string_view piece) {
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "text/event-stream");
    EXPECT_TRUE(answer.body.empty());
    seen.append(piece);
    return seen.find("answer\n\n") != std::string::npos ? BodyRead::Enough : BodyRead::More;
  };
  auto r = send_blocking(Client(opts), std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(r->body.starts_with("data: answer\n\n")) << r->body;
  EXPECT_EQ(r->body, seen);
}

// A caller that decides on the status alone has its answer at the head: a
// body the server announces and then holds back is not waited for, and the
// connection it was left on is not kept for another exchange.
TEST(HttpClient, AWatcherThatHasTheHeadEndsTheExchangeBeforeTheBody) {
  testing::ScriptedPeer upstream([](testing::ScriptedPeer::Connection& c) {
    if (!c.read_request()) return;
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst")) return;
    (void)c.pause(std::chrono::seconds(120));
  });
  ClientOptions opts;
  opts.allow_plain_loopback = true;
  opts.total_timeout = std::chrono::seconds(60);
  const Client client(opts);
  std::vector<std::string> pieces;
  for (int i = 0; i < 2; ++i) {
    Request req{"POST", upstream.url("/ingest"), {}, "{}"};
    req.watch_body = [&pieces](const Response& answer, std::string_view piece) {
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(answer.header("content-length"), "1000");
      pieces.emplace_back(piece);
      return BodyRead::Enough;
    };
    auto r = send_blocking(client, std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "");
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(upstream.connections(), 2u);
}

// A deadline longer than the clock holds is the latest it holds: the
// exchange runs, never refused as already past.
TEST(HttpClient, DeadlinesPastTheClockWaitAsLongAsItHolds) {
  TestServer server(pki().localhost);
  server.route("GET", "/x", [](auto&) { return Reply{200, {}, "ok"}; });
  for (const auto timeout : {std::chrono::milliseconds::max(), std::chrono::milliseconds::max() - std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max())}) {
    auto opts = trusting_test_ca();
    opts.total_timeout = timeout;
    opts.connect_timeout = timeout;
    auto r = send_blocking(Client(opts), Request{"GET", server.base_url() + "/x", {}, {}});
    ASSERT_TRUE(r.has_value()) << timeout.count() << ": " << r.error().message;
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(HttpClient, TruncateAtCapKeepsStatusAndTheFirstBytes) {
  TestServer server;
  server.route("GET", "/big", [](auto&) { return Reply{503, {}, std::string(3000, 'a') + std::string(3000, 'b')}; });
  server.route("GET", "/exact", [](auto&) { return Reply{200, {}, std::string(1000, 'e')}; });
  server.route("GET", "/drip", [](auto&) {
    // Many small reads past the cap: the cut holds across chunks.
    Reply r{200, {}, std::string(40, 'd')};
    r.drip_interval = std::chrono::milliseconds(1);
    return r;
  });
  ClientOptions opts;
  opts.allow_plain_loopback = true;
  opts.body_cap = 1000;
  opts.truncate_at_cap = true;
  auto big = send_blocking(Client(opts), Request{"GET", server.base_url() + "/big", {}, {}});
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(big->status, 503u);
  EXPECT_EQ(big->body, std::string(1000, 'a'));
  ASSERT_TRUE(big->truncated);
  EXPECT_EQ(big->truncated->kind, HttpErrorKind::BodyTooLarge);
  auto exact = send_blocking(Client(opts), Request{"GET", server.base_url() + "/exact", {}, {}});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), 1000u);
  EXPECT_FALSE(exact->truncated);
  opts.body_cap = 25;
  auto drip = send_blocking(Client(opts), Request{"GET", server.base_url() + "/drip", {}, {}});
  ASSERT_TRUE(drip.has_value()) << drip.error().message;
  EXPECT_EQ(drip->body, std::string(25, 'd'));
  EXPECT_TRUE(drip->truncated);
}

TEST(HttpClient, SecretBodyArrivesOnlyInTheWipedBuffer) {
  TestServer server(pki().localhost);
  server.route("POST", "/k", [](auto&) { return Reply{200, {}, R"({"k":"00ff"})"}; });
  auto opts = trusting_test_ca();
  opts.secret_body = true;
  auto r = send_blocking(Client(opts), Request{"POST", server.base_url() + "/k", {}, "{}"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(std::string(r->secret_body.begin(), r->secret_body.end()), R"({"k":"00ff"})");
}

TEST(HttpClient, HeaderInjectionAndBadUrlsAreRefusedBeforeSending) {
  TestServer server(pki().localhost);
  Client client(trusting_test_ca());
  auto inj = send_blocking(client, Request{"GET", server.base_url() + "/", {{"X-A", "1\r\nX-Evil: 2"}}, {}});
  ASSERT_FALSE(inj.has_value());
  EXPECT_EQ(inj.error().kind, HttpErrorKind::BadUrl);
  auto bad = send_blocking(client, Request{"GET", "::not a url", {}, {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, HttpErrorKind::BadUrl);
  auto creds = send_blocking(client, Request{"GET", "https://user:pw@localhost/", {}, {}});
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().kind, HttpErrorKind::BadUrl);
  EXPECT_TRUE(server.requests().empty());
}

// A header value goes on the wire only when it is a field value (RFC 9110):
// a control character other than a tab, or DEL, refuses the request before
// anything is sent, naming the header and never the value, which may be a credential.
TEST(HttpClient, HeaderValuesThatAreNotFieldValuesAreRefusedBeforeSending) {
  TestServer server;
  server.route("GET", "/", [](auto&) { return Reply{200, {}, "ok"}; });
  ClientOptions opts;
  opts.allow_plain_loopback = true;
  const Client client(opts);
  struct Case {
    const char* name;
    std::string value;
    bool sent;
  } cases[] = {
      {"SOH", "tok\x01" "en", false},
      {"DEL", "tok\x7F" "en", false},
      {"NUL", std::string("tok\0en", 6), false},
      {"bare CR", "tok\ren", false},
      {"ESC first", "\x1btoken", false},
      {"leading space", " token", true},
      {"trailing tab", "token\t", true},
      {"blanks within", "Bearer a\tb c", true},
      {"obs-text", "caf\xC3\xA9 \xFF", true},
      {"empty", "", true},
      {"every visible character", "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    auto r = send_blocking(client, Request{"GET", server.base_url() + "/", {{"X-Ingest-Token", c.value}}, {}});
    if (c.sent) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      const auto seen = server.requests();
      ASSERT_EQ(seen.size(), before + 1);
      // The receiver strips the blanks around a value.
      std::string_view arrives = c.value;
      while (!arrives.empty() && (arrives.front() == ' ' || arrives.front() == '\t')) arrives.remove_prefix(1);
      while (!arrives.empty() && (arrives.back() == ' ' || arrives.back() == '\t')) arrives.remove_suffix(1);
      EXPECT_EQ(seen.back().header("x-ingest-token"), arrives);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::BadUrl);
    EXPECT_NE(r.error().message.find("\"X-Ingest-Token\""), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("tok"), std::string::npos) << r.error().message;
    EXPECT_EQ(server.requests().size(), before);
  }
}

// A host name is resolved, verified and sent as Host as C text: an encoded
// NUL would reach the part before it, and an encoded line break would add
// headers. Such hosts are refused before anything is resolved or sent.
TEST(HttpClient, HostNamesWithEncodedControlCharactersAreRefused) {
  TestServer server(pki().localhost);
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"https://localhost%00.idp.example.com:" + port + "/",
                                "https://localhost%00:" + port + "/",
                                "https://localhost%0d%0aX-Injected%3a%201:" + port + "/",
                                "https://local%20host:" + port + "/", "https://localhost%7f:" + port + "/"}) {
    SCOPED_TRACE(url);
    auto r = send_blocking(Client(trusting_test_ca()), Request{"GET", url, {}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::BadUrl);
    EXPECT_NE(r.error().message.find("forbidden character"), std::string::npos) << r.error().message;
    EXPECT_FALSE(url_parts(url).has_value());
  }
  EXPECT_TRUE(server.requests().empty());
  // Other encoded characters still name the host they decode to.
  auto encoded = url_parts("https://local%68ost/");
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->host, "localhost");
}

// The refusal texts reach the logs through every caller that passes them on
// (the IdP validators quote them as their network error): each names the
// scheme, host and port only, never user information, a path or a query.
TEST(HttpClient, RefusalTextsNeverQuoteCredentialsPathsOrQueries) {
  struct Case {
    const char* url;
    bool allow_plain;
    HttpErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"https://admin:S3cr3tP4ss@idp.example.com:8443/jwks?key=S3cr3tQ#S3cr3tF", false, HttpErrorKind::BadUrl,
       "URL \"https://idp.example.com:8443\" carries credentials before its host; pass them in a header instead"},
      {"https://admin:S3cr3t P4ss@idp.example.com/jwks", false, HttpErrorKind::BadUrl,
       "URL \"https://idp.example.com\" carries credentials before its host; pass them in a header instead"},
      {"admin:S3cr3t P4ss@idp.example.com/jwks", false, HttpErrorKind::BadUrl, "URL (not shown) has no usable host"},
      {"@admin:S3cr3tP4ss idp", false, HttpErrorKind::BadUrl,
       "invalid URL (not shown): URL has no scheme (write it absolute, e.g. https://host/path)"},
      {"https://admin:S3cr3tP4ss@[v1.S3cr3t]/jwks?key=S3cr3tQ", false, HttpErrorKind::BadUrl,
       "invalid URL with scheme \"https\" (the rest not shown): invalid IPv6 address \"v1.S3cr3t\""},
      {"https://admin:S3cr3tP4ss@/jwks?key=S3cr3tQ", false, HttpErrorKind::BadUrl,
       "invalid URL with scheme \"https\" (the rest not shown): URL has credentials but no host"},
      {"http://idp.example.com/jwks?access_token=S3cr3tQ", false, HttpErrorKind::SchemeRefused,
       "refusing plain http:// URL \"http://idp.example.com\": use https"},
      {"http://idp.example.com/jwks?access_token=S3cr3tQ", true, HttpErrorKind::SchemeRefused,
       "refusing plain http:// to non-loopback host \"idp.example.com\": use https (plain http is allowed only to "
       "localhost, 127.0.0.0/8 or ::1)"},
      {"ftp://admin:S3cr3tP4ss@idp.example.com/?S3cr3tQ", false, HttpErrorKind::BadUrl,
       "URL \"ftp://idp.example.com\" carries credentials before its host; pass them in a header instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ClientOptions o;
    o.allow_plain_loopback = c.allow_plain;
    auto r = send_blocking(Client(o), Request{"GET", c.url, {}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().message.find("P4ss"), std::string::npos);
    EXPECT_EQ(r.error().message.find("admin:"), std::string::npos);
    EXPECT_EQ(r.error().message.find("S3cr3tQ"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk_http

namespace vesk_http {
namespace {

using testing::Reply;
using testing::TestServer;

// The client dials what the WHATWG parse reads (hex IPv4 forms, backslashes,
// dot segments), and a pre-parsed target is dialled without the URL text
// being read at all.
TEST(HttpClientTarget, DialsTheWhatwgParseAndAPreParsedTargetAsIs) {
  TestServer server;
  server.route("GET", "/b", [](auto& r) { return Reply{200, {}, "b " + r.target}; });
  server.route("GET", "/b?x=1", [](auto& r) { return Reply{200, {}, "b " + r.target}; });
  ClientOptions opts;
  opts.allow_plain_loopback = true;
  const auto port = std::to_string(server.port());

  auto hex = send_blocking(Client(opts), Request{"GET", "http://0x7f.1:" + port + "\\a\\..\\b?x=1", {}, {}});
  ASSERT_TRUE(hex.has_value()) << hex.error().message;
  EXPECT_EQ(hex->body, "b /b?x=1");

  auto parsed = vesk_url::parse("HTTP://2130706433:" + port + "/a/%2e%2e/b");
  ASSERT_TRUE(parsed.has_value());
  auto target = target_of(*parsed);
  ASSERT_TRUE(target.has_value()) << target.error().message;
  EXPECT_EQ(target->host, "127.0.0.1");
  EXPECT_TRUE(target->loopback);
  Request pre{"GET", "not read at all", {}, {}};
  pre.target = *target;
  auto r = send_blocking(Client(opts), pre);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "b /b");

  // The plain-http rule holds for a pre-parsed target too.
  auto far = target_of(*vesk_url::parse("http://10.1.2.3/"));
  ASSERT_TRUE(far.has_value());
  Request away{"GET", "http://10.1.2.3/", {}, {}};
  away.target = *far;
  auto refused = send_blocking(Client(opts), away);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::SchemeRefused);

  for (const char* bad : {"ftp://h/", "https://u:p@h/", "foo://h/"}) {
    auto t = target_of(*vesk_url::parse(bad));
    EXPECT_FALSE(t.has_value()) << bad;
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace vesk_http

namespace client_interim_test {

// A one-connection HTTP peer on 127.0.0.1 that answers with `bytes` as
// written, whatever it is asked.
class RawPeer {
 public:
  explicit RawPeer(std::string bytes) : bytes_(std::move(bytes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      if (::read(c, buf, sizeof buf) < 0 || ::write(c, bytes_.data(), bytes_.size()) < 0) {
        ::close(c);
        return;
      }
      ::shutdown(c, SHUT_WR);
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  ~RawPeer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string bytes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace client_interim_test

namespace vesk_http {
namespace {

// A server may send interim answers before the real one; the caller gets the
// final status and body, never a 100 or a 103.
TEST(HttpClient, InterimAnswersArePassedOver) {
  client_interim_test::RawPeer peer(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntea");
  ClientOptions o;
  o.allow_plain_loopback = true;
  o.total_timeout = std::chrono::milliseconds(10000);
  auto r = send_blocking(Client(o), Request{"POST", peer.url(), {}, "x"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 418u);
  EXPECT_EQ(r->body, "tea");
  EXPECT_FALSE(r->header("link").has_value());
}

// Bodies arrive byte for byte whatever their size against the read buffer
// and however they are framed: announced (plain and TLS), chunked, or up to
// the close.
TEST(HttpClient, BodiesOfEverySizeArriveWhole) {
  auto pattern = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
  };
  const std::size_t sizes[] = {0, 3900, 16 * 1024 - 1, 16 * 1024 + 1, 64 * 1024 + 3, 300 * 1024};
  TestServer tls(pki().localhost);
  TestServer plain;
  for (std::size_t n : sizes) {
    for (TestServer* s : {&tls, &plain})
      s->route("GET", "/b" + std::to_string(n), [body = pattern(n)](auto&) { return Reply{200, {}, body}; });
  }
  auto opts = trusting_test_ca();
  opts.allow_plain_loopback = true;
  for (std::size_t n : sizes) {
    for (TestServer* s : {&tls, &plain}) {
      auto r = send_blocking(Client(opts), Request{"GET", s->base_url() + "/b" + std::to_string(n), {}, {}});
      ASSERT_TRUE(r.has_value()) << n << ": " << r.error().message;
      EXPECT_EQ(r->body.size(), n);
      EXPECT_TRUE(r->body == pattern(n)) << n << " bytes over " << s->base_url();
    }
  }
  const std::string big = pattern(70 * 1024);
  auto hex = [](std::size_t n) { return fmt::format("{:x}", n); };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                              hex(40000) + "\r\n" + big.substr(0, 40000) + "\r\n" + hex(big.size() - 40000) +
                              "\r\n" + big.substr(40000) + "\r\n0\r\n\r\n";
  const std::string to_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big;
  // Many small chunks, all in the first read with the header.
  std::string small_chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < big.size(); at += 700)
    small_chunks += hex(std::min<std::size_t>(700, big.size() - at)) + "\r\n" + big.substr(at, 700) + "\r\n";
  small_chunks += "0\r\n\r\n";
  for (const std::string& bytes : {chunked, to_close, small_chunks}) {
    client_interim_test::RawPeer peer(bytes);
    auto r = send_blocking(Client(opts), Request{"GET", peer.url(), {}, {}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->body == big) << "got " << r->body.size() << " bytes";
  }
}

}  // namespace
}  // namespace vesk_http
