// The client through an HTTP proxy: the settings as the environment gives
// them, which requests go direct, the CONNECT tunnel against a stand-in
// proxy of Node's own HTTP server, and a proxy that answers badly or never.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client_calls.hpp"
#include "common/codec.hpp"
#include "common/env_snapshot.hpp"
#include "connect_proxy.hpp"
#include "http/proxy.hpp"
#include "http/testing.hpp"
#include "shared_runtime.hpp"
#include "test_pki.hpp"
#include "url/url.hpp"

// A namespace of its own: the unity build compiles this file with the
// client's other tests, whose helpers have the same names.
namespace vesk_http::proxy_test {

using namespace std::chrono_literals;
using client_calls::shown;
using client_calls::start_call;
using testing::Reply;
using testing::ScriptedPeer;
using testing::TestServer;

std::string basic(std::string_view pair) {
  return "Basic " + brelk::codec::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

std::shared_ptr<const ProxySettings> settings(const brelk::env::Snapshot& env) {
  auto s = proxy_settings_from(env);
  if (!s) ADD_FAILURE() << s.error().message;
  return s ? std::make_shared<const ProxySettings>(std::move(*s)) : nullptr;
}

// Which variable is read, and what a proxy URL gives.
TEST(ProxySettingsFromEnvironment, ReadAsCurlReadsThem) {
  struct Row {
    brelk::env::Snapshot env;
    std::string variable, host, port, authorization;
  };
  Row rows[] = {
      {{{"HTTPS_PROXY", "http://Proxy.Corp:3128"}}, "HTTPS_PROXY", "proxy.corp", "3128", ""},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}}, "https_proxy", "lower", "1", ""},
      {{{"HTTPS_PROXY", " "}, {"ALL_PROXY", "proxy.corp"}}, "ALL_PROXY", "proxy.corp", "80", ""},
      {{{"all_proxy", "http://a:1"}, {"ALL_PROXY", "socks5://b:2"}}, "all_proxy", "a", "1", ""},
      {{{"HTTPS_PROXY", "http://us%40er:p%3Ass@[::1]:8080/ignored"}}, "HTTPS_PROXY", "::1", "8080", basic("us@er:p:ss")},
      {{{"HTTPS_PROXY", "http://user@10.0.0.1:3128"}}, "HTTPS_PROXY", "10.0.0.1", "3128", basic("user:")},
      // A scheme is only what comes before "://" at the start.
      {{{"HTTPS_PROXY", "b0b:s3cr3t@prx.corp:3128/x://y"}}, "HTTPS_PROXY", "prx.corp", "3128", basic("b0b:s3cr3t")},
  };
  for (auto& row : rows) {
    auto s = proxy_settings_from(row.env);
    ASSERT_TRUE(s.has_value()) << row.variable << ": " << s.error().message;
    ASSERT_TRUE(s->https.has_value()) << row.variable;
    EXPECT_EQ(s->https->variable, row.variable);
    EXPECT_EQ(s->https->host, row.host) << row.variable;
    EXPECT_EQ(s->https->port, row.port) << row.variable;
    EXPECT_EQ(s->https->authorization.view(), row.authorization) << row.variable;
  }
  // Plain http:// goes only to loopback hosts, always direct: the variables
  // for it choose nothing.
  auto none = proxy_settings_from(brelk::env::Snapshot{{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:1"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->https.has_value());
}

// A refusal names the variable and what is wrong, and repeats none of the
// URL's text: an unencoded "/" or "#" in a password makes the rest of it
// read as a host or a port, which the URL reader's own reason quotes.
TEST(ProxySettingsFromEnvironment, UnusableProxyUrlsAreRefusedWithNoneOfTheirText) {
  struct Row {
    std::string value;
    HttpErrorKind kind;
    std::string says;
  };
  const std::string host_is = "the proxy URL's host is missing or is neither a host name nor an IP address";
  const std::string port_is = "the proxy URL's port is not a number from 0 to 65535";
  const Row rows[] = {
      {"socks5h://b0b:s3cr3t@prx.corp:1080", HttpErrorKind::SchemeRefused, "proxy scheme \"socks5h\" is not supported"},
      {"https://b0b:s3cr3t@prx.corp:443", HttpErrorKind::SchemeRefused, "proxy scheme \"https\" is not supported"},
      {"b0bs3cr3t://prx.corp:443", HttpErrorKind::SchemeRefused, "the proxy URL's scheme is not supported"},
      {"http://b0b:s3cr3t@[bad", HttpErrorKind::BadUrl, host_is},
      // "[" in the user name, "/" in the password.
      {"http://b[0b:s3cr3t/pth@prx.corp:3128", HttpErrorKind::BadUrl, host_is},
      {"http://b0b:s3cr3t@prx<corp:3128/pth", HttpErrorKind::BadUrl, host_is},
      {"http://b0b:s3cr3t@:3128", HttpErrorKind::BadUrl, host_is},
      // "#" in the password: the user name reads as the host, the rest of
      // the password as the port.
      {"http://b0b:s3c#r3t@prx.corp:3128", HttpErrorKind::BadUrl, port_is},
      {"http://b0b:s3cr3t@prx.corp:99999/pth", HttpErrorKind::BadUrl, port_is},
      {"b0b:s3cr3t@prx.corp:31a8", HttpErrorKind::BadUrl, port_is},
      {"http://b0b:s3c\xffr3t@prx.corp:3128", HttpErrorKind::BadUrl, "the proxy URL is not valid UTF-8"},
      {"http://b%3A0b:s3cr3t@prx.corp", HttpErrorKind::BadUrl, "user name holds a \":\""},
  };
  for (const auto& row : rows) {
    auto s = proxy_settings_from(brelk::env::Snapshot{{"HTTPS_PROXY", row.value}});
    ASSERT_FALSE(s.has_value()) << row.value;
    const auto& message = s.error().message;
    EXPECT_EQ(s.error().kind, row.kind) << message;
    EXPECT_TRUE(message.starts_with("HTTPS_PROXY: ")) << message;
    EXPECT_NE(message.find(row.says), std::string::npos) << message;
    for (std::string_view own : {"b0b", "s3c", "r3t", "prx", "corp", "pth", "bad", "3128", "99999", "31a8"})
      EXPECT_EQ(message.find(own), std::string::npos) << own << " in: " << message;
  }
}

// NO_PROXY: the host itself or a domain under it, on a label boundary.
TEST(ProxySettingsFromEnvironment, NoProxyMatchesHostsOnLabelBoundaries) {
  struct Row {
    std::string no_proxy, url;
    bool direct;
  };
  const Row rows[] = {
      {"example.com", "https://example.com/", true},
      {"example.com", "https://api.example.com/", true},
      {"example.com", "https://badexample.com/", false},
      {"example.com", "https://example.com.evil/", false},
      {".example.com", "https://example.com/", true},
      {"*.example.com", "https://a.b.example.com/", true},
      {"EXAMPLE.COM.", "https://example.com./", true},
      {" a.test , b.test", "https://b.test/", true},
      {"a.test,*", "https://c.test/", true},
      {"example.com:8443", "https://example.com:8443/", true},
      {"example.com:8443", "https://example.com/", false},
      {"10.0.0.1", "https://10.0.0.1/", true},
      {"10.0.0.1", "https://10.0.0.10/", false},
      // Address ranges, for IP literals only: nothing is resolved.
      {"10.0.0.0/8", "https://10.1.2.3/", true},
      {"10.0.0.0/8", "https://11.0.0.1/", false},
      {"192.168.0.0/16", "https://192.168.255.1:8443/", true},
      {"192.168.0.0/16", "https://192.169.0.1/", false},
      {"172.16.0.0/12", "https://172.31.255.255/", true},
      {"172.16.0.0/12", "https://172.32.0.1/", false},
      {"10.9.9.9/8", "https://10.200.0.1/", true},
      {"203.0.113.7/32", "https://203.0.113.7/", true},
      {"0.0.0.0/0", "https://198.51.100.1/", true},
      {"127.0.0.0/8", "https://localhost/", false},
      {"10.0.0.0/8", "https://[::ffff:10.1.2.3]/", false},
      {"::1/128", "https://[::1]/", true},
      {"::1/128", "https://[::2]/", false},
      {"fd00::/8", "https://[fd12:3456::1]/", true},
      {"fd00::/8", "https://[fe80::1]/", false},
      {"[fc00::]/7", "https://[fdff::1]:8443/", true},
      {"fc00::/7", "https://[fe00::1]/", false},
      {"::/0", "https://10.0.0.1/", false},
      // A range that does not read matches nothing, and spoils no other entry.
      {"10.0.0.0/33", "https://10.0.0.1/", false},
      {"10.0.0.0/", "https://10.0.0.0/", false},
      {"10.0.0.0/x", "https://10.0.0.0/", false},
      {"10.0.0.0/8:443", "https://10.0.0.1/", false},
      {"10.0.0/8", "https://10.0.0.1/", false},
      {"::1/129", "https://[::1]/", false},
      {"example.com/8", "https://example.com/", false},
      {"10.0.0.0/99, 10.0.0.0/8", "https://10.0.0.1/", true},
      {"0:0:0:0:0:0:0:1", "https://[::1]/", true},
      {"[::1]:443", "https://[::1]/", true},
      {"", "https://localhost/", false},
      {"", "http://localhost/", true},
  };
  for (const auto& row : rows) {
    auto s = proxy_settings_from(brelk::env::Snapshot{{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", row.no_proxy}});
    ASSERT_TRUE(s.has_value());
    auto url = vesk_url::parse(row.url);
    ASSERT_TRUE(url.has_value()) << row.url;
    auto t = target_of(*url);
    ASSERT_TRUE(t.has_value()) << row.url;
    EXPECT_EQ(s->route(*t) == nullptr, row.direct) << "NO_PROXY=" << row.no_proxy << " " << row.url;
  }
  // The lower-case variable comes first.
  auto s = proxy_settings_from(
      brelk::env::Snapshot{{"HTTPS_PROXY", "http://proxy:1"}, {"no_proxy", "a.test"}, {"NO_PROXY", "b.test"}});
  ASSERT_TRUE(s.has_value());
  auto t = target_of(*vesk_url::parse("https://b.test/"));
  EXPECT_NE(s->route(*t), nullptr);
}

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (proxy_.port() == 0) GTEST_SKIP() << "the stand-in proxy (node) did not start";
  }
  ClientOptions options(std::string_view proxy_url, std::string_view no_proxy = "") {
    auto o = test_pki::trusting_test_ca();
    o.total_timeout = 20s;
    o.proxy = settings(brelk::env::Snapshot{{"HTTPS_PROXY", proxy_url}, {"NO_PROXY", no_proxy}});
    return o;
  }
  test_support::ConnectProxy proxy_;
};

// The origin's name goes to the proxy, which resolves it (this one to
// 127.0.0.1): the client dials only the proxy, sends the proxy its
// credentials and never the origin, and verifies the origin's certificate
// for the origin's name.
TEST_F(ThroughProxy, HttpsGoesThroughTheTunnelWithTheProxyCredentials) {
  TestServer origin(test_pki::pki().twoaddr, "127.0.0.1", 0);
  origin.route("GET", "/x", [](auto&) { return Reply{200, {}, "through"}; });
  const auto proxy_url = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy_.port());
  auto& rt = test_support::shared_runtime();
  const auto port = std::to_string(origin.port());
  auto r = start_call(rt, options(proxy_url), "https://twoaddr.test:" + port + "/x").get();
  ASSERT_TRUE(r.has_value()) << shown(r);
  EXPECT_EQ(r->body, "through");
  auto wrong = start_call(rt, options(proxy_url), "https://wrong.example:" + port + "/x").get();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, HttpErrorKind::Tls) << shown(wrong);

  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("proxy-authorization").has_value());
  const auto& asked = proxy_.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, "twoaddr.test:" + port);
  EXPECT_EQ(asked[0].authorization, basic("us@er:p:ss"));
  EXPECT_EQ(asked[1].target, "wrong.example:" + port);
}

TEST_F(ThroughProxy, NoProxyHostGoesDirect) {
  TestServer origin(test_pki::pki().localhost);
  origin.route("GET", "/direct", [](auto&) { return Reply{200, {}, "direct"}; });
  auto r = start_call(test_support::shared_runtime(), options(proxy_.url(), "localhost"), origin.base_url() + "/direct").get();
  ASSERT_TRUE(r.has_value()) << shown(r);
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_TRUE(proxy_.asked().empty());
}

TEST(ProxyRefusal, TheStatusIsNamedAndTheCredentialsAreNot) {
  test_support::ConnectProxy proxy(407);
  if (proxy.port() == 0) GTEST_SKIP() << "the stand-in proxy (node) did not start";
  auto o = test_pki::trusting_test_ca();
  o.proxy = settings(brelk::env::Snapshot{{"HTTPS_PROXY", "http://user:s3cret@127.0.0.1:" + std::to_string(proxy.port())}});
  auto r = start_call(test_support::shared_runtime(), o, "https://console.test/record").get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
  EXPECT_NE(r.error().message.find("refused the tunnel with status 407"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("(from HTTPS_PROXY)"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find(basic("user:s3cret").substr(6)), std::string::npos) << r.error().message;
}

// A proxy that answers CONNECT badly, endlessly or never: each ends the call
// with an error, within the call's one deadline.
TEST(ProxyRefusal, HostileAnswersToConnectAreBounded) {
  struct Row {
    std::string name, head, unit;
    bool silent;
    HttpErrorKind kind;
    std::string says;
  };
  const Row rows[] = {
      {"endless header", "HTTP/1.1 200 OK\r\n", "X-Filler: 0123456789abcdef\r\n", false, HttpErrorKind::Protocol,
       "passed its 16384-byte limit"},
      {"bytes past the answer", "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01", "", false, HttpErrorKind::Protocol,
       "bytes past its answer"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.6\r\n\r\n", "", false, HttpErrorKind::Protocol, "status line"},
      {"bare line feed", "HTTP/1.1 200 OK\r\nX: a\nb\r\n\r\n", "", false, HttpErrorKind::Protocol,
       "malformed header field"},
      {"closed", "HTTP/1.1 200", "", false, HttpErrorKind::Protocol, "closed the connection before answering"},
      {"silent", "", "", true, HttpErrorKind::Timeout, "asking the proxy for a tunnel"},
  };
  for (const auto& row : rows) {
    ScriptedPeer proxy([&](ScriptedPeer::Connection& c) {
      if (!c.read_request()) return;
      if (row.silent) {
        c.pause(30s);
        return;
      }
      if (!c.send(row.head)) return;
      while (!row.unit.empty() && c.send(row.unit)) {
      }
    });
    auto o = test_pki::trusting_test_ca();
    o.total_timeout = 1500ms;
    o.proxy = settings(brelk::env::Snapshot{{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}});
    const auto started = std::chrono::steady_clock::now();
    auto r = start_call(test_support::shared_runtime(), o, "https://console.test/").get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << row.name;
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().kind, row.kind) << row.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(row.says), std::string::npos) << row.name << ": " << r.error().message;
  }
}

}  // namespace vesk_http::proxy_test
