// The route table: the developer file's rules and route derivation.
#include <gtest/gtest.h>

#include <fstream>

#include "mcp_attach_proxy/routing.hpp"
#include "socket_root.hpp"

namespace {

namespace rt = vesk_mcp_attach_proxy::routing;

TEST(RouteFile, AcceptedForms) {
  struct Case {
    std::string text;
    // Expected keys in the order the table iterates them, which is byte order: the last case names
    // b, a, B and expects B, a, b.
    std::vector<std::string> names;
    // Method of the route that sorts first; left empty, and not compared, when no tool is
    // expected.
    std::string method_of_first;
  };
  // A route is either an object or a five-element array starting with URL, method and actions, and
  // the outer config may be an array too. A missing http_method reads as POST. Unknown keys are
  // skipped whatever their value, and key names are case-sensitive, so "Provider":5 neither
  // repeats provider nor fails on its type.
  const Case cases[] = {
      {R"({"tools":{"t":{"target_rs_url":"https://rs","action":["read"],"resource":"r","provider":"p"}}})", {"t"}, "POST"},
      {R"({"x":[1,{"y":null}],"tools":{"t":{"target_rs_url":"u","http_method":"PATCH","action":[],"resource":"","provider":"","extra":{"any":1},"Provider":5}}} )"
       "\n\t",
       {"t"},
       "PATCH"},
      {R"({})", {}, ""},
      {R"({"tools":{}})", {}, ""},
      {R"([])", {}, ""},
      {R"([{"b":["u","GET",["a"],"r","p"],"a":["u","GET",["a"],"r","p"],"B":["u","GET",["a"],"r","p"]}])", {"B", "a", "b"}, "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = rt::parse_routing_text(c.text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    std::vector<std::string> names;
    for (const auto& [n, r] : cfg->tools) names.push_back(n);
    EXPECT_EQ(names, c.names);
    // With an empty table begin() equals end() and must not be dereferenced.
    if (!names.empty()) {
      EXPECT_EQ(cfg->tools.begin()->second.http_method, c.method_of_first);
    }
  }
  // A tool named twice keeps the later route.
  auto twice = rt::parse_routing_text(
      R"({"tools":{"t":["u1","GET",["a"],"r","p"],"t":["u2","PUT",["a"],"r","p"]}})");
  ASSERT_TRUE(twice.has_value());
  // Only keys of the tools map may repeat; a repeated field, such as target_rs_url or tools
  // itself, is refused in the next test.
  EXPECT_EQ(twice->tools.at("t").target_rs_url, "u2");
}

TEST(RouteFile, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at where parsing stopped. A missing field is noticed at the
  // object's closing brace (column 50 in the second case), a duplicate at the closing quote of the
  // repeated key. For the one-element array the reported length 2 is the zero-based index of
  // action, not the element count.
  const Case cases[] = {
      {R"({"tools":{"t":{"target_rs_url":"u","action":["a"],"resource":"r"}}})", "missing field `provider` at line 1 column 65"},
      {R"({"tools":{"t":{"target_rs_url":"u","resource":"r"}}})", "missing field `action` at line 1 column 50"},
      {R"({"tools":{"t":{"target_rs_url":"u","http_method":null,"action":["a"],"resource":"r","provider":"p"}}})",
       "invalid type: null, expected a string at line 1 column 53"},
      {R"({"tools":{"t":{"target_rs_url":"u","action":"a","resource":"r","provider":"p"}}})",
       "invalid type: string \"a\", expected a sequence at line 1 column 47"},
      {R"({"tools":{"t":{"target_rs_url":"u","target_rs_url":"v"}}})", "duplicate field `target_rs_url` at line 1 column 50"},
      {R"({"tools":{},"tools":{}})", "duplicate field `tools` at line 1 column 19"},
      {R"({"tools":{"t":["https://rs"]}})", "invalid length 2, expected struct AttachRoute with 5 elements at line 1 column 28"},
      {R"({"tools":{"t":["u","GET",["a"],"r","p","extra"]}})", "trailing characters at line 1 column 40"},
      {R"({"tools":{"t":5}})", "invalid type: integer `5`, expected struct AttachRoute at line 1 column 15"},
      {R"("tools")", "invalid type: string \"tools\", expected struct AttachRoutingConfig at line 1 column 7"},
      {R"({} {})", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = rt::parse_routing_text(c.text);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.error);
  }
}

TEST(RouteFile, FileErrorsNameThePath) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  auto missing = rt::load_routing_file(root / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "reading route table " + (root / "none.json") + ": No such file or directory (os error 2)");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded. The JSON stops after the colon, so parsing has to fail.
  std::ofstream(root / "bad.json") << "{\"tools\":";
  auto bad = rt::load_routing_file(root / "bad.json");
  ASSERT_FALSE(bad.has_value());
  // Only the prefix with the path is compared here; the exact parser texts are covered by
  // Refusals.
  EXPECT_TRUE(bad.error().message().starts_with("parsing route table " + (root / "bad.json") + ": ")) << bad.error().message();
}

TEST(RouteTable, DeriveRequest) {
  auto cfg = rt::parse_routing_text(R"({"tools":{"t":["u","GET",["a","b"],"r","p"]}})");
  ASSERT_TRUE(cfg.has_value());
  auto ok = cfg->derive_request("tools/call", "t");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->tool, "t");
  EXPECT_EQ(ok->target_rs_url, "u");
  EXPECT_EQ(ok->action, (std::vector<std::string>{"a", "b"}));
  // The quote and the newline must come back escaped, so a tool name cannot break the error text
  // across lines.
  auto unknown = cfg->derive_request("tools/call", "x\"y\n");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), R"(no client routing-config entry for tool "x\"y\n" (fail-closed))");
  // The tool has a route here, so the refusal can only come from the method.
  auto other = cfg->derive_request("tools/list", "t");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            R"(method "tools/list" is not tools/call; the attach proxy only mints for tool invocations)");
}

}  // namespace
