/*
 * Exercises the OAuth device flow at four levels: the polling loop against a scripted provider,
 * the readers of provider answers, the HTTP client against local test servers, and the browser
 * opener against shell scripts put on PATH. In a run, control goes from discovery to the endpoint
 * check, then to the device code request, the prompt callback and the polls, until an answer or
 * the lifetime ends it. Most checks compare whole error texts, so the wording is part of the
 * contract. The loop waits in real time; the cadence test alone takes about 24 seconds.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/async_runtime.hpp"
#include "common/log.hpp"
#include "http/testing.hpp"
#include "env_guard.hpp"
#include "manager/mgr/device_flow.hpp"
#include "proc_view.hpp"
#include "temp_dir.hpp"

namespace brelk_manager::subcommands::manager::device_flow {
namespace {

using Clock = std::chrono::steady_clock;

// A provider that answers from a script and notes when each poll came.
class ScriptedIdp final : public IdpClient {
 public:
  // The order is issuer, device authorization endpoint, token endpoint. The middle one is
  // optional, which lets a test reset it.
  OidcDiscovery doc{"https://idp", "https://idp/device", "https://idp/token"};
  // The last three values are the absent complete URL, the interval in seconds and the lifetime in
  // seconds. The interval is the 5 that the reader fills in when a provider sends none.
  DeviceAuthorizationResponse code{"dc", "ABCD-EFGH", "https://idp/activate", std::nullopt, 5, 600};
  // One entry is used up per poll, in order. A test must queue at least as many answers as the
  // flow will ask for, because front() on an empty deque is undefined behaviour.
  std::deque<std::function<Result<PollOutcome>()>> polls;
  std::vector<Clock::time_point> poll_times;
  // Stays 0 when the flow ends before it asks for a code, which is how the refusal tests tell an
  // early stop from a late one.
  int device_requests = 0;

  Task<OidcDiscovery> discover(std::string_view) override { co_return doc; }
  Task<DeviceAuthorizationResponse> request_device_code(std::string_view, std::string_view, std::string_view) override {
    ++device_requests;
    co_return code;
  }
  Task<PollOutcome> poll_token(std::string_view, std::string_view, std::string_view) override {
    // Noted before the answer is made, so a gap between two entries is the flow's own wait. The
    // answer is moved out before pop_front() destroys its slot.
    poll_times.push_back(Clock::now());
    auto next = std::move(polls.front());
    polls.pop_front();
    co_return next();
  }
};

// These three have the signature of a queue entry, so a script can name them directly, as in
// {pending, slow, ready}.
Result<PollOutcome> pending() { return PollOutcome(poll::Pending{}); }
Result<PollOutcome> slow() { return PollOutcome(poll::SlowDown{}); }
Result<PollOutcome> ready() {
  TokenSuccess t;
  t.id_token = "h.p.s";
  return PollOutcome(poll::Ready{std::move(t)});
}

// Gives each test its own runtime and notes when the user was prompted. The first wait is measured
// from that moment, since no earlier poll exists to measure it from.
class DeviceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done here and not in a constructor because ASSERT_TRUE returns from the function it stands
    // in, which a constructor does not allow. A failure here also keeps the test body from running
    // without a runtime.
    auto rt = brelk::async::Runtime::start(2);
    ASSERT_TRUE(rt.has_value());
    runtime_.emplace(std::move(*rt));
  }
  Result<TokenSuccess> run(ScriptedIdp& idp) {
    // block_on returns only with the flow's result, so the references to idp and to this fixture
    // stay valid for as long as the flow uses them.
    return runtime_->block_on(run_device_flow(idp, "https://idp/.well-known/openid-configuration", "cli", "openid",
                                              [this](const DeviceAuthorizationResponse&) { prompted_ = Clock::now(); }));
  }
  // Keeps the fraction: a wait of 4.95 s stays 4.95, where a cast to whole seconds would give 4
  // and fail a bound of 4.9.
  double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  // Before the runtime, whose task writes it: the runtime ends first.
  Clock::time_point prompted_{};
  std::optional<brelk::async::Runtime> runtime_;
};

TEST_F(DeviceFlow, PollingCadence) {
  // Absent interval: 5 s before the first poll.
  ScriptedIdp idp;
  idp.polls = {ready};
  auto got = run(idp);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->id_token, "h.p.s");
  // The lower bound is the rule under test, with 0.1 s of tolerance; the upper one leaves 4 s for
  // a busy machine.
  EXPECT_GE(secs(idp.poll_times[0] - prompted_), 4.9);
  EXPECT_LT(secs(idp.poll_times[0] - prompted_), 9.0);

  // 0 becomes 1 s; each slow_down adds 5 s; pending keeps the interval.
  ScriptedIdp slowing;
  slowing.code.interval = 0;
  slowing.polls = {pending, slow, slow, ready};
  ASSERT_TRUE(run(slowing).has_value());
  const auto& t = slowing.poll_times;
  // Must stop the test on a mismatch, because the next lines index up to t[3].
  ASSERT_EQ(t.size(), 4u);
  const double gaps[] = {secs(t[0] - prompted_), secs(t[1] - t[0]), secs(t[2] - t[1]), secs(t[3] - t[2])};
  // Traced: interval 0 counts as 1, so the first poll comes after 1 s; pending leaves it at 1; the
  // first slow_down makes it 6 and the second makes it 11.
  const double want[] = {1, 1, 6, 11};
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(gaps[i], want[i] - 0.1) << i;
    // The 4 s margin is smaller than the 5 s step, so a gap that is one slow_down too long still
    // fails: 6 s where 1 s is due is past the limit of 5.
    EXPECT_LT(gaps[i], want[i] + 4.0) << i;
  }
}

TEST_F(DeviceFlow, EndingsWithoutPolling) {
  ScriptedIdp expired;
  // A lifetime of 0 s leaves no room for even the first poll, so the flow ends with the cap error
  // and the empty script is never touched.
  expired.code.expires_in = 0;
  auto cap = run(expired);
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error().text(), "polling cap exceeded (the IdP took longer than expires_in)");
  EXPECT_TRUE(expired.poll_times.empty());

  ScriptedIdp missing;
  // Discovery may lawfully lack this endpoint; it is the flow that needs it, and it stops before
  // any device request.
  missing.doc.device_authorization_endpoint.reset();
  EXPECT_EQ(run(missing).error().text(), "IdP discovery missing required field: device_authorization_endpoint");
  EXPECT_EQ(missing.device_requests, 0);

  // Tokens never travel over plain HTTP to another host, whatever discovery
  // says; the host is judged as parsed, not by its text.
  for (const char* url : {"http://idp/x", "http://127.0.0.1.example/x", "http://localhost@idp/x", "ftp://127.0.0.1/x"}) {
    // Each endpoint is spoiled alone while the other stays https, so both must be checked. The
    // URLs are a DNS name that merely begins with loopback digits, a host idp with "localhost" as
    // its user part, a plain remote host, and a loopback address under the wrong scheme.
    for (int which = 0; which < 2; ++which) {
      SCOPED_TRACE(url);
      ScriptedIdp plain;
      // The fixture keeps the time from an earlier run, so it is cleared here; the zero time then
      // means that no prompt was shown.
      prompted_ = {};
      (which == 0 ? *plain.doc.device_authorization_endpoint : plain.doc.token_endpoint) = url;
      auto refused = run(plain);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().text(),
                std::string("transport error: IdP discovery names a non-https ") +
                    (which == 0 ? "device_authorization_endpoint" : "token_endpoint") + ": " + url +
                    "; refusing to run the device flow over plain HTTP (plain http is allowed only to localhost, "
                    "127.0.0.0/8 or ::1)");
      // Holds for a bad token endpoint too: both are judged before the first request, so the user
      // is not shown a code for a sign-in that could not be finished.
      EXPECT_EQ(plain.device_requests, 0);
      EXPECT_EQ(prompted_, Clock::time_point{});
    }
  }
  // On this host it runs.
  for (const char* host : {"localhost", "127.0.0.2:8080", "[::1]"}) {
    SCOPED_TRACE(host);
    ScriptedIdp local;
    local.doc = {"http://idp", std::string("http://") + host + "/device", std::string("http://") + host + "/token"};
    local.code.interval = 1;
    local.polls = {ready};
    auto got = run(local);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->id_token, "h.p.s");
  }
}

// Feeds raw status and body through read_token_answer into the flow, so the reader's
// classification and the flow's final error text are checked together.
TEST_F(DeviceFlow, TerminalAnswers) {
  // Error codes match by exact case, so SLOW_DOWN is an ordinary error and ends the flow. A 200
  // must carry a token: "authorization_pending" under 200 is malformed, and column 33 is the
  // closing brace of that 33-character body. With no description the text still ends in "; ".
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  } cases[] = {
      {400, R"({"error":"access_denied"})", "device-flow grant denied by user"},
      {400, R"({"error":"expired_token"})", "device code expired before authorization"},
      {400, R"({"error":"invalid_grant"})", "IdP returned error: invalid_grant; "},
      {400, R"({"error":"SLOW_DOWN","error_description":"d"})", "IdP returned error: SLOW_DOWN; d"},
      {200, R"({"error":"authorization_pending"})", "malformed IdP response: missing field `id_token` at line 1 column 33"},
      {503, "<html/>", "malformed IdP response: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    ScriptedIdp idp;
    // Counts as 1 s, so the six cases take about six seconds where the default interval would take
    // thirty.
    idp.code.interval = 0;
    // Capturing the loop variable by reference is enough, as the script is consumed by run()
    // within the same iteration.
    idp.polls = {[&] { return read_token_answer(c.status, c.body); }};
    auto got = run(idp);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // Members the reader does not know are ignored, so a provider may send more than the flow uses.
  auto ok = read_token_answer(200, R"({"id_token":"x","extra":true,"refresh_token":null})");
  ASSERT_TRUE(ok.has_value());
  auto& token = std::get<poll::Ready>(*ok).token;
  EXPECT_FALSE(token.refresh_token.has_value());
  EXPECT_FALSE(token.expires_in.has_value());
}

TEST(DeviceFlowTexts, InstructionsBlock) {
  DeviceAuthorizationResponse r{"dc", "WDJB-MJHT", "https://idp/device", std::nullopt, 5, 900};
  const std::string rule(62, '=');
  // Comparing the whole block also shows that the "complete URL" lines are left out when the
  // provider gave no such URL.
  EXPECT_EQ(user_instructions(r), "\n" + rule +
                                      "\n  To finish enrolling this device, visit:\n    https://idp/device\n\n"
                                      "  And enter code:\n    WDJB-MJHT\n\n"
                                      "  Code expires in 900 seconds. Waiting for sign-in...\n" +
                                      rule + "\n\n");
  // No interval is sent here, so the 5 checked below is the reader's default.
  auto parsed = read_device_authorization(200, R"({"device_code":"d","user_code":"u","verification_uri":"v",
      "verification_uri_complete":"https://idp/device?c=u","expires_in":5})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->interval, 5u);
  EXPECT_NE(user_instructions(*parsed).find("\n  Or open this complete URL directly:\n    https://idp/device?c=u\n"),
            std::string::npos);
  auto refused = read_device_authorization(400, R"({"error":"invalid_client"})");
  // A refusal of the device request carries the provider's body word for word after the status, so
  // its reason reaches the user.
  EXPECT_EQ(refused.error().text(), "transport error: device-authorization HTTP 400 Bad Request: {\"error\":\"invalid_client\"}");
  EXPECT_FALSE(read_device_authorization(200, R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-1})"));
}

// Every optional member of the four provider records reads JSON null as
// absent, as it reads a missing member: a null "interval" is the 5-second
// default, never a refusal that ends the enrollment.
TEST(DeviceFlowRecords, NullOptionalMembersReadAsAbsent) {
  // The reader accepts the null; the complaint about a missing endpoint comes later, from the flow
  // itself.
  auto doc = read_discovery(R"({"issuer":"i","device_authorization_endpoint":null,"token_endpoint":"t"})");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_FALSE(doc->device_authorization_endpoint.has_value());

  // Left open after a comma on purpose: each entry of the table supplies the remaining members and
  // the closing brace.
  const std::string head = R"({"device_code":"d","user_code":"u","verification_uri":"v",)";
  const struct {
    std::string members;
    std::optional<std::uint64_t> interval;  // nothing: refused
  } codes[] = {
      {R"("verification_uri_complete":null,"interval":null,"expires_in":5})", 5},
      {R"("interval":null,"expires_in":5})", 5},
      {R"("expires_in":5})", 5},
      {R"("interval":0,"expires_in":5})", 0},
      {R"("interval":7,"verification_uri_complete":"c","expires_in":5})", 7},
      {R"("interval":-1,"expires_in":5})", std::nullopt},
      {R"("interval":"5","expires_in":5})", std::nullopt},
      {R"("interval":1.5,"expires_in":5})", std::nullopt},
      {R"("interval":null,"expires_in":null})", std::nullopt},  // a required member is not optional
  };
  for (const auto& c : codes) {
    auto code = read_device_authorization(200, head + c.members);
    // One comparison serves both outcomes. An expected 0 is a present value, so that case must
    // succeed and keep 0; raising it to 1 s is the flow's work, not the reader's.
    ASSERT_EQ(code.has_value(), c.interval.has_value()) << c.members;
    if (!code) {
      EXPECT_EQ(code.error().kind, DeviceFlowError::Kind::Malformed) << c.members;
      continue;
    }
    EXPECT_EQ(code->interval, *c.interval) << c.members;
    // The pattern includes the opening quote of a value, so it finds "c" but not null, and the
    // null case is expected to read as absent.
    EXPECT_EQ(code->verification_uri_complete.has_value(), c.members.find(R"(_complete":")") != std::string::npos);
  }
  // The array form holds the members in declared order, null included.
  auto positional = read_device_authorization(200, R"(["d","u","v",null,null,5])");
  ASSERT_TRUE(positional.has_value()) << positional.error().text();
  // This 5 is the default: the interval's place, the fifth, is null, and the 5 in the array is the
  // sixth member, expires_in.
  EXPECT_EQ(positional->interval, 5u);

  auto token = read_token_answer(200, R"({"id_token":"x","refresh_token":null,"expires_in":null})");
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_FALSE(std::get<poll::Ready>(*token).token.refresh_token.has_value());
  EXPECT_FALSE(std::get<poll::Ready>(*token).token.expires_in.has_value());
  auto error = read_token_answer(400, R"({"error":"e","error_description":null})");
  ASSERT_TRUE(error.has_value()) << error.error().text();
  const auto& other = std::get<poll::Other>(*error);
  EXPECT_EQ(other.error, "e");
  // Unlike the optional token members, an absent description becomes an empty string.
  EXPECT_EQ(other.description, "");
}

// The real HTTP client against a TLS provider trusted the way an operator
// would trust one: through OpenSSL's default paths (SSL_CERT_FILE).
TEST(HttpIdpExchanges, DiscoveryStatusAndFormsInMemberOrder) {
  using vesk_http::testing::Reply;
  static auto pki = vesk_http::testing::TestPki::make();
  test_support::TempDir tmp("mgr-idp");
  std::ofstream(tmp.path() / "ca.pem") << pki.ca.cert_pem;
  test_support::EnvGuard env;
  // Set before the client is created and connects, because OpenSSL consults this variable for its
  // default CA file; without it the test server's certificate has no known issuer.
  env.set("SSL_CERT_FILE", (tmp.path() / "ca.pem").string());
  vesk_http::testing::TestServer server(pki.localhost);
  server.route("POST", "/device", [](const auto&) {
    // The space in the device code is there to be escaped when the code is sent back in the poll.
    return Reply(200, {}, R"({"device_code":"d c","user_code":"u","verification_uri":"https://v","expires_in":9})");
  });
  server.route("POST", "/token", [](const auto&) { return Reply(400, {}, R"({"error":"authorization_pending"})"); });
  auto rt = brelk::async::Runtime::start(2);
  ASSERT_TRUE(rt.has_value());
  auto idp = HttpIdp::create();
  ASSERT_TRUE(idp.has_value());
  // The server has no route for this path, which gives the 404 the client must report.
  const std::string missing_url = server.base_url() + "/nothing";
  auto missing = rt->block_on(idp->discover(missing_url));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "transport error: discovery " + missing_url + " returned HTTP 404 Not Found");
  auto code = rt->block_on(idp->request_device_code(server.base_url() + "/device", "cli 1", "openid email"));
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_EQ(code->device_code, "d c");
  auto polled = rt->block_on(idp->poll_token(server.base_url() + "/token", "cli 1", code->device_code));
  ASSERT_TRUE(polled.has_value()) << polled.error().text();
  EXPECT_TRUE(std::holds_alternative<poll::Pending>(*polled));
  auto reqs = server.requests();
  // The indexes below rely on the order of the calls above: discovery, device request, poll.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, "client_id=cli+1&scope=openid+email");
  // Form encoding turns a space into "+" and a colon into "%3A", so "d c" travels as "d+c". The
  // body is compared as one string, which fixes the order of the members too.
  EXPECT_EQ(reqs[2].body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=d+c&client_id=cli+1");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[2].header("User-Agent"), "vesk-manager/0.11.8");
  // Discovery sends the User-Agent and nothing the flow does not need.
  EXPECT_EQ(reqs[0].header("User-Agent"), "vesk-manager/0.11.8");
  EXPECT_FALSE(reqs[0].header("Accept"));
}

// Discovery judges by the status before the body: a refusal whose body is
// cut short is still the status's refusal, and a success whose body is cut
// short is a malformed document.
TEST(HttpIdpExchanges, DiscoveryWithItsBodyCutShort) {
  using vesk_http::testing::Reply;
  vesk_http::testing::TestServer server;
  for (const unsigned status : {404u, 200u}) {
    server.route("GET", "/cut/" + std::to_string(status), [status](const auto&) {
      // Both statuses offer the same complete document, so it is the cut that makes the 200 fail
      // and the status that decides the 404.
      Reply r(status, {}, R"({"issuer":"i","device_authorization_endpoint":"d","token_endpoint":"t"})");
      r.cut_after = 6;
      return r;
    });
  }
  auto rt = brelk::async::Runtime::start(2);
  ASSERT_TRUE(rt.has_value());
  auto idp = HttpIdp::create();
  ASSERT_TRUE(idp.has_value());
  const std::string refused_url = server.base_url() + "/cut/404";
  auto refused = rt->block_on(idp->discover(refused_url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "transport error: discovery " + refused_url + " returned HTTP 404 Not Found");
  auto cut = rt->block_on(idp->discover(server.base_url() + "/cut/200"));
  ASSERT_FALSE(cut.has_value());
  // The failure arises while the body is being read, so it names the read error and not the
  // decoding error that a complete but unusable body gives.
  EXPECT_EQ(cut.error().text(), "malformed IdP response: read response: partial message");
}

// A provider on this host may be reached over plain http, as every client of
// this project may; another host only over TLS.
TEST(HttpIdpExchanges, PlainHttpOnlyToLoopback) {
  using vesk_http::testing::Reply;
  vesk_http::testing::TestServer server;
  server.route("GET", "/.well-known/openid-configuration", [](const auto&) {
    return Reply(200, {}, R"({"issuer":"i","device_authorization_endpoint":"d","token_endpoint":"t"})");
  });
  auto rt = brelk::async::Runtime::start(2);
  ASSERT_TRUE(rt.has_value());
  auto idp = HttpIdp::create();
  ASSERT_TRUE(idp.has_value());
  auto doc = rt->block_on(idp->discover(server.base_url() + "/.well-known/openid-configuration"));
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  // The endpoint "t" is not a URL at all: discover() hands back what the document says, and
  // judging the endpoints is left to the flow.
  EXPECT_EQ(doc->token_endpoint, "t");
  auto remote = rt->block_on(idp->discover("http://idp.example/.well-known/openid-configuration"));
  ASSERT_FALSE(remote.has_value());
  // The wording matters: it shows that the client's own rule stopped the request and not, say, a
  // failed name lookup.
  EXPECT_NE(remote.error().text().find("refusing plain http:// to non-loopback host"), std::string::npos)
      << remote.error().text();
  EXPECT_EQ(server.requests().size(), 1u);
}

// A discovery body that is not an OIDC discovery document gives the HTTP
// client's generic decoding text, without the JSON reader's detail.
TEST(HttpIdpExchanges, AnUndecodableDiscoveryBodyIsTheClientsDecodingError) {
  using vesk_http::testing::Reply;
  vesk_http::testing::TestServer server;
  // These fail for different reasons: not JSON, no content, a required member missing, the wrong
  // shape, and text after a complete document. The error must be the same for all five.
  const std::pair<std::string, std::string> bodies[] = {
      {"/html", "<html/>"},
      {"/empty", ""},
      {"/no-token-endpoint", R"({"issuer":"i"})"},
      {"/array", "[1,2]"},
      {"/trailing", R"({"issuer":"i","token_endpoint":"t"} x)"},
  };
  // Each handler holds its own copy of the body, so it does not depend on the loop variable when a
  // request comes later.
  for (const auto& [path, body] : bodies)
    server.route("GET", path, [body = body](const auto&) { return Reply(200, {}, body); });
  auto rt = brelk::async::Runtime::start(2);
  ASSERT_TRUE(rt.has_value());
  auto idp = HttpIdp::create();
  ASSERT_TRUE(idp.has_value());
  for (const auto& [path, body] : bodies) {
    auto doc = rt->block_on(idp->discover(server.base_url() + path));
    ASSERT_FALSE(doc.has_value()) << path;
    EXPECT_EQ(doc.error().kind, DeviceFlowError::Kind::Malformed) << path;
    EXPECT_EQ(doc.error().text(), "malformed IdP response: error decoding response body") << path;
  }
}

// The sign-in page is handed to the desktop's opener only where the flow
// itself would talk to it: https, or plain http to this host. Any other URL
// is a DEBUG event naming it, and no opener runs.
TEST(DeviceFlowBrowser, OpensHttpsAndLoopbackHttpOnly) {
  test_support::TempDir dir("browser");
  const auto opened = dir.path() / "opened";
  const auto opener = dir.path() / "xdg-open";
  // Records its first argument, one line per run. It appends because several openers may run at
  // once, and a truncating write would lose the others' lines.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  test_support::EnvGuard env;
  // With this directory alone on PATH the desktop's real opener cannot be found. The script still
  // runs, as its interpreter is named by an absolute path.
  env.set("PATH", dir.path().string());
  const std::vector<std::string> allowed = {
      "https://idp.example/activate?user_code=ABCD-EFGH",
      "http://127.0.0.1:8080/device",
      "http://localhost:8080/device",
      "http://[::1]:8080/device",
  };
  const std::vector<std::string> refused = {
      "http://idp.example/activate",
      "http://127.0.0.1.example.com/device",
      "ftp://127.0.0.1/device",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "not a url",
  };
  brelk::log::Capture cap;
  for (const auto& url : refused) try_open_browser(url);
  for (const auto& url : allowed) try_open_browser(url);
  const auto events = cap.find("could not auto-open browser; user must visit the URL manually");
  std::vector<std::string> refused_urls;
  for (const auto& e : events) {
    EXPECT_EQ(e.level, brelk::log::Level::Debug);
    EXPECT_EQ(e.get("error"), "not an https URL (nor plain http to this host)");
    refused_urls.push_back(e.get("url").value_or(""));
  }
  // Equal lists prove two things: each refused URL gave one event, in call order, and none of the
  // allowed URLs gave any.
  EXPECT_EQ(refused_urls, refused);
  // The openers run detached: wait (a liveness bound) for every allowed one.
  std::vector<std::string> seen;
  // Waits at most 1000 times 20 ms, about 20 s, and stops once four lines are there. The file is
  // read anew each time, so the list is cleared first.
  for (int i = 0; i < 1000 && seen.size() < allowed.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen.clear();
    std::ifstream in(opened);
    for (std::string line; std::getline(in, line);) seen.push_back(line);
  }
  // Detached processes finish in no fixed order, so both lists are sorted before they are
  // compared.
  std::sort(seen.begin(), seen.end());
  auto want = allowed;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
}

// The opener runs detached through the one spawner: it gets /dev/null as
// 0-2 and no other descriptor of ours (a descriptor left open without
// close-on-exec, as a shell may leave one, included), it is not our child,
// and an opener that cannot be started is the DEBUG event with the reason.
TEST(DeviceFlowBrowser, TheOpenerHoldsOnlyItsStandardStreamsAndAFailedStartIsLogged) {
  test_support::TempDir dir("opener");
  const auto pid_file = dir.path() / "pid";
  const auto opener = dir.path() / "xdg-open";
  // The pid is written to a temporary name and then renamed, so the reader below cannot see half a
  // number. The exec keeps the same pid while sleep holds the process open for inspection.
  std::ofstream(opener) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".tmp' && mv '" << pid_file.string()
                        << ".tmp' '" << pid_file.string() << "'\nexec sleep 60\n";
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  test_support::EnvGuard env;
  // The system directories are needed here because the script runs mv and sleep.
  env.set("PATH", dir.path().string() + ":/bin:/usr/bin");
  // Left open for children by whatever started this process.
  const int inherited = ::open(opener.c_str(), O_RDONLY);
  ASSERT_GE(inherited, 0);
  // dup2 gives a descriptor without close-on-exec, so this one would reach the opener unless the
  // spawner closes it. The high number also catches a spawner that closes only the first few.
  ASSERT_EQ(::dup2(inherited, 251), 251);

  brelk::log::Capture cap;
  try_open_browser("https://idp.example/activate");
  pid_t pid = 0;
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    std::ifstream in(pid_file);
    // A failed read leaves pid at 0, which keeps the loop waiting.
    if (!(in >> pid)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(pid, 0);
  const auto fds = test_support::proc_fds(pid);
  EXPECT_EQ(fds, (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}));
  // The value in the process status follows a tab, hence the prefix. Another parent means that
  // this process need not reap the opener.
  EXPECT_NE(test_support::proc_status(pid, "PPid"), "\t" + std::to_string(::getpid()));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(cap.find("could not auto-open browser; user must visit the URL manually").empty());
  ::close(251);
  ::close(inherited);

  // Not executable, then not on PATH at all.
  ASSERT_EQ(::chmod(opener.c_str(), 0644), 0);
  // Narrowed to the test's directory, so a working opener elsewhere on PATH cannot hide the
  // permission error.
  env.set("PATH", dir.path().string());
  try_open_browser("https://idp.example/activate");
  env.set("PATH", (dir.path() / "none").string());
  try_open_browser("https://idp.example/activate");
  const auto events = cap.find("could not auto-open browser; user must visit the URL manually");
  // The capture has run since before the first, successful start, so exactly two events means one
  // for each failed start.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, brelk::log::Level::Debug);
  EXPECT_EQ(events[0].get("error"), "Permission denied (os error 13)");
  EXPECT_EQ(events[1].get("error"), "No such file or directory (os error 2)");
  EXPECT_EQ(events[1].get("url"), "https://idp.example/activate");
}

}  // namespace
}  // namespace brelk_manager::subcommands::manager::device_flow
