// The group spawn's own pieces without root: the seat count, the
// registration exchange against a real control socket served by a thread,
// and a group whose launch fails part-way, whose started daemon must be
// stopped and reaped.
#include "supervisor/graph.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "eventually.hpp"
#include "http/testing.hpp"
#include "ipc/network/register_agent.hpp"
#include "shared_runtime.hpp"
#include "scripted_authenticator.hpp"
#include "socket_root.hpp"

namespace group_spawn_test {

namespace fs = std::filesystem;
namespace g = vesk_supervisor::graph;
using brelk::log::Capture;
using Kind = vesk_supervisor::error::SupervisorError::Kind;

TEST(GroupSpawn, SeatCountIsTheSmallerOfPoolAndCapBetweenOneAndEight) {
  struct Row {
    std::uint8_t pool, cap, want;
  };
  for (const Row& r : {Row{4, 2, 2}, Row{2, 4, 2}, Row{0, 3, 1}, Row{3, 0, 1}, Row{20, 20, 8}, Row{8, 9, 8},
                       Row{255, 255, 8}, Row{1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << int(r.pool) << "/" << int(r.cap));
    EXPECT_EQ(g::seat_count(r.pool, r.cap), r.want);
  }
}

std::string frame(std::uint8_t type, const std::string& body) {
  const std::size_t n = body.size() + 1;
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n), static_cast<char>(type)};
  return out + body;
}

TEST(GroupSpawn, RegistrationIsOneFrameEachWayAndEveryFailureIsNamed) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const fs::path sock = fs::path(root.path()) / "auth-control.sock";
  const std::string enrolled =
      R"({"type":"Enrolled","agent_instance_id":"i1","client_id":"c","ik_fingerprint":"f","session_id":"s1"})";
  struct Row {
    std::string reply;
    std::string want;  // the error's start; empty: success
    std::vector<std::string> causes = {};
  };
  const std::vector<Row> rows = {
      {frame(0x08, enrolled), ""},
      {frame(0x0d, enrolled), "unexpected register response type 0x0d"},
      {frame(0x08, "{\"type\":\"Nope\"}"), "parse register response: "},
      // A refusal names its reason as the error's cause, not only what the
      // reader missed.
      {frame(0x08, R"({"error":"AS register: HTTP 403 \"org token expired\""})"),
       "parse register response: missing field `type`",
       {"the authenticator refused the registration: \"AS register: HTTP 403 \\\"org token expired\\\"\""}},
      {std::string("\0\0\0\0", 4), "read register response: message too short"},
      {"", "read register response: "},
  };
  std::vector<std::string> replies;
  for (const auto& r : rows) replies.push_back(r.reply);
  test_support::ScriptedAuthenticator peer(sock.string(), replies);
  ASSERT_TRUE(peer.ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    auto got = test_support::run(g::register_agent_via_control_socket(sock, "demo", "u1"));
    if (row.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      auto* e = std::get_if<vesk_ipc::messages::v070::Enrolled>(&got->value);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->session_id, "s1");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(row.want)) << got.error().message();
    EXPECT_EQ(got.error().causes(), row.causes) << got.error().message();
    if (row.want.ends_with(": ")) {
      EXPECT_GT(got.error().message().size(), row.want.size());
    }
  }
  // The request as the authenticator sees it: no handshake, one frame.
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), rows.size());
  EXPECT_EQ(requests[0], frame(0x07, R"({"agent_class":"demo","subject_user_id":"u1"})"));

  // Nobody listening: tried again for the connect wait, then named.
  auto refused = test_support::run(g::register_agent_via_control_socket(sock, "demo", "u1", g::kRegisterDeadline,
                                                                        std::nullopt, std::chrono::milliseconds(300)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("connect " + sock.string() + ": ")) << refused.error().message();

  // A peer that takes the connection and never answers.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ::unlink(sock.c_str());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 1), 0);
  auto timed_out = test_support::run(g::register_agent_via_control_socket(sock, "demo", "u1", std::chrono::seconds(1)));
  ::close(silent);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "read register response: timed out after 1 s");
}

// A daemon binds its socket file before it listens: a registration dialled
// in between is refused, and must try again rather than fail the launch.
TEST(GroupSpawn, RegistrationWaitsForAControlSocketBoundButNotYetListening) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const fs::path sock = fs::path(root.path()) / "auth-control.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string reply = frame(
      0x08, R"({"type":"Enrolled","agent_instance_id":"i1","client_id":"c","ik_fingerprint":"f","session_id":"s1"})");
  // Listens only once a dial has been refused (and logged as retried), not
  // after a fixed pause a loaded machine may outlast before the first dial.
  Capture logs;
  std::thread late([&] {
    if (!test_support::eventually([&] { return !logs.find("upstream not ready \u2014 retrying").empty(); })) return;
    if (::listen(fd, 1) != 0) return;
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    char buf[512];
    if (::read(conn, buf, sizeof buf) > 0 && ::write(conn, reply.data(), reply.size()) < 0) std::perror("write");
    ::close(conn);
  });
  auto got = test_support::run(g::register_agent_via_control_socket(sock, "demo", "u1"));
  late.join();
  ::close(fd);
  ASSERT_TRUE(got) << got.error().message();
  auto* e = std::get_if<vesk_ipc::messages::v070::Enrolled>(&got->value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->session_id, "s1");
  EXPECT_FALSE(logs.find("upstream not ready \u2014 retrying").empty());
}

// An authenticator in a network namespace of its own cannot reach the admin
// authenticator: the supervisor fetches the org token and the register
// request carries it, as base64url text the control socket decodes.
TEST(GroupSpawn, AConfinedAuthenticatorsOrgTokenTravelsInTheRegisterRequest) {
  using vesk_http::testing::RecordedRequest;
  using vesk_http::testing::Reply;
  vesk_ipc::network::register_agent::OrgToken token;
  token.token_ref.fill(0x11);
  token.salt_context = 0x0102030405060708ull;
  token.salt_key.fill(0x22);
  token.payload = {1, 2, 3};
  token.zkp_r.fill(0x33);
  token.zkp_s.fill(0x04);
  const std::string b64 = brelk::codec::base64url_encode(token.encode());

  vesk_http::testing::TestServer admin;
  admin.route("POST", "/v1/admin/org-token/issue",
              [&](const RecordedRequest&) { return Reply{200, {}, R"({"org_token_b64":")" + b64 + "\"}"}; });
  auto fetched = test_support::run(g::fetch_org_token_for_confined_authenticator(admin.base_url(), "demo", "u1"));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(std::string(fetched->begin(), fetched->end()), b64);
  const auto asked = admin.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, R"({"subject_user_id":"u1","agent_class":"demo","requested_trust":0})");

  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const fs::path sock = fs::path(root.path()) / "auth-control.sock";
  test_support::ScriptedAuthenticator peer(
      sock.string(),
      {frame(0x08, R"({"type":"Enrolled","agent_instance_id":"i1","client_id":"c","ik_fingerprint":"f","session_id":"s1"})")});
  ASSERT_TRUE(peer.ok());
  auto got = test_support::run(
      g::register_agent_via_control_socket(sock, "demo", "u1", g::kRegisterDeadline, std::move(*fetched)));
  ASSERT_TRUE(got) << got.error().message();
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], frame(0x07, R"({"agent_class":"demo","subject_user_id":"u1","org_token":")" + b64 + "\"}"));

  // Every way the fetch fails is named; nothing is sent to the
  // authenticator then (the launch reports a registration failure).
  struct Row {
    unsigned status;
    std::string body;
    std::string want;
  };
  for (const Row& r : {Row{403, "no such class", "org_token fetch failed: admin auth returned error 403: no such class"},
                       Row{200, R"({"org_token_b64":"AAAA"})", "org_token fetch failed: org_token decode failed: "},
                       Row{200, R"({"other":1})", "org_token fetch failed: org_token decode failed: missing org_token_b64 field"}}) {
    SCOPED_TRACE(r.want);
    vesk_http::testing::TestServer refusing;
    refusing.route("POST", "/v1/admin/org-token/issue", [&](const RecordedRequest&) { return Reply{r.status, {}, r.body}; });
    auto refused = test_support::run(g::fetch_org_token_for_confined_authenticator(refusing.base_url(), "demo", "u1"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(r.want)) << refused.error().message();
  }
  auto unreachable = test_support::run(
      g::fetch_org_token_for_confined_authenticator("http://127.0.0.1:1", "demo", "u1"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("org_token fetch failed: admin auth request failed: "))
      << unreachable.error().message();
}

// A group whose launch stops part-way. The stub precompute records its pid;
// with `touch` it puts a plain file where its socket belongs, which is all
// the readiness wait asks for.
class FailingGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    agent_.agent_id = "a1";
    agent_.agent_class = "demo";
    agent_.pool_size = 1;
    agent_.max_assemblers = 1;
    agent_.auth_bin = (dir() / "no-such-authenticator").string();
  }

  void precompute(bool touch) {
    const fs::path script = dir() / "precompute";
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pid_file().string() << "'\n"
                          << (touch ? ": > \"$VESK_TQS_AUTH_SOCKET\"\n" : "") << "exec sleep 1000\n";
    ::chmod(script.c_str(), 0755);
    agent_.tqs_precompute_bin = script.string();
  }

  fs::path dir() const { return root_.path(); }
  fs::path pid_file() const { return dir() / "precompute.pid"; }

  std::expected<g::AgentGroup, vesk_supervisor::error::SupervisorError> launch(
      const vesk_supervisor::config::RegistrationConfig* registration = nullptr) {
    g::Supervisor sup(test_support::shared_runtime().executor(), dir() / "ipc", dir() / "orch");
    auto out = test_support::run(sup.spawn_agent_group(agent_, g::PrincipalSet{}, dir() / "ipc", "org", registration));
    // Whatever the guard left running would still show up before the pid is
    // reused: it must be gone, reaped, already.
    std::ifstream in(pid_file());
    pid_t pid = 0;
    in >> pid;
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      EXPECT_NE(::kill(pid, 0), 0) << "the precompute outlived the failed launch";
    }
    return out;
  }

  test_support::SocketRoot root_;
  vesk_supervisor::config::AgentConfig agent_;
};

TEST_F(FailingGroup, AFailedSpawnAfterAnyFileAppearedReapsThePrecompute) {
  precompute(true);
  Capture cap;
  auto got = launch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::SpawnFailed);
  EXPECT_EQ(got.error().text(), "Failed to spawn authenticator: No such file or directory (os error 2)");
  EXPECT_EQ(cap.find("Precompute-TQS ready").size(), 1u);
  EXPECT_EQ(cap.find("JIT-TQS pool NOT spawned \u2014 lazy seats; each pair starts when its seat is dialed").size(), 1u);
  EXPECT_EQ(cap.find("reaping orphaned child after aborted agent-group launch").size(), 1u);
  EXPECT_TRUE(cap.find("Authenticator spawned").empty());
}

TEST_F(FailingGroup, ADegradedRegistrationFailsTheGroupAndStopsTheAuthenticator) {
  precompute(true);
  const fs::path script = dir() / "authenticator.py";
  std::ofstream(script)
      << "import os, socket, time\nopen(" << '"' << (dir() / "auth.pid").string() << '"'
      << ", 'w').write(str(os.getpid()))\ns = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
         "s.bind(os.environ['VESK_AUTH_CONTROL_SOCK'])\ns.listen(1)\nc, _ = s.accept()\n"
         "n = int.from_bytes(c.recv(4, socket.MSG_WAITALL), 'big')\nc.recv(n, socket.MSG_WAITALL)\n"
         "r = b'{\"type\":\"Degraded\",\"agent_instance_id\":\"i7\",\"client_id\":\"c\",\"ik_fingerprint\":\"f\","
         "\"session_id\":\"s\",\"reason\":\"no AS\"}'\nc.sendall((len(r) + 1).to_bytes(4, 'big') + b'\\x08' + r)\n"
         "time.sleep(1000)\n";
  const fs::path launcher = dir() / "authenticator";
  std::ofstream(launcher) << "#!/bin/sh\nexec /usr/bin/python3 '" << script.string() << "'\n";
  ::chmod(launcher.c_str(), 0755);
  agent_.auth_bin = launcher.string();
  agent_.subject_user_id = "u1";
  vesk_supervisor::config::RegistrationConfig reg;
  reg.auth_server_url = "https://as.example";
  reg.admin_authenticator_url = "https://admin.example";
  reg.pinned_as_verify_keys_hex = {std::string(64, 'a')};
  reg.keystore_mode = "memory";
  reg.keystore_dir = dir() / "keys";
  Capture cap;
  auto got = launch(&reg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::RegistrationFailed);
  EXPECT_EQ(got.error().text(), "Registration failed: agent a1 registered as degraded (i7): no AS");
  EXPECT_EQ(cap.find("AS relay armed \u2014 pinned origin").size(), 1u);
  std::ifstream in(dir() / "auth.pid");
  pid_t auth = 0;
  in >> auth;
  ASSERT_GT(auth, 0);
  EXPECT_NE(::kill(auth, 0), 0) << "the authenticator outlived the failed launch";
}

TEST_F(FailingGroup, APrecomputeThatNeverBindsTimesOutAfterTenSecondsAndIsReaped) {
  precompute(false);
  const auto started = std::chrono::steady_clock::now();
  auto got = launch();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::SocketWaitTimeout);
  EXPECT_EQ(got.error().text(),
            "Socket wait timeout for " + (dir() / "ipc" / "a1" / "cred" / "auth-tqs.sock").string());
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace group_spawn_test
