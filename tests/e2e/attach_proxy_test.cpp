// The `mcp` role as a real process: driven by the official MCP TypeScript
// SDK client over its standard streams and over its seat (socat), forwarding
// to a stand-in assembler on a real Unix socket, with refusals uploaded to a
// real HTTP collector; and its start-up refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "brelk/version.hpp"
#include "common/codec.hpp"
#include "daemon.hpp"
#include "http/testing.hpp"
#include "node_peer.hpp"
#include "proc_view.hpp"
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
  // (the first connection is the start-up check, which writes nothing).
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
  // The sink sends at its 5-second tick; the session stays open past it. A
  // name past 1,024 bytes is kept that far, marked.
  const std::string long_name(2000, 'L');
  input["steps"] =
      json::array({{{"call", {{"name", "zzz"}}}}, {{"call", {{"name", long_name}}}}, {{"call", {{"name", "a"}}}}});
  input["holdMs"] = 7000;
  json out = run_client(input);
  ASSERT_FALSE(out.contains("connectError")) << out.dump();
  EXPECT_EQ(out["steps"][0]["error"]["code"], -32005);
  EXPECT_EQ(asmb.seen().size(), 1u);
  auto reqs = collector.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("x-brelk-ingest-token"), "ingest-tok");
  EXPECT_TRUE(std::regex_search(
      reqs[0].body,
      std::regex(R"re(^\{"events":\[\{"occurredAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00",)re"
                 R"re("agentClass":"helper","toolId":"zzz","actingForUser":null,"reason":"not_entitled",)re"
                 R"re("entitledCount":3,"detail":"no client routing-config entry for tool \\"zzz\\" \(fail-closed\)"\},)re")))
      << reqs[0].body;
  const auto events = json::parse(reqs[0].body)["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["toolId"], std::string(1012, 'L') + " [truncated]");
  EXPECT_EQ(events[1]["detail"],
            "no client routing-config entry for tool \"" + std::string(1024, 'L') + "\" [truncated] (fail-closed)");
  EXPECT_EQ(out["steps"][1]["error"]["message"], "MCP error -32005: " + events[1]["detail"].get<std::string>());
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
  // Bound, but nobody listens on it.
  const std::string silent = root / "silent.sock";
  const int silent_fd = test_support::bind_without_listening(silent);
  ASSERT_GE(silent_fd, 0);
  // A v2 file the strict reader refuses: the loader's own text, nothing more.
  const std::string partial = root / "partial.json";
  std::ofstream(partial) << R"({"issued_at":1,"max_age_secs":1})";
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
      {{"mcp", "--agent", "c", "--socket", "s", "--manifest", partial, "--org", "o"},
       {{"BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX", key_hex}},
       "Error: class manifest at " + partial + ": brelk/class-manifest/v1: malformed or closed-schema violation"},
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
      // The start connects to the assembler and checks who answers.
      {{"mcp", "--agent", "c", "--socket", silent, "--routes", routes}, dev_stdio,
       "Error: assembler IPC transport error: io error: Connection refused (os error 111)"},
      {{"mcp", "--agent", "c", "--socket", asmb.path(), "--routes", routes},
       {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"}, {"VESK_ALLOW_UNHARDENED_DEV", "1"}, {"VESK_SDK_EXPECTED_PEER_UID", "4242"}},
       "Error: assembler IPC transport error: peer credentials check failed: peer uid " + std::to_string(::geteuid()) +
           " != expected uid 4242"},
      {{"mcp", "--agent", "c", "--socket", asmb.path(), "--routes", routes},
       {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"}, {"VESK_ALLOW_UNHARDENED_DEV", "1"}, {"VESK_SDK_EXPECTED_PEER_UID", "-1"}},
       "Error: assembler IPC transport error: io error: VESK_SDK_EXPECTED_PEER_UID=\"-1\" could not be parsed as u32: "
       "invalid digit found in string"},
      // Set but unreadable is refused before any connection, never taken
      // for unset (which would trust whoever owns the socket).
      {{"mcp", "--agent", "c", "--socket", asmb.path(), "--routes", routes},
       {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"}, {"VESK_ALLOW_UNHARDENED_DEV", "1"}, {"VESK_SDK_EXPECTED_PEER_UID", "4242\xff"}},
       "Error: VESK_SDK_EXPECTED_PEER_UID is set to a non-UTF-8 value"},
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
  // The one check that reached the assembler wrote nothing, and no call was
  // made.
  for (int i = 0; i < 250 && asmb.connections() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(asmb.connections(), 1);
  EXPECT_TRUE(asmb.seen().empty());
  ::close(silent_fd);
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

// The seat waits for an assembler that is not up yet, but one that answers
// under another uid than the expected one ends the start at once: no wait,
// no listening, the check's own text.
TEST(AttachProxySeat, AnAssemblerUnderAnotherUidEndsTheStart) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  StandInAssembler asmb(root / "asm.sock", script);
  ASSERT_TRUE(asmb.ok());
  const auto routes = write_routes(root, {"a"});
  const int fd = seat_listener(root / "seat.sock");
  ASSERT_GE(fd, 0);
  const std::string me = std::to_string(::geteuid());
  const std::string other = std::to_string(::geteuid() + 4242);
  test_support::ProcessOptions po;
  po.env = {{"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1"},
            {"VESK_ATTACH_SEAT_LISTEN_FD", std::to_string(fd)},
            {"VESK_ATTACH_SEAT_SUBJECT_UID", me},
            {"VESK_SDK_EXPECTED_PEER_UID", other}};
  po.unset = {"VESK_ALLOW_UNHARDENED_DEV", "VESK_PRODUCTION_MODE", "VESK_DENIAL_SINK_URL"};
  test_support::Daemon proxy(e2e::manager_bin(), {"mcp", "--agent", "helper", "--routes", routes, "--socket", asmb.path()},
                             po);
  ::close(fd);
  EXPECT_EQ(proxy.wait_exit(std::chrono::minutes(1)), 1) << proxy.err();
  const std::string err = proxy.err();
  EXPECT_NE(err.find("Error: assembler IPC transport error: peer credentials check failed: peer uid " + me +
                     " != expected uid " + other),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("upstream not ready"), std::string::npos) << err;
  EXPECT_EQ(err.find("attach seat listening"), std::string::npos) << err;
  for (int i = 0; i < 250 && asmb.connections() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(asmb.connections(), 1);
  EXPECT_TRUE(asmb.seen().empty());
}

}  // namespace attach_proxy_test

// The standard-stream transport driven byte by byte: the proxy's inherited
// descriptors, its limit on calls in flight, duplicate ids and over-long
// lines, over the two kinds of streams a parent hands it (pipes, as a shell
// or Python gives them, and a socket pair, as Node's child processes get).
namespace attach_proxy_stdio_test {

using nlohmann::json;
using test_support::SocketRoot;
using test_support::StandInAssembler;
using namespace std::chrono_literals;

enum class Streams { Pipes, SocketPair };

using test_support::proc_fd_flags;

class StdioProxy {
 public:
  // `extra_env`: "NAME=value" entries added to the proxy's environment.
  StdioProxy(Streams kind, const std::vector<std::string>& args, const std::string& err_path,
             const std::vector<std::string>& extra_env = {}) {
    int child_in = -1, child_out = -1;
    if (kind == Streams::Pipes) {
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
      child_in = in[0];
      write_fd_ = in[1];
      child_out = out[1];
      read_fd_ = out[0];
    } else {
      int sp[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return;
      child_in = child_out = sp[1];
      write_fd_ = sp[0];
      read_fd_ = ::dup(sp[0]);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v(*e);
      const std::string name = v.substr(0, v.find('='));
      if (name != "VESK_ATTACH_SEAT_LISTEN_FD" && name != "VESK_SDK_EXPECTED_PEER_UID" &&
          name != "VESK_PRODUCTION_MODE" && name != "VESK_DENIAL_SINK_URL")
        env.push_back(v);
    }
    env.push_back("VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST=1");
    env.push_back("VESK_ALLOW_UNHARDENED_DEV=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> argv = {e2e::manager_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    in_flags_ = ::fcntl(child_in, F_GETFL);
    out_flags_ = ::fcntl(child_out, F_GETFL);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_in, 0);
    posix_spawn_file_actions_adddup2(&fa, child_out, 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Only the three standard streams, whatever the test runner left open.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent keeps the child's ends only where they are one socket; its
    // own copy then shares the open file with the child's 0 and 1.
    if (kind == Streams::Pipes) {
      ::close(child_in);
      ::close(child_out);
    } else {
      shared_fd_ = child_in;
    }
  }
  ~StdioProxy() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
    for (int fd : {write_fd_, read_fd_, shared_fd_})
      if (fd >= 0) ::close(fd);
  }

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int in_flags() const { return in_flags_; }
  int out_flags() const { return out_flags_; }
  int shared_fd() const { return shared_fd_; }
  void close_shared() {
    if (shared_fd_ >= 0) ::close(shared_fd_);
    shared_fd_ = -1;
  }

  // Writes everything; false once the proxy stopped reading.
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(write_fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        const ssize_t w = ::write(write_fd_, text.data(), text.size());
        if (w <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(w));
        continue;
      }
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the proxy's standard input (the parent's copy of a shared socket
  // goes first: while it is open the stream has no end).
  void close_input() {
    if (shared_fd_ >= 0) ::close(shared_fd_);
    shared_fd_ = -1;
    if (::shutdown(write_fd_, SHUT_WR) != 0) {
      ::close(write_fd_);
      write_fd_ = -1;
    }
  }
  // One line of output without its line feed; "<eof>" or "<timeout>".
  std::string line(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string out = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return "<eof>";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  json message(std::chrono::milliseconds limit = 20s) {
    const std::string l = line(limit);
    auto j = json::parse(l, nullptr, false);
    if (j.is_discarded()) return json{{"unreadable", l}};
    return j;
  }
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else std::this_thread::sleep_for(10ms);
    }
    return status_.value_or(-1);
  }

 private:
  pid_t pid_ = -1;
  int write_fd_ = -1, read_fd_ = -1, shared_fd_ = -1;
  int in_flags_ = 0, out_flags_ = 0;
  std::string pending_;
  std::optional<int> status_;
};

std::string request(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

std::string call(int id, const std::string& tool) { return request(id, "tools/call", {{"name", tool}}); }

void initialize(StdioProxy& p) {
  ASSERT_TRUE(p.send(request(0, "initialize", {{"protocolVersion", "2025-06-18"},
                                               {"capabilities", json::object()},
                                               {"clientInfo", {{"name", "t"}, {"version", "1"}}}})));
  auto r = p.message();
  ASSERT_EQ(r["result"]["protocolVersion"], "2025-06-18") << r.dump();
  ASSERT_TRUE(p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"));
}

json text_result(const std::string& text) {
  return json{{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", false}};
}

// The assembler answers "a" at once and holds "hold" until the gate opens.
struct Rig {
  SocketRoot root;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  StandInAssembler asmb{root / "asm.sock", [g = gate](const StandInAssembler::Seen& s) {
                          auto body = json::parse(s.request.begin() + 1, s.request.end());
                          const std::string tool = body.at("tool");
                          if (tool == "hold") g.wait();
                          json j = {{"request_id", body.at("request_id")}, {"http_status", 200},
                                    {"headers", json::object()},
                                    {"body", brelk::codec::base64_encode(std::vector<std::uint8_t>(tool.begin(), tool.end()))}};
                          return StandInAssembler::frame(0x53, j.dump());
                        }};
  std::string routes;
  Rig() {
    json tools = json::object();
    for (const char* n : {"a", "hold"})
      tools[n] = {{"target_rs_url", std::string("https://rs.example/") + n}, {"action", {"read"}},
                  {"resource", "doc"}, {"provider", ""}};
    routes = root / "routes.json";
    std::ofstream(routes) << json{{"tools", tools}}.dump();
  }
  ~Rig() { release(); }
  void release() {
    if (!released) open.set_value();
    released = true;
  }
  std::vector<std::string> args() const { return {"mcp", "--agent", "helper", "--routes", routes, "--socket", asmb.path()}; }
  bool released = false;
};

TEST(AttachProxyStdio, InheritedStreamsKeepTheirFlagsAndNoDescriptorLeaks) {
  for (Streams kind : {Streams::Pipes, Streams::SocketPair}) {
    SCOPED_TRACE(kind == Streams::Pipes ? "pipes" : "socket pair");
    Rig rig;
    ASSERT_TRUE(rig.asmb.ok());
    StdioProxy p(kind, rig.args(), rig.root / "err.txt");
    ASSERT_TRUE(p.ok());
    initialize(p);
    ASSERT_TRUE(p.send(call(1, "a")));
    EXPECT_EQ(p.message()["result"], text_result("a"));

    // Descriptors 0 and 1 keep the flags their open files came with (no
    // O_NONBLOCK); the parent's own copy of a shared one sees no change.
    EXPECT_EQ(proc_fd_flags(p.pid(), 0) & ~static_cast<unsigned long>(O_LARGEFILE),
              static_cast<unsigned long>(p.in_flags()) & ~static_cast<unsigned long>(O_LARGEFILE));
    EXPECT_EQ(proc_fd_flags(p.pid(), 1) & ~static_cast<unsigned long>(O_LARGEFILE),
              static_cast<unsigned long>(p.out_flags()) & ~static_cast<unsigned long>(O_LARGEFILE));
    EXPECT_EQ(proc_fd_flags(p.pid(), 0) & O_NONBLOCK, 0u);
    if (p.shared_fd() >= 0) {
      EXPECT_EQ(::fcntl(p.shared_fd(), F_GETFL) & O_NONBLOCK, 0);
    }
    // Every descriptor the proxy opened is close-on-exec.
    for (const auto& [fd, target] : test_support::proc_fds(p.pid())) {
      if (fd <= 2) continue;
      EXPECT_NE(proc_fd_flags(p.pid(), fd) & O_CLOEXEC, 0u) << "fd " << fd << " -> " << target;
    }
    p.close_input();
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

// A second request under the id of a call in flight is refused at once and
// never reaches the assembler; the first call is answered once, and its id
// is free again after.
TEST(AttachProxyStdio, ADuplicateIdOfACallInFlightIsRefused) {
  Rig rig;
  StdioProxy p(Streams::SocketPair, rig.args(), rig.root / "err.txt");
  ASSERT_TRUE(p.ok());
  initialize(p);
  ASSERT_TRUE(p.send(call(7, "hold")));
  ASSERT_TRUE(p.send(call(7, "a")));
  auto dup = p.message();
  EXPECT_EQ(dup["id"], 7);
  EXPECT_EQ(dup["error"]["code"], -32600) << dup.dump();
  rig.release();
  auto first = p.message();
  EXPECT_EQ(first["id"], 7);
  EXPECT_EQ(first["result"], text_result("hold")) << first.dump();
  ASSERT_TRUE(p.send(call(7, "a")));
  EXPECT_EQ(p.message()["result"], text_result("a"));
  EXPECT_EQ(rig.asmb.seen().size(), 2u);
  p.close_input();
  EXPECT_EQ(p.line(5s), "<eof>");  // nothing more: no second answer for the first 7
  EXPECT_EQ(p.wait_exit(), 0);
}

// 10,000 calls sent at once: the proxy holds 64 of them and refuses the
// rest at once, its peak resident set staying under 24 MiB (about 13 MiB
// measured; without the limit it grew past 60 MiB); the 64 are answered once
// the assembler moves. Under AddressSanitizer the number is not checked: its
// quarantine keeps every freed block.
TEST(AttachProxyStdio, TenThousandConcurrentCallsStayUnderTheMemoryBound) {
  Rig rig;
  StdioProxy p(Streams::SocketPair, rig.args(), rig.root / "err.txt");
  ASSERT_TRUE(p.ok());
  initialize(p);
  constexpr int kCalls = 10000;
  std::string burst;
  for (int id = 1; id <= kCalls; ++id) burst += call(id, "hold");
  std::thread writer([&] { p.send(burst); });
  int refused = 0;
  std::set<int> refused_ids;
  while (refused < kCalls - 64) {
    auto m = p.message();
    ASSERT_TRUE(m.contains("error")) << m.dump();
    ASSERT_EQ(m["error"]["code"], -32000);
    refused_ids.insert(m["id"].get<int>());
    ++refused;
  }
  writer.join();
  EXPECT_EQ(*refused_ids.begin(), 65);  // the first 64 are the ones held
  const std::string peak = test_support::proc_status(p.pid(), "VmHWM");
  std::printf("attach proxy peak resident set after %d calls:%s\n", kCalls, peak.c_str());
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::stoul(peak), 24u * 1024) << "peak resident set" << peak;
#endif
  rig.release();
  std::set<int> answered;
  for (int i = 0; i < 64; ++i) {
    auto m = p.message();
    ASSERT_EQ(m["result"], text_result("hold")) << m.dump();
    answered.insert(m["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), 64u);
  EXPECT_EQ(*answered.rbegin(), 64);
  p.close_input();
  EXPECT_EQ(p.wait_exit(), 0);
}

// An unrouted call's denial record keeps a bounded copy of the name the
// caller sent, and so does the refusal quoting it. With the console down
// the sink keeps every record (up to 2,048), so before, each call of a
// 4 MiB name kept about 10 MiB; now 30 more such calls leave the proxy's
// resident set where 5 left it. Under AddressSanitizer the number is not
// checked: its quarantine keeps every freed block.
TEST(AttachProxyStdio, LongUnroutedToolNamesWithTheConsoleDownKeepNoMemory) {
  Rig rig;
  // Nothing listens on port 1: every flush fails and the records stay.
  StdioProxy p(Streams::SocketPair, rig.args(), rig.root / "err.txt",
               {"VESK_DENIAL_SINK_URL=https://127.0.0.1:1/ingest", "VESK_DENIAL_SINK_TOKEN=ingest-tok"});
  ASSERT_TRUE(p.ok());
  initialize(p);
  const std::string name(std::size_t{4} << 20, 'n');
  const std::string refusal =
      "no client routing-config entry for tool \"" + std::string(1024, 'n') + "\" [truncated] (fail-closed)";
  auto call_long = [&](int id) {
    const std::string line = call(id, name);
    std::thread writer([&] { p.send(line); });
    auto m = p.message();
    writer.join();
    EXPECT_EQ(m["id"], id);
    EXPECT_EQ(m["error"]["code"], -32005);
    EXPECT_EQ(m["error"]["message"], refusal);
  };
  for (int id = 1; id <= 5; ++id) call_long(id);
  const unsigned long before = std::stoul(test_support::proc_status(p.pid(), "VmRSS"));
  for (int id = 6; id <= 35; ++id) call_long(id);
  const unsigned long after = std::stoul(test_support::proc_status(p.pid(), "VmRSS"));
  std::printf("attach proxy resident set after 5 and 35 calls of 4 MiB names: %lu kB, %lu kB\n", before, after);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(after, before + 48u * 1024) << "kB";
#endif
  ASSERT_TRUE(p.send(call(36, "a")));
  EXPECT_EQ(p.message()["result"], text_result("a"));
  p.close_input();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(AttachProxyStdio, AnOverLongLineGetsAParseErrorBeforeTheSessionEnds) {
  Rig rig;
  StdioProxy p(Streams::SocketPair, rig.args(), rig.root / "err.txt");
  ASSERT_TRUE(p.ok());
  initialize(p);
  p.close_shared();
  std::thread writer([&] { p.send(std::string(17u * 1024 * 1024, 'x') + "\n"); });
  EXPECT_EQ(p.message(), (json{{"jsonrpc", "2.0"}, {"id", nullptr},
                               {"error", {{"code", -32700},
                                          {"message", "Parse error: an MCP message line exceeds 16777216 bytes"}}}}));
  EXPECT_EQ(p.line(), "<eof>");
  EXPECT_EQ(p.wait_exit(), 1);
  writer.join();
  std::ifstream err(rig.root / "err.txt");
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("MCP session ended abnormally: an MCP message line exceeds 16777216 bytes"), std::string::npos)
      << text;
}

// A call whose request the assembler could not read (its frame past
// 65,536 bytes, within the proxy's own 16 MiB) is refused by the proxy
// before it is sent, saying so; the session goes on, and the assembler saw
// only the calls that fit.
TEST(AttachProxyStdio, ACallTooLargeForTheAssemblerIsRefusedBeforeItIsSent) {
  Rig rig;
  StdioProxy p(Streams::SocketPair, rig.args(), rig.root / "err.txt");
  ASSERT_TRUE(p.ok());
  initialize(p);
  const std::regex refusal(
      "assembler IPC transport error: request too large for the assembler: ([0-9]+) bytes \\(max 65536 bytes\\)");
  int id = 1;
  for (std::size_t arg : {std::size_t{65536}, std::size_t{8} << 20, (std::size_t{16} << 20) - 4096}) {
    SCOPED_TRACE(arg);
    const std::string big = request(id, "tools/call", {{"name", "a"}, {"arguments", {{"q", std::string(arg, 'x')}}}});
    std::thread writer([&] { p.send(big); });
    auto m = p.message();
    writer.join();
    EXPECT_EQ(m["id"], id);
    EXPECT_EQ(m["error"]["code"], -32603) << m.dump().substr(0, 300);
    std::smatch got;
    const std::string text = m["error"]["message"].get<std::string>();
    ASSERT_TRUE(std::regex_match(text, got, refusal)) << text;
    EXPECT_GT(std::stoul(got[1]), arg);
    ++id;
    ASSERT_TRUE(p.send(call(id, "a")));
    EXPECT_EQ(p.message()["result"], text_result("a"));
    ++id;
  }
  EXPECT_EQ(rig.asmb.seen().size(), 3u);
  p.close_input();
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace attach_proxy_stdio_test
