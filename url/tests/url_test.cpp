/*
 * Checks the URL parser, its serializers, the canonical form, the loopback tests and the IP
 * literal reader. The first two tests send a whole list of inputs to a Node process in one call
 * and match its answer lines to parse() by position. Tables with fixed expectations follow for
 * international hosts, refusals, canonical forms and the values needed to connect. The literal
 * tests compare parse_ip_literal() with a table and then with the C library's inet_pton on
 * generated texts. The tests share nothing but constant data, so they can run in any order.
 */
#include "url/url.hpp"

#include "node_peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using vesk_url::parse;
using vesk_url::UrlErrorPart;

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
    // International hosts: mapped to their ASCII form, or refused.
    "https://b\xc3\xbc" "cher.example/", "https://B\xc3\x9c" "CHER.EXAMPLE/", "https://XN--BCHER-KVA.example/",
    "https://b%C3%BCcher.example/", "https://\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90"
    "\xef\xbd\x8c\xef\xbd\x85\xef\xbc\x8e" "com/", "https://fa\xc3\x9f.de/", "https://xn--zca.XN--ZCA/",
    "https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", "https://a\xe3\x80\x82" "b/", "https://a\xc2\xad" "b/",
    "https://xn--a.example/", "https://xn--/", "https://xn--ls8h.example/", "https://a\xe2\x80\x8d" "b.example/",
    "https://\xd7\x90" "a.example/", "https://a\xef\xbc\x8f" "b/", "https://%ff.example/", "https://\xc2\xad/",
    "https://-a-.b--c.d/", "https://a..b/", "https://xn--bcher-kva.example:443/\xc3\xbc?\xc3\xbc",
    "foo://b\xc3\xbc" "cher.example/", "https://\xe2\x80\xae" "a/", "https://a%E2%80%8Db/",
};

// at() throws when the key is absent and get() throws when the value is no string, so a malformed
// answer from the peer cannot pass as an empty component.
std::string field(const nlohmann::json& j, const char* k) { return j.at(k).get<std::string>(); }

TEST(UrlNodeAgreement, EveryComponentMatchesNodesUrl) {
  // The corpus travels as one JSON array. dump() throws on text that is not UTF-8, so inputs with
  // broken bytes cannot be added to kCorpus; the refusal table further down holds such a case.
  auto peer = test_support::run_node_peer("whatwg_url_peer.mjs", nlohmann::json(kCorpus).dump());
  ASSERT_TRUE(peer.has_value()) << "node peer failed";
  const std::string& output = *peer;

  std::istringstream lines(output);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    // Stops before indexing past the corpus if the peer prints more lines than it was given texts.
    ASSERT_LT(i, kCorpus.size());
    const auto& text = kCorpus[i];
    auto node = nlohmann::json::parse(line);
    auto ours = parse(text);
    // For a refusal the two sides have to agree just on the fact; the wording of Node's error is
    // not compared.
    if (node.contains("error")) {
      // The streamed part is evaluated only when the expectation fails, that is, when `ours` holds
      // a value, so the dereference is valid.
      EXPECT_FALSE(ours.has_value()) << nlohmann::json(text).dump() << " parsed as " << ours->href();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << nlohmann::json(text).dump() << ": " << ours.error().message;
    SCOPED_TRACE(nlohmann::json(text).dump());
    EXPECT_EQ(ours->href(), field(node, "href"));
    EXPECT_EQ(ours->origin(), field(node, "origin"));
    // Node's protocol includes the colon, while Url stores the scheme without it.
    EXPECT_EQ(ours->scheme + ":", field(node, "protocol"));
    EXPECT_EQ(ours->username, field(node, "username"));
    EXPECT_EQ(ours->password, field(node, "password"));
    EXPECT_EQ(ours->hostname(), field(node, "hostname"));
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", field(node, "port"));
    EXPECT_EQ(ours->pathname(), field(node, "pathname"));
    EXPECT_EQ(ours->search(), field(node, "search"));
    EXPECT_EQ(ours->hash(), field(node, "hash"));
  }
  // Without this count, a peer that stopped early would leave the remaining texts unchecked and
  // the test would still pass.
  EXPECT_EQ(i, kCorpus.size());
}

// References read against a base, as a redirect's Location is: every
// component as Node's new URL(reference, base) gives it.
TEST(UrlNodeAgreement, ReferencesAgainstABaseMatchNodesUrl) {
  // Reference first, then base. The rows reach each way a base is used: "../../../z" on /x/y
  // climbs past the root and ends as /z; "/abs?x" keeps port 1 of its base; "https:rel" shares the
  // base's scheme and gives /x/rel, while "http:rel" does not and gives host "rel"; "1:x" cannot
  // be a scheme, since it starts with a digit, and becomes a path segment. "x" on a mailto: base
  // and port 99999 are refused.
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
  // Each element is itself an array of two strings, so the same peer script receives pairs here
  // and plain strings in the test above.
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
    // The base is parsed alone and has to succeed, so a refusal further down can come only from
    // the reference.
    auto base = parse(base_text);
    ASSERT_TRUE(base.has_value());
    auto node = nlohmann::json::parse(line);
    auto ours = parse(ref, *base);
    if (node.contains("error")) {
      EXPECT_FALSE(ours.has_value()) << "parsed as " << ours->href();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    // href() also carries the scheme and the credentials, so a wrong user name taken over from the
    // base shows up here although it has no line of its own.
    EXPECT_EQ(ours->href(), field(node, "href"));
    EXPECT_EQ(ours->hostname(), field(node, "hostname"));
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", field(node, "port"));
    EXPECT_EQ(ours->pathname(), field(node, "pathname"));
    EXPECT_EQ(ours->search(), field(node, "search"));
    EXPECT_EQ(ours->hash(), field(node, "hash"));
  }
  // Catches a peer that answered fewer lines than there are pairs.
  EXPECT_EQ(i, pairs.size());
}

// A domain is mapped to ASCII (UTS #46 as browsers apply it): every
// spelling of a name gives the one ASCII host that is compared and dialled,
// and a name the mapping refuses is refused with the check it failed.
TEST(UrlInternationalHosts, MappedToOneAsciiFormOrRefusedWithTheCheckThatFailed) {
  // One row per spelling. An empty `ascii` marks a host that must be refused, and `says` is looked
  // at in that case alone.
  struct Case {
    std::string host;  // as written in "https://<host>/"
    std::string ascii;  // the parsed host, or "" when refused
    std::string says;   // the refusal text, or a part of it
  };
  // Literals are split after a hex escape when the next character could be a hex digit: in "\xbc"
  // "cher", written as one literal, the 'c' would be read as part of the escape.
  const Case cases[] = {
      {"b\xc3\xbc" "cher.example", "xn--bcher-kva.example", ""},
      {"B\xc3\x9c" "CHER.EXAMPLE", "xn--bcher-kva.example", ""},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", ""},
      {"XN--BCHER-KVA.Example", "xn--bcher-kva.example", ""},
      {"b%C3%BCcher.example", "xn--bcher-kva.example", ""},
      // Full-width letters and dot, and an ideographic full stop.
      {"\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85\xef\xbc\x8e" "com",
       "example.com", ""},
      {"a\xe3\x80\x82" "b", "a.b", ""},
      // Non-transitional: sharp s keeps its own label.
      {"fa\xc3\x9f.de", "xn--fa-hia.de", ""},
      // Full-width digits end in a number: an IPv4 address.
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1", "127.0.0.1", ""},
      // The hyphen rules and the DNS length limits are off.
      {"-a-.b--c.\xc3\xbc", "-a-.b--c.xn--tda", ""},
      {"xn--a.example", "",
       "invalid host name \"xn--a.example\": a label beginning \"xn--\" does not decode to a valid label"},
      {"xn--99999999.example", "", "a label beginning \"xn--\" is not valid Punycode"},
      {"a\xee\x80\x80" "b.example", "", "holds a character that no host name may hold"},
      {"%ff.example", "", "invalid host name \"%ff.example\": its percent-escapes do not decode to UTF-8"},
      {"\xd7\x90" "a.example", "", "breaks the rule for right-to-left text in host names"},
      {"a\xe2\x80\x8d" "b.example", "", "a zero-width joiner or non-joiner stands where"},
      {"\xcc\x81" "a.example", "", "a label begins with a combining mark"},
      // Mapped, then checked as any host is.
      {"a\xef\xbc\x8f" "b", "", "forbidden character '/' in host"},
      {"a\xc2\xa0" "b", "", "forbidden character ' ' in host"},
      {"\xc2\xad", "", "empty host \"\\u{ad}\": nothing is left of it once mapped to ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = parse("https://" + c.host + "/");
    if (c.ascii.empty()) {
      // Has to be an ASSERT: error() may be called only when there is no value, and the next line
      // does so.
      ASSERT_FALSE(r.has_value()) << "parsed as " << r->href();
      EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->hostname(), c.ascii);
      // Comparing the whole href shows that the mapped name is also what gets serialized, with
      // nothing but the root path after it.
      EXPECT_EQ(r->href(), "https://" + c.ascii + "/");
    }
  }

  // Loopback is judged on the mapped host.
  auto full_width_localhost = parse("http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88"
                                    "\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94:8080/");
  ASSERT_TRUE(full_width_localhost.has_value());
  EXPECT_TRUE(vesk_url::is_loopback(full_width_localhost->host));

  // A name past the bound, before or after the mapping, and a label past
  // ICU's own bound, are refused as too long.
  std::string many_labels;
  while (many_labels.size() <= 4096) many_labels += "\xc3\xbc.";
  // Each label with its dot takes 3 bytes, so the loop ends at 1366 labels and 4098 bytes, just
  // over the bound before any mapping takes place.
  auto many = parse("https://" + many_labels + "/");
  ASSERT_FALSE(many.has_value());
  EXPECT_NE(many.error().message.find("bytes is too long to map to ASCII (at most 4096 bytes)"), std::string::npos)
      << many.error().message;
  // U+FDFA maps to eighteen letters.
  std::string expanding;
  // 600 labels of 4 bytes make 2400 bytes, which is under 4096, so the first length check lets
  // them through. At eighteen letters a label the mapped name passes 10,000, and the second check
  // has to catch it.
  for (int i = 0; i < 600; ++i) expanding += "\xef\xb7\xba.";
  auto expanded = parse("https://" + expanding + "/");
  ASSERT_FALSE(expanded.has_value());
  EXPECT_NE(expanded.error().message.find("bytes is too long once mapped to ASCII"), std::string::npos)
      << expanded.error().message;
  std::string long_label;
  // 1001 letters of 2 bytes are 2002 bytes, well under 4096, so the refusal comes from the length
  // of the label and not of the name.
  for (int i = 0; i < 1001; ++i) long_label += "\xc3\xbc";
  auto label = parse("https://" + long_label + ".example/");
  ASSERT_FALSE(label.has_value());
  EXPECT_NE(label.error().message.find("a label is too long to map to ASCII"), std::string::npos);
  // An ASCII name needs no mapping and knows no such bound.
  EXPECT_TRUE(parse("https://" + std::string(20000, 'a') + "/").has_value());
}

// A refusal says what it refused, and names the part of the URL it is about
// (a caller that must not repeat the text shows only that).
TEST(UrlRefusals, FileUrlsBadBytesAddressesAndPortsAreRefusedWithAReason) {
  struct Case {
    const char* text;
    const char* says;
    UrlErrorPart part;
  } cases[] = {
      {"file:///etc/passwd", "file: URLs are not supported", UrlErrorPart::Scheme},
      {"no-scheme", "URL has no scheme", UrlErrorPart::Scheme},
      {"https://h/\xff", "not valid UTF-8", UrlErrorPart::Encoding},
      {"https://1.2.3.4.5/", "invalid IPv4 address", UrlErrorPart::Host},
      {"https://b[ob:pw/x@h/", "forbidden character", UrlErrorPart::Host},
      {"https://u:pw@/", "credentials but no host", UrlErrorPart::Host},
      {"https://h:70000/", "out of range", UrlErrorPart::Port},
      {"https://h:pw/", "is not a digit", UrlErrorPart::Port},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // A substring is enough for the message, so its wording around the reason can change; the part
    // has to match exactly, since callers act on it.
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.text << ": " << r.error().message;
    EXPECT_EQ(r.error().part, c.part) << c.text << ": " << r.error().message;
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
      // One name, one canonical form: the allowlist compares ASCII forms.
      {"https://B\xc3\x9c" "cher.Example:443/api/", "https://xn--bcher-kva.example/api"},
      {"https://xn--bcher-kva.example/api", "https://xn--bcher-kva.example/api"},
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
  // One input with something to normalise in each place: a hexadecimal, shortened IPv4 address, a
  // dot segment, a space in the query and a fragment.
  auto u = parse("http://0x7f.1:8080/a/../b?x=1 2#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->hostname(), "127.0.0.1");
  EXPECT_EQ(u->port_or_default(), 8080);
  // "a" is removed by "..", the space becomes %20, and the fragment stays out because it is not
  // part of a request target.
  EXPECT_EQ(u->path_and_query(), "/b?x=1%202");
  EXPECT_TRUE(vesk_url::is_loopback(u->host));
  auto h = parse("https://h");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->port_or_default(), 443);
  // No path was written, yet the target is "/", since the parser gives a special URL one empty
  // segment.
  EXPECT_EQ(h->path_and_query(), "/");

  // Any address beginning with 127 counts, not just 127.0.0.1.
  for (const char* loop : {"http://localhost/", "http://127.255.0.1/", "http://[::1]/", "http://LOCALHOST./"}) {
    auto l = parse(loop);
    ASSERT_TRUE(l.has_value()) << loop;
    // Just the last entry is expected to be false. Its upper case is folded by the parse, but the
    // trailing dot stays in the host, so the name is not equal to "localhost".
    EXPECT_EQ(vesk_url::is_loopback(l->host), std::string_view(loop) != "http://LOCALHOST./") << loop;
  }
  // Near misses: the first address after the 127 block, the neighbour of ::1, a longer name
  // beginning with localhost, and an IPv4 loopback address mapped into IPv6, which is not treated
  // as loopback.
  for (const char* far : {"http://128.0.0.1/", "http://[::2]/", "http://localhost.example/", "http://[::ffff:127.0.0.1]/"}) {
    auto l = parse(far);
    ASSERT_TRUE(l.has_value()) << far;
    EXPECT_FALSE(vesk_url::is_loopback(l->host)) << far;
  }
}

}  // namespace

namespace url_ip_literal_test {

using vesk_url::HostKind;

// The standard text forms and nothing else; the whole text is the address.
TEST(UrlIpLiteral, StandardFormsOnlyAndTheWholeText) {
  using namespace std::string_literals;
  struct Row {
    std::string text;
    const char* address;  // serialize() of the literal; nullptr: not an address
  } rows[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "[::1]"},
      {"::", "[::]"},
      {"0:0:0:0:0:0:0:1", "[::1]"},
      {"1:2:3:4:5:6:7::", "[1:2:3:4:5:6:7:0]"},
      {"::ffff:192.0.2.1", "[::ffff:c000:201]"},
      {"1:2:3:4:5:6:1.2.3.4", "[1:2:3:4:5:6:102:304]"},
      {"FE80::0001", "[fe80::1]"},
      // A NUL or any byte after the literal: no address.
      {"127.0.0.1\0x"s, nullptr},
      {"127.0.0.1\0"s, nullptr},
      {"::1\0"s, nullptr},
      {"\0" "127.0.0.1"s, nullptr},
      {"127.0.0.1 then anything", nullptr},
      {"127.0.0.1/8", nullptr},
      {" 127.0.0.1", nullptr},
      // Forms other parsers take, which are no standard text form.
      {"127.1", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"0177.0.0.1", nullptr},
      {"127.0.0.01", nullptr},
      {"2130706433", nullptr},
      {"1.2.3.4.", nullptr},
      {"256.0.0.1", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4::5:6:7:8", nullptr},
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"::1.2.3.04", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    // PrintToString escapes a NUL, so rows that differ by such a byte can be told apart in the
    // output.
    SCOPED_TRACE(::testing::PrintToString(row.text));
    auto ip = vesk_url::parse_ip_literal(row.text);
    if (!row.address) {
      EXPECT_FALSE(ip.has_value()) << ip->serialize();
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->serialize(), row.address);
    // The bytes a socket address takes, in network order.
    const auto bytes = vesk_url::address_bytes(*ip);
    // Checked before the comparison below, which reads as many bytes from `want` as `bytes` holds.
    ASSERT_EQ(bytes.size(), ip->kind == HostKind::Ipv4 ? 4u : 16u);
    unsigned char want[16];
    // c_str() is enough here, since the rows that reach this point contain no NUL.
    ASSERT_EQ(::inet_pton(ip->kind == HostKind::Ipv4 ? AF_INET : AF_INET6, row.text.c_str(), want), 1);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), want));
  }
}

// Every short text over the characters addresses are written with is read
// as the C library's inet_pton reads it (which stops at a NUL, so texts
// holding one are left to the table above).
TEST(UrlIpLiteral, AgreesWithInetPtonOnEveryShortText) {
  // Four digits, two hex letters and both separators. The digits include 0, for leading zeros, and
  // 9, for octets over 255 such as 299.
  const std::string alphabet = "0129af:.";
  // Starts with the empty text, which is tested too. Eight characters and lengths 0 to 6 give
  // 299,593 texts.
  std::vector<std::string> texts = {""};
  for (std::size_t len = 1, begin = 0; len <= 6; ++len) {
    // Fixed before the inner loop appends, so a pass extends only the texts of length len - 1.
    // Afterwards `begin` moves to the first text of the new length.
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    begin = end;
  }
  // Longer ones, the forms near the limits of each family.
  for (std::string t : {"1.2.3.4", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
                        "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "1:2:3:4:5:6:7:8:9", "a::b:c:d:e:f:0:1"}) {
    texts.push_back(t);
    // Adds each text again with one character left out. Losing a ':' can merge two groups:
    // "1:2:3:4:5:6:7:8" becomes "12:3:4:5:6:7:8", which is one group short.
    for (std::size_t i = 0; i < t.size(); ++i) {
      std::string cut = t;
      cut.erase(i, 1);
      texts.push_back(cut);
    }
  }
  std::size_t differ = 0;
  for (const auto& t : texts) {
    unsigned char v4[4], v6[16];
    // IPv6 is tried only after IPv4 has failed, so at most one of the two flags is set and it
    // tells which buffer was filled.
    const bool is4 = ::inet_pton(AF_INET, t.c_str(), v4) == 1;
    const bool is6 = !is4 && ::inet_pton(AF_INET6, t.c_str(), v6) == 1;
    auto ip = vesk_url::parse_ip_literal(t);
    const auto bytes = ip ? vesk_url::address_bytes(*ip) : std::vector<std::uint8_t>{};
    // The order matters: first whether both accept the text, then the family, then the bytes. By
    // the time std::equal runs, the family has been found equal, so it reads from the buffer
    // inet_pton filled.
    const bool same = ip.has_value() == (is4 || is6) && (!ip || (ip->kind == HostKind::Ipv4) == is4) &&
                      (!ip || std::equal(bytes.begin(), bytes.end(), is4 ? v4 : v6));
    // Reports the first five differences and merely counts the rest, so one mistake does not flood
    // the log with thousands of lines.
    if (!same && ++differ <= 5) ADD_FAILURE() << "differs from inet_pton: " << t;
  }
  EXPECT_EQ(differ, 0u) << "of " << texts.size();
}

TEST(UrlIpLiteral, LoopbackForBareText) {
  using namespace std::string_literals;
  // The bare text is judged without a URL parse, so nothing is normalised first: "Localhost",
  // "127.1" and "[::1]" are all false here. An address is still judged by its value and not its
  // spelling, which makes "0:0::1" true. A NUL after a valid name or address makes the answer
  // false.
  const std::pair<std::string, bool> rows[] = {
      {"localhost", true},       {"127.0.0.1", true},     {"127.0.0.12", true},  {"127.255.255.254", true},
      {"::1", true},             {"0:0::1", true},        {"Localhost", false},  {"localhost.", false},
      {"localhost.example", false}, {"128.0.0.1", false}, {"::2", false},        {"::ffff:127.0.0.1", false},
      {"127.1", false},          {"127.0.0.1\0x"s, false}, {"localhost\0"s, false}, {"[::1]", false},
  };
  for (const auto& [host, loopback] : rows)
    EXPECT_EQ(vesk_url::is_loopback_literal(host), loopback) << ::testing::PrintToString(host);
}

}  // namespace url_ip_literal_test
