#include "url/url.hpp"

#include "node_peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using vesk_url::parse;

// Texts whose every component must come out as Node's WHATWG URL gives it
// (or be refused by both).
const std::vector<std::string> kCorpus = {
    "https://example.com",
    "HTTPS://RS.EXAMPLE:443/api/v2?q=1",
    "HTTP://Example.COM:80/",
    "http://example.com:8080/",
    "http://example.com:080/",
    "http://example.com:/x",
    "wss://h:443/", "ws://h:80/", "ftp://h:21/x", "ftp://h:22/x",
    "http://example.com:65535/", "http://example.com:65536/", "http://example.com:99999999999999/",
    "http://example.com:8a/",
    "https://h/a//b/", "https://h/a/./b/../c", "https://h/a/%2e%2e/b", "https://h/a/%2E./b", "https://h/a/.%2e",
    "https://h/a/..", "https://h/..//x", "https://h/a/b/.", "https://h/./", "https://h/%2e",
    "https://user:pass@h/", "https://user@h/", "https://:pass@h/", "https://u:p:q@h/", "https://a@b@h/",
    "https://us er:p%20a@h/", "https://@h/", "https://u@/", "https://h:1@/",
    "https:\\\\h\\a\\b", "https://h\\a", "http:/\\h/p", "http:h/p", "http:///h/p", "foo://h\\a",
    "ht\ttps://h/", "https://h/a\tb\nc\r", "  https://h/  ", "\x01https://h/\x1f",
    "http://0x7f.1/", "http://2130706433/", "http://0177.0.0.1/", "http://127.1/", "http://127.0.1/",
    "http://0x7f000001/", "http://0X7F.0x0.0.01/", "http://1.2.3.4.5/", "http://256.0.0.1/", "http://1.2.3.256/",
    "http://1.2.65536/", "http://1.16777216/", "http://4294967295/", "http://4294967296/", "http://09.1/",
    "http://0x/", "http://1.2.3.4./", "http://1.2.3.4../", "http://a.b.0x/", "http://a.1e/", "http://a.b.09/",
    "http://foo.1/", "http://1.foo/", "http://.1/", "http://example.com./", "http://0x7f.1.foo/",
    "http://[::ffff:127.0.0.1]/", "http://[::1]:8080/", "http://[1:0:0:2:0:0:0:3]/", "http://[0:0:0:0:0:0:0:0]/",
    "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1::]/", "http://[1::2:3.4.5.6]/",
    "http://[::1.2.3.256]/", "http://[::01.2.3.4]/", "http://[:1]/", "http://[1:]/", "http://[ABCD::]/", "http://[::1",
    "http://[::1]x/", "http://[g::]/",
    "http://A%42c/", "http://a%2Eb/", "http://a%2fb/", "http://a%00b/", "http://a%/", "http://a%zz/",
    "http://a b/", "http://a<b/", "http://a^b/", "http://a|b/", "http://a%7Cb/", "http://a\x7f""b/",
    "http://a_b-c.d/", "http://*.x/", "http://a!$&'()*+,;=b/", "http://a\"b/",
    "http://h/p q\"<>`{}|^#x", "http://h/?q= \"'<>`#f g\"<>`", "foo://h/?q='", "http://h/\xc3\xa9?\xc3\xa9#\xc3\xa9",
    "http://h/%zz%4", "http://h?", "http://h#", "http://h/?#", "http://h/a?b?c#d#e",
    "mailto:a@b.c", "urn:isbn:0451", "data:text/plain,hi there", "foo:/a/../b", "foo://a/b", "foo://", "foo:",
    "foo://a:8/x", "foo://a b/", "foo://A%42/", "foo://\xc3\xa9/", "foo:///x", "foo:/.//x", "foo://h/..//x",
    "javascript:alert(1)", "a+b-c.d:x", "blob:https://a.b:8/x", "blob:foo:x",
    "", "   ", "/relative", "//h/x", "1http://h/", "http", "https:", "https://", "https:///", "http://:80/",
    "http://u:p@/",
};

std::string field(const nlohmann::json& j, const char* k) { return j.at(k).get<std::string>(); }

TEST(UrlNodeAgreement, EveryComponentMatchesNodesUrl) {
  auto peer = test_support::run_node_peer("whatwg_url_peer.mjs", nlohmann::json(kCorpus).dump());
  ASSERT_TRUE(peer.has_value()) << "node peer failed";
  const std::string& output = *peer;

  std::istringstream lines(output);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, kCorpus.size());
    const auto& text = kCorpus[i];
    auto node = nlohmann::json::parse(line);
    auto ours = parse(text);
    if (node.contains("error")) {
      EXPECT_FALSE(ours.has_value()) << nlohmann::json(text).dump() << " parsed as " << ours->href();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << nlohmann::json(text).dump() << ": " << ours.error().message;
    SCOPED_TRACE(nlohmann::json(text).dump());
    EXPECT_EQ(ours->href(), field(node, "href"));
    EXPECT_EQ(ours->origin(), field(node, "origin"));
    EXPECT_EQ(ours->scheme + ":", field(node, "protocol"));
    EXPECT_EQ(ours->username, field(node, "username"));
    EXPECT_EQ(ours->password, field(node, "password"));
    EXPECT_EQ(ours->hostname(), field(node, "hostname"));
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", field(node, "port"));
    EXPECT_EQ(ours->pathname(), field(node, "pathname"));
    EXPECT_EQ(ours->search(), field(node, "search"));
    EXPECT_EQ(ours->hash(), field(node, "hash"));
  }
  EXPECT_EQ(i, kCorpus.size());
}

// References read against a base, as a redirect's Location is: every
// component as Node's new URL(reference, base) gives it.
TEST(UrlNodeAgreement, ReferencesAgainstABaseMatchNodesUrl) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", "https://u:p@a.example:8443/x/y?q#f"},
      {"z", "https://u:p@a.example:8443/x/y?q#f"},
      {"../z?n#m", "https://u:p@a.example:8443/x/y?q#f"},
      {"../../../z", "https://a/x/y"},
      {"./", "https://a/x/y"},
      {"/abs?x", "https://a:1/x/y?q"},
      {"?only", "https://a/x/y?q#f"},
      {"#frag", "https://a/x/y?q#f"},
      {"//other.example/p", "https://a/x"},
      {"\\\\other\\p", "https://a/x"},
      {"\\p", "https://a/x/y"},
      {"https:rel", "https://a/x/y"},
      {"https:/abs", "https://a/x/y"},
      {"https://b/c", "https://a/x/y"},
      {"http:rel", "https://a/x/y"},
      {"foo:bar", "https://a/x/y"},
      {"g h", "https://a/x/y"},
      {" \t/p\n", "https://a/x/y"},
      {"//[::1]:8/", "http://a/"},
      {"//h:99999/", "http://a/"},
      {"/p", "foo://h/x/y"},
      {"p", "foo://h/x/y"},
      {"//g", "foo://h/x"},
      {"#f", "mailto:a@b"},
      {"x", "mailto:a@b"},
      {"1:x", "https://a/x/"},
      {"a:b:c", "https://a/x/"},
  };
  nlohmann::json input = nlohmann::json::array();
  for (const auto& [ref, base] : pairs) input.push_back({ref, base});
  auto peer = test_support::run_node_peer("whatwg_url_peer.mjs", input.dump());
  ASSERT_TRUE(peer.has_value()) << "node peer failed";
  std::istringstream lines(*peer);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, pairs.size());
    const auto& [ref, base_text] = pairs[i];
    SCOPED_TRACE(nlohmann::json({ref, base_text}).dump());
    auto base = parse(base_text);
    ASSERT_TRUE(base.has_value());
    auto node = nlohmann::json::parse(line);
    auto ours = parse(ref, *base);
    if (node.contains("error")) {
      EXPECT_FALSE(ours.has_value()) << "parsed as " << ours->href();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    EXPECT_EQ(ours->href(), field(node, "href"));
    EXPECT_EQ(ours->hostname(), field(node, "hostname"));
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", field(node, "port"));
    EXPECT_EQ(ours->pathname(), field(node, "pathname"));
    EXPECT_EQ(ours->search(), field(node, "search"));
    EXPECT_EQ(ours->hash(), field(node, "hash"));
  }
  EXPECT_EQ(i, pairs.size());
}

// Where Node maps a host through IDNA, this parser refuses rather than guess.
TEST(UrlRefusals, NonAsciiAndIdnaHostsAndFileUrlsAreRefusedWithAReason) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"https://b\xc3\xbc" "cher.example/", "non-ASCII host"},
      {"https://b%C3%BCcher.example/", "non-ASCII host"},
      {"https://xn--bcher-kva.example/", "internationalized host"},
      {"file:///etc/passwd", "file: URLs are not supported"},
      {"https://h/\xff", "not valid UTF-8"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://h:70000/", "out of range"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.text << ": " << r.error().message;
  }
}

TEST(UrlCanonicalForm, DropsDefaultPortUserinfoQueryFragmentAndTrailingSlashes) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"HTTPS://RS.Example:443/v1/?q=1#f", "https://rs.example/v1"},
      {"http://h:8080/", "http://h:8080"},
      {"https://h/a//b/", "https://h/a//b"},
      {"https://h/a//", "https://h/a"},
      {"https://u:p@h/x", "https://h/x"},
      {"https://[::1]:8443/x/", "https://[::1]:8443/x"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"https://h/a/%2e%2e/b", "https://h/b"},
      {"mailto:a@b", ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(vesk_url::canonicalize(*r), c.canonical) << c.text;
  }
}

TEST(UrlDialTarget, HostPortAndTargetComeFromTheParse) {
  auto u = parse("http://0x7f.1:8080/a/../b?x=1 2#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->hostname(), "127.0.0.1");
  EXPECT_EQ(u->port_or_default(), 8080);
  EXPECT_EQ(u->path_and_query(), "/b?x=1%202");
  EXPECT_TRUE(vesk_url::is_loopback(u->host));
  auto h = parse("https://h");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->port_or_default(), 443);
  EXPECT_EQ(h->path_and_query(), "/");

  for (const char* loop : {"http://localhost/", "http://127.255.0.1/", "http://[::1]/", "http://LOCALHOST./"}) {
    auto l = parse(loop);
    ASSERT_TRUE(l.has_value()) << loop;
    EXPECT_EQ(vesk_url::is_loopback(l->host), std::string_view(loop) != "http://LOCALHOST./") << loop;
  }
  for (const char* far : {"http://128.0.0.1/", "http://[::2]/", "http://localhost.example/", "http://[::ffff:127.0.0.1]/"}) {
    auto l = parse(far);
    ASSERT_TRUE(l.has_value()) << far;
    EXPECT_FALSE(vesk_url::is_loopback(l->host)) << far;
  }
}

}  // namespace
