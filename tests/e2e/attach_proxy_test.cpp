// The `mcp` role as a real process: driven by the official MCP TypeScript
// SDK client over its standard streams and over its seat (socat), forwarding
// to a stand-in assembler on a real Unix socket, with refusals uploaded to a
// real HTTP collector; and its start-up refusals.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "brelk/version.hpp"
#include "common/codec.hpp"
#include "daemon.hpp"
#include "http/testing.hpp"
#include "node_peer.hpp"
#include "process.hpp"
#include "socket_root.hpp"
#include "stand_in_assembler.hpp"

namespace attach_proxy_test {

using nlohmann::json;
using test_support::SocketRoot;
using test_support::StandInAssembler;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPending = "human approval pending or denied (step-up not resolvable via attach proxy)";

Bytes response_frame(unsigned status, const std::string& body) {
  Bytes b(body.begin(), body.end());
  json j = {{"request_id", "r-1"}, {"http_status", status}, {"headers", json::object()},
            {"body", brelk::codec::base64_encode(b)}};
  return StandInAssembler::frame(0x53, j.dump());
}

// Answers by the tool named in the request.
Bytes script(const StandInAssembler::Seen& s) {
  auto body = nlohmann::ordered_json::parse(s.request.begin() + 1, s.request.end());
  const std::string tool = body.at("tool");
  if (tool == "a") return response_frame(200, "hello");
  if (tool == "b") return response_frame(404, "not found");
  if (tool == "B") return StandInAssembler::frame(0x54, R"({"request_id":"x","reason":"scope"})");
  if (tool == "v") return StandInAssembler::frame(0x56, "");
  if (tool == "z") return StandInAssembler::frame(0x41, "{}");
  return {};  // "e": closed without an answer
}

std::string write_routes(const SocketRoot& root, const std::vector<std::string>& names) {
  json tools = json::object();
  for (const auto& n : names)
    tools[n] = {{"target_rs_url", "https://rs.example/" + n}, {"action", {"read"}}, {"resource", "doc:" + n},
                {"provider", n == "a" ? "github" : ""}};
  const std::string path = root / "routes.json";
  std::ofstream(path) << json{{"tools", tools}}.dump();
  return path;
}

json run_client(const json& input) {
  auto out = test_support::run_node_peer("mcp_attach_client.mjs", input.dump());
  if (!out) return json{{"connectError", "node peer failed"}};
  return json::parse(*out);
}

json dev_env(const std::string& extra_url = "") {
  json env = {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"},
              {"VESK_ALLOW_UNHARDENED_DEV", "1"},
              {"VESK_PRODUCTION_MODE", "0"}};
  if (!extra_url.empty()) {
    env["VESK_DENIAL_SINK_URL"] = extra_url;
    env["VESK_DENIAL_SINK_TOKEN"] = "ingest-tok";
  }
  return env;
}

// The seat variable must be absent, not empty, for the standard streams.
json stdio_command(const std::vector<std::string>& args) {
  json a = {"-u", "VESK_ATTACH_SEAT_LISTEN_FD", "-u", "VESK_SDK_EXPECTED_PEER_UID", e2e::manager_bin()};
  for (const auto& x : args) a.push_back(x);
  return json{{"command", "/usr/bin/env"}, {"args", a}};
}

TEST(AttachProxyStdio, OfficialClientListsCallsAndGetsRefusals) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  StandInAssembler asmb(root / "asm.sock", script);
  ASSERT_TRUE(asmb.ok());
  const auto routes = write_routes(root, {"b", "a", "B", "v", "e", "z"});
  json input = stdio_command({"mcp", "--agent", "helper", "--routes", routes, "--socket", asmb.path(),
                              "--acting-for-user", "alice@example.com"});
  input["env"] = dev_env();
  input["steps"] = json::array({
      {{"list", true}},
      {{"call", {{"name", "a"}, {"arguments", {{"q", "x"}, {"n", 7}}}}}},
      {{"call", {{"name", "b"}}}},
      {{"call", {{"name", "B"}}}},
      {{"call", {{"name", "v"}}}},
      {{"call", {{"name", "e"}}}},
      {{"call", {{"name", "z"}}}},
      {{"call", {{"name", "zzz"}}}},
      {{"concurrent", {{{"name", "a"}}, {{"name", "b"}}, {{"name", "a"}}}}},
  });
  json out = run_client(input);
  ASSERT_FALSE(out.contains("connectError")) << out.dump();
  EXPECT_EQ(out["server"], (json{{"name", "brelk-manager"}, {"version", BRELK_VERSION}}));
  EXPECT_EQ(out["capabilities"], (json{{"tools", json::object()}, {"experimental", {{"brelk-vesk-v7-2-5", json::object()}}}}));
  const auto& steps = out["steps"];
  std::vector<std::string> names;
  for (const auto& t : steps[0]["ok"]["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"], (json{{"type", "object"}}));
    EXPECT_EQ(t["description"], "VESK no-wrap attached tool");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "e", "v", "z"}));

  auto text_result = [](const std::string& text, bool is_error) {
    return json{{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", is_error}};
  };
  EXPECT_EQ(steps[1]["ok"], text_result("hello", false));
  EXPECT_EQ(steps[2]["ok"], text_result("not found", true));
  EXPECT_EQ(steps[3]["ok"], text_result("scope", true));
  EXPECT_EQ(steps[4]["ok"], text_result(std::string(kPending), true));
  EXPECT_EQ(steps[5]["error"]["code"], -32603);
  EXPECT_TRUE(steps[5]["error"]["message"].get<std::string>().starts_with(
      "MCP error -32603: assembler IPC transport error: io error: "))
      << steps[5].dump();
  EXPECT_EQ(steps[6]["error"], (json{{"name", "McpError"}, {"code", -32603},
                                     {"message", "MCP error -32603: assembler IPC protocol violation: unexpected "
                                                 "assembler message type 0x41"}}));
  EXPECT_EQ(steps[7]["error"], (json{{"name", "McpError"}, {"code", -32005},
                                     {"message", "MCP error -32005: no client routing-config entry for tool \"zzz\" "
                                                 "(fail-closed)"}}));
  ASSERT_EQ(steps[8].size(), 3u);
  EXPECT_EQ(steps[8][0]["ok"], text_result("hello", false));
  EXPECT_EQ(steps[8][1]["ok"], text_result("not found", true));
  EXPECT_EQ(steps[8][2]["ok"], text_result("hello", false));

  // Every routed call had a connection of its own; the unrouted one none
  // (the first connection is the start-up probe, which writes nothing).
  const auto seen = asmb.seen();
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(asmb.connections(), 10);
  const Bytes hello = {0, 0, 0, 0x0a, 0, 0, 1, 0, 0, 0, 5, 0, 0, 4};
  for (const auto& s : seen) {
    EXPECT_EQ(s.hello, hello);
    ASSERT_EQ(s.request.at(0), 0x52);
  }
  auto first = nlohmann::ordered_json::parse(seen[0].request.begin() + 1, seen[0].request.end());
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "target_rs_url", "http_method", "headers", "tool", "action",
                                            "resource", "constraints", "tool_arguments", "transport",
                                            "acting_for_user", "provider", "mcp_tool_name"}));
  EXPECT_TRUE(std::regex_match(first["request_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(first["target_rs_url"], "https://rs.example/a");
  EXPECT_EQ(first["http_method"], "POST");
  // As the client wrote it (its input was written with sorted keys).
  EXPECT_EQ(first["tool_arguments"].dump(), R"({"n":7,"q":"x"})");
  EXPECT_EQ(first["transport"], "mcp_meta");
  EXPECT_EQ(first["acting_for_user"], "alice@example.com");
  EXPECT_EQ(first["provider"], "github");
  EXPECT_EQ(first["mcp_tool_name"], "a");
  // No arguments: an empty object; an empty provider: left out.
  auto second = nlohmann::ordered_json::parse(seen[1].request.begin() + 1, seen[1].request.end());
  EXPECT_EQ(second["tool_arguments"], json::object());
  EXPECT_FALSE(second.contains("provider"));
  EXPECT_NE(first["request_id"], second["request_id"]);
}

TEST(AttachProxyStdio, UnroutedCallReachesTheCollector) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  StandInAssembler asmb(root / "asm.sock", script);
  vesk_http::testing::TestServer collector;
  collector.route("POST", "/ingest", [](const auto&) { return vesk_http::testing::Reply(200, {}, ""); });
  const auto routes = write_routes(root, {"a", "b", "v"});
  json input = stdio_command({"mcp", "--agent", "helper", "--routes", routes, "--socket", asmb.path()});
  input["env"] = dev_env(collector.base_url() + "/ingest");
  // The sink sends at its 5-second tick; the session stays open past it.
  input["steps"] = json::array({{{"call", {{"name", "zzz"}}}}, {{"call", {{"name", "a"}}}}});
  input["holdMs"] = 7000;
  json out = run_client(input);
  ASSERT_FALSE(out.contains("connectError")) << out.dump();
  EXPECT_EQ(out["steps"][0]["error"]["code"], -32005);
  EXPECT_EQ(asmb.seen().size(), 1u);
  auto reqs = collector.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("x-brelk-ingest-token"), "ingest-tok");
  EXPECT_TRUE(std::regex_match(
      reqs[0].body,
      std::regex(R"re(\{"events":\[\{"occurredAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00",)re"
                 R"re("agentClass":"helper","toolId":"zzz","actingForUser":null,"reason":"not_entitled",)re"
                 R"re("entitledCount":3,"detail":"no client routing-config entry for tool \\"zzz\\" \(fail-closed\)"\}\]\})re")))
      << reqs[0].body;
}

// The first line the process wrote on standard error.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(AttachProxyStartup, RefusalsInOrder) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  StandInAssembler asmb(root / "asm.sock", script);
  const auto routes = write_routes(root, {"a"});
  const std::string key_hex = "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76";
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env dev = {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"}};
  const Env dev_stdio = {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"}, {"VESK_ALLOW_UNHARDENED_DEV", "1"}};
  const std::string missing = root / "nope.sock";
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string first;
  };
  const std::string hardened =
      "Error: brelk-manager mcp: --manifest <path> --org <org_id> is required in hardened mode (set "
      "VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST=1 to use a dev-mode --routes file instead)";
  const std::vector<Case> cases = {
      {{"mcp"}, {}, "Error: brelk-manager mcp: --agent <class> is required"},
      {{"mcp", "--socket", "s", "--agent"}, {}, "Error: brelk-manager mcp: --agent <class> is required"},
      {{"mcp", "--agent", "c"}, {}, "Error: brelk-manager mcp: no Assembler socket (pass --socket or set VESK_ASSEMBLER_SOCK)"},
      // "--socket" is the agent class here, so the socket is still missing.
      {{"mcp", "--agent", "--socket", "s"}, {}, "Error: brelk-manager mcp: no Assembler socket (pass --socket or set VESK_ASSEMBLER_SOCK)"},
      {{"mcp", "--agent", "c", "--socket", "s", "--routes", routes}, {}, hardened},
      {{"mcp", "--agent", "c", "--socket", "s"}, {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "maybe"}},
       "Error: VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST=\"maybe\" is not a recognized boolean. Accepted: 1/true/yes/on or "
       "0/false/no/off (case-insensitive). Refusing to guess — a typo here would silently flip a security gate."},
      {{"mcp", "--agent", "c", "--socket", "s"}, {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"}, {"VESK_PRODUCTION_MODE", "1"}},
       "Error: VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST is set while VESK_PRODUCTION_MODE=1 — refusing to start. Dev/test "
       "escape hatches are not available in production; unset it or unset VESK_PRODUCTION_MODE."},
      {{"mcp", "--agent", "c", "--socket", "s"}, dev,
       "Error: brelk-manager mcp: --routes <file> is required (dev-mode route table, no --manifest configured)"},
      {{"mcp", "--agent", "c", "--socket", "s", "--routes", root / "none.json"}, dev,
       "Error: reading route table " + (root / "none.json") + ": No such file or directory (os error 2)"},
      {{"mcp", "--agent", "c", "--socket", "s", "--manifest", "m", "--org=o", "--routes", routes}, dev,
       "Error: brelk-manager mcp: --org <org_id> is required with --manifest"},
      {{"mcp", "--agent", "c", "--socket", "s", "--manifest", "m", "--org", "o"}, {},
       "Error: brelk-manager mcp: BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX is required with --manifest (the "
       "deprecated BRELK_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX and VESK_CLASS_MANIFEST_ADMIN_KEY_HEX are still accepted)"},
      {{"mcp", "--agent", "c", "--socket", "s", "--manifest", "m", "--org", "o"}, {{"VESK_CLASS_MANIFEST_ADMIN_KEY_HEX", "zz"}},
       "Error: BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX: admin key is not valid hex"},
      {{"mcp", "--agent", "c", "--socket", "s", "--manifest", root / "m.json", "--org", "o"},
       {{"BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX", key_hex}},
       "Error: reading class manifest " + (root / "m.json") + ": No such file or directory (os error 2)"},
      {{"mcp", "--agent", "c", "--socket", "s", "--routes", routes}, dev,
       "Error: brelk-manager mcp: the stdio transport is DEVELOPER MODE ONLY and is refused in hardened mode — it has "
       "no peer to authenticate, so whoever spawns it is trusted implicitly (ADR-0031 Amendment 1 D-31-8). The "
       "conformant transport is the supervisor-spawned attach seat: add an `attach` block to this agent's supervisor "
       "config. To run stdio on a single-user developer host, set VESK_ALLOW_UNHARDENED_DEV=1."},
      {{"mcp", "--agent", "c", "--socket", "s", "--routes", routes}, {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"}, {"VESK_ATTACH_SEAT_LISTEN_FD", "abc"}},
       "Error: VESK_ATTACH_SEAT_LISTEN_FD=\"abc\" is not a file descriptor"},
      {{"mcp", "--agent", "c", "--socket", "s", "--routes", routes}, {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"}, {"VESK_ATTACH_SEAT_LISTEN_FD", "-1"}},
       "Error: VESK_ATTACH_SEAT_LISTEN_FD=\"-1\" is not a file descriptor"},
      {{"mcp", "--agent", "c", "--socket", "s", "--routes", routes}, {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"}, {"VESK_ATTACH_SEAT_LISTEN_FD", " 7 "}},
       "Error: attach seat: VESK_ATTACH_SEAT_SUBJECT_UID is unset while hardening is enforced — refusing to start (the "
       "SO_PEERCRED gate would silently fall back to own euid; set the real per-role UID, or set "
       "VESK_ALLOW_UNHARDENED_DEV=1 for dev)"},
      {{"mcp", "--agent", "c", "--socket", missing, "--routes", routes}, dev_stdio,
       "Error: assembler IPC transport error: io error: No such file or directory (os error 2)"},
      {{"mcp", "--agent", "c", "--socket", asmb.path(), "--routes", routes},
       {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"}, {"VESK_ALLOW_UNHARDENED_DEV", "1"}, {"VESK_SDK_EXPECTED_PEER_UID", "4242"}},
       "Error: assembler IPC transport error: peer credentials check failed: peer uid 0 != expected uid 4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    e2e::Options o;
    o.env = c.env;
    for (const char* v : {"VESK_ASSEMBLER_SOCK", "VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "VESK_ALLOW_UNHARDENED_DEV",
                          "VESK_PRODUCTION_MODE", "VESK_ATTACH_SEAT_LISTEN_FD", "VESK_ATTACH_SEAT_SUBJECT_UID",
                          "VESK_SDK_EXPECTED_PEER_UID", "BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX",
                          "BRELK_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX", "VESK_CLASS_MANIFEST_ADMIN_KEY_HEX"}) {
      bool given = false;
      for (const auto& [k, v2] : c.env) given = given || k == v;
      if (!given) o.unset.push_back(v);
    }
    auto r = e2e::run(e2e::manager_bin(), c.args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(first_line(r.err), c.first);
  }
  // The probe connection wrote nothing, and no call was made.
  EXPECT_TRUE(asmb.seen().empty());
}

// A listening socket the test hands down to the proxy, as the supervisor does.
int seat_listener(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0777);
  return fd;
}

TEST(AttachProxySeat, SubjectClientsAdmittedOthersReadNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  StandInAssembler asmb(root / "asm.sock", script);
  const auto routes = write_routes(root, {"a", "b"});
  const std::string seat = root / "seat.sock";
  const int fd = seat_listener(seat);
  ASSERT_GE(fd, 0);
  test_support::ProcessOptions po;
  po.env = {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"},
            {"VESK_ATTACH_SEAT_LISTEN_FD", std::to_string(fd)},
            {"VESK_ATTACH_SEAT_SUBJECT_UID", "4242"},
            {"VESK_SDK_EXPECTED_PEER_UID", "0"}};
  po.unset = {"VESK_ALLOW_UNHARDENED_DEV", "VESK_PRODUCTION_MODE", "VESK_DENIAL_SINK_URL"};
  test_support::Daemon proxy(e2e::manager_bin(), {"mcp", "--agent", "helper", "--routes", routes, "--socket", asmb.path()},
                             po);
  ::close(fd);

  // Two clients of the subject's uid at once, each holding its session open
  // while the other works.
  auto client = [&](const std::string& tool) {
    json input = {{"command", "/usr/bin/setpriv"},
                  {"args", {"--reuid", "4242", "--regid", "4242", "--clear-groups", "socat", "STDIO",
                            "UNIX-CONNECT:" + seat}},
                  {"steps", json::array({{{"list", true}}, {{"sleep", 1500}}, {{"call", {{"name", tool}}}}})}};
    return run_client(input);
  };
  auto one = std::async(std::launch::async, client, "a");
  auto two = std::async(std::launch::async, client, "b");
  json r1 = one.get(), r2 = two.get();
  ASSERT_FALSE(r1.contains("connectError")) << r1.dump();
  ASSERT_FALSE(r2.contains("connectError")) << r2.dump();
  EXPECT_EQ(r1["steps"][0]["ok"]["tools"].size(), 2u);
  EXPECT_EQ(r1["steps"][2]["ok"]["content"][0]["text"], "hello");
  EXPECT_EQ(r2["steps"][2]["ok"]["content"][0]["text"], "not found");

  // Root is not the subject: its connection is closed without a byte.
  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, seat.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})"
      "\n";
  (void)::send(c, init.data(), init.size(), MSG_NOSIGNAL);
  char buf[64];
  EXPECT_LE(::read(c, buf, sizeof buf), 0);
  ::close(c);
}

}  // namespace attach_proxy_test
