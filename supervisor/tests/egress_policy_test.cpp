// The broker's address rules as tables: embedded IPv4 unwrapped, the
// start-time grant check with its exact refusals, endpoint matching, and the
// audit record's text forms.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "supervisor/egress_broker.hpp"

namespace egress_policy_test {

namespace eb = vesk_supervisor::egress_broker;
using boost::asio::ip::make_address;

// An address is rewritten only when it sits in a prefix that carries an IPv4 address; the rest
// must come back with their value unchanged, so a plain IPv4 row maps to itself.
TEST(EgressCanonicalizeIp, EmbeddedIpv4IsUnwrappedAndEverythingElseKept) {
  // The IPv4 address is read from the hex groups: a00:5 is 0x0a00 and 0x0005, hence 10.0.0.5. The
  // 2002: form carries it right after the first group, so c000:20a gives 192.0.2.10. In
  // 1::ffff:a00:5 the leading 1 puts the address outside the mapped prefix, so the ffff group
  // alone does not cause unwrapping.
  const std::pair<const char*, const char*> rows[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"::192.0.2.10", "192.0.2.10"},
      {"::", "0.0.0.0"},
      {"::1", "0.0.0.1"},
      {"::ffff:0:a00:5", "10.0.0.5"},  // ::ffff:0:0:0/96
      {"64:ff9b::7f00:1", "127.0.0.1"},
      {"64:ff9b:1::a00:1", "10.0.0.1"},
      {"64:ff9b:1:5::1", "64:ff9b:1:5::1"},  // rest of the /48 stays IPv6
      {"2002:c000:20a::1", "192.0.2.10"},
      {"2001:db8::1", "2001:db8::1"},
      {"fe80::1", "fe80::1"},
      {"1::ffff:a00:5", "1::ffff:a00:5"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(eb::canonicalize_ip(make_address(in)).to_string(), out) << in;
}

TEST(EgressDenyRanges, ReservedNetworksOfBothFamiliesAreDenied) {
  for (const char* a : {"10.0.0.5", "172.31.255.255", "192.168.1.1", "127.0.0.1", "169.254.169.254", "100.64.0.1",
                        "0.0.0.1", "::1", "fe80::1", "fd00::1", "::", "fec0::1", "ff02::1", "100::1", "64:ff9b:1:5::1"})
    EXPECT_TRUE(eb::in_deny_range(make_address(a))) << a;
  for (const char* a : {"192.0.2.10", "8.8.8.8", "172.32.0.1", "100.128.0.1", "2001:db8::1", "100:0:0:1::1"})
    EXPECT_FALSE(eb::in_deny_range(make_address(a))) << a;
}

TEST(EgressAllowedIps, EachRuleRefusesWithItsTextInOrder) {
  const std::string p = "lane \"l\" host \"h\": allowed_ips entry ";
  // An empty text means the entry is accepted. Some rows break two rules and so fix which is
  // reported: 2001:db8::/16 has host bits and is too broad, but host bits win; ::/128 is also
  // inside ::/96, but the loopback text wins; 2001::/16 is public too, but the floor wins.
  // fc00::/7 passes although it is shorter than the /32 floor.
  const std::pair<const char*, std::string> rows[] = {
      {"10.0.0.0/8", ""},
      {"fc00::/7", ""},
      {"0.0.0.0/16", ""},
      {"127.0.0.0/8", ""},
      {"fd00:1::/48", ""},
      {"nonsense", p + "\"nonsense\" does not parse as a CIDR"},
      {"10.0.0.0", p + "\"10.0.0.0\" does not parse as a CIDR"},
      {"10.0.0.0/33", p + "\"10.0.0.0/33\" does not parse as a CIDR"},
      {"10.1.0.0/8", p + "\"10.1.0.0/8\" has host bits set beyond its /8 prefix (did you mean 10.0.0.0/8?)"},
      {"2001:db8::/16", p + "\"2001:db8::/16\" has host bits set beyond its /16 prefix (did you mean 2001::/16?)"},
      {"0.0.0.0/8", p + "\"0.0.0.0/8\" can only ever authorize a loopback reach — did you mean 127.0.0.0/8 or ::1/128?"},
      {"::/128", p + "\"::/128\" can only ever authorize a loopback reach — did you mean 127.0.0.0/8 or ::1/128?"},
      {"::1/128", p + "\"::1/128\" is inside ::/96, which canonicalize_ip always rewrites to a plain IPv4 address "
                       "before any allowed_ips comparison runs — this grant can never match a resolved address; grant "
                       "the equivalent IPv4 CIDR instead"},
      {"::ffff:10.0.0.0/104", p + "\"::ffff:10.0.0.0/104\" is inside ::ffff:0:0/96, which canonicalize_ip always "
                                   "rewrites to a plain IPv4 address before any allowed_ips comparison runs — this "
                                   "grant can never match a resolved address; grant the equivalent IPv4 CIDR instead"},
      {"64:ff9b:1:5::/64", p + "\"64:ff9b:1:5::/64\" is inside 64:ff9b:1::/48, which canonicalize_ip always rewrites "
                                "to a plain IPv4 address before any allowed_ips comparison runs — this grant can "
                                "never match a resolved address; grant the equivalent IPv4 CIDR instead"},
      {"0.0.0.0/4", p + "\"0.0.0.0/4\" is broader than the /8 floor"},
      {"2001::/16", p + "\"2001::/16\" is broader than the /32 floor"},
      {"2001:db8::/48", p + "\"2001:db8::/48\" is not inside a reserved/private range — allowed_ips exists to permit "
                              "private destinations, not to grant public ones"},
      {"192.0.2.0/24", p + "\"192.0.2.0/24\" is not inside a reserved/private range — allowed_ips exists to permit "
                             "private destinations, not to grant public ones"},
  };
  for (const auto& [entry, want] : rows) {
    auto r = eb::validate_cidr("l", "h", entry);
    // The streamed error is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    if (want.empty()) EXPECT_TRUE(r.has_value()) << entry << ": " << r.error().message();
    else {
      // ASSERT leaves the test here on an unexpected acceptance, before the next line reads an
      // error that would not exist.
      ASSERT_FALSE(r.has_value()) << entry;
      EXPECT_EQ(r.error().message(), want);
    }
  }
  // Names are quoted so a hostile lane name cannot break the line.
  auto quoted = eb::validate_cidr("a\"b\n", "h", "x");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message(), "lane \"a\\\"b\\n\" host \"h\": allowed_ips entry \"x\" does not parse as a CIDR");
}

TEST(EgressAllowedIps, WholePolicyStopsAtTheFirstBadEntryInLaneOrder) {
  eb::Lanes lanes;
  // Lane b goes in first and holds a bad entry, yet lane a must be reported: lanes are walked by
  // name, not by insertion.
  lanes["b"].endpoints.push_back({"b.example", 443, {"10.0.0.0/8", "10.1.0.0/8"}});
  lanes["a"].endpoints.push_back({"a.example", 443, {"192.168.0.0/16"}});
  lanes["a"].endpoints.push_back({"c.example", 443, {"8.8.8.0/24"}});
  auto r = eb::check_allowed_ips(lanes);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("lane \"a\" host \"c.example\": allowed_ips entry \"8.8.8.0/24\" is not inside"),
            std::string::npos)
      << r.error().message();
  lanes["a"].endpoints.pop_back();
  r = eb::check_allowed_ips(lanes);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("\"10.1.0.0/8\" has host bits"), std::string::npos);
}

TEST(EgressPolicy, EndpointsMatchByPortAndHostPatternInLaneOrder) {
  eb::Lanes lanes;
  // The wildcard lane is added first but sorts last, so it must be the second hit.
  lanes["z"].endpoints.push_back({"*.svc.example", 443, {"10.0.0.0/8"}});
  lanes["a"].endpoints.push_back({"API.svc.example", 443, {}});
  lanes["a"].endpoints.push_back({"api.svc.example", 80, {}});
  auto hits = eb::find_host_endpoints(lanes, "api.svc.example", 443);
  // The port 80 endpoint has the right host and is still left out. An endpoint with no allowed_ips
  // matches like the others.
  ASSERT_EQ(hits.size(), 2u);
  // Host comparison ignores case, while the endpoint keeps the spelling it was configured with.
  EXPECT_EQ(hits[0]->host, "API.svc.example");
  EXPECT_EQ(hits[1]->host, "*.svc.example");
  // The asterisk stands for exactly one label: two labels fail here, and the bare parent domain
  // fails below.
  EXPECT_TRUE(eb::find_host_endpoints(lanes, "a.b.svc.example", 443).empty());
  EXPECT_TRUE(eb::find_host_endpoints(lanes, "svc.example", 443).empty());
  EXPECT_TRUE(eb::find_host_endpoints(lanes, "", 443).empty());
  EXPECT_TRUE(eb::find_host_endpoints(lanes, "api.svc.example", 8443).empty());
}

TEST(EgressAudit, HostIsCutToCodePointsAndOnlyPrintableAsciiKept) {
  // The space becomes "?" as well, since only visible characters pass. The literal is split after
  // \x01 because a following c would be taken as another hex digit.
  const std::pair<std::string, std::string> rows[] = {
      {"api.example.com", "api.example.com"},
      {"a b\x01" "c", "a?b?c"},
      {"h\xC3\xA9llo", "h?llo"},            // one code point, one "?"
      {"\xF0\x9F\x98\x80x", "?x"},          // four bytes, one character
      {"bad\xFFz", "bad?z"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(eb::sanitize_for_audit(in, 64), out);
  // 60 + 2 + 8 makes 70 characters; the cut to 64 leaves the 60 letters, two replaced characters
  // and two of the eight b's.
  std::string seventy = std::string(60, 'a') + " \x07" + std::string(8, 'b');
  EXPECT_EQ(eb::sanitize_for_audit(seventy, 64), std::string(60, 'a') + "??bb");
  // Ten lead bytes without their continuation bytes are malformed input, and the limit must still
  // hold for them.
  EXPECT_EQ(eb::sanitize_for_audit(std::string(10, '\xE2') , 3).size(), 3u);
}

TEST(EgressAudit, EventJsonHasNineMembersInOrder) {
  // The values are given by position, so reordering the struct's fields would shift them.
  // 4294967295 is the largest 32-bit unsigned value and must not be printed as -1.
  eb::EgressDecisionEvent e{1700000000123, "a1", 4294967295u, "", 0, 0, "deny", "peer_cred_unavailable", std::nullopt};
  vesk_json::Writer w;
  write_json(w, e);
  // Comparing the whole text pins member order and spacing, and shows that an absent address is
  // written as null, not omitted.
  EXPECT_EQ(w.text(),
            "{\"occurredAtMs\":1700000000123,\"agentId\":\"a1\",\"credUid\":4294967295,\"requestedHost\":\"\","
            "\"port\":0,\"atyp\":0,\"decision\":\"deny\",\"reason\":\"peer_cred_unavailable\",\"resolvedIp\":null}");
  e.resolved_ip = "10.0.0.5";
  // A second writer is used because the first still holds the earlier event's text.
  vesk_json::Writer w2;
  write_json(w2, e);
  // The closing brace in the searched text proves that resolvedIp stays the last member when it
  // has a value.
  EXPECT_NE(w2.text().find("\"resolvedIp\":\"10.0.0.5\"}"), std::string::npos);
}

}  // namespace egress_policy_test
