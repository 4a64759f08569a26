// Kept-alive connections, through real servers on 127.0.0.1 that count the
// connections they accept and the TLS handshakes they complete. Exchanges
// run on one long-lived runtime, as in a daemon, with a new Client per call
// as the flights make them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>
#include <thread>

#include "common/async_runtime.hpp"
#include "http/client.hpp"
#include "http/testing.hpp"
#include "env_guard.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

namespace vesk_http {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

using test_pki::pki;

ClientOptions options() {
  ClientOptions o = test_pki::trusting_test_ca();
  o.allow_plain_loopback = true;
  return o;
}

struct Host {
  brelk::async::Runtime rt = std::move(*brelk::async::Runtime::start(2));
  std::expected<Response, HttpError> send(const ClientOptions& o, Request r) {
    return rt.block_on(Client(o).send(std::move(r)));
  }
  std::expected<Response, HttpError> get(const ClientOptions& o, const std::string& url) {
    return send(o, Request{"GET", url, {}, {}});
  }
};

using test_support::eventually;

Reply ok(const RecordedRequest& r) { return Reply{200, {}, r.method + " " + r.body}; }

// The four exchanges of one MCP flight, then a second flight from a new
// client: one connection (and one handshake) carries all eight, and no
// request says "Connection: close".
TEST(HttpKeepAlive, FlightsShareOneConnectionPerOrigin) {
  TestServer plain;
  TestServer tls(pki().localhost);
  Host host;
  for (TestServer* s : {&plain, &tls}) {
    s->route("POST", "/mcp", ok);
    s->route("DELETE", "/mcp", ok);
    for (int flight = 0; flight < 2; ++flight) {
      for (auto [method, body] : {std::pair{"POST", "initialize"}, {"POST", "initialized"}, {"POST", "tools/call"}, {"DELETE", ""}}) {
        auto r = host.send(options(), Request{method, s->base_url() + "/mcp", {{"Content-Type", "application/json"}}, body});
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->body, std::string(method) + " " + body);
      }
    }
    EXPECT_EQ(s->connections(), 1u) << s->base_url();
    for (const auto& r : s->requests()) EXPECT_FALSE(r.header("connection").has_value()) << r.method;
  }
  EXPECT_EQ(tls.handshakes(), 1u);
}

// A caller that asks for "Connection: close" gets it, sent once, and its
// connection is not kept; the next connection to the same server resumes the
// TLS session instead of a full handshake.
TEST(HttpKeepAlive, CallerAskedCloseAndTlsResumption) {
  TestServer tls(pki().localhost);
  tls.route("GET", "/", ok);
  Host host;
  for (int i = 0; i < 3; ++i) {
    auto r = host.send(options(), Request{"GET", tls.base_url() + "/", {{"Connection", "close"}}, {}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  EXPECT_EQ(tls.connections(), 3u);
  EXPECT_EQ(tls.handshakes(), 3u);
  EXPECT_EQ(tls.resumed_handshakes(), 2u);
  for (const auto& r : tls.requests()) {
    std::size_t n = 0;
    for (const auto& [k, v] : r.headers) n += (k == "Connection" && v == "close");
    EXPECT_EQ(n, 1u);
  }
}

// A connection verified under one trust setting is never handed to a client
// with another, nor to another host name: a client trusting something else
// fails verification however many verified connections to that server wait
// in the pool.
TEST(HttpKeepAlive, TrustSettingsAndHostsNeverShare) {
  TestServer tls(pki().localhost);
  tls.route("GET", "/", ok);
  Host host;
  auto with_leaf_too = options();
  with_leaf_too.extra_root_pems.push_back(pki().localhost.cert_pem);
  auto platform_roots_too = options();
  platform_roots_too.replace_default_roots = false;
  auto distrusting = options();
  distrusting.extra_root_pems = {pki().untrusted.cert_pem};
  const std::string by_ip = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
  struct Case {
    const ClientOptions* o;
    std::string url;
    bool verifies;
    std::size_t connections_after;
  };
  const auto base = options();
  const Case cases[] = {
      {&base, tls.base_url() + "/", true, 1},           {&with_leaf_too, tls.base_url() + "/", true, 2},
      {&platform_roots_too, tls.base_url() + "/", true, 3}, {&base, by_ip, true, 4},
      {&distrusting, tls.base_url() + "/", false, 5},   {&base, tls.base_url() + "/", true, 5},
      {&with_leaf_too, tls.base_url() + "/", true, 5},  {&platform_roots_too, tls.base_url() + "/", true, 5},
      {&base, by_ip, true, 5},
  };
  std::size_t i = 0;
  for (const auto& c : cases) {
    auto r = host.get(*c.o, c.url);
    EXPECT_EQ(r.has_value(), c.verifies) << "case " << i << ": " << (r ? "" : r.error().message);
    if (!c.verifies && !r) {
      EXPECT_EQ(r.error().kind, HttpErrorKind::Tls) << r.error().message;
    }
    EXPECT_EQ(tls.connections(), c.connections_after) << "case " << i;
    ++i;
  }
}

// The platform roots are part of the trust setting too: a context loaded
// under one SSL_CERT_FILE is not used once it names another file.
TEST(HttpKeepAlive, ThePlatformRootsInForceChooseTheContext) {
  TestServer tls(pki().localhost);
  tls.route("GET", "/", ok);
  test_support::TempDir dir("http-roots");
  std::ofstream(dir.path() / "other.pem") << pki().untrusted.cert_pem;
  std::ofstream(dir.path() / "ca.pem") << pki().ca.cert_pem;
  test_support::EnvGuard env;
  Host host;
  auto platform = options();
  platform.extra_root_pems.clear();
  platform.replace_default_roots = false;
  env.set("SSL_CERT_FILE", (dir.path() / "other.pem").string());
  auto refused = host.get(platform, tls.base_url() + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Tls) << refused.error().message;
  env.set("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
  auto trusted = host.get(platform, tls.base_url() + "/");
  EXPECT_TRUE(trusted.has_value()) << trusted.error().message;
}

// The platform bundle is read on demand, by subject: our root is found
// wherever it sits among other certificates; a bundle whose roots only share
// its name (other keys), or no bundle at all, trusts nothing of ours.
TEST(HttpKeepAlive, APlatformBundleIsSearchedBySubject) {
  TestServer tls(pki().localhost);
  tls.route("GET", "/", ok);
  test_support::TempDir dir("http-bundle");
  std::string before, after, namesakes;
  for (int i = 0; i < 6; ++i) {
    auto other = testing::TestPki::make();
    (i < 3 ? before : after) += other.localhost.cert_pem + other.wrong_host.cert_pem;
    namesakes += other.ca.cert_pem;  // "brelk test CA" too, under another key
  }
  std::ofstream(dir.path() / "without.pem") << before << after << namesakes;
  std::ofstream(dir.path() / "within.pem") << before << "text between blocks\n" << pki().ca.cert_pem << after;
  struct Case {
    const char* file;
    bool trusted;
  };
  for (const Case& c : {Case{"without.pem", false}, Case{"missing.pem", false}, Case{"within.pem", true}}) {
    test_support::EnvGuard env;
    env.set("SSL_CERT_FILE", (dir.path() / c.file).string());
    env.set("SSL_CERT_DIR", dir.path().string());  // no hashed roots in it
    Host host;
    auto platform = options();
    platform.extra_root_pems.clear();
    platform.replace_default_roots = false;
    for (int round = 0; round < 2; ++round) {
      auto r = host.get(platform, tls.base_url() + "/");
      EXPECT_EQ(r.has_value(), c.trusted) << c.file << " round " << round << ": "
                                          << (r ? std::string("answered") : r.error().message);
    }
  }
}

// A server that closes each connection after one answer, without saying so
// (as it closes one it kept idle): every request still gets its answer, on a
// new connection, and reaches the server exactly once.
TEST(HttpKeepAlive, AServerClosingBetweenRequestsIsHandled) {
  for (bool use_tls : {false, true}) {
    std::optional<TestServer> s;
    if (use_tls) s.emplace(pki().localhost);
    else s.emplace();
    s->set_requests_per_connection(1);
    s->route("POST", "/p", ok);
    Host host;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      auto r = host.send(options(), Request{"POST", s->base_url() + "/p", {}, std::to_string(i)});
      ASSERT_TRUE(r.has_value()) << s->base_url() << ": " << r.error().message;
      EXPECT_EQ(r->body, "POST " + std::to_string(i));
      // The server's close (on TLS its close_notify) has reached the client
      // before the next request.
      ASSERT_TRUE(eventually([&] { return s->ended_connections() == static_cast<std::size_t>(i) + 1; }))
          << s->ended_connections();
    }
    EXPECT_EQ(s->connections(), 3u);
    EXPECT_EQ(s->requests().size(), 3u);
  }
}

// The server closes a reused connection right after reading the request,
// answering nothing. A GET goes again, once, on a new connection; a POST,
// which the server may have acted on, is never repeated.
TEST(HttpKeepAlive, ARequestLostOnAReusedConnectionGoesAgainOnlyWhenSafe) {
  TestServer s;
  auto drop_on_reuse = [](const RecordedRequest& r) {
    Reply reply = ok(r);
    reply.drop = r.on_connection > 1;
    return reply;
  };
  s.route("GET", "/g", drop_on_reuse);
  s.route("POST", "/p", drop_on_reuse);
  Host host;
  ASSERT_TRUE(host.get(options(), s.base_url() + "/g").has_value());
  auto again = host.get(options(), s.base_url() + "/g");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(s.connections(), 2u);
  EXPECT_EQ(s.requests().size(), 3u);  // the dropped one and its repeat

  auto post = host.send(options(), Request{"POST", s.base_url() + "/p", {}, "once"});
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(post.error().kind, HttpErrorKind::Protocol) << post.error().message;
  EXPECT_EQ(s.connections(), 2u);
  EXPECT_EQ(s.requests().size(), 4u);
  auto next = host.send(options(), Request{"POST", s.base_url() + "/p", {}, "next"});
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(s.connections(), 3u);
}

// After each kind of answer, is the connection used again? Only after a
// complete, length- or chunk-delimited, keep-alive answer read to its end.
TEST(HttpKeepAlive, OnlyCleanlyEndedAnswersLeaveTheConnectionForReuse) {
  struct Case {
    const char* name;
    std::string method;
    Reply reply;
    std::function<void(ClientOptions&)> tune;
    bool ok;
    bool reused;
  };
  auto reply = [](auto change) {
    Reply r{200, {}, std::string(100, 'x')};
    change(r);
    return r;
  };
  const Case cases[] = {
      {"plain answer", "GET", reply([](Reply&) {}), {}, true, true},
      {"HEAD with a length", "HEAD", reply([](Reply&) {}), {}, true, true},
      {"server says close", "GET", reply([](Reply& r) { r.close = true; }), {}, true, false},
      {"body up to the close", "GET", reply([](Reply& r) { r.until_close = true; }), {}, true, false},
      {"cut short", "GET", reply([](Reply& r) { r.cut_after = 10; }), {}, false, false},
      {"deadline mid-body", "GET", reply([](Reply& r) { r.drip_interval = 50ms; }),
       [](ClientOptions& o) { o.total_timeout = 300ms; }, false, false},
      {"over the cap", "GET", reply([](Reply&) {}), [](ClientOptions& o) { o.body_cap = 10; }, false, false},
      {"truncated at the cap", "GET", reply([](Reply&) {}),
       [](ClientOptions& o) {
         o.body_cap = 10;
         o.truncate_at_cap = true;
       },
       true, false},
  };
  for (const auto& c : cases) {
    TestServer s;
    s.route("GET", "/ok", ok);
    s.route(c.method, "/case", [&](const RecordedRequest&) { return c.reply; });
    Host host;
    ASSERT_TRUE(host.get(options(), s.base_url() + "/ok").has_value()) << c.name;
    auto o = options();
    if (c.tune) c.tune(o);
    auto r = host.send(o, Request{c.method, s.base_url() + "/case", {}, {}});
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().message);
    if (c.method == "HEAD" && r) {
      EXPECT_TRUE(r->body.empty());
    }
    auto after = host.get(options(), s.base_url() + "/ok");
    ASSERT_TRUE(after.has_value()) << c.name << ": " << after.error().message;
    EXPECT_EQ(s.connections(), c.reused ? 1u : 2u) << c.name;
  }
}

// An idle connection is closed once its time is up, and not before; a
// blocking exchange, whose context ends with it, returns at once and leaves
// nothing open.
TEST(HttpKeepAlive, IdleConnectionsCloseAfterTheirTime) {
  TestServer s;
  s.route("GET", "/", ok);
  Host host;
  auto o = options();
  // Long enough that the count right after the exchange is read before the
  // idle time runs out, with room for a stalled test thread.
  o.keep_alive_idle = 1s;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.get(o, s.base_url() + "/").has_value());
  EXPECT_EQ(s.open_connections(), 1u);
  ASSERT_TRUE(eventually([&] { return s.open_connections() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(host.get(o, s.base_url() + "/").has_value());
  EXPECT_EQ(s.connections(), 2u);

  const auto blocking_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_blocking(Client(options()), Request{"GET", s.base_url() + "/", {}, {}}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - blocking_start, 3s);  // not the 4 s idle time
  EXPECT_TRUE(eventually([&] { return s.open_connections() <= 1; }));
}

// Concurrent exchanges with one origin open as many connections as they
// need; the pool keeps at most four of them afterwards.
TEST(HttpKeepAlive, ThePoolIsBoundedPerOrigin) {
  TestServer s;
  s.route("GET", "/slow", [](const RecordedRequest& r) {
    Reply reply = ok(r);
    reply.delay = 200ms;
    return reply;
  });
  Host host;
  const Client client(options());
  std::vector<std::future<std::expected<Response, HttpError>>> all;
  for (int i = 0; i < 6; ++i)
    all.push_back(boost::asio::co_spawn(host.rt.executor(), client.send(Request{"GET", s.base_url() + "/slow", {}, {}}),
                                        boost::asio::use_future));
  for (auto& f : all) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(s.connections(), 6u);
  EXPECT_TRUE(eventually([&] { return s.open_connections() == 4; })) << s.open_connections();
}

}  // namespace
}  // namespace vesk_http
