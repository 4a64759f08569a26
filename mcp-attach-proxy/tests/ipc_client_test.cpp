// The assembler client against a stand-in assembler on a real Unix socket,
// and against one run under another uid.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "mcp_attach_proxy/ipc_client.hpp"
#include "mcp_attach_proxy/server.hpp"
#include "socket_root.hpp"
#include "stand_in_assembler.hpp"

namespace {

namespace ic = vesk_mcp_attach_proxy::ipc_client;
namespace asio = boost::asio;
using test_support::SocketRoot;
using test_support::StandInAssembler;
using Bytes = std::vector<std::uint8_t>;

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return f.get();
}

ic::ToolCallRequest request(std::string tool = "t") {
  ic::ToolCallRequest r;
  r.request_id = "id-1";
  r.target_rs_url = "https://rs";
  r.http_method = "POST";
  r.tool = std::move(tool);
  return r;
}

// A length prefix announcing `n` bytes, then `body` (which may be shorter).
Bytes raw(std::uint32_t n, const std::string& body) {
  Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string exchange_text(const std::string& path) {
  auto client = std::make_shared<ic::AssemblerIpcClient>(path);
  auto r = run(client->exchange(request()));
  if (r) return "ok " + std::to_string(r->http_status);
  return r.error().message();
}

TEST(AssemblerClient, ReplyTable) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  struct Case {
    std::string name;
    Bytes reply;
    std::string outcome;
  };
  const std::string big(16777216 - 1, 'x');
  const std::vector<Case> cases = {
      {"response", StandInAssembler::frame(0x53, R"({"request_id":"other","http_status":201,"headers":{},"body":"aGk="})"),
       "ok 201"},
      {"empty frame", raw(0, ""), "assembler IPC protocol violation: empty assembler response frame"},
      {"type 05", StandInAssembler::frame(0x05, "{}"), "assembler IPC protocol violation: unexpected assembler message type 0x05"},
      {"type 41", StandInAssembler::frame(0x41, ""), "assembler IPC protocol violation: unexpected assembler message type 0x41"},
      {"pending, empty", StandInAssembler::frame(0x56, ""),
       "assembler rejected the request: human approval pending or denied (step-up not resolvable via attach proxy)"},
      {"rejected", StandInAssembler::frame(0x54, R"({"request_id":"q","reason":"scope"})"),
       "assembler rejected the request: scope"},
      {"rejected, bad json", StandInAssembler::frame(0x54, "{nope"), "assembler IPC protocol violation: RequestRejected decode: "},
      {"response, trailing", StandInAssembler::frame(0x53, R"({"request_id":"r","http_status":200,"headers":{},"body":""} x)"),
       "assembler IPC protocol violation: ToolCallResponse decode: "},
      // The largest frame is read in full (and then refused as a response).
      {"2^24 bytes", StandInAssembler::frame(0x53, big), "assembler IPC protocol violation: ToolCallResponse decode: "},
      {"2^24 + 1 bytes", raw(16777217, ""),
       "assembler IPC transport error: frame too large: 16777217 bytes (max 16777216 bytes)"},
      {"closed", {}, "assembler IPC transport error: io error: failed to fill whole buffer"},
      {"cut short", raw(10, "S{"), "assembler IPC transport error: io error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInAssembler asmb(root / "asm.sock", [&](const auto&) { return c.reply; });
    ASSERT_TRUE(asmb.ok());
    EXPECT_TRUE(exchange_text(asmb.path()).starts_with(c.outcome)) << exchange_text(asmb.path());
  }
}

TEST(AssemblerClient, HelloRequestAndRoles) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  {
    StandInAssembler asmb(root / "asm.sock", [](const auto&) { return StandInAssembler::frame(0x56, ""); });
    (void)exchange_text(asmb.path());
    auto seen = asmb.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hello, (Bytes{0, 0, 0, 0x0a, 0, 0, 1, 0, 0, 0, 5, 0, 0, 4}));
    auto frame = ic::frame_message(request());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(seen[0].request, Bytes(frame->span().begin(), frame->span().end()));
    EXPECT_EQ(seen[0].request[0], 0x52);
  }
  {
    StandInAssembler tqs(root / "asm.sock", [](const auto&) { return Bytes{}; }, 3);
    EXPECT_EQ(exchange_text(tqs.path()), "assembler IPC protocol violation: handshake: peer role Tqs is not Assembler");
  }
}

// The assembler reads frames of at most 65,536 bytes (type byte included):
// that one is sent whole; one byte more, or anything up to the connection
// layer's 16 MiB and past it, is refused before a connection is opened, so
// nothing is written and no hello is awaited.
TEST(AssemblerClient, ARequestTheAssemblerCannotReadIsRefusedBeforeItIsSent) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  StandInAssembler asmb(root / "asm.sock", [](const auto&) { return StandInAssembler::frame(0x56, ""); });
  ASSERT_TRUE(asmb.ok());
  auto client = std::make_shared<ic::AssemblerIpcClient>(asmb.path());
  // A request whose frame is `n` bytes long.
  auto sized = [](std::size_t n) {
    auto req = request();
    req.tool_arguments = std::string("a");
    const std::size_t one = ic::frame_message(req).value().size();
    req.tool_arguments = std::string(1 + n - one, 'a');
    EXPECT_EQ(ic::frame_message(req).value().size(), n);
    return req;
  };
  const auto largest = sized(65536);
  auto sent = run(client->exchange(largest));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), ic::AttachError::Kind::Rejected);  // the stand-in's answer
  ASSERT_EQ(asmb.seen().size(), 1u);
  EXPECT_EQ(asmb.seen()[0].request.size(), 65536u);

  for (std::size_t n : {std::size_t{65537}, std::size_t{1} << 20, std::size_t{16777216}, std::size_t{16777217}}) {
    SCOPED_TRACE(n);
    const auto req = sized(n);
    auto r = run(client->exchange(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "assembler IPC transport error: request too large for the assembler: " +
                                       std::to_string(n) + " bytes (max 65536 bytes)");
    ASSERT_TRUE(r.error().ipc_error().has_value());
    EXPECT_EQ(r.error().ipc_error()->kind(), vesk_sdk_ipc::ConnectionError::Kind::FrameTooLarge);
    EXPECT_EQ(r.error().ipc_error()->frame_len(), n);
  }
  EXPECT_EQ(asmb.seen().size(), 1u);
  EXPECT_EQ(asmb.connections(), 1);
}

// An assembler that takes the connection but never says hello is given up
// at the hello limit, and the call fails instead of holding every later call.
TEST(AssemblerClient, AnAssemblerThatNeverSaysHelloIsGivenUp) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = root / "mute.sock";
  const int fd = test_support::bind_without_listening(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // connections wait in the backlog, never accepted
  auto client = std::make_shared<ic::AssemblerIpcClient>(path, std::nullopt, std::chrono::milliseconds(200));
  const auto call = request();  // the exchange holds it by reference until it ends
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, client->exchange(call), asio::use_future);
  ctx.run_for(std::chrono::seconds(60));
  ::close(fd);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "still waiting for the hello";
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "assembler IPC protocol violation: handshake: handshake failed: no hello from peer within 200 ms");
}

// Connecting the client is the proxy's start-up check: it opens a
// connection, reads who answers and closes it before writing a byte. A
// socket that is missing or that nobody listens on, and a peer under
// another uid than the expected one, end it with the transport error.
TEST(AssemblerClient, ConnectChecksWhoAnswersAndWritesNothing) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  StandInAssembler asmb(root / "asm.sock", [](const auto&) { return Bytes{}; });
  ASSERT_TRUE(asmb.ok());
  // Bound but never listening: a connect is refused.
  const std::string silent = root / "silent.sock";
  const int silent_fd = test_support::bind_without_listening(silent);
  ASSERT_GE(silent_fd, 0);
  const std::string me = std::to_string(::geteuid());
  const std::string other = std::to_string(::geteuid() + 4242);
  struct Case {
    std::string path;
    std::optional<std::string> expected_uid;
    std::string outcome;  // empty: connected
  };
  const std::vector<Case> cases = {
      {asmb.path(), std::nullopt, ""},
      {asmb.path(), me, ""},
      {asmb.path(), other,
       "assembler IPC transport error: peer credentials check failed: peer uid " + me + " != expected uid " + other},
      {root / "absent.sock", std::nullopt,
       "assembler IPC transport error: io error: No such file or directory (os error 2)"},
      {root / "absent.sock", me, "assembler IPC transport error: io error: No such file or directory (os error 2)"},
      {silent, me, "assembler IPC transport error: io error: Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.expected_uid.value_or("(owner)"));
    auto r = run(ic::AssemblerIpcClient::connect(c.path, c.expected_uid));
    if (c.outcome.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ic::AttachError::Kind::Ipc);
      EXPECT_EQ(r.error().message(), c.outcome);
    }
  }
  ::close(silent_fd);
  // Three connections reached the stand-in (two checks passed, one peer
  // refused); none carried a byte.
  for (int i = 0; i < 250 && asmb.connections() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(asmb.connections(), 3);
  EXPECT_TRUE(asmb.seen().empty());
}

// A peer under another uid is refused at the start-up check, and a call on
// a client made without it is refused the same way on its own connection,
// before a byte is written.
TEST(AssemblerClient, PeerUnderAnotherUidIsRefusedAtStartAndOnEachCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root.mkdir("other", 0700);
  ASSERT_EQ(::chown(dir.c_str(), 4243, 4243), 0);
  const std::string path = dir + "/asm.sock";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid", "4243", "--regid", "4243", "--clear-groups", "socat",
            ("UNIX-LISTEN:" + path + ",fork").c_str(), "OPEN:/dev/null", nullptr);
    _exit(127);
  }
  struct stat st{};
  for (int i = 0; i < 500 && ::stat(path.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string mismatch =
      "assembler IPC transport error: peer credentials check failed: peer uid 4243 != expected uid 0";
  auto started = run(ic::AssemblerIpcClient::connect(path, "0"));
  // The socket's owner is the peer's uid: inferred, it passes.
  auto owner = run(ic::AssemblerIpcClient::connect(path, std::nullopt));
  auto r = run(std::make_shared<ic::AssemblerIpcClient>(path, "0")->exchange(request()));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(started.has_value());
  ASSERT_TRUE(started.error().ipc_error().has_value());
  EXPECT_EQ(started.error().ipc_error()->kind(), vesk_sdk_ipc::ConnectionError::Kind::PeerCredMismatch);
  EXPECT_EQ(started.error().message(), mismatch);
  EXPECT_TRUE(owner.has_value()) << owner.error().message();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().ipc_error().has_value());
  EXPECT_EQ(r.error().ipc_error()->kind(), vesk_sdk_ipc::ConnectionError::Kind::PeerCredMismatch);
  EXPECT_EQ(r.error().message(), mismatch);
}

TEST(AttachProxyCalls, RefusalsAreAuditedAndUnroutedCallsOpenNothing) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  StandInAssembler asmb(root / "asm.sock", [](const auto&) {
    return StandInAssembler::frame(0x54, R"({"request_id":"q","reason":"scope denied"})");
  });
  vesk_mcp_attach_proxy::routing::AttachRoutingConfig routes;
  routes.tools["t"] = {"https://rs", "POST", {"read"}, "doc", ""};
  auto proxy = vesk_mcp_attach_proxy::server::AttachProxy::with_denial_sink(
      routes, std::make_shared<ic::AssemblerIpcClient>(asmb.path()), std::nullopt, "helper", {});
  brelk::log::Capture cap;
  auto unrouted = run(proxy->call_tool({"zzz", nullptr}));
  ASSERT_FALSE(unrouted.has_value());
  EXPECT_EQ(unrouted.error().code, -32005);
  EXPECT_EQ(asmb.connections(), 0);
  auto refused = run(proxy->call_tool({"t", nullptr}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->dump(), R"({"content":[{"type":"text","text":"scope denied"}],"isError":true})");

  auto events = cap.events();
  std::vector<brelk::log::Event> audit;
  for (auto& e : events)
    if (e.target == "vesk.audit.security") audit.push_back(e);
  ASSERT_EQ(audit.size(), 2u);
  auto keys = [](const brelk::log::Event& e) {
    std::string out;
    for (const auto& f : e.fields) out += f.key + "=" + f.value + ";";
    return out;
  };
  EXPECT_EQ(audit[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(keys(audit[0]),
            "event=attach_proxy.tool_call.denied;decision=deny;reason=not_entitled;tool=zzz;agent_class=helper;"
            "acting_for_user=<unset>;entitled=1;detail=no client routing-config entry for tool \"zzz\" (fail-closed);");
  EXPECT_EQ(keys(audit[1]),
            "event=attach_proxy.tool_call.denied;decision=deny;reason=mint_or_scope_gate;tool=t;agent_class=helper;"
            "acting_for_user=<unset>;detail=scope denied;");
}

TEST(AttachProxyCalls, ResponseMapping) {
  namespace srv = vesk_mcp_attach_proxy::server;
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {200, "ok", R"({"content":[{"type":"text","text":"ok"}],"isError":false})"},
      {399, "x", R"({"content":[{"type":"text","text":"x"}],"isError":false})"},
      {400, "x", R"({"content":[{"type":"text","text":"x"}],"isError":true})"},
      {404, "a\xff" "b", "{\"content\":[{\"type\":\"text\",\"text\":\"a\xef\xbf\xbd" "b\"}],\"isError\":true}"},
  };
  for (const auto& c : cases) {
    ic::ToolCallResponse r;
    r.http_status = c.status;
    r.body.assign(c.body.begin(), c.body.end());
    EXPECT_EQ(srv::map_tool_response(r).dump(), c.result);
  }
}

}  // namespace
