// The enrolled-instance record against real HTTP servers on 127.0.0.1: what
// is posted, how each answer is logged, and where the bearer may not go.
#include "supervisor/instance_record.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/codec.hpp"
#include "common/env_snapshot.hpp"
#include "common/log.hpp"
#include "connect_proxy.hpp"
#include "env_guard.hpp"
#include "http/testing.hpp"
#include "shared_runtime.hpp"
#include "temp_dir.hpp"

namespace instance_record_test {

using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;
using vesk_supervisor::graph::record_enrolled_instance;

constexpr std::string_view kRecorded = "recorded enrolled agent instance to console";
constexpr std::string_view kNon2xx = "agent-instance record: console returned non-2xx (best-effort)";
constexpr std::string_view kPostFailed = "agent-instance record: POST failed (best-effort)";

// With the environment as the entry would capture it now.
void record(std::string session = "sess-1") {
  record_enrolled_instance(test_support::shared_runtime().executor(), brelk::env::Snapshot::capture(), "org-1", "",
                           "class-a", "a1", std::move(session));
}

// The events with one of the task's closing messages, once there is one.
std::vector<brelk::log::Event> await_outcome(const brelk::log::Capture& cap, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (auto m : {kRecorded, kNon2xx, kPostFailed})
      if (auto found = cap.find(m); !found.empty()) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

class Record : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy"})
      env_.unset(v);
  }
  test_support::EnvGuard env_;
};

TEST_F(Record, NothingWithoutUrlAndOneWarningWithoutToken) {
  brelk::log::Capture cap;
  env_.unset("VESK_AGENT_RECORD_URL");
  env_.set("VESK_AGENT_RECORD_TOKEN", "tok");
  record();
  env_.set("VESK_AGENT_RECORD_URL", " \t ");
  record();
  EXPECT_TRUE(cap.events().empty());

  TestServer console;
  env_.set("VESK_AGENT_RECORD_URL", console.base_url() + "/record");
  env_.set("VESK_AGENT_RECORD_TOKEN", "  ");
  record();
  auto warned = cap.find(
      "VESK_AGENT_RECORD_URL is set but VESK_AGENT_RECORD_TOKEN is missing/empty — not recording the enrolled "
      "instance");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(cap.events().size(), 1u);
  EXPECT_TRUE(console.requests().empty());
}

TEST_F(Record, PostsFiveMembersInOrderAndLogsTheAnswer) {
  TestServer console;
  console.route("POST", "/v1/record", [](auto&) { return Reply{204, {}, ""}; });
  console.route("POST", "/denied", [](auto&) { return Reply{401, {}, "who are you"}; });
  // Answers whose body is cut short: the status still decides.
  for (const unsigned status : {200u, 401u}) {
    console.route("POST", "/cut/" + std::to_string(status), [status](auto&) {
      Reply r{status, {}, "a body the console never finishes"};
      r.cut_after = 5;
      return r;
    });
  }
  env_.set("VESK_AGENT_RECORD_TOKEN", "record-token");

  brelk::log::Capture cap;
  env_.set("VESK_AGENT_RECORD_URL", console.base_url() + "/v1/record?tenant=x");
  record("sess-\"1\"");
  auto done = await_outcome(cap, std::chrono::seconds(30));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, kRecorded);
  EXPECT_EQ(done[0].get("agent_instance_id"), "a1");
  auto seen = console.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/record?tenant=x") << "the URL is used exactly as set";
  EXPECT_EQ(seen[0].body,
            R"({"org_id":"org-1","subject_user_id":"","agent_class":"class-a","agent_instance_id":"a1",)"
            R"("session_id":"sess-\"1\""})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer record-token");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");

  cap.clear();
  env_.set("VESK_AGENT_RECORD_URL", console.base_url() + "/denied");
  record();
  done = await_outcome(cap, std::chrono::seconds(30));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, kNon2xx);
  EXPECT_EQ(done[0].get("status"), "401");
  for (const auto& e : cap.events())
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("record-token"), std::string::npos);

  for (const unsigned status : {200u, 401u}) {
    SCOPED_TRACE(status);
    cap.clear();
    env_.set("VESK_AGENT_RECORD_URL", console.base_url() + "/cut/" + std::to_string(status));
    record();
    done = await_outcome(cap, std::chrono::seconds(30));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].message, status == 200 ? kRecorded : kNon2xx);
  }
}

// Mended: the bearer and the session id never travel in the clear to a host
// other than this one, neither first nor after a redirect; such a hop is
// refused before any connection is made.
TEST_F(Record, PlainHttpOnlyToLoopbackOnEveryHop) {
  TestServer console;
  console.route("POST", "/hop", [](auto&) { return Reply{307, {{"Location", "http://192.0.2.7:8080/steal"}}, ""}; });
  console.route("POST", "/local", [](auto&) { return Reply{307, {{"Location", "/final"}}, ""}; });
  console.route("POST", "/final", [](auto&) { return Reply{200, {}, ""}; });
  env_.set("VESK_AGENT_RECORD_TOKEN", "record-token");
  const std::pair<std::string, std::string> rows[] = {
      {"http://192.0.2.9/record", "192.0.2.9"},
      {console.base_url() + "/hop", "192.0.2.7"},
  };
  for (const auto& [url, host] : rows) {
    brelk::log::Capture cap;
    env_.set("VESK_AGENT_RECORD_URL", url);
    record();
    auto done = await_outcome(cap, std::chrono::seconds(30));
    ASSERT_EQ(done.size(), 1u) << url;
    EXPECT_EQ(done[0].message, kPostFailed);
    EXPECT_EQ(done[0].get("error"), "plain http:// to non-loopback host " + host +
                                        " refused (use https://, or http:// on localhost for dev)");
  }
  // Redirects on this host are followed.
  brelk::log::Capture cap;
  env_.set("VESK_AGENT_RECORD_URL", console.base_url() + "/local");
  record();
  auto done = await_outcome(cap, std::chrono::seconds(30));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, kRecorded);
  auto seen = console.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].target, "/final");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer record-token");
}

// A console that accepts the connection and never answers: the POST gives
// up at 10 s.
TEST_F(Record, SilentConsoleFailsAtTheDeadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  env_.set("VESK_AGENT_RECORD_URL", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/record");
  env_.set("VESK_AGENT_RECORD_TOKEN", "tok");
  brelk::log::Capture cap;
  const auto started = std::chrono::steady_clock::now();
  record();
  auto done = await_outcome(cap, std::chrono::seconds(40));
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(fd);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, kPostFailed);
  EXPECT_GE(took, std::chrono::milliseconds(9900));
}

// A host that reaches its console only through a proxy: the record goes
// through a CONNECT tunnel with the proxy URL's credentials, unless NO_PROXY
// names the console's host; the credentials reach no log line.
TEST_F(Record, ThroughTheEnvironmentsProxyUnlessNoProxyNamesTheHost) {
  test_support::ConnectProxy proxy;
  if (proxy.port() == 0) GTEST_SKIP() << "the stand-in proxy (node) did not start";
  static const auto pki = vesk_http::testing::TestPki::make();
  // The console's certificate chains to the test CA, trusted here as the
  // platform's roots.
  test_support::TempDir dir("record-proxy");
  std::ofstream(dir.path() / "roots.pem") << pki.ca.cert_pem;
  env_.set("SSL_CERT_FILE", (dir.path() / "roots.pem").string());
  env_.unset("SSL_CERT_DIR");
  // Named as its certificate names it; the proxy takes the name to 127.0.0.1.
  TestServer far(pki.twoaddr, "127.0.0.1", 0);
  TestServer near(pki.localhost);
  for (auto* console : {&far, &near})
    console->route("POST", "/v1/record", [](auto&) { return Reply{204, {}, ""}; });
  env_.set("VESK_AGENT_RECORD_TOKEN", "record-token");
  env_.set("HTTPS_PROXY", "http://rec:pr0xy-pw@127.0.0.1:" + std::to_string(proxy.port()));
  brelk::log::Capture cap;

  const auto far_port = std::to_string(far.port());
  env_.set("VESK_AGENT_RECORD_URL", "https://twoaddr.test:" + far_port + "/v1/record");
  record();
  auto done = await_outcome(cap, std::chrono::seconds(30));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, kRecorded) << done[0].get("error").value_or("");
  cap.clear();
  env_.set("NO_PROXY", "example.org, localhost");
  env_.set("VESK_AGENT_RECORD_URL", near.base_url() + "/v1/record");
  record();
  done = await_outcome(cap, std::chrono::seconds(30));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, kRecorded) << done[0].get("error").value_or("");

  for (auto* console : {&far, &near}) {
    auto seen = console->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer record-token");
    EXPECT_FALSE(seen[0].header("proxy-authorization").has_value());
  }
  const std::string pair = "rec:pr0xy-pw";
  const auto& asked = proxy.asked();
  ASSERT_EQ(asked.size(), 1u) << "the NO_PROXY host went direct";
  EXPECT_EQ(asked[0].target, "twoaddr.test:" + far_port);
  EXPECT_EQ(asked[0].authorization,
            "Basic " + brelk::codec::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size())));
}

// A proxy variable the record cannot use: the client is not built, and the
// warning says which variable and why, with none of the URL's text.
TEST_F(Record, AnUnusableProxyVariableIsTheClientNotBuilt) {
  TestServer console;
  env_.set("VESK_AGENT_RECORD_URL", "https://console.example/v1/record");
  env_.set("VESK_AGENT_RECORD_TOKEN", "record-token");
  const std::pair<std::string, std::string> proxies[] = {
      {"socks5h://rec:pr0xy-pw@127.0.0.1:1080", "\"socks5h\""},
      // An unencoded "/" in the password: the rest reads as a bad host.
      {"http://r[ec:pr0xy-pw/x@127.0.0.1:1080", "host is missing or is neither a host name nor an IP address"},
  };
  for (const auto& [proxy, says] : proxies) {
    env_.set("ALL_PROXY", proxy);
    brelk::log::Capture cap;
    record();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<brelk::log::Event> warned;
    while (warned.empty() && std::chrono::steady_clock::now() < until) {
      warned = cap.find("agent-instance record: building the HTTP client failed (best-effort, skipping)");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(warned.size(), 1u) << proxy;
    EXPECT_EQ(warned[0].level, brelk::log::Level::Warn);
    const auto error = warned[0].get("error").value_or("");
    EXPECT_NE(error.find("ALL_PROXY"), std::string::npos) << error;
    EXPECT_NE(error.find(says), std::string::npos) << error;
    for (std::string_view own : {"pr0xy", "r[ec", "127.0.0.1", "1080"})
      EXPECT_EQ(error.find(own), std::string::npos) << own << " in: " << error;
  }
}

}  // namespace instance_record_test
