// The assembler as a real process between stand-ins for its supervisor, its
// TQS JIT and its EIB, each written from the message formats and speaking
// on a real Unix socket, and agents connecting to its agent socket. The JIT
// is mostly a scripted stand-in: it answers with the frames a test chooses,
// out-of-band ones and holds included; one test runs the real precompute
// and JIT daemons instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/codec.hpp"
#include "common/sha256.hpp"
#include "assembler/flight_http.hpp"
#include "daemon.hpp"
#include "flood.hpp"  // the test kit's process runner
#include "flight_token.hpp"
#include "frame_peer.hpp"
#include "http/testing.hpp"
#include "ipc/messages/assembler.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "peer_process.hpp"
#include "proc_view.hpp"
#include "process.hpp"
#include "socket_root.hpp"
#include "tqs_material.hpp"

namespace assembler_test {

using namespace std::chrono_literals;
using test_support::Daemon;
using test_support::ProcessOptions;
using test_support::SocketRoot;
namespace am = vesk_ipc::messages::assembler;
using Bytes = std::vector<std::uint8_t>;

const Bytes kAssemblerHello = {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 5};

Bytes hello(std::uint8_t role) { return {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, role}; }

// One blocking connection with a read deadline.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {
    if (fd_ >= 0) set_timeout(20s);
  }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void set_timeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Bytes read_n(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void write(const Bytes& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void write_frame(std::uint8_t type, std::span<const std::uint8_t> body) {
    const auto n = static_cast<std::uint32_t>(body.size() + 1);
    Bytes f{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n), type};
    f.insert(f.end(), body.begin(), body.end());
    write(f);
  }
  void send(const vesk_ipc::messages::Encoded& e) { write_frame(e.type, e.body.span()); }
  struct Frame {
    int type = -1;  // -1: none
    Bytes body;
    std::string text() const { return std::string(body.begin(), body.end()); }
  };
  Frame read_frame() {
    auto head = read_n(5);
    if (head.size() < 5) return {};
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    return {head[4], read_n(n - 1)};
  }
  // True when nothing arrives within `t` (the peer stays silent).
  bool quiet_for(std::chrono::milliseconds t) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(t.count())) == 0;
  }

 private:
  int fd_;
};

// A listening socket the assembler connects to (supervisor, JIT, EIB).
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("bind " + path_);
  }
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next connection, or a closed one after `limit`.
  Conn accept(std::chrono::milliseconds limit = 30000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Conn(-1);
    return Conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string uid_text() { return std::to_string(::geteuid()); }

ProcessOptions assembler_env(const SocketRoot& dir) {
  ProcessOptions o;
  o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},
           {"VESK_LOG", "debug"},
           {"VESK_ASSEMBLER_PEER_AGENT_UID", uid_text()},
           {"VESK_ASSEMBLER_SUPERVISOR_SOCK", dir / "sup.sock"},
           {"VESK_ASSEMBLER_TQS_SOCK", dir / "tqs.sock"},
           {"VESK_ASSEMBLER_AGENT_SOCK", dir / "agent.sock"},
           {"VESK_SESSION_ID", "+42"},
           {"VESK_ORG_ID", "o1"},
           {"VESK_AGENT_INSTANCE_ID", "agent-1"}};
  o.unset = {"VESK_PRODUCTION_MODE", "VESK_ASSEMBLER_EIB_SOCK", "VESK_ASSEMBLER_RSV_PROXY_URL",
             "VESK_ASSEMBLER_AGENT_LISTEN_FD", "VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS"};
  return o;
}

void set_env(ProcessOptions& o, const std::string& name, const std::string& value) {
  std::erase_if(o.env, [&](const auto& kv) { return kv.first == name; });
  std::erase(o.unset, name);
  o.env.emplace_back(name, value);
}

// A running assembler with its supervisor and JIT links open and the hellos
// exchanged (the stand-ins answer as the roles given).
struct Rig {
  SocketRoot dir;
  std::unique_ptr<Listener> sup_listener, tqs_listener;
  std::unique_ptr<Daemon> daemon;
  std::optional<Conn> sup, tqs;
  Bytes sup_hello, tqs_hello;

  // Without the JIT stand-in, `tune` points the assembler at a real JIT.
  explicit Rig(std::function<void(ProcessOptions&, const SocketRoot&)> tune = {}, bool jit_stand_in = true) {
    sup_listener = std::make_unique<Listener>(dir / "sup.sock");
    if (jit_stand_in) tqs_listener = std::make_unique<Listener>(dir / "tqs.sock");
    auto o = assembler_env(dir);
    if (tune) tune(o, dir);
    daemon = std::make_unique<Daemon>(e2e::manager_bin(), std::vector<std::string>{"assembler"}, o);
  }
  // Accepts both links and answers the hellos; true once the agent socket
  // is there.
  bool start(std::uint8_t sup_role = 1, std::uint8_t tqs_role = 3) {
    sup.emplace(sup_listener->accept());
    if (!sup->ok()) return false;
    sup_hello = sup->read_n(14);
    sup->write(hello(sup_role));
    if (!tqs_listener) return daemon->wait_for_socket(dir / "agent.sock", 30s);
    tqs.emplace(tqs_listener->accept());
    if (!tqs->ok()) return false;
    tqs_hello = tqs->read_n(14);
    tqs->write(hello(tqs_role));
    return daemon->wait_for_socket(dir / "agent.sock", 30s);
  }
  Conn agent(std::uint8_t role = 4) {
    Conn c(test_support::connect_to(dir / "agent.sock"));
    if (c.ok()) {
      EXPECT_EQ(c.read_n(14), kAssemblerHello);
      c.write(hello(role));
    }
    return c;
  }
  void mode(am::AssemblerMode m) { tqs->send(am::ModeSignal{m}.encode()); }
  void policy(std::vector<am::RsAllowlistEntry> entries) {
    tqs->send(am::DestinationPolicyForward{std::move(entries)}.encode());
  }
  // Active with these entries, once the daemon has applied both (frames
  // between calls race with an agent's connection).
  bool activate(std::vector<am::RsAllowlistEntry> entries) {
    mode(am::AssemblerMode::Active);
    policy(std::move(entries));
    return daemon->wait_for_line("destination policy forwarded from TQS", 20s);
  }
};

am::ToolCallRequest call(std::string url, std::string id = "r1") {
  am::ToolCallRequest r;
  r.request_id = std::move(id);
  r.target_rs_url = std::move(url);
  r.http_method = "POST";
  r.tool = "Query_DB";
  r.action = {"read"};
  r.resource = "db/x";
  r.acting_for_user = " alice ";
  r.plaintext_request_body = Bytes{'p', 'i', 'n', 'g'};
  return r;
}

void send_call(Conn& agent, const am::ToolCallRequest& r) { agent.send(*r.encode()); }

std::array<std::uint8_t, 32> sha256_of(std::string_view s) { return brelk::sha256(s); }

const am::RsAllowlistEntry kEntry{"svc-a", "x", std::nullopt, {"https://rs.example/api/"}};

TEST(AssemblerDaemon, HellosIdleRefusalStatusAndShutdown) {
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  EXPECT_EQ(rig.sup_hello, kAssemblerHello);
  EXPECT_EQ(rig.tqs_hello, kAssemblerHello);

  auto agent = rig.agent();
  send_call(agent, call("https://rs.example/api"));
  auto answer = agent.read_frame();
  EXPECT_EQ(answer.type, 84);
  EXPECT_EQ(answer.text(), R"j({"request_id":"r1","reason":"assembler not active (mode=Idle)"})j");
  // One request per connection: the assembler closes it after the answer.
  EXPECT_EQ(agent.read_frame().type, -1);

  rig.sup->write_frame(32, {});
  auto status = rig.sup->read_n(21);
  ASSERT_EQ(status.size(), 21u);
  EXPECT_EQ(Bytes(status.begin(), status.begin() + 5), (Bytes{0, 0, 0, 0x11, 0x21}));
  EXPECT_EQ(Bytes(status.begin() + 13, status.end()), Bytes(8, 0));
  // A frame of an unknown type is logged and skipped.
  rig.sup->write_frame(0x70, {});
  EXPECT_TRUE(rig.daemon->wait_for_line("unknown supervisor message type", 20s));
  rig.sup->write_frame(34, Bytes{0, 0, 0x13, 0x88});
  EXPECT_EQ(rig.sup->read_n(5), (Bytes{0, 0, 0, 1, 0x23}));
  EXPECT_EQ(rig.daemon->wait_exit(30s), 0);
  EXPECT_TRUE(rig.daemon->wait_for_line("shutdown requested", 0s));
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "agent.sock"));
}

// A healthy assembler logs no error and no warning of its own: frames from its
// supervisor and JIT win the main loop's wait over the agent accept, which
// that win cancels. A client that hangs up before its hello has failed the
// handshake, and only that is warned of.
TEST(AssemblerDaemon, CancelledAcceptsAreNoErrorsAndAPeerThatHangsUpFailsItsHandshake) {
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  for (int i = 0; i < 3; ++i) {
    rig.sup->write_frame(32, {});
    ASSERT_EQ(rig.sup->read_n(21).size(), 21u);
  }
  rig.mode(am::AssemblerMode::Idle);
  ASSERT_TRUE(rig.daemon->wait_for_line("mode signal from TQS", 20s)) << rig.daemon->out();
  for (int i = 0; i < 3; ++i) Conn(test_support::connect_to(rig.dir / "agent.sock"));
  // An agent served after them shows the loop went on.
  auto agent = rig.agent();
  send_call(agent, call("https://rs.example/api"));
  EXPECT_EQ(agent.read_frame().type, 84);
  ASSERT_TRUE(rig.daemon->wait_for_line("agent handshake failed: ", 20s)) << rig.daemon->out();
  rig.sup->write_frame(34, Bytes{0, 0, 0x13, 0x88});
  EXPECT_EQ(rig.daemon->wait_exit(30s), 0);
  // (The unhardened posture of this rig warns at start, by design.)
  int failed_handshakes = 0;
  for (const auto& line : rig.daemon->lines()) {
    if (line.find(" vesk_assembler_bin") == std::string::npos) continue;
    EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
    if (line.find(" WARN ") == std::string::npos) continue;
    EXPECT_NE(line.find("agent handshake failed: "), std::string::npos) << line;
    ++failed_handshakes;
  }
  EXPECT_EQ(failed_handshakes, 3) << rig.daemon->out();
}

// A stop with agents connected and idle, one before its hello and one
// after it: their connections end with the daemon, which says nothing of
// them above INFO.
TEST(AssemblerDaemon, AStopWithIdleAgentsLogsNoWarningOrError) {
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  Conn silent(test_support::connect_to(rig.dir / "agent.sock"));
  ASSERT_EQ(silent.read_n(14), kAssemblerHello);
  auto waiting = rig.agent();
  ASSERT_TRUE(waiting.ok());
  // Both are past the gate once a status query after them is answered.
  rig.sup->write_frame(32, {});
  ASSERT_EQ(rig.sup->read_n(21).size(), 21u);
  const auto mark = rig.daemon->lines().size();
  rig.daemon->signal(SIGTERM);
  EXPECT_EQ(rig.daemon->wait_exit(30s), 0) << rig.daemon->out();
  EXPECT_TRUE(rig.daemon->wait_for_line("shutdown signal received; initiating graceful shutdown", 0s));
  EXPECT_THAT(test_support::warnings_and_errors(*rig.daemon, mark), ::testing::IsEmpty()) << rig.daemon->out();
}

TEST(AssemblerDaemon, PrepareInvocationAndJitRefusals) {
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  ASSERT_TRUE(rig.activate({kEntry}));

  struct Case {
    std::string jit_reason;
    std::string agent_reason;
  } cases[] = {{"IntentCaptureRequired", "0x004B IntentGateDenied: IntentCaptureRequired"},
               {"", "0x002B TBACScopeOAuthMismatch: scope violation (TQS declined to mint)"}};
  for (const auto& c : cases) {
    auto agent = rig.agent();
    send_call(agent, call("HTTPS://RS.EXAMPLE:443/api/v2?q=1"));
    auto prep = rig.tqs->read_frame();
    ASSERT_EQ(prep.type, 85);
    am::PrepareInvocation want;
    want.agent_instance_id = "agent-1";
    want.session_id = 42;
    const std::string scope =
        R"({"tool":"Query_DB","action":["read"],"resource":"db/x","constraints":{"max_requests":null,)"
        R"("time_window_start":null,"time_window_end":null,"max_data_classification":null,"require_pop":null},)"
        R"("user_principal_id":"alice","brelk_per_rs":{"v":1,"class":"sql","ask":{"action":["read"],)"
        R"("resource":"db/x","constraints":{"max_requests":null,"time_window_start":null,"time_window_end":null,)"
        R"("max_data_classification":null,"require_pop":null}},"policy_epoch":0},"org_id":"o1"})";
    want.scope_json.assign(scope.begin(), scope.end());
    want.http_method = "POST";
    want.target_rs_url = "HTTPS://RS.EXAMPLE:443/api/v2?q=1";
    want.aud_hash = sha256_of("svc-a");
    auto encoded = *want.encode();
    EXPECT_EQ(prep.body, Bytes(encoded.body.span().begin(), encoded.body.span().end()));
    rig.tqs->send(am::RequestRejected{"r1", c.jit_reason}.encode());
    auto answer = agent.read_frame();
    EXPECT_EQ(answer.type, 84);
    EXPECT_EQ(answer.text(), R"({"request_id":"r1","reason":")" + c.agent_reason + R"("})");
  }

  // A destination no entry owns is refused before the JIT hears of it.
  auto agent = rig.agent();
  send_call(agent, call("https://rs.example/apiv2"));
  EXPECT_EQ(agent.read_frame().text(),
            R"({"request_id":"r1","reason":"destination not in allowlist: https://rs.example/apiv2"})");
  // A method too long for its one-byte length is refused before the JIT too.
  auto agent2 = rig.agent();
  auto long_method = call("https://rs.example/api");
  long_method.http_method = std::string(256, 'G');
  send_call(agent2, long_method);
  EXPECT_EQ(agent2.read_frame().text(),
            R"({"request_id":"r1","reason":"request refused: invalid payload: method: 256 bytes exceeds the 255-byte u8 length prefix"})");
  EXPECT_TRUE(rig.tqs->quiet_for(300ms));
}

TEST(AssemblerDaemon, HoldsPollAndEndInPendingNotification) {
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  ASSERT_TRUE(rig.activate({kEntry}));

  // An expired hold: no TokenStatus, the pending notice at once.
  {
    auto agent = rig.agent();
    send_call(agent, call("https://rs.example/api"));
    ASSERT_EQ(rig.tqs->read_frame().type, 85);
    rig.tqs->send(*am::PendingReply{"p1", 1, 0, "human approval"}.encode());
    EXPECT_EQ(agent.read_n(10), (Bytes{0, 0, 0, 6, 0x56, 0, 2, 'r', '1', 0}));
    EXPECT_TRUE(rig.tqs->quiet_for(300ms));
  }
  // A live hold with interval 0: polls 250 ms apart, out-of-band frames are
  // applied meanwhile, and a denial ends in the pending notice too.
  {
    auto agent = rig.agent();
    send_call(agent, call("https://rs.example/api"));
    ASSERT_EQ(rig.tqs->read_frame().type, 85);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    rig.tqs->send(*am::PendingReply{"p2", now + 120, 0, "human approval"}.encode());
    std::vector<std::chrono::steady_clock::time_point> polls;
    for (int i = 0; i < 4; ++i) {
      auto f = rig.tqs->read_frame();
      ASSERT_EQ(f.type, 93);
      EXPECT_EQ(f.body, (Bytes{0, 2, 'p', '2'}));
      polls.push_back(std::chrono::steady_clock::now());
      if (i == 1) rig.policy({});  // the destination is removed while the call waits
      am::PollResult pending;
      rig.tqs->send(*pending.encode());
    }
    auto last = rig.tqs->read_frame();
    ASSERT_EQ(last.type, 93);
    const auto span = std::chrono::steady_clock::now() - polls.front();
    EXPECT_GE(span, 4 * 240ms);
    am::PollResult denied;
    denied.status = vesk_trust::PendingStatus::Denied;
    denied.reason = "no";
    rig.tqs->send(*denied.encode());
    EXPECT_EQ(agent.read_n(10), (Bytes{0, 0, 0, 6, 0x56, 0, 2, 'r', '1', 0}));
    EXPECT_TRUE(rig.daemon->wait_for_line("CIBA poll loop: terminal non-approved status — no token", 20s));
  }
  // The removal took effect: the next call is refused before the JIT.
  auto agent = rig.agent();
  send_call(agent, call("https://rs.example/api"));
  EXPECT_EQ(agent.read_frame().text(),
            R"({"request_id":"r1","reason":"destination not in allowlist: https://rs.example/api"})");
}

TEST(AssemblerDaemon, RefusedPeersAndRoles) {
  {
    // Another uid gets its connection closed with nothing written.
    Rig rig([](ProcessOptions& o, const SocketRoot&) {
      set_env(o, "VESK_ASSEMBLER_PEER_AGENT_UID", std::to_string(::geteuid() + 1));
    });
    ASSERT_TRUE(rig.start()) << rig.daemon->out();
    Conn stranger(test_support::connect_to(rig.dir / "agent.sock"));
    EXPECT_TRUE(stranger.read_n(1).empty());
    EXPECT_TRUE(rig.daemon->wait_for_line("agent socket: peer UID mismatch — connection REJECTED", 20s));
    EXPECT_TRUE(rig.daemon->wait_for_line("does not match expected agent UID " + std::to_string(::geteuid() + 1), 0s));

    // A peer of the right uid that claims another role is refused after the
    // hello.
  }
  {
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.daemon->out();
    auto wrong = rig.agent(3);
    EXPECT_EQ(wrong.read_frame().type, -1);
    EXPECT_TRUE(rig.daemon->wait_for_line("agent handshake failed: handshake failed: peer role Tqs, expected Agent", 20s));
  }
  {
    // The JIT link must be the TQS.
    Rig rig;
    rig.start(1, 1);
    EXPECT_EQ(rig.daemon->wait_exit(30s), 1);
    EXPECT_TRUE(rig.daemon->wait_for_line("TQS handshake failed: handshake failed: peer role Supervisor, expected Tqs", 0s));
  }
  {
    // No supervisor: one attempt, then status 1.
    SocketRoot dir;
    Daemon d(e2e::manager_bin(), {"assembler"}, assembler_env(dir));
    EXPECT_EQ(d.wait_exit(30s), 1);
    EXPECT_TRUE(d.wait_for_line("failed to connect to supervisor: ", 0s));
  }
}

am::TokenDelivery delivery(const std::array<std::uint8_t, 32>& aud) {
  am::TokenDelivery d;
  d.session_id = 42;
  d.token_bytes = test_support::make_flight_token(42, aud);
  std::array<std::uint8_t, 32> k{};
  k.fill(0x33);
  d.response_key = brelk::Secret<32>(k);
  return d;
}

TEST(AssemblerDaemon, ToolCallFliesToALoopbackServer) {
  vesk_http::testing::TestServer server;
  server.route("POST", "/api/v2", [](const vesk_http::testing::RecordedRequest&) {
    return vesk_http::testing::Reply(200, {{"X-Rs", "1"}}, "plain answer");
  });
  server.route("POST", "/api/big", [](const vesk_http::testing::RecordedRequest&) {
    return vesk_http::testing::Reply(200, {}, std::string(60000, 'b'));
  });
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  // Out-of-band frames that arrive while the call waits for its token are
  // applied, and the wait goes on.
  const auto base = server.base_url();
  ASSERT_TRUE(rig.activate({am::RsAllowlistEntry{"svc-a", "x", std::nullopt, {base + "/api"}}}));
  // A token that came between calls is discarded for the fresh one.
  rig.tqs->send(*delivery(sha256_of("svc-b")).encode());
  ASSERT_TRUE(rig.daemon->wait_for_line("token delivered from TQS", 20s));

  auto agent = rig.agent();
  auto r = call(base + "/api/v2?q=1");
  r.http_method = "GET";
  send_call(agent, r);
  ASSERT_EQ(rig.tqs->read_frame().type, 85);
  rig.mode(am::AssemblerMode::Active);
  rig.policy({am::RsAllowlistEntry{"svc-a", "x", std::nullopt, {base + "/api"}}});
  rig.tqs->send(*delivery(sha256_of("svc-a")).encode());
  auto answer = agent.read_frame();
  ASSERT_EQ(answer.type, 83) << answer.text();
  auto response = am::ToolCallResponse::from_json(answer.text());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->http_status, 200);
  EXPECT_EQ(std::string(response->body.begin(), response->body.end()), "plain answer");
  EXPECT_EQ(response->headers.at("x-rs"), "1");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  EXPECT_EQ(server.requests()[0].target, "/api/v2?q=1");
  EXPECT_TRUE(rig.daemon->wait_for_line("discarded stale pending_token — waiting for fresh TokenDelivery", 0s));
  EXPECT_TRUE(rig.daemon->wait_for_line("mode signal from TQS", 0s));

  // An answer one frame cannot carry is refused, not lost.
  auto agent2 = rig.agent();
  send_call(agent2, call(base + "/api/big"));
  ASSERT_EQ(rig.tqs->read_frame().type, 85);
  rig.tqs->send(*delivery(sha256_of("svc-a")).encode());
  EXPECT_EQ(agent2.read_frame().text(),
            R"j({"request_id":"r1","reason":"response too large for the agent channel (one frame carries at most 65536 bytes)"})j");

  // SIGTERM ends the daemon in order.
  rig.daemon->signal(SIGTERM);
  EXPECT_EQ(rig.daemon->wait_exit(30s), 0);
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "agent.sock"));
}

// A hostile upstream ends its own flight with a refusal, by a limit (a chunk
// extension that never ends) or by the flight's deadline (small chunks with
// 8 KB extensions, sent as fast as they are read); the daemon stays up with
// its memory flat, and the call that waited behind each, to a good server,
// is answered. The daemon takes calls one at a time: "meanwhile" is the
// queue, held no longer than the hostile flight's deadline.
TEST(AssemblerDaemon, AHostileUpstreamEndsOnlyItsOwnFlight) {
  using vesk_http::testing::ScriptedPeer;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  ScriptedPeer endless_extension(ScriptedPeer::endless(chunked + "1;", std::string(4096, 'a')));
  ScriptedPeer extension_flood(ScriptedPeer::endless(chunked, "1;" + std::string(8192, 'e') + "\r\nx\r\n"));
  vesk_http::testing::TestServer good;
  good.route("POST", "/api/ok", [](const vesk_http::testing::RecordedRequest&) {
    return vesk_http::testing::Reply(200, {}, "good answer");
  });
  Rig rig([](ProcessOptions& o, const SocketRoot&) { set_env(o, "VESK_ASSEMBLER_HTTP_TIMEOUT_MS", "2000"); });
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  ASSERT_TRUE(rig.activate({am::RsAllowlistEntry{"svc-ext", "x", std::nullopt, {endless_extension.url("/api")}},
                            am::RsAllowlistEntry{"svc-flood", "x", std::nullopt, {extension_flood.url("/api")}},
                            am::RsAllowlistEntry{"svc-good", "x", std::nullopt, {good.base_url() + "/api"}}}));
  struct Case {
    const ScriptedPeer* upstream;
    const char* aud;
    const char* says;
  } cases[] = {
      {&endless_extension, "svc-ext", "a chunk-size line passed the 16384-byte limit of its extensions"},
      {&extension_flood, "svc-flood", "deadline passed while reading the response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aud);
    auto hostile_agent = rig.agent();
    send_call(hostile_agent, call(c.upstream->url("/api/x")));
    ASSERT_EQ(rig.tqs->read_frame().type, 85);
    rig.tqs->send(*delivery(sha256_of(c.aud)).encode());
    auto waiting_agent = rig.agent();
    send_call(waiting_agent, call(good.base_url() + "/api/ok", "r2"));
    auto refusal = hostile_agent.read_frame();
    EXPECT_EQ(refusal.type, 84) << refusal.text();
    EXPECT_THAT(refusal.text(), ::testing::HasSubstr(c.says));
    ASSERT_EQ(rig.tqs->read_frame().type, 85);
    rig.tqs->send(*delivery(sha256_of("svc-good")).encode());
    auto answer = waiting_agent.read_frame();
    ASSERT_EQ(answer.type, 83) << answer.text();
    auto response = am::ToolCallResponse::from_json(answer.text());
    ASSERT_TRUE(response);
    EXPECT_EQ(std::string(response->body.begin(), response->body.end()), "good answer");
  }
  const std::string peak = test_support::proc_status(rig.daemon->pid(), "VmHWM");
  std::printf("assembler peak resident set after the hostile flights:%s\n", peak.c_str());
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::stoul(peak), 64u * 1024) << "peak resident set" << peak;
#endif
  rig.daemon->signal(SIGTERM);
  EXPECT_EQ(rig.daemon->wait_exit(30s), 0);
}

// A tool call down the whole token path. The test plays the authenticator
// (session context, mint policy, destination policy) to a real precompute
// daemon, which deals partial tokens to a real production JIT; the assembler
// links to that JIT, which activates it and forwards the destinations. The
// resource server on 127.0.0.1 works as a real one would, with an
// independent peer (python3 cryptography): it opens the token under the
// session root, takes the response key from the token body, opens the
// request envelope under its AAD and seals its answer, which the assembler
// decrypts for the agent.
TEST(AssemblerDaemon, ToolCallThroughARealPrecomputeAndJit) {
  namespace at = vesk_ipc::messages::auth_tqs;
  using nlohmann::json;
  using brelk::codec::hex_encode;
  const auto context = brelk_test::known_session_context();
  const std::string_view kUpstream = "upstream answer";
  struct Seen {
    std::string token_body, request;
  };
  std::mutex seen_mu;
  Seen seen;
  vesk_http::testing::TestServer server;
  server.route("POST", "/api/v2", [&](const vesk_http::testing::RecordedRequest& req) {
    using vesk_http::testing::Reply;
    const std::string auth = req.header("Authorization").value_or("");
    auto token = brelk::codec::base64url_decode(auth.substr(auth.starts_with("VESK ") ? 5 : 0));
    if (!auth.starts_with("VESK ") || !token) return Reply(401, {}, "no token");
    const json opened = brelk_test::run_peer(
        "python3", "aesgcm.py",
        json{{"open_token", json::array({json{{"root", hex_encode(context.k_session_root.span())}, {"token", hex_encode(*token)}}})}});
    if (!opened["token_bodies"][0].is_string()) return Reply(401, {}, "the token does not open");
    const auto body = *brelk::codec::hex_decode(opened["token_bodies"][0].get<std::string>());
    if (body.size() < 32) return Reply(401, {}, "short token body");
    // Without extensions the body ends in the response key material.
    const std::string km = hex_encode(std::span(body).last(32));
    const json sealed = brelk_test::run_peer(
        "python3", "aesgcm.py",
        json{{"open_request",
              json::array({json{{"km", km},
                                {"n", 42},
                                {"aad", hex_encode(vesk_assembler::request_aad(*token, "r1"))},
                                {"envelope", hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()))}}})},
             {"seal_response", json::array({json{{"km", km}, {"n", 42}, {"plaintext", hex_encode(Bytes(kUpstream.begin(), kUpstream.end()))}}})}});
    {
      std::lock_guard lock(seen_mu);
      seen.token_body.assign(body.begin(), body.end());
      if (sealed["opened"][0].is_string()) {
        const auto plain = *brelk::codec::hex_decode(sealed["opened"][0].get<std::string>());
        seen.request.assign(plain.begin(), plain.end());
      }
    }
    const auto answer = *brelk::codec::hex_decode(sealed["sealed"][0].get<std::string>());
    return Reply(200, {{"X-Rs", "1"}}, std::string(answer.begin(), answer.end()));
  });
  const auto base = server.base_url();

  // The precompute daemon and the authenticator's side of its link.
  SocketRoot tqs;
  ASSERT_TRUE(tqs.ok());
  ProcessOptions po;
  po.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},
            {"VESK_LOG", "debug"},
            {"VESK_TQS_PEER_AUTHENTICATOR_UID", uid_text()},
            {"VESK_TQS_PEER_JIT_UID", uid_text()},
            {"VESK_TQS_AUTH_SOCKET", tqs / "auth-tqs.sock"},
            {"VESK_TQS_POOL_SIZE", "1"},
            {"VESK_TQS_JIT_PRECOMPUTE_SOCKET_0", tqs / "jit-precompute-0.sock"}};
  po.unset = {"VESK_PRODUCTION_MODE", "VESK_TQS_INTENT_BINDING_OPT_OUT"};
  Daemon precompute(e2e::manager_bin(), {"tqs-precompute"}, po);
  ASSERT_TRUE(precompute.wait_for_socket(tqs / "auth-tqs.sock", 30s)) << precompute.out();
  test_support::FramePeer authenticator(tqs / "auth-tqs.sock");
  authenticator.handshake(2);
  const auto ctx = *context.encode();
  authenticator.write_frame(at::type::kSetSessionContext, ctx.span());
  ASSERT_EQ(authenticator.read_n(5), (Bytes{0, 0, 0, 1, 0x11})) << precompute.out();
  at::SetMintPolicy policy{1, {}};
  const std::string policy_json = R"({"require_intent_capture":false})";
  policy.policy_json.assign(policy_json.begin(), policy_json.end());
  authenticator.write_frame(20, policy.encode().span());
  const auto destinations =
      am::DestinationPolicyForward{{am::RsAllowlistEntry{"svc-a", "x", std::nullopt, {base + "/api"}}}}.encode();
  authenticator.write_frame(87, destinations.body.span());

  // The production JIT on the precompute's seat.
  ProcessOptions jo;
  jo.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},
            {"VESK_LOG", "debug"},
            {"VESK_TQS_ASSEMBLER_SOCK", tqs / "jit.sock"},
            {"VESK_TQS_PRECOMPUTE_SOCK", tqs / "jit-precompute-0.sock"},
            {"VESK_TQS_INTENT_BINDING_OPT_OUT", "YES"}};
  jo.unset = {"VESK_PRODUCTION_MODE", "VESK_ENABLE_CIBA", "VESK_TQS_ASSEMBLER_LISTEN_FD", "VESK_TQS_JIT_INDEX",
              "VESK_TQS_JIT_POOL_MODE", "VESK_TQS_SESSION_ID", "VESK_TQS_UPSTREAM_TIMEOUT_SECS",
              "VESK_TQS_REQUIRE_INTENT_CAPTURE"};
  ASSERT_TRUE(precompute.wait_for_socket(tqs / "jit-precompute-0.sock", 30s)) << precompute.out();
  Daemon jit(e2e::manager_bin(), {"tqs-jit"}, jo);
  ASSERT_TRUE(jit.wait_for_socket(tqs / "jit.sock", 30s)) << jit.out();

  Rig rig([&](ProcessOptions& o, const SocketRoot&) { set_env(o, "VESK_ASSEMBLER_TQS_SOCK", tqs / "jit.sock"); }, false);
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  ASSERT_TRUE(rig.daemon->wait_for_line("destination policy forwarded from TQS", 30s)) << rig.daemon->out() << jit.out();
  ASSERT_TRUE(jit.wait_for_line("ModeSignal(Active) sent", 30s)) << jit.out();

  auto agent = rig.agent();
  send_call(agent, call(base + "/api/v2?q=1"));
  agent.set_timeout(60s);
  auto answer = agent.read_frame();
  ASSERT_EQ(answer.type, 83) << answer.text() << rig.daemon->out() << jit.out();
  auto response = am::ToolCallResponse::from_json(answer.text());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->http_status, 200);
  EXPECT_EQ(std::string(response->body.begin(), response->body.end()), "upstream answer");
  EXPECT_EQ(response->headers.at("x-rs"), "1");

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/v2?q=1");
  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen.request, "ping");
  // The scope the assembler wrote, as the JIT sealed it into the token.
  EXPECT_NE(seen.token_body.find(R"("tool":"Query_DB","action":["read"],"resource":"db/x")"), std::string::npos)
      << seen.token_body;
  EXPECT_NE(seen.token_body.find(R"("user_principal_id":"alice")"), std::string::npos);

  rig.daemon->signal(SIGTERM);
  EXPECT_EQ(rig.daemon->wait_exit(30s), 0);
  jit.signal(SIGTERM);
  EXPECT_EQ(jit.wait_exit(30s), 0);
}

TEST(AssemblerDaemon, BearerQueryToTheBroker) {
  Rig rig([](ProcessOptions& o, const SocketRoot& dir) {
    set_env(o, "VESK_ASSEMBLER_EIB_SOCK", dir / "eib.sock");
    set_env(o, "VESK_AUTH_UUID", "0f0e0d0c-0b0a-0908-0706-050403020100");
  });
  Listener eib(rig.dir / "eib.sock");
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  ASSERT_TRUE(rig.activate({kEntry}));
  auto agent = rig.agent();
  auto r = call("https://rs.example/api");
  r.provider = "calendar";
  send_call(agent, r);
  ASSERT_EQ(rig.tqs->read_frame().type, 85);
  rig.tqs->send(*delivery(sha256_of("svc-a")).encode());
  auto broker = eib.accept();
  ASSERT_TRUE(broker.ok());
  auto len = broker.read_n(4);
  ASSERT_EQ(len.size(), 4u);
  auto body = broker.read_n(len[3] | (len[2] << 8));
  EXPECT_EQ(std::string(body.begin(), body.end()),
            R"({"kind":"GetBearerToken","provider":"calendar","auth_uuid":"0f0e0d0c-0b0a-0908-0706-050403020100",)"
            R"("requesting_tool":"Query_DB","destination":null})");
  const std::string unavailable = R"({"kind":"Unavailable","reason":"no grant"})";
  Bytes frame{0, 0, 0, static_cast<std::uint8_t>(unavailable.size())};
  frame.insert(frame.end(), unavailable.begin(), unavailable.end());
  broker.write(frame);
  EXPECT_EQ(agent.read_frame().text(),
            R"({"request_id":"r1","reason":"oauth grant unavailable for provider 'calendar'"})");
}

// A broker socket path too long for a socket address is a failed connect
// like any other: the agent gets the refusal, the log the query's failure.
TEST(AssemblerDaemon, ABrokerPathNoAddressHoldsIsARefusal) {
  std::string eib_path;
  Rig rig([&](ProcessOptions& o, const SocketRoot& dir) {
    eib_path = dir.path() + "/" + std::string(200 - dir.path().size() - 1, 'e');
    set_env(o, "VESK_ASSEMBLER_EIB_SOCK", eib_path);
    set_env(o, "VESK_AUTH_UUID", "0f0e0d0c-0b0a-0908-0706-050403020100");
  });
  ASSERT_EQ(eib_path.size(), 200u);
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  ASSERT_TRUE(rig.activate({kEntry}));
  for (const char* id : {"r1", "r2"}) {
    auto agent = rig.agent();
    auto r = call("https://rs.example/api", id);
    r.provider = "calendar";
    send_call(agent, r);
    ASSERT_EQ(rig.tqs->read_frame().type, 85);
    rig.tqs->send(*delivery(sha256_of("svc-a")).encode());
    EXPECT_EQ(agent.read_frame().text(),
              R"({"request_id":")" + std::string(id) + R"(","reason":"eib query failed for provider 'calendar'"})")
        << rig.daemon->out();
  }
  ASSERT_TRUE(rig.daemon->wait_for_line("EIB query failed", 20s)) << rig.daemon->out();
  EXPECT_TRUE(rig.daemon->wait_for_line("eib transport: connect " + eib_path + ": File name too long", 0s))
      << rig.daemon->out();
  EXPECT_FALSE(rig.daemon->wait_for_line("agent call failed", 0s)) << rig.daemon->out();
}

TEST(AssemblerDaemon, ASilentJitEndsTheDaemon) {
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  ASSERT_TRUE(rig.activate({kEntry}));
  auto agent = rig.agent();
  send_call(agent, call("https://rs.example/api"));
  ASSERT_EQ(rig.tqs->read_frame().type, 85);
  agent.set_timeout(60s);
  EXPECT_EQ(agent.read_frame().text(), R"({"request_id":"r1","reason":"TQS did not answer within 30 s"})");
  EXPECT_EQ(rig.daemon->wait_exit(30s), 0);
}

// A SIGTERM while a call waits on the JIT: the JIT's answer still reaches
// the agent, and only then does the daemon shut down.
TEST(AssemblerDaemon, ASigtermWaitsForTheCallInProgress) {
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  ASSERT_TRUE(rig.activate({kEntry}));
  auto agent = rig.agent();
  send_call(agent, call("https://rs.example/api"));
  ASSERT_EQ(rig.tqs->read_frame().type, 85);
  rig.daemon->signal(SIGTERM);
  ASSERT_TRUE(rig.daemon->wait_for_line("shutdown signal received", 20s)) << rig.daemon->out();
  rig.tqs->send(am::RequestRejected{"r1", "IntentCaptureRequired"}.encode());
  EXPECT_EQ(agent.read_frame().text(),
            R"({"request_id":"r1","reason":"0x004B IntentGateDenied: IntentCaptureRequired"})");
  EXPECT_EQ(rig.daemon->wait_exit(30s), 0);
  EXPECT_TRUE(rig.daemon->wait_for_line("shutdown signal received; initiating graceful shutdown", 0s));
}

// Each way the supervisor can fail a relayed call ends in a refusal that says
// which step broke; nothing is flown another way.
TEST(AssemblerDaemon, RelayFailuresAreRefusals) {
  Rig rig([](ProcessOptions& o, const SocketRoot& dir) {
    set_env(o, "VESK_ASSEMBLER_EIB_SOCK", dir / "eib.sock");
    set_env(o, "VESK_AUTH_UUID", "0f0e0d0c-0b0a-0908-0706-050403020100");
    set_env(o, "VESK_ASSEMBLER_RSV_PROXY_URL", "http://127.0.0.1:9/proxy");
  });
  Listener eib(rig.dir / "eib.sock");
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  ASSERT_TRUE(rig.activate({kEntry}));

  const auto expires = std::to_string(std::time(nullptr) + 3600);
  const std::string bearer = R"({"kind":"BearerTokenResponse","access_token":"tok-1","expires_at":)" + expires + R"(,"scopes":[]})";
  Bytes another_type_hello = hello(1);
  another_type_hello[4] = 0x21;
  struct Case {
    std::string name;
    Bytes hello_answer;
    bool reply_other_type;
    std::string reason;
  } cases[] = {
      {"hello answered by another frame type", another_type_hello, false,
       "RSV relay egress failed: RSV relay handshake: handshake failed: expected handshake (0x00), got 0x21"},
      {"request answered by another frame type", hello(1), true,
       "RSV relay egress failed: RSV relay io: unexpected relay reply type 0x84"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = rig.agent();
    auto r = call("https://rs.example/api");
    r.provider = "calendar";
    send_call(agent, r);
    ASSERT_EQ(rig.tqs->read_frame().type, 85);
    rig.tqs->send(*delivery(sha256_of("svc-a")).encode());
    auto broker = eib.accept();
    ASSERT_TRUE(broker.ok());
    auto len = broker.read_n(4);
    ASSERT_EQ(len.size(), 4u);
    broker.read_n(len[3] | (len[2] << 8));
    Bytes frame{0, 0, 0, static_cast<std::uint8_t>(bearer.size())};
    frame.insert(frame.end(), bearer.begin(), bearer.end());
    broker.write(frame);

    auto relay = rig.sup_listener->accept();
    ASSERT_TRUE(relay.ok()) << agent.read_frame().text() << rig.daemon->out();
    EXPECT_EQ(relay.read_n(14), kAssemblerHello);
    relay.write(c.hello_answer);
    if (c.reply_other_type) {
      auto request = relay.read_frame();
      EXPECT_EQ(request.type, 0x7E);
      const Bytes head{0, 6, '/', 'p', 'r', 'o', 'x', 'y', 0, 5, 't', 'o', 'k', '-', '1', '{'};
      ASSERT_GE(request.body.size(), head.size());
      EXPECT_EQ(Bytes(request.body.begin(), request.body.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
      relay.write_frame(0x84, Bytes{0, 200});
    }
    auto answer = agent.read_frame();
    EXPECT_EQ(answer.type, 84);
    EXPECT_EQ(answer.text(), R"({"request_id":"r1","reason":")" + c.reason + R"("})");
  }
}

TEST(AssemblerDaemon, AClarificationAnswerIsRefusedUnderItsPendingId) {
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  auto agent = rig.agent();
  const std::string body = R"({"pending_id":"p9","session_id":42,"answer_index":1})";
  agent.write_frame(97, Bytes(body.begin(), body.end()));
  auto answer = agent.read_frame();
  EXPECT_EQ(answer.type, 84);
  EXPECT_EQ(answer.text(),
            R"j({"request_id":"p9","reason":"ClarificationAnswer not implemented in this version (deferred to v6.3)"})j");
  EXPECT_TRUE(rig.tqs->quiet_for(300ms));
}

// ---- limits of the agent socket -----------------------------------------------------

// An Idle assembler's answer to one call, read within `limit`.
bool idle_call_answered(Rig& rig, std::chrono::milliseconds limit) {
  Conn agent(test_support::connect_to(rig.dir / "agent.sock"));
  if (!agent.ok()) return false;
  agent.set_timeout(limit);
  if (agent.read_n(14) != kAssemblerHello) return false;
  agent.write(hello(4));
  send_call(agent, call("https://rs.example/api"));
  return agent.read_frame().type == 84;
}

// Out of descriptors (limit 64, flooded with idle clients), the agent socket
// pauses its accepts with one warning, and answers a call once the flood
// ends.
TEST(AssemblerLimits, TheAgentSocketOutlivesAFlood) {
  Rig rig([](ProcessOptions& o, const SocketRoot&) { o.max_open_files = 64; });
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  test_support::Flood flood;
  ASSERT_TRUE(flood.until_paused(*rig.daemon, rig.dir / "agent.sock", "agent accept paused: Too many open files"))
      << rig.daemon->out();
  std::this_thread::sleep_for(500ms);
  // Many attempts failed meanwhile, told once.
  EXPECT_EQ(test_support::count_lines(*rig.daemon, "agent accept paused"), 1u);
  flood.release();
  const auto released = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle_call_answered(rig, 30000ms)) << rig.daemon->out();
  // Served once descriptors free up: at once on a quiet machine; 30 s is a
  // liveness bound (a listener that gave up never serves).
  EXPECT_LT(std::chrono::steady_clock::now() - released, 30s);
  EXPECT_TRUE(rig.daemon->wait_for_line("agent socket accepting again", 30s));
  EXPECT_EQ(test_support::count_lines(*rig.daemon, "agent accept error"), 0u);
}

// Five agents that said hello and then nothing (and one that stalls inside
// its request frame) hold only their own connections: a good call and a
// supervisor status request are answered at once (5 s allowed for a loaded
// machine, where each stalled agent used to cost up to 10 s), and a SIGTERM
// ends the daemon without waiting for them (at once on a quiet machine; the
// sanitizer build's exit, leak check included, takes up to 3 s on two
// loaded cores, so 8 s is allowed). The stalled agents are dropped at their
// 10 s limit.
TEST(AssemblerLimits, StalledAgentsHoldNeitherTheCallNorTheSupervisorNorSigterm) {
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  std::vector<Conn> stalled;
  for (int i = 0; i < 5; ++i) stalled.push_back(rig.agent());
  stalled.push_back(rig.agent());
  stalled.back().write({0, 0, 0, 50, 80, 1, 2});
  std::this_thread::sleep_for(200ms);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle_call_answered(rig, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  t0 = std::chrono::steady_clock::now();
  rig.sup->set_timeout(5000ms);
  rig.sup->write_frame(32, {});
  EXPECT_EQ(rig.sup->read_n(21).size(), 21u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  EXPECT_EQ(stalled.back().read_frame().type, -1);  // closed at its limit, unanswered
  EXPECT_TRUE(rig.daemon->wait_for_line("agent request error: timed out after 10 s", 5s)) << rig.daemon->out();

  for (int i = 0; i < 5; ++i) stalled.push_back(rig.agent());
  const auto signalled = std::chrono::steady_clock::now();
  rig.daemon->signal(SIGTERM);
  EXPECT_EQ(rig.daemon->wait_exit(30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "agent.sock"));
}

// After a kill -9 the agent socket file stays behind; the next assembler
// replaces it. A live listener at the path, or a file of another kind, is
// never displaced: the start fails and the file stays.
TEST(AssemblerLimits, ARestartReplacesItsOwnStaleSocketOnly) {
  Rig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  {
    // A second assembler on the same path while the first serves.
    Listener sup2(rig.dir / "sup2.sock");
    auto o = assembler_env(rig.dir);
    set_env(o, "VESK_ASSEMBLER_SUPERVISOR_SOCK", rig.dir / "sup2.sock");
    Daemon second(e2e::manager_bin(), {"assembler"}, o);
    Conn s2 = sup2.accept();
    ASSERT_TRUE(s2.ok());
    (void)s2.read_n(14);
    s2.write(hello(1));
    Conn t2 = rig.tqs_listener->accept();
    (void)t2.read_n(14);
    t2.write(hello(3));
    EXPECT_EQ(second.wait_exit(30s), 1);
    EXPECT_THAT(second.out(), ::testing::HasSubstr("already has a live listener"));
  }
  EXPECT_TRUE(idle_call_answered(rig, 5000ms));

  rig.daemon->signal(SIGKILL);
  rig.daemon->wait_exit(30s);
  ASSERT_TRUE(std::filesystem::exists(rig.dir / "agent.sock"));
  rig.daemon = std::make_unique<Daemon>(e2e::manager_bin(), std::vector<std::string>{"assembler"}, assembler_env(rig.dir));
  ASSERT_TRUE(rig.start()) << rig.daemon->out();
  EXPECT_TRUE(idle_call_answered(rig, 5000ms));
  rig.daemon->signal(SIGKILL);
  rig.daemon->wait_exit(30s);

  std::filesystem::remove(rig.dir / "agent.sock");
  std::ofstream(rig.dir / "agent.sock") << "not a socket";
  rig.daemon = std::make_unique<Daemon>(e2e::manager_bin(), std::vector<std::string>{"assembler"}, assembler_env(rig.dir));
  rig.start();
  EXPECT_EQ(rig.daemon->wait_exit(30s), 1);
  EXPECT_THAT(rig.daemon->out(), ::testing::HasSubstr("exists and is not a socket"));
  std::ifstream kept(rig.dir / "agent.sock");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "not a socket");
}

}  // namespace assembler_test
