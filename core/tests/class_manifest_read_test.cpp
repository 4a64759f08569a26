/*
 * Checks how manifest JSON text becomes a typed manifest: values and defaults, integer ranges,
 * refusals with their texts, and repeated names. The shared pattern is to start from one
 * well-formed document, change the JSON value, dump it and read it back, so that the change
 * decides the outcome. A JSON value cannot hold a repeated name, so those cases are spliced into
 * the text instead. The last test checks the workload allow list without reading any text.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/class_manifest.hpp"

namespace cm = vesk_core::class_manifest;
using nlohmann::json;

namespace {

json endpoint() { return {{"host", "*.example.com"}, {"port", 443}}; }

// A well-formed manifest document with one tool and one egress lane.
json doc() {
  // The JSON library turns a braced list into an object when each element is a pair that starts
  // with a string, and into an array otherwise. So {"read", "list"} below is an array of two
  // strings.
  return {
      {"org_id", "org-1"},
      {"agent_class", "analyst"},
      {"version", 7},
      {"status", "active"},
      {"issued_at", 1700000000},
      {"max_age_secs", 86400},
      {"entitled_tools",
       {{"crm.read",
         {{"target_rs_url", "https://crm.example.com"},
          {"http_method", "GET"},
          {"action", {"read", "list"}},
          {"resource", "accounts"},
          {"provider", "crm"}}}}},
      {"runtime",
       {{"profile", "Standard"},
        {"assembler_pool_n", 4},
        {"eib_required", true},
        {"provider_sidecars", {"s1"}},
        {"mcp_transports", {"stdio"}},
        {"allowed_workload_selectors", {"sha256:aa"}},
        {"egress", {{"lanes", {{"web", {{"endpoints", {endpoint()}}}}}}}}}},
  };
}

auto read(const json& j) { return cm::read_manifest(j.dump()); }

TEST(ClassManifestRead, ReadsEveryMemberAndDefaults) {
  auto m = read(doc());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->org_id, "org-1");
  EXPECT_EQ(m->version, 7u);
  EXPECT_EQ(m->runtime.profile, cm::Profile::Standard);
  EXPECT_EQ(m->entitled_tools.at("crm.read").action, (std::vector<std::string>{"read", "list"}));
  const auto& ep = m->runtime.egress.lanes.at("web").endpoints.at(0);
  EXPECT_EQ(ep.port, 443);
  EXPECT_TRUE(ep.allowed_ips.empty());
  // Absent optional members take their defaults.
  EXPECT_FALSE(m->min_binary_version);
  EXPECT_EQ(m->admin_signature, "");
  EXPECT_EQ(m->admin_signing_kid, "");

  json j = doc();
  // An explicit null reads the same as leaving this member out. The signature member has no such
  // form and refuses null in the next test.
  j["min_binary_version"] = nullptr;
  j["runtime"].erase("egress");
  j["entitled_tools"] = json::object();
  m = read(j);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->min_binary_version);
  EXPECT_TRUE(m->runtime.egress.lanes.empty());
  EXPECT_TRUE(m->entitled_tools.empty());

  // An egress whose lanes object is empty reads as no lanes; only the
  // canonical comparison refuses such a file.
  j["runtime"]["egress"] = {{"lanes", json::object()}};
  m = read(j);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->runtime.egress.lanes.empty());
}

TEST(ClassManifestRead, IntegerBoundsAndEnumSpellings) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    bool ok;
  };
  // A port must fit 16 bits, so 65535 passes and 65536 fails; the pool count fails at 2^32 =
  // 4294967296. The version takes the largest unsigned 64-bit value but not 1.0, which is a float
  // in JSON text even though its value is whole. Enum spellings are matched by case.
  const Case cases[] = {
      {"port 0", [](json& j) { j["runtime"]["egress"]["lanes"]["web"]["endpoints"][0]["port"] = 0; }, true},
      {"port 65535", [](json& j) { j["runtime"]["egress"]["lanes"]["web"]["endpoints"][0]["port"] = 65535; }, true},
      {"port 65536", [](json& j) { j["runtime"]["egress"]["lanes"]["web"]["endpoints"][0]["port"] = 65536; }, false},
      {"port -1", [](json& j) { j["runtime"]["egress"]["lanes"]["web"]["endpoints"][0]["port"] = -1; }, false},
      {"version 2^64-1", [](json& j) { j["version"] = UINT64_MAX; }, true},
      {"version 1.0", [](json& j) { j["version"] = 1.0; }, false},
      {"pool 2^32", [](json& j) { j["runtime"]["assembler_pool_n"] = 4294967296ull; }, false},
      {"status Active", [](json& j) { j["status"] = "Active"; }, false},
      {"status superseded", [](json& j) { j["status"] = "superseded"; }, true},
      {"status as object", [](json& j) { j["status"] = {{"active", nullptr}}; }, false},
      {"profile standard", [](json& j) { j["runtime"]["profile"] = "standard"; }, false},
      {"min_binary_version text", [](json& j) { j["min_binary_version"] = "0.11.0"; }, true},
      {"admin_signature null", [](json& j) { j["admin_signature"] = nullptr; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one edit from reaching the next.
    json j = doc();
    c.edit(j);
    EXPECT_EQ(read(j).has_value(), c.ok) << c.what;
  }
  EXPECT_FALSE(cm::read_manifest("[\"org-1\"]"));  // no positional form
  // White space after the closing brace is allowed; other text there, such as the x below, is
  // refused.
  EXPECT_EQ(cm::read_manifest(doc().dump() + " \n\t\r")->version, 7u);
  EXPECT_EQ(cm::read_manifest(doc().dump() + " x").error().text, "trailing characters");
}

TEST(ClassManifestRead, ClosedSchemaRefusals) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::string text;  // the refusal, without position
  };
  // Unknown members are refused in nested objects as well as at the top. The host and range rows
  // have the right JSON type and fail on their content.
  const Case cases[] = {
      {"case differs", [](json& j) { j["Org_id"] = "x"; }, "unknown field `Org_id`, expected one of"},
      {"extra top-level", [](json& j) { j["note"] = 1; }, "unknown field `note`"},
      {"extra in tool", [](json& j) { j["entitled_tools"]["crm.read"]["scope"] = "x"; }, "unknown field `scope`"},
      {"extra in endpoint",
       [](json& j) { j["runtime"]["egress"]["lanes"]["web"]["endpoints"][0]["tls"] = true; },
       "unknown field `tls`"},
      {"extra in egress", [](json& j) { j["runtime"]["egress"]["default"] = 1; }, "unknown field `default`"},
      {"no runtime", [](json& j) { j.erase("runtime"); }, "missing field `runtime`"},
      {"no selectors", [](json& j) { j["runtime"].erase("allowed_workload_selectors"); },
       "missing field `allowed_workload_selectors`"},
      {"egress without lanes", [](json& j) { j["runtime"]["egress"] = json::object(); }, "missing field `lanes`"},
      {"tool without provider", [](json& j) { j["entitled_tools"]["crm.read"].erase("provider"); },
       "missing field `provider`"},
      {"tools not an object", [](json& j) { j["entitled_tools"] = json::array(); },
       "invalid type: sequence, expected a JSON object with no duplicate keys"},
      {"host trailing dot",
       [](json& j) { j["runtime"]["egress"]["lanes"]["web"]["endpoints"][0]["host"] = "a.b."; },
       "egress endpoint host is not a valid hostname or single-leading-label wildcard"},
      {"host with port",
       [](json& j) { j["runtime"]["egress"]["lanes"]["web"]["endpoints"][0]["host"] = "a.b:443"; },
       "egress endpoint host is not a valid hostname or single-leading-label wildcard"},
      {"host IP literal",
       [](json& j) { j["runtime"]["egress"]["lanes"]["web"]["endpoints"][0]["host"] = "10.0.0.1"; },
       "egress endpoint host is not a valid hostname or single-leading-label wildcard"},
      {"cidr without prefix",
       [](json& j) {
         // The first range is valid, so the refusal shows that the check goes on past the first
         // entry.
         j["runtime"]["egress"]["lanes"]["web"]["endpoints"][0]["allowed_ips"] = {"10.0.0.0/8", "10.0.0.1"};
       },
       "egress endpoint allowed_ips entry is not a valid CIDR"},
  };
  for (const auto& c : cases) {
    json j = doc();
    c.edit(j);
    auto m = read(j);
    ASSERT_FALSE(m) << c.what;
    // A prefix is compared because a refusal may go on after the quoted part, as with the list
    // that follows "expected one of".
    EXPECT_TRUE(m.error().text.starts_with(c.text)) << c.what << ": " << m.error().text;
    EXPECT_NE(m.error().line, 0u) << c.what;
  }
}

// The document without `member`, with `raw` spliced in as its first member.
std::string with_raw_member(const char* member, const std::string& raw) {
  json j = doc();
  j.erase(member);
  // The dump starts with an opening brace, which substr(1) removes so that raw can go in front.
  // With raw as "org_id":"a" the result begins {"org_id":"a","agent_class":"analyst". The added
  // comma needs at least one member left in the document.
  return "{" + raw + "," + j.dump().substr(1);
}

TEST(ClassManifestRead, RepeatedNames) {
  const std::string tool = R"({"target_rs_url":"u","http_method":"GET","action":[],"resource":"r","provider":"p"})";
  // Both copies of the tool are identical, so the repeated name alone causes the refusal. Tool
  // names report a duplicate key, while fixed members such as org_id report a duplicate field.
  auto m = cm::read_manifest(with_raw_member("entitled_tools", R"("entitled_tools":{"t":)" + tool + R"(,"t":)" + tool + "}"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "duplicate key: t");

  m = cm::read_manifest(with_raw_member("org_id", R"("org_id":"a","org_id":"a")"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "duplicate field `org_id`");

  // A repeated lane name keeps the later lane.
  json runtime = doc()["runtime"];
  // The original egress has to go, or the spliced one would make egress itself a repeated member.
  runtime.erase("egress");
  const std::string lanes = R"("egress":{"lanes":{"web":{"endpoints":[]},"web":{"endpoints":[{"host":"a.b","port":1}]}}})";
  m = cm::read_manifest(with_raw_member("runtime", R"("runtime":{)" + lanes + "," + runtime.dump().substr(1)));
  ASSERT_TRUE(m) << m.error().message();
  // The earlier lane has no endpoints and the later one has one, so a size of 1 shows which was
  // kept.
  EXPECT_EQ(m->runtime.egress.lanes.at("web").endpoints.size(), 1u);
}

TEST(ClassManifestRead, AllowsWorkloadIsExact) {
  cm::RuntimeParams p;
  // An empty list admits nothing, not even an empty selector.
  EXPECT_FALSE(p.allows_workload(""));
  EXPECT_FALSE(p.allows_workload("sha256:aa"));
  p.allowed_workload_selectors = {"sha256:aa", "sha256:bb"};
  EXPECT_TRUE(p.allows_workload("sha256:bb"));
  // Whole strings are compared: a change of case, a leading space or a missing last character each
  // lead to refusal.
  EXPECT_FALSE(p.allows_workload("SHA256:aa"));
  EXPECT_FALSE(p.allows_workload(" sha256:aa"));
  EXPECT_FALSE(p.allows_workload("sha256:a"));
}

}  // namespace
