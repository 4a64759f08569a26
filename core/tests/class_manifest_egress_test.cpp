/*
 * Tables of input text and expected verdict check four functions: the validators for a host name,
 * a host pattern and an address range, and the matcher that compares a pattern with a host. Each
 * test walks its table and prints the failing text, so a new case is one more row. Several rows
 * sit just inside and just outside a limit, which makes a moved boundary show up.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/class_manifest_egress.hpp"

namespace cm = vesk_core::class_manifest;

namespace {

struct Case {
  std::string text;
  bool valid;
};

std::string label(std::size_t n) { return std::string(n, 'a'); }

// A host name of exactly n bytes: three 63-byte labels, then one label that
// fills the rest.
std::string name_of_length(std::size_t n) {
  // The three labels with their dots take 3 * 64 = 192 bytes, so n must be at least 192. For 253
  // the last label has 61 bytes and for 254 it has 62, both within the label limit of 63, so the
  // total length alone decides.
  std::string s = label(63) + "." + label(63) + "." + label(63) + ".";
  s += label(n - s.size());
  return s;
}

TEST(ClassManifestHost, ValidateHost) {
  const Case cases[] = {
      {"localhost", true},
      {"a.b", true},
      {"API.Example.COM", true},
      {"1.2.3.a4", true},
      {"x-1.example", true},
      {label(63) + ".com", true},
      {label(64) + ".com", false},
      {name_of_length(253), true},
      {name_of_length(254), false},
      {"", false},
      {"a.b.", false},
      {".a.b", false},
      {"a..b", false},
      {"a_b.c", false},
      {"-a.b", false},
      {"a-.b", false},
      {"1.2.3.4", false},
      {"123", false},
      {"a.b:443", false},
      {"[::1]", false},
      {"caf\xc3\xa9.com", false},
      {"*.b.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cm::validate_host(c.text), c.valid) << c.text;
}

TEST(ClassManifestHost, ValidateHostPattern) {
  // A wildcard must be the whole first label and needs two labels after it, so *.b.c passes and
  // *.c fails. The long rows come to 2 + 251 = 253 and 2 + 252 = 254 bytes.
  const Case cases[] = {
      {"*.b.c", true},
      {"a.b.c", true},
      {"localhost", true},
      {"*.c", false},
      {"*", false},
      {"a.*.c", false},
      {"*a.b.c", false},
      {"**.b.c", false},
      {"*.*.c", false},
      {"*.b.c.", false},
      {"*.1.2", false},
      {"1.2.3.4", false},
      // The length limit counts the "*." too.
      {"*." + name_of_length(251), true},
      {"*." + name_of_length(252), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cm::validate_host_pattern(c.text), c.valid) << c.text;
}

TEST(ClassManifestHost, ValidateCidr) {
  // The prefix may carry one plus sign or a leading zero, but an address octet may not have an
  // extra zero in front. IPv4 goes up to /32 and IPv6 up to /128. A dotted tail fills two of the
  // eight groups and must come last.
  const Case cases[] = {
      {"10.0.0.0/8", true},
      {"10.0.0.1/8", true},  // host bits are not tested
      {"10.0.0.0/+8", true},
      {"10.0.0.0/08", true},
      {"0.0.0.0/0", true},
      {"255.255.255.255/32", true},
      {"::/0", true},
      {"::ffff:10.0.0.0/104", true},
      {"fe80::/10", true},
      {"FE80::1/128", true},
      {"1:2:3:4:5:6:7:8/64", true},
      {"1:2:3:4:5:6:1.2.3.4/96", true},
      {"1::/16", true},
      {"10.0.0.0", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/33", false},
      {"10.0.0.0/-8", false},
      {"10.0.0.0/+", false},
      {"10.0.0.0/++8", false},
      {"10.0.0.0/8/9", false},
      {"10.0.0.0/256", false},
      {"010.0.0.0/8", false},
      {"10.0.0/8", false},
      {"10.0.0.0.0/8", false},
      {"256.0.0.0/8", false},
      {"fe80::/129", false},
      {"fe80::1%eth0/64", false},
      {"[fe80::1]/64", false},
      {" 10.0.0.0/8", false},
      {"10.0.0.0/8 ", false},
      {"1:2:3:4:5:6:7:8:9/64", false},
      {"1:2:3:4:5:6:7:8::/64", false},
      {"1::2::3/64", false},
      {":1::/64", false},
      {"1:/64", false},
      {"12345::/64", false},
      {"1:2:3:4:5:6:7:1.2.3.4/96", false},
      {"::1.2.3.4:5/96", false},
      {"/8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cm::validate_cidr(c.text), c.valid) << c.text;
}

TEST(ClassManifestHost, HostMatches) {
  struct Match {
    std::string pattern, host;
    bool matches;
  };
  // The star stands for exactly one whole label: b.c has none to offer and x.a.b.c has two.
  const Match cases[] = {
      {"*.b.c", "a.b.c", true},
      {"*.b.c", "A.B.C", true},
      {"*.B.C", "x-1.b.c", true},
      {"*.b.c", "b.c", false},
      {"*.b.c", "x.a.b.c", false},
      {"*.b.c", "ab.c", false},
      {"*.b.c", "a.xb.c", false},
      {"a.b.c", "A.b.C", true},
      {"a.b.c", "a.b.c.", false},
      {"a.b.c", "a.b.c:443", false},
      {"a.b.c", "x.a.b.c", false},
      // A pattern that is not valid matches nothing, not even itself.
      {"a..b", "a..b", false},
      {"*.c", "b.c", false},
      {"*.b.c", "*.b.c", false},
      {"10.0.0.1", "10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cm::host_matches(c.pattern, c.host), c.matches) << c.pattern << " " << c.host;
}

}  // namespace
