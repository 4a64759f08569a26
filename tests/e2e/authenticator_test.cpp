// The authenticator as the supervisor starts it: the real program, a
// supervisor stand-in on a real Unix socket that checks the daemon's hello
// byte for byte, and clients on the daemon's control socket.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <keyutils.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "common/sha256.hpp"
#include "http/testing.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "../../as-client/tests/support.hpp"
#include "daemon.hpp"
#include "flood.hpp"
#include "fake_tqs.hpp"
#include "keyring/keyring.hpp"
#include "keystore/file_store.hpp"
#include "as_client/metadata.hpp"
#include "trust/policy_decision.hpp"
#include "shared_runtime.hpp"
#include "peer_process.hpp"
#include "proc_view.hpp"
#include "process.hpp"
#include "socket_root.hpp"
#include "temp_dir.hpp"

namespace authenticator_test {

using namespace std::chrono_literals;
using test_support::Daemon;
using test_support::ProcessOptions;
using test_support::SocketRoot;
using Bytes = std::vector<std::uint8_t>;

// A connected or listening Unix socket with blocking I/O bounded by poll.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  bool readable(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Exactly n bytes, or fewer when the peer closed or the time ran out.
  Bytes read(std::size_t n, std::chrono::milliseconds limit = 10000ms) const {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) break;
      std::uint8_t buf[4096];
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // True when the peer closed (or reset, having left our bytes unread)
  // without sending anything.
  bool closed_by_peer(std::chrono::milliseconds limit = 10000ms) const {
    if (!readable(limit)) return false;
    std::uint8_t b;
    return ::read(fd_, &b, 1) <= 0;
  }
  void write(const Bytes& b) const {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

Fd listen_at(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = address(path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0) return Fd();
  return fd;
}

Fd accept_from(const Fd& listener, std::chrono::milliseconds limit = 20000ms) {
  if (!listener.readable(limit)) return Fd();
  return Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

Fd connect_to(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = address(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

Bytes frame(std::uint8_t type, const std::string& body = {}) {
  const auto n = static_cast<std::uint32_t>(body.size() + 1);
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n), type};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One typed frame: the type and the body; nothing when the stream ended.
std::optional<std::pair<std::uint8_t, std::string>> read_frame(const Fd& fd, std::chrono::milliseconds limit = 10000ms) {
  Bytes head = fd.read(5, limit);
  if (head.size() < 5) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | head[3];
  Bytes body = fd.read(n - 1, limit);
  if (body.size() != n - 1) return std::nullopt;
  return std::make_pair(head[4], std::string(body.begin(), body.end()));
}

// Registers the agent over the control connection `c` with the test
// organisation's token; the authenticator's answer, if one came.
std::optional<std::pair<std::uint8_t, std::string>> register_agent(Fd& c,
                                                                   std::chrono::milliseconds limit = 30000ms) {
  const std::string token =
      brelk::codec::base64url_encode(std::span<const std::uint8_t>(as_client_test::org_token().encode()));
  c.write(frame(7, R"({"agent_class":"coder","subject_user_id":"5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a","org_token":")" +
                       token + R"("})"));
  return read_frame(c, limit);
}

const Bytes kAuthenticatorHello{0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02};
Bytes hello_as(std::uint8_t role) {
  Bytes h = kAuthenticatorHello;
  h.back() = role;
  return h;
}

// A started authenticator with a supervisor stand-in that has answered its
// hello, and its control socket listening.
struct Running {
  SocketRoot dir;
  Fd supervisor_listener;
  std::optional<Daemon> daemon;
  Fd link;
  std::optional<unsigned> max_open_files;
  // Declared before the relay that answers from it, so it outlives it.
  as_client_test::FakeRenewalAs renewal_as;
  std::optional<as_client_test::FakeRelay> fake_as;

  std::string control() const { return dir / "auth-control.sock"; }

  ProcessOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    ProcessOptions o;
    o.argv0 = "vesk-authenticator";
    o.env = {{"VESK_AGENT_CLASS", "coder"},
             {"VESK_ORG_ID", "6f1c2a54-96a1-4d0e-9a35-0a6a3b7f4e21"},
             {"VESK_AGENT_INSTANCE_ID", "agent-dir-1"},
             {"VESK_AUTH_UUID", "00112233-4455-6677-8899-aabbccddeeff"},
             {"VESK_ALLOW_UNHARDENED_DEV", "1"},
             {"VESK_AUTH_SUPERVISOR_SOCK", dir / "supervisor.sock"},
             {"VESK_AUTH_CONTROL_SOCK", control()},
             {"VESK_TQS_SOCKET_DIR", dir.path()},
             {"VESK_LOG", "debug"}};
    for (auto& e : extra) {
      std::erase_if(o.env, [&](const auto& kv) { return kv.first == e.first; });
      o.env.push_back(std::move(e));
    }
    o.unset = {"VESK_AS_URL", "VESK_PINNED_IK_SP_HEX", "VESK_PRODUCTION_MODE", "VESK_AUTH_CONTROL_PEER_UID",
               "VESK_KEYSTORE_MODE", "VESK_POLICY_BUNDLE_PATH", "VESK_AUTH_EIB_SOCK"};
    o.max_open_files = max_open_files;
    return o;
  }

  // Starts the daemon and plays the supervisor's side of the hello.
  ::testing::AssertionResult start(std::vector<std::pair<std::string, std::string>> extra = {},
                                   std::uint8_t supervisor_role = 1) {
    if (!dir.ok()) return ::testing::AssertionFailure() << "no private socket directory";
    supervisor_listener = listen_at(dir / "supervisor.sock");
    daemon.emplace(e2e::manager_bin(), std::vector<std::string>{}, options(std::move(extra)));
    link = accept_from(supervisor_listener);
    if (!link.ok()) return ::testing::AssertionFailure() << "no supervisor connection\n" << daemon->out();
    Bytes hello = link.read(kAuthenticatorHello.size());
    if (hello != kAuthenticatorHello) return ::testing::AssertionFailure() << "unexpected hello";
    link.write(hello_as(supervisor_role));
    return ::testing::AssertionSuccess();
  }
  // The link stays; later connections to the supervisor's socket are relay
  // requests, answered by the fake AS: registrations, and renewals of the
  // organisation these settings name.
  void relay_registrations_to_fake_as() {
    supervisor_listener.reset();
    ::unlink((dir / "supervisor.sock").c_str());
    renewal_as.org_id_hex = "6f1c2a5496a14d0e9a350a6a3b7f4e21";
    fake_as.emplace(dir / "supervisor.sock", [this](const as_client_test::FakeRelay::Request& req) {
      const std::string_view registration = "/v3/register_agent";
      const bool registers = req.payload.size() > 2 + registration.size() &&
                             std::string_view(reinterpret_cast<const char*>(req.payload.data()) + 2,
                                              registration.size()) == registration;
      if (!registers) return renewal_as.relayed(req);
      return as_client_test::relayed_registration_reply(as_client_test::register_via_fake_as(req));
    });
  }
  ::testing::AssertionResult serving() {
    if (!daemon->wait_for_socket(control(), 20s))
      return ::testing::AssertionFailure() << daemon->out() << daemon->err() << " status " << daemon->wait_exit(1s).value_or(-1);
    if (!daemon->wait_for_line("control socket listening", 10s)) return ::testing::AssertionFailure() << daemon->out();
    return ::testing::AssertionSuccess();
  }
  // Started with registrations relayed to the fake AS, and serving.
  ::testing::AssertionResult start_relaying(std::vector<std::pair<std::string, std::string>> extra) {
    if (auto started = start(std::move(extra)); !started) return started;
    relay_registrations_to_fake_as();
    return serving();
  }
};

TEST(Authenticator, AnswersTheSupervisorAndStopsWhenAsked) {
  Running r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.serving());
  EXPECT_TRUE(r.daemon->wait_for_line("vesk-auth starting (version 0.10.49)", 0s));
  EXPECT_TRUE(r.daemon->wait_for_line("no persisted IK_i — fresh agent", 5s));

  r.link.write(frame(32));
  auto status = read_frame(r.link);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->first, 33);
  ASSERT_EQ(status->second.size(), 16u);
  EXPECT_EQ(status->second.substr(8), std::string(8, '\0'));  // the second value is 0
  EXPECT_LT(static_cast<unsigned char>(status->second[7]), 60);  // uptime in whole seconds

  r.link.write(frame(37));
  auto obsolete = read_frame(r.link);
  ASSERT_TRUE(obsolete);
  EXPECT_EQ(obsolete->first, 79);
  EXPECT_EQ(obsolete->second, "BeginAuth is obsolete; use control socket RegisterAgent");

  // An operational command and a stray response get no reply: the next
  // frame on the link is the answer to the status query after them.
  r.link.write(frame(48, std::string("\x00\x01", 2)));
  r.link.write(frame(33, std::string(16, '\0')));
  r.link.write(frame(32));
  auto next = read_frame(r.link);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, 33);
  EXPECT_TRUE(r.daemon->wait_for_line("unexpected response on supervisor channel", 5s));

  r.link.write(frame(34, std::string("\x00\x00\x27\x10", 4)));
  EXPECT_EQ(r.link.read(5), (Bytes{0x00, 0x00, 0x00, 0x01, 0x23}));
  EXPECT_EQ(r.daemon->wait_exit(20s), 0);
  EXPECT_TRUE(r.daemon->wait_for_line("shutdown requested", 1s));
  EXPECT_TRUE(r.daemon->wait_for_line("grace_period_ms=10000", 1s));
  EXPECT_TRUE(r.daemon->wait_for_line("vesk-auth shutting down — zeroizing key material", 1s));
}

TEST(Authenticator, SigtermRestartAndAClosedLinkEndWithStatusZero) {
  {
    Running r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.serving());
    r.daemon->signal(SIGTERM);
    EXPECT_EQ(r.daemon->wait_exit(20s), 0) << r.daemon->out();
    EXPECT_TRUE(r.daemon->wait_for_line("shutdown signal received; initiating graceful shutdown", 1s));
    // A clean stop leaves no socket file behind.
    EXPECT_FALSE(std::filesystem::exists(r.control()));
  }
  {
    Running r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.serving());
    r.link.reset();
    EXPECT_EQ(r.daemon->wait_exit(20s), 0);
    EXPECT_TRUE(r.daemon->wait_for_line("supervisor connection closed", 1s));
  }
  {
    Running r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.serving());
    r.link.write(frame(36));
    EXPECT_EQ(r.link.read(5), (Bytes{0x00, 0x00, 0x00, 0x01, 0x23}));
    EXPECT_EQ(r.daemon->wait_exit(20s), 0);
    EXPECT_TRUE(r.daemon->wait_for_line("restart requested (treating as shutdown)", 1s));
  }
}

// A SIGTERM with a control-socket client connected and idle: its connection
// ends with the daemon, which says nothing of it above INFO.
TEST(Authenticator, AStopWithAnIdleControlClientLogsNoWarningOrError) {
  Running r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.serving());
  Fd control(test_support::connect_to(r.control()));
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(r.daemon->wait_for_line("control socket peer authenticated", 10s)) << r.daemon->out();
  const auto mark = r.daemon->lines().size();
  r.daemon->signal(SIGTERM);
  EXPECT_EQ(r.daemon->wait_exit(20s), 0) << r.daemon->out();
  EXPECT_TRUE(r.daemon->wait_for_line("vesk-auth shutting down — zeroizing key material", 1s));
  EXPECT_THAT(test_support::warnings_and_errors(*r.daemon, mark), ::testing::IsEmpty()) << r.daemon->out();
}

// Every refusal before serving is one ERROR line and status 1.
TEST(Authenticator, StartUpRefusalsAreOneErrorLineAndStatusOne) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string text;
  } cases[] = {
      {{{"VESK_AGENT_CLASS", ""}},
       "missing required identity env vars — per-agent Authenticator requires VESK_AGENT_CLASS, VESK_ORG_ID, "
       "VESK_AGENT_INSTANCE_ID, VESK_AUTH_UUID agent_class_set=false org_id_set=true"},
      {{{"VESK_PRODUCTION_MODE", "maybe"}}, "VESK_PRODUCTION_MODE"},
      {{{"VESK_AS_URL", "ftp://as.example.com/"}},
       "VESK_AS_URL transport rejected: VESK_AS_URL \"ftp://as.example.com/\" has unsupported scheme \"ftp\""},
      {{{"VESK_AS_URL", "https://as.example.com/"}},
       "VESK_PINNED_IK_SP_HEX is required when registration is enabled (VESK_AS_URL is set)"},
      {{{"VESK_PINNED_IK_SP_HEX", " , ,"}}, "VESK_PINNED_IK_SP_HEX: must contain at least one hex value"},
      {{{"VESK_AS_URL", "https://as.example.com/"}, {"VESK_PINNED_IK_SP_HEX", std::string(64, 'a')}},
       "VESK_AS_URL is set but VESK_AUTH_ADMIN_AUTH_URL is not."},
      {{{"VESK_AUTH_SUPERVISOR_SOCK", dir / "nobody-listens.sock"}}, "failed to connect to supervisor socket: "},
      // Set but unreadable is refused, never taken for unset (the unsigned
      // VESK_RS_ALLOWLIST would stand in for the signed list).
      {{{"VESK_RS_ALLOWLIST_VERIFIED", "[]\xff"}, {"VESK_RS_ALLOWLIST", "https://any.example.com"}},
       "VESK_RS_ALLOWLIST_VERIFIED is set to a non-UTF-8 value"},
      {{{"VESK_PINNED_IK_SP_HEX", "\xff"}}, "VESK_PINNED_IK_SP_HEX: value is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Running r;
    ProcessOptions o = r.options(c.env);
    Daemon d(e2e::manager_bin(), {}, o);
    EXPECT_EQ(d.wait_exit(20s), 1) << c.text;
    std::vector<std::string> errors;
    for (const auto& l : d.lines())
      if (l.find(" ERROR ") != std::string::npos) errors.push_back(l);
    ASSERT_EQ(errors.size(), 1u) << c.text << "\n" << d.out();
    EXPECT_NE(errors[0].find(c.text), std::string::npos) << c.text << "\n" << errors[0];
  }
}

// The supervisor may order a shutdown over the link, so only a peer that
// announces the supervisor's role is served.
TEST(Authenticator, ASupervisorHelloOfAnotherRoleIsRefused) {
  Running r;
  ASSERT_TRUE(r.start({}, 3));
  EXPECT_EQ(r.daemon->wait_exit(20s), 1);
  EXPECT_TRUE(r.daemon->wait_for_line("supervisor handshake failed: ", 1s)) << r.daemon->out();
  EXPECT_FALSE(r.daemon->wait_for_line("control socket listening", 10ms));
}

TEST(Authenticator, ControlSocketFramesAndReplies) {
  Running r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.serving());
  Fd c = connect_to(r.control());
  ASSERT_TRUE(c.ok());

  // Status of a fresh agent, byte for byte.
  c.write(frame(1));
  const std::string unregistered = R"({"status":"unregistered"})";
  Bytes want{0x00, 0x00, 0x00, 0x1a, 0x02};
  want.insert(want.end(), unregistered.begin(), unregistered.end());
  EXPECT_EQ(c.read(want.size()), want);

  // Unknown types are logged and unanswered; the connection goes on.
  c.write(frame(2));
  c.write(frame(200, "{}"));
  c.write(frame(3));
  auto revoke = read_frame(c);
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->first, 4);
  EXPECT_EQ(revoke->second, R"({"error":"agent not in Registered or Degraded state"})");
  EXPECT_TRUE(r.daemon->wait_for_line("unknown control message type msg_type=200", 5s));

  // Retry and register on an agent that was never registered.
  c.write(frame(5));
  auto retry = read_frame(c);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->first, 6);
  EXPECT_EQ(retry->second, R"({"type":"NotFound"})");
  c.write(frame(7, "[1]"));
  auto bad_register = read_frame(c);
  ASSERT_TRUE(bad_register);
  EXPECT_EQ(bad_register->first, 8);
  EXPECT_TRUE(bad_register->second.starts_with(R"({"error":"invalid RegisterAgent payload: )")) << bad_register->second;

  // The largest frame is read and answered; a status body is not read.
  c.write(frame(1, std::string(65535, ' ')));
  auto big = read_frame(c);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->second, unregistered);

  // A zero length and a length over the limit end the connection unanswered.
  for (Bytes bad : {Bytes{0, 0, 0, 0}, Bytes{0x00, 0x01, 0x00, 0x01, 0x01}}) {
    Fd d = connect_to(r.control());
    d.write(bad);
    EXPECT_TRUE(d.closed_by_peer());
  }
  EXPECT_TRUE(r.daemon->wait_for_line("control socket connection error: message too large: 65537 bytes (max 65536)", 5s));

  // The first connection is untouched by the others.
  c.write(frame(1));
  EXPECT_EQ(c.read(want.size()), want);
}

// A verified allowlist that does not parse refuses the registration before
// the authorization server is asked: nothing reaches the relay or the TQS,
// the agent stays unregistered, and the mint-policy retry has no agent to
// make Registered.
TEST(Authenticator, AnUnparseableVerifiedAllowlistRefusesTheRegistration) {
  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  ASSERT_TRUE(r.start_relaying({{"VESK_AS_URL", "https://as.invalid"},
                                {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.invalid"},
                                {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
                                {"VESK_DEV_NO_POLICY", "1"},
                                {"VESK_KEYSTORE_DEV_MODE", "true"},
                                {"VESK_RS_ALLOWLIST_VERIFIED", "{"}}));
  Fd c = connect_to(r.control());
  auto registered = register_agent(c);
  ASSERT_TRUE(registered) << r.daemon->out();
  EXPECT_EQ(registered->first, 8);
  EXPECT_TRUE(registered->second.starts_with(R"({"error":"admin backend error: VESK_RS_ALLOWLIST_VERIFIED: )"))
      << registered->second;
  EXPECT_TRUE(r.daemon->wait_for_line("verified RS allowlist unparseable — refusing to register", 5s));
  EXPECT_EQ(r.fake_as->connections(), 0u);
  c.write(frame(5));
  auto retry = read_frame(c);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->second, R"({"type":"NotFound"})");
  c.write(frame(1));
  auto status = read_frame(c);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->second, R"({"status":"unregistered"})");
  EXPECT_TRUE(tqs.frames().empty());
  r.link.write(frame(34, std::string(4, '\0')));
  EXPECT_EQ(r.daemon->wait_exit(20s), 0);
}

// The status request of a control client, answered within `limit`.
bool status_answered(const std::string& path, std::chrono::milliseconds limit) {
  Fd c = connect_to(path);
  if (!c.ok()) return false;
  c.write(frame(1));
  auto reply = read_frame(c, limit);
  return reply && reply->first == 2;
}

// Out of descriptors (limit 64, flooded with idle clients), the control
// socket pauses its accepts with one warning instead of closing for good,
// and serves a client once the flood ends. Under no limit, the 65th open
// client is closed at once.
TEST(Authenticator, TheControlSocketOutlivesAFloodAndCapsItsConnections) {
  {
    Running r;
    r.max_open_files = 64;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.serving());
    test_support::Flood flood;
    ASSERT_TRUE(flood.until_paused(*r.daemon, r.control(), "control socket accept paused: Too many open files"))
        << r.daemon->out();
    std::this_thread::sleep_for(500ms);  // several retries fail meanwhile
    // Many attempts failed meanwhile, told once.
    EXPECT_EQ(test_support::count_lines(*r.daemon, "control socket accept paused"), 1u);
    flood.release();
    const auto released = std::chrono::steady_clock::now();
    EXPECT_TRUE(status_answered(r.control(), 30000ms));
    // Served once descriptors free up: at once on a quiet machine; 30 s is a
    // liveness bound (a listener that gave up never serves).
    EXPECT_LT(std::chrono::steady_clock::now() - released, 30s);
    EXPECT_TRUE(r.daemon->wait_for_line("control socket accepting again", 30s));
      EXPECT_EQ(test_support::count_lines(*r.daemon, "control socket accept error"), 0u);
  }
  {
    Running r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.serving());
    std::vector<Fd> held;
    for (int i = 0; i < 64; ++i) {
      held.push_back(connect_to(r.control()));
      held.back().write(frame(1));
      ASSERT_TRUE(read_frame(held.back())) << i;  // admitted and served
    }
    Fd over = connect_to(r.control());
    EXPECT_TRUE(over.closed_by_peer());
    EXPECT_TRUE(r.daemon->wait_for_line("control socket connection refused: connection limit reached limit=64", 5s));
    // Once a held client has gone (its end seen by the daemon), a slot is free.
    held.pop_back();
    bool served = false;
    for (int i = 0; i < 25 && !served; ++i) {
      std::this_thread::sleep_for(200ms);
      served = status_answered(r.control(), 5000ms);
    }
    EXPECT_TRUE(served);
  }
}

TEST(Authenticator, AControlClientOfAnotherUidReadsNothing) {
  Running r;
  const std::uint32_t expected = ::geteuid() == 65534 ? 65533 : 65534;
  ASSERT_TRUE(r.start({{"VESK_AUTH_CONTROL_PEER_UID", std::to_string(expected)}}));
  ASSERT_TRUE(r.serving());
  Fd c = connect_to(r.control());
  ASSERT_TRUE(c.ok());
  c.write(frame(1));
  EXPECT_TRUE(c.closed_by_peer());
  const std::string reason = "peer UID " + std::to_string(::geteuid()) +
                             " does not match the expected control-plane UID " + std::to_string(expected);
  EXPECT_TRUE(r.daemon->wait_for_line("control socket connection REJECTED (peer auth failed)", 5s));
  EXPECT_TRUE(r.daemon->wait_for_line(reason, 1s)) << r.daemon->out();
  EXPECT_TRUE(r.daemon->wait_for_line("event=auth.control_socket.peer_rejected", 1s));
}

}  // namespace authenticator_test

namespace authenticator_test {

std::string random_uuid() {
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  unsigned char b[16];
  urandom.read(reinterpret_cast<char*>(b), 16);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string run_shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  return out;
}

std::string field_of(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = json.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  return json.substr(start, json.find('"', start) - start);
}

// File mode on the kernel keyring: an identity key minted through the
// control socket survives a restart, and the restarted daemon resumes the
// agent as far as its stores allow.
TEST(Authenticator, AFileModeKeySurvivesARestartAndRecoveryDegrades) {
  const std::string uuid = random_uuid();
  struct EntryCleanup {
    std::string user;
    ~EntryCleanup() { (void)vesk_keyring::remove_entry("vesk-keystore", user); }
  } cleanup{uuid};
  SocketRoot keys_root;
  ASSERT_TRUE(keys_root.ok());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VESK_KEYSTORE_MODE", "file"}, {"VESK_KEYSTORE_DIR", keys_root.path()}, {"VESK_AUTH_UUID", uuid}};

  std::string public_hex;
  {
    Running r;
    ASSERT_TRUE(r.start(env));
    ASSERT_TRUE(r.serving());
    Fd c = connect_to(r.control());
    c.write(frame(12, R"({"agent_id":")" + uuid + R"("})"));
    auto prepared = read_frame(c);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->first, 13);
    public_hex = field_of(prepared->second, "agent_public_key");
    ASSERT_EQ(public_hex.size(), 64u) << prepared->second;
    r.link.write(frame(34, std::string(4, '\0')));
    EXPECT_EQ(r.daemon->wait_exit(20s), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat((keys_root / uuid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((keys_root / (uuid + "/" + uuid + ".vsik")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Running r;
  ASSERT_TRUE(r.start(env));
  ASSERT_TRUE(r.serving());
  EXPECT_TRUE(r.daemon->wait_for_line("startup recovery: IK_i found but no session context persisted", 5s));
  EXPECT_TRUE(r.daemon->wait_for_line("startup recovery: AgentState→Degraded", 5s));
  Fd c = connect_to(r.control());
  c.write(frame(1));
  auto status = read_frame(c);
  ASSERT_TRUE(status);
  Bytes pub_bytes;
  for (std::size_t i = 0; i < 64; i += 2) pub_bytes.push_back(static_cast<std::uint8_t>(std::stoi(public_hex.substr(i, 2), nullptr, 16)));
  const auto digest = brelk::sha256(std::span<const std::uint8_t>(pub_bytes));
  EXPECT_EQ(status->second, R"({"status":"degraded","record":{"agent_instance_id":"agent-dir-1","client_id":")" + uuid +
                                R"(","ik_fingerprint":")" + brelk::codec::hex_encode(std::span<const std::uint8_t>(digest)) +
                                R"(","trust_level":"Enrolled","scope_ceiling":null,"session_id":""},"reason":"no persisted session context"})");
  // The same slot is reused, never minted again.
  c.write(frame(12, R"({"agent_id":")" + uuid + R"("})"));
  auto again = read_frame(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(field_of(again->second, "agent_public_key"), public_hex);
}

// File mode end to end across restarts: a registration relayed through the
// supervisor stand-in to the fake AS keeps its records sealed under the
// keyring-held UAK; a restart hands the same session over again and comes
// back registered; after a revoke, a restart leaves the agent Degraded,
// hands nothing over and never renews it. The agent's key id is either the
// auth UUID or one seeded through VESK_AGENT_REX3DH_SEED_KEY_ID.
class FileModeRegistration : public ::testing::TestWithParam<bool> {};

TEST_P(FileModeRegistration, ComesBackRegisteredUntilRevoked) {
  if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0) < 0)
    GTEST_SKIP() << "kernel user keyring not usable here: file mode keeps its UAK there";
  const std::string uuid = random_uuid();
  struct EntryCleanup {
    std::string user;
    ~EntryCleanup() { (void)vesk_keyring::remove_entry("vesk-keystore", user); }
  } cleanup{uuid};
  SocketRoot keys_root;
  ASSERT_TRUE(keys_root.ok());
  const bool seeded = GetParam();
  const std::string key_id = seeded ? "seeded-agent-key-7" : uuid;
  const std::filesystem::path keys = keys_root / uuid;
  std::vector<std::pair<std::string, std::string>> env = {
      {"VESK_KEYSTORE_MODE", "file"},
      {"VESK_KEYSTORE_DIR", keys_root.path()},
      {"VESK_AUTH_UUID", uuid},
      {"VESK_AS_URL", "https://as.invalid"},
      {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.invalid"},
      {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
      {"VESK_DEV_NO_POLICY", "1"},
      {"VESK_ENABLE_CIBA", "1"},
      {"VESK_CIBA_MANUAL_RELAY", "1"}};
  if (seeded) env.emplace_back("VESK_AGENT_REX3DH_SEED_KEY_ID", " " + key_id + " ");
  constexpr const char* kUser = "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a";
  auto status_of = [](Running& r) {
    Fd c = connect_to(r.control());
    c.write(frame(1));
    auto reply = read_frame(c);
    return reply ? reply->second : std::string("<no reply>");
  };
  auto stop = [](Running& r) {
    r.link.write(frame(34, std::string(4, '\0')));
    return r.daemon->wait_exit(20s);
  };

  Bytes handed_over;
  {
    Running r;
    test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
    ASSERT_TRUE(r.start_relaying(env));
    Fd c = connect_to(r.control());
    const std::string hash_hex(64, 'a');
    c.write(frame(12, R"({"agent_id":")" + key_id + R"(","enroll_pop":{"id_token_hash_hex":")" + hash_hex +
                          R"(","agent_class":"c","hostname":"h","org_id":"o"}})"));
    auto prepared = read_frame(c);
    ASSERT_TRUE(prepared);
    ASSERT_EQ(prepared->first, 13) << prepared->second;
    // The proof over hash ‖ "c" ‖ "h" ‖ "o" (each behind its u16 length)
    // verifies under the returned key with @noble/curves; a changed
    // transcript does not.
    const auto reply = nlohmann::json::parse(prepared->second);
    const std::string transcript = hash_hex + "000163000168" + "00016f";
    nlohmann::json checks = {{"verify", nlohmann::json::array()}};
    for (const std::string& msg : {transcript, hash_hex + "000163000168" + "000170"})
      checks["verify"].push_back({{"label", "brelk-vesk-enroll-pop-v1"},
                                  {"pub", reply.value("agent_public_key", "")},
                                  {"msg", msg},
                                  {"sig", reply.value("pop_signature", "")}});
    EXPECT_EQ(brelk_test::run_peer("node", "ristretto.mjs", checks)["verified"], nlohmann::json::array({true, false}))
        << prepared->second;
    const std::string token =
        brelk::codec::base64url_encode(std::span<const std::uint8_t>(as_client_test::org_token().encode()));
    c.write(frame(7, R"({"agent_class":"coder","subject_user_id":")" + std::string(kUser) +
                         R"(","prepared_agent_id":")" + key_id + R"(","org_token":")" + token + R"("})"));
    auto registered = read_frame(c, 30000ms);
    ASSERT_TRUE(registered) << r.daemon->out();
    EXPECT_EQ(registered->first, 8);
    EXPECT_NE(registered->second.find(R"("session_id":"sess-1")"), std::string::npos) << registered->second;
    auto frames = tqs.wait_frames(3);
    ASSERT_GE(frames.size(), 3u) << r.daemon->out();
    EXPECT_EQ(frames[0].type, 16);
    EXPECT_EQ(frames[1].type, 87);
    EXPECT_EQ(frames[2].type, 20);
    handed_over = frames[0].payload;
    if (!seeded) {
      // A token, then a held CIBA request approved and one denied without
      // a reason, all on the one TQS connection.
      c.write(frame(10, R"({"audience":"rs1"})"));
      auto token = read_frame(c);
      ASSERT_TRUE(token);
      EXPECT_EQ(token->first, 11);
      EXPECT_NE(token->second.find(R"("token_b64":"q80=")"), std::string::npos) << token->second;
      frames = tqs.wait_frames(4);
      ASSERT_GE(frames.size(), 4u);
      EXPECT_EQ(frames[3].type, 33);
      const std::string digest = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
      for (const auto& [pending_id, decision] :
           {std::pair<std::string, std::string>{"p-1", R"("approve":true)"}, {"p-2", R"("approve":false,"reason":"")"}}) {
        ASSERT_TRUE(tqs.send_json(R"({"type":"CibaRequest","pending_id":")" + pending_id +
                                  R"(","agent_instance_id":"agent-dir-1","session_id":7,"tool":"mail","action":"send",)"
                                  R"("resource":"inbox","purpose":"reply","org_id":"o-1","txn_id":"t",)"
                                  R"("approval_context_digest":")" + digest + R"("})"));
        bool held = false;
        for (int i = 0; i < 400 && !held; ++i) {
          c.write(frame(14));
          auto polled = read_frame(c);
          ASSERT_TRUE(polled);
          held = polled->second.find(pending_id) != std::string::npos;
          if (!held) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(held) << r.daemon->out();
        c.write(frame(16, R"({"pending_id":")" + pending_id + R"(",)" + decision + "}"));
        auto answered = read_frame(c);
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->second, R"({"ok":true})");
      }
      frames = tqs.wait_frames(6);
      ASSERT_GE(frames.size(), 6u);
      ASSERT_EQ(frames[4].type, 25);
      const Bytes& approval = frames[4].payload;
      std::string lower = digest;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(std::string(approval.begin(), approval.end()).find(std::string("\0\x40", 2) + lower), std::string::npos);
      ASSERT_GE(approval.size(), 16u);
      auto be64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | approval[at + i];
        return v;
      };
      EXPECT_EQ(be64(approval.size() - 8) - be64(approval.size() - 16), 120u);
      EXPECT_EQ(frames[5].type, 26);
      EXPECT_NE(std::string(frames[5].payload.begin(), frames[5].payload.end())
                    .find(std::string("\0\x0d", 2) + "user_rejected"),
                std::string::npos);
    }
    ASSERT_EQ(stop(r), 0);
  }

  // Nothing in the key directory shows the session in the clear; all 0600.
  std::size_t records = 0;
  for (const auto& entry : std::filesystem::directory_iterator(keys)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text.find("sess-1"), std::string::npos) << entry.path();
    if (entry.path().extension() == ".vsrb") ++records;
  }
  EXPECT_EQ(records, 3u);
  // python3-cryptography opens the session context with the UAK as `keyctl
  // print` shows it: the very bytes handed to the TQS.
  const std::string ctx_file = (keys / (key_id + "-session-ctx.vsrb")).string();
  std::string uak = run_shell("keyctl print $(keyctl search @u user 'vesk-keystore:" + uuid + "')");
  if (!uak.empty() && uak.back() == '\n') uak.pop_back();
  if (uak.size() == 64) {
    const std::string opened =
        run_shell("python3 " BRELK_SOURCE_DIR "/tests/peers/unwrap_key_file.py '" + ctx_file + "' " + uak);
    EXPECT_EQ(opened, "01 " + as_client_test::hex(handed_over) + "\n");
  } else {
    ADD_FAILURE() << "keyctl print gave no UAK: " << uak;
  }

  {
    Running r;
    test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
    ASSERT_TRUE(r.start(env));
    ASSERT_TRUE(r.serving());
    // The same session handed over, then the destination and mint policies.
    auto frames = tqs.wait_frames(3);
    ASSERT_GE(frames.size(), 3u) << r.daemon->out();
    EXPECT_EQ(frames[0].type, 16);
    EXPECT_EQ(frames[0].payload, handed_over);
    EXPECT_EQ(frames[1].type, 87);
    EXPECT_EQ(frames[2].type, 20);
    if (seeded) {
      EXPECT_TRUE(r.daemon->wait_for_line("startup recovery: IK_i found under the seeded key id", 1s));
    }
    const std::string status = status_of(r);
    EXPECT_EQ(status.rfind(R"({"status":"registered","record":{"agent_instance_id":"agent-dir-1","client_id":")" + key_id,
                           0),
              0u)
        << status;
    EXPECT_NE(status.find(R"("session_id":"sess-1")"), std::string::npos) << status;

    Fd c = connect_to(r.control());
    c.write(frame(3));
    auto revoked = read_frame(c);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->second, R"({"ok":true,"drain_confirmed":true})");
    // The TQS is told to suspend the agent's session; a second revoke is
    // refused.
    frames = tqs.wait_frames(4);
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[3].type, 23);
    EXPECT_NE(std::string(frames[3].payload.begin(), frames[3].payload.end()).find("suspended-by-authenticator"),
              std::string::npos);
    c.write(frame(3));
    auto again = read_frame(c);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->second, R"({"error":"agent not in Registered or Degraded state"})");
    ASSERT_EQ(stop(r), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(ctx_file));
  {
    Running r;
    test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
    // A renewal loop that ticks every second finds no key to renew.
    auto renewing = env;
    renewing.emplace_back("VESK_AGENT_REX3DH_KID", "00112233445566778899aabbccddeeff");
    renewing.emplace_back("VESK_RENEWAL_INTERVAL_SECS", "1");
    ASSERT_TRUE(r.start(renewing));
    ASSERT_TRUE(r.serving());
    EXPECT_TRUE(r.daemon->wait_for_line("startup recovery: IK_i found but no session context persisted", 5s));
    EXPECT_TRUE(r.daemon->wait_for_line("renewal tick skipped: no registered IK_i yet", 20s)) << r.daemon->out();
    EXPECT_FALSE(r.daemon->wait_for_line("renewal tick failed", 10ms));
    EXPECT_FALSE(r.daemon->wait_for_line("seeded renewal cell", 10ms));
    const std::string status = status_of(r);
    EXPECT_EQ(status.rfind(R"({"status":"degraded")", 0), 0u) << status;
    EXPECT_NE(status.find(R"("reason":"no persisted session context")"), std::string::npos) << status;
    EXPECT_TRUE(tqs.frames().empty());
    EXPECT_EQ(stop(r), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Authenticator, FileModeRegistration, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnderASeededKeyId" : "UnderTheAuthUuid"; });

// What the file-mode registration tests below share: a keyring-held UAK
// for a fresh auth UUID (removed at the end), the settings of a
// registration-enabled daemon relaying to the fake AS, and the control
// exchanges they make.
struct FileModeAgent {
  std::string uuid = random_uuid();
  struct EntryCleanup {
    std::string user;
    ~EntryCleanup() { (void)vesk_keyring::remove_entry("vesk-keystore", user); }
  } cleanup{uuid};
  SocketRoot keys_root;
  std::filesystem::path keys() const { return keys_root / uuid; }
  // The key directory's names, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(keys())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"VESK_KEYSTORE_MODE", "file"},
            {"VESK_KEYSTORE_DIR", keys_root.path()},
            {"VESK_AUTH_UUID", uuid},
            {"VESK_AS_URL", "https://as.invalid"},
            {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.invalid"},
            {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
            {"VESK_DEV_NO_POLICY", "1"}};
  }
  // Prepares the key `key_id` and registers the agent under it; the
  // register reply's body.
  static std::string prepare_and_register(Fd& c, const std::string& key_id) {
    c.write(frame(12, R"({"agent_id":")" + key_id + R"("})"));
    auto prepared = read_frame(c);
    if (!prepared || prepared->first != 13) return "<prepare failed>";
    const std::string token =
        brelk::codec::base64url_encode(std::span<const std::uint8_t>(as_client_test::org_token().encode()));
    c.write(frame(7, R"({"agent_class":"coder","subject_user_id":"5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a",)"
                     R"("prepared_agent_id":")" + key_id + R"(","org_token":")" + token + R"("})"));
    auto registered = read_frame(c, 30000ms);
    return registered ? registered->second : std::string("<no reply>");
  }
  // Over a new control connection `c`, the agent prepared and registered
  // under its auth UUID's own key, answered Enrolled.
  ::testing::AssertionResult registered(Running& r, Fd& c) const {
    c = connect_to(r.control());
    const std::string reply = prepare_and_register(c, uuid);
    if (reply.find(R"("type":"Enrolled")") == std::string::npos)
      return ::testing::AssertionFailure() << reply << r.daemon->out();
    return ::testing::AssertionSuccess();
  }
  static std::string ask(Running& r, std::uint8_t type, const std::string& body = {},
                         std::chrono::milliseconds limit = 10000ms) {
    Fd c = connect_to(r.control());
    c.write(frame(type, body));
    auto reply = read_frame(c, limit);
    return reply ? reply->second : std::string("<no reply>");
  }
  static int stop(Running& r) {
    r.link.write(frame(34, std::string(4, '\0')));
    return r.daemon->wait_exit(20s).value_or(-1);
  }
  std::vector<std::string> stored_session_contexts() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(keys()))
      if (e.path().filename().string().ends_with("-session-ctx.vsrb")) out.push_back(e.path().filename().string());
    return out;
  }
};

// Registered under the auth UUID's key, then again under a second key, then
// revoked: no stored session of the agent is left, so the next start hands
// nothing to the TQS and reports no registered agent. The replaced key's
// context is gone as soon as the second registration commits.
TEST(Authenticator, ARevokeAfterReRegisteringUnderANewKeyOutlivesARestart) {
  if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0) < 0)
    GTEST_SKIP() << "kernel user keyring not usable here: file mode keeps its UAK there";
  FileModeAgent agent;
  ASSERT_TRUE(agent.keys_root.ok());
  {
    Running r;
    test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
    ASSERT_TRUE(r.start_relaying(agent.env()));
    Fd c;
    EXPECT_TRUE(agent.registered(r, c));
    EXPECT_EQ(agent.stored_session_contexts(), std::vector<std::string>{agent.uuid + "-session-ctx.vsrb"});
    const std::string second = FileModeAgent::prepare_and_register(c, "second-key-2");
    EXPECT_NE(second.find(R"("client_id":"second-key-2")"), std::string::npos) << second << r.daemon->out();
    EXPECT_EQ(agent.stored_session_contexts(), std::vector<std::string>{"second-key-2-session-ctx.vsrb"});
    EXPECT_EQ(FileModeAgent::ask(r, 3), R"({"ok":true,"drain_confirmed":true})");
    EXPECT_TRUE(agent.stored_session_contexts().empty());
    ASSERT_EQ(FileModeAgent::stop(r), 0);
  }
  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  ASSERT_TRUE(r.start(agent.env()));
  ASSERT_TRUE(r.serving());
  EXPECT_TRUE(r.daemon->wait_for_line("startup recovery: IK_i found but no session context persisted", 5s))
      << r.daemon->out();
  const std::string status = FileModeAgent::ask(r, 1);
  EXPECT_EQ(status.rfind(R"({"status":"degraded")", 0), 0u) << status;
  EXPECT_NE(status.find(R"("reason":"no persisted session context")"), std::string::npos) << status;
  EXPECT_TRUE(tqs.frames().empty());
  EXPECT_EQ(FileModeAgent::stop(r), 0);
}

// A registration whose session context cannot be stored (a directory holds
// the record's place) fails after the TQS has the session. It takes the
// session back (suspended at the TQS, its key off the renewal loop) and
// leaves the agent Degraded, so the revoke that follows is accepted, and
// from then on nothing is renewed and no token is minted.
TEST(Authenticator, ARegistrationFailingAfterItsHandOverLeavesNothingAfterARevoke) {
  if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0) < 0)
    GTEST_SKIP() << "kernel user keyring not usable here: file mode keeps its UAK there";
  FileModeAgent agent;
  ASSERT_TRUE(agent.keys_root.ok());
  auto env = agent.env();
  env.emplace_back("VESK_AGENT_REX3DH_KID", "00112233445566778899aabbccddeeff");
  env.emplace_back("VESK_RENEWAL_INTERVAL_SECS", "1");
  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  ASSERT_TRUE(r.start_relaying(env));
  std::filesystem::create_directories(agent.keys() / (agent.uuid + "-session-ctx.vsrb") / "held");
  Fd c = connect_to(r.control());
  EXPECT_EQ(FileModeAgent::prepare_and_register(c, agent.uuid),
            R"({"error":"admin backend error: session context persistence failed for )" + agent.uuid +
                R"x(: io: Is a directory (os error 21)"})x");
  const std::string status = FileModeAgent::ask(r, 1);
  EXPECT_EQ(status.rfind(R"({"status":"degraded")", 0), 0u) << status;
  EXPECT_NE(status.find(R"("reason":"registration failed after its session was handed to the TQS (session context )"
                        R"(persistence failed for )" + agent.uuid),
            std::string::npos)
      << status;
  // The hand-over, then the suspend that withdraws it.
  auto frames = tqs.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u) << r.daemon->out();
  EXPECT_EQ(frames[0].type, 16);
  EXPECT_EQ(frames[1].type, 23);

  // The place cleared, the revoke is answered in full.
  std::filesystem::remove_all(agent.keys() / (agent.uuid + "-session-ctx.vsrb"));
  EXPECT_EQ(FileModeAgent::ask(r, 3), R"({"ok":true,"drain_confirmed":true})");
  // The renewal loop, ticking every second, finds no key to renew.
  const std::size_t skipped = test_support::count_lines(*r.daemon, "renewal tick skipped: no registered IK_i yet");
  EXPECT_TRUE(test_support::wait_for_count(*r.daemon, "renewal tick skipped: no registered IK_i yet", skipped + 2, 20s))
      << r.daemon->out();
  const std::string token = FileModeAgent::ask(r, 10, R"({"audience":"rs1"})");
  EXPECT_EQ(token, R"({"error_code":"0x000B","error_message":"NotEnrolled","details":"agent is Revoked: )"
                   R"(admin-revoked-via-control-socket"})");
  frames = tqs.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].type, 23);
  EXPECT_EQ(FileModeAgent::stop(r), 0);
}

// A policy decision stored before its ceiling's form was checked, whose
// ceiling states a limit in a form its readers take for none (a list member
// in another form, or a ceiling that is no object at all): recovery does not
// push it (the JIT would mint with no ceiling) but leaves the agent
// Degraded, naming why, and a retried push refuses it alike.
TEST(Authenticator, ARecoveredDecisionWhoseCeilingIsNoLimitIsNotPushed) {
  if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0) < 0)
    GTEST_SKIP() << "kernel user keyring not usable here: file mode keeps its UAK there";
  const std::string uuid = random_uuid();
  struct EntryCleanup {
    std::string user;
    ~EntryCleanup() { (void)vesk_keyring::remove_entry("vesk-keystore", user); }
  } cleanup{uuid};
  SocketRoot keys_root;
  ASSERT_TRUE(keys_root.ok());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VESK_KEYSTORE_MODE", "file"},
      {"VESK_KEYSTORE_DIR", keys_root.path()},
      {"VESK_AUTH_UUID", uuid},
      {"VESK_AS_URL", "https://as.invalid"},
      {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.invalid"},
      {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
      {"VESK_DEV_NO_POLICY", "1"}};
  constexpr const char* kUser = "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a";
  {
    Running r;
    test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
    ASSERT_TRUE(r.start_relaying(env));
    Fd c = connect_to(r.control());
    c.write(frame(12, R"({"agent_id":")" + uuid + R"("})"));
    auto prepared = read_frame(c);
    ASSERT_TRUE(prepared);
    ASSERT_EQ(prepared->first, 13) << prepared->second;
    const std::string token =
        brelk::codec::base64url_encode(std::span<const std::uint8_t>(as_client_test::org_token().encode()));
    c.write(frame(7, R"({"agent_class":"coder","subject_user_id":")" + std::string(kUser) +
                         R"(","prepared_agent_id":")" + uuid + R"(","org_token":")" + token + R"("})"));
    auto registered = read_frame(c, 30000ms);
    ASSERT_TRUE(registered) << r.daemon->out();
    ASSERT_NE(registered->second.find(R"("session_id":"sess-1")"), std::string::npos) << registered->second;
    r.link.write(frame(34, std::string(4, '\0')));
    ASSERT_EQ(r.daemon->wait_exit(20s), 0);
  }
  namespace fs_store = vesk_keystore::file_store;
  using vesk_keystore::KeyPurpose;
  const std::string shape = "scope_ceiling has unexpected shape (expected null or object), not a JSON ";
  const std::pair<const char*, std::string> ceilings[] = {
      {R"({"actions":[]})", "scope_ceiling.actions lists no action"},
      {R"({"actions":["read"],"idp_binding_requirement":"OIDC"})", "scope_ceiling.idp_binding_requirement"},
      // A ceiling of every other JSON kind reads downstream as no ceiling.
      {R"(["read"])", shape + "array"},
      {R"([{"actions":["read"]}])", shape + "array"},
      {R"("read")", shape + "string"},
      {"true", shape + "boolean"},
      {"7", shape + "number"},
  };
  for (const auto& [ceiling, refusal] : ceilings) {
    SCOPED_TRACE(ceiling);
    // The stored decision rewritten as an older build could have stored it.
    auto files = fs_store::WrappedFileKeyStore::with_keyring_entry(keys_root / uuid, "vesk-keystore", uuid);
    ASSERT_TRUE(files) << files.error().message();
    auto records = std::make_shared<fs_store::SealedRecordStore>(*files);
    const std::string policy_id = vesk_auth::metadata_persistence::policy_key_id(uuid);
    auto stored = test_support::run(records->load_key(policy_id, KeyPurpose::PolicyMetadata));
    ASSERT_TRUE(stored) << stored.error().message();
    auto decision = vesk_trust::read_policy_decision(stored->view());
    ASSERT_TRUE(decision);
    decision->scope_ceiling = vesk_json::Value::parse(ceiling);
    auto rewritten = vesk_trust::write_policy_decision(*decision);
    ASSERT_TRUE(rewritten);
    ASSERT_TRUE(test_support::run(
        records->store_key(policy_id, KeyPurpose::PolicyMetadata, brelk::SecretBytes::from_string(*rewritten))));

    Running r;
    test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
    ASSERT_TRUE(r.start(env));
    ASSERT_TRUE(r.serving());
    ASSERT_TRUE(r.daemon->wait_for_line("startup recovery: AgentState→Degraded (policy metadata refused)", 20s))
        << r.daemon->out();
    Fd c = connect_to(r.control());
    c.write(frame(1));
    auto status = read_frame(c);
    ASSERT_TRUE(status);
    EXPECT_NE(status->second.find(R"("status":"degraded")"), std::string::npos) << status->second;
    EXPECT_NE(status->second.find(R"("reason":"recovered policy decision refused: )" + refusal), std::string::npos)
        << status->second;
    // A retry of the push refuses the same decision and leaves it Degraded.
    c.write(frame(5));
    auto retry = read_frame(c);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->first, 6);
    EXPECT_NE(retry->second.find(R"("type":"StillDegraded")"), std::string::npos) << retry->second;
    EXPECT_NE(retry->second.find("recovered policy decision refused: " + refusal), std::string::npos)
        << retry->second;
    // The session went back to the TQS; no destination or mint policy did.
    for (const auto& f : tqs.frames()) EXPECT_TRUE(f.type != 87 && f.type != 20) << int(f.type);
    r.link.write(frame(34, std::string(4, '\0')));
    ASSERT_EQ(r.daemon->wait_exit(20s), 0);
  }
}

// A registration whose agent class's scope ceiling, as the operator's policy
// bundle gives it, is neither an object nor null: the JIT would read it as
// no ceiling at all (every action, no identity binding), so it is refused
// in the token request's words before the authorization server is asked;
// a class with an object ceiling registers.
TEST(Authenticator, ARegistrationRefusesACeilingThatIsNoObject) {
  SocketRoot files;
  ASSERT_TRUE(files.ok());
  constexpr const char* kUser = "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a";
  const std::pair<std::string, std::string> classes[] = {
      {"list", R"(["read"])"},      {"limits", R"([{"actions":["read"]}])"}, {"text", R"("read")"},
      {"flag", "true"},             {"count", "7"},                         {"object", R"({"actions":["read"]})"},
  };
  nlohmann::json input = {{"version", 1}, {"agent_classes", nlohmann::json::array()},
                          {"users", {{{"user_id", kUser}, {"grade_level", 5}}}}};
  for (const auto& [name, ceiling] : classes)
    input["agent_classes"].push_back({{"class_name", name}, {"min_grade_level", 1}, {"scope_ceiling_json", ceiling}});
  std::ofstream(files / "export.json") << input.dump();
  const auto built = e2e::run(e2e::manager_bin(), {"policy-bundle", "--input", files / "export.json", "--out",
                                                   files / "bundle", "--unsigned", "--created-at", "0"});
  ASSERT_EQ(built.status, 0) << built.err;

  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  ASSERT_TRUE(r.start_relaying({{"VESK_AS_URL", "https://as.invalid"},
                                {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.invalid"},
                                {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
                                {"VESK_KEYSTORE_DEV_MODE", "1"},
                                {"VESK_DEV_NO_POLICY", "1"},
                                {"VESK_POLICY_BUNDLE_PATH", files / "bundle"}}));
  ASSERT_TRUE(r.daemon->wait_for_line("policy bundle loaded, Cedar engine ACTIVE", 5s)) << r.daemon->out();
  const std::string token =
      brelk::codec::base64url_encode(std::span<const std::uint8_t>(as_client_test::org_token().encode()));
  Fd c = connect_to(r.control());
  auto register_class = [&](const std::string& name) {
    c.write(frame(7, R"({"agent_class":")" + name + R"(","subject_user_id":")" + kUser + R"(","org_token":")" +
                         token + R"("})"));
    auto reply = read_frame(c, 30000ms);
    return reply ? reply->second : std::string("<no reply>");
  };
  const std::string refused = R"({"error":"admin request invalid: scope_ceiling has unexpected shape (expected null )"
                              R"(or object), not a JSON )";
  const std::string fix = R"( — correct the agent class's scope_ceiling"})";
  EXPECT_EQ(register_class("list"), refused + "array" + fix);
  EXPECT_EQ(register_class("limits"), refused + "array" + fix);
  EXPECT_EQ(register_class("text"), refused + "string" + fix);
  EXPECT_EQ(register_class("flag"), refused + "boolean" + fix);
  EXPECT_EQ(register_class("count"), refused + "number" + fix);
  EXPECT_TRUE(r.fake_as->requests().empty());
  EXPECT_TRUE(tqs.frames().empty());
  const std::string status = [&] {
    Fd s = connect_to(r.control());
    s.write(frame(1));
    auto reply = read_frame(s);
    return reply ? reply->second : std::string();
  }();
  EXPECT_EQ(status, R"({"status":"unregistered"})");
  const std::string registered = register_class("object");
  EXPECT_NE(registered.find(R"("type":"Enrolled")"), std::string::npos) << registered << r.daemon->out();
  r.link.write(frame(34, std::string(4, '\0')));
  EXPECT_EQ(r.daemon->wait_exit(20s), 0);
}

// The authenticator in production mode as a host runs it: hardening
// enforced under a principal of its own (nobody here, the test being root),
// its sockets and key directory in a directory of that principal's, the
// supervisor stand-in's socket open to it, and a TQS stand-in that listens
// as that principal (the daemon hands sessions only to its own uid).
struct ProductionAgent {
  static constexpr std::uint32_t kNobody = 65534;
  SocketRoot root;
  std::string dir;
  std::string uuid = random_uuid();
  Fd supervisor_listener;
  std::optional<Daemon> daemon;
  Fd link;

  ProductionAgent() {
    if (!root.ok()) return;
    dir = root.mkdir("agent", 0700);
    if (::chown(dir.c_str(), kNobody, kNobody) != 0) dir.clear();
  }
  ~ProductionAgent() {
    daemon.reset();
    const std::string user = uuid;
    (void)test_support::wait_child(test_support::spawn_as_uid(kNobody, [&] {
      (void)vesk_keyring::remove_entry("vesk-keystore", user);
      return 0;
    }));
  }
  std::filesystem::path keys() const { return std::filesystem::path(dir) / "keys" / uuid; }
  std::string control() const { return dir + "/auth-control.sock"; }
  // A TQS stand-in listening as the agent's principal.
  std::unique_ptr<test_support::AutoTqs> tqs() const {
    if (::seteuid(kNobody) != 0) return nullptr;
    auto t = std::make_unique<test_support::AutoTqs>(dir + "/auth-tqs.sock");
    if (::seteuid(0) != 0) std::abort();
    return t;
  }
  // Starts the daemon with `extra` settings and answers its hello.
  ::testing::AssertionResult start(std::vector<std::pair<std::string, std::string>> extra) {
    if (dir.empty()) return ::testing::AssertionFailure() << "no directory for the agent's principal";
    const std::string sup = dir + "/supervisor.sock";
    supervisor_listener = listen_at(sup);
    ::chmod(sup.c_str(), 0666);
    ProcessOptions o;
    o.argv0 = "vesk-authenticator";
    o.uid = kNobody;
    o.env = {{"VESK_AGENT_CLASS", "coder"},
             {"VESK_ORG_ID", "6f1c2a54-96a1-4d0e-9a35-0a6a3b7f4e21"},
             {"VESK_AGENT_INSTANCE_ID", "agent-dir-1"},
             {"VESK_AUTH_UUID", uuid},
             {"VESK_PRODUCTION_MODE", "1"},
             {"VESK_AGENT_EXPECTED_UID", std::to_string(kNobody)},
             {"VESK_SHARED_INFRA_UIDS", "0"},
             {"VESK_AGENT_NS_ISOLATION", "mnt,ipc"},
             {"VESK_AUTH_CONTROL_PEER_UID", "0"},
             {"VESK_AUTH_SUPERVISOR_SOCK", sup},
             {"VESK_AUTH_CONTROL_SOCK", control()},
             {"VESK_TQS_SOCKET_DIR", dir},
             {"VESK_KEYSTORE_MODE", "file"},
             {"VESK_KEYSTORE_DIR", dir + "/keys"},
             {"VESK_LOG", "debug"}};
    for (auto& e : extra) o.set(e.first, e.second);
    o.unset = {"VESK_AS_URL", "VESK_PINNED_IK_SP_HEX", "VESK_ALLOW_UNHARDENED_DEV", "VESK_DEV_NO_POLICY",
               "VESK_POLICY_BUNDLE_PATH", "VESK_POLICY_VERIFY_KEY_HEX", "VESK_AUTH_EIB_SOCK",
               "VESK_REQUIRED_ISOLATION_POSTURE", "VESK_SHARED_INFRA_NS_PID", "VESK_SHARED_INFRA_NS_MNT",
               "VESK_SHARED_INFRA_NS_IPC", "VESK_KEYSTORE_DEV_MODE"};
    daemon.emplace(e2e::manager_bin(), std::vector<std::string>{}, o);
    link = accept_from(supervisor_listener);
    if (!link.ok()) return ::testing::AssertionFailure() << "no supervisor connection\n" << daemon->out();
    if (link.read(kAuthenticatorHello.size()) != kAuthenticatorHello)
      return ::testing::AssertionFailure() << "unexpected hello";
    link.write(hello_as(1));
    return ::testing::AssertionSuccess();
  }
};

// In production mode no decision comes from the development stub or from a
// bundle nobody signed. An agent whose stored policy decision is missing
// is not re-evaluated by the stub when the daemon has no policy engine: it
// is left Degraded, the reason naming why and that it must register again,
// and no decision is stored or pushed. And an unsigned bundle refuses the
// start though registration is off.
TEST(Authenticator, ProductionTakesNoDecisionFromTheStubOrAnUnsignedBundle) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the daemon under a principal of its own needs root";
  ProductionAgent agent;
  ASSERT_FALSE(agent.dir.empty());
  // What a registration in an earlier run left, less its policy decision:
  // the identity key, the identity record and the session context, sealed
  // under the principal's keyring-held UAK.
  const std::string keys = agent.keys().string();
  const std::string uuid = agent.uuid;
  const int made = test_support::wait_child(test_support::spawn_as_uid(ProductionAgent::kNobody, [&] {
    namespace fs_store = vesk_keystore::file_store;
    using vesk_keystore::KeyPurpose;
    if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0) < 0) return 3;
    auto files = fs_store::WrappedFileKeyStore::with_keyring_entry(keys, "vesk-keystore", uuid);
    if (!files) return 4;
    if (!(*files)->write_wrapped(uuid, qk_crypto_signcrypt::ristretto::Keypair::generate())) return 5;
    const std::string identity = vesk_auth::metadata_persistence::IdentityMetadata{
        "coder", "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a"}.to_json();
    if (!(*files)->write_record(vesk_auth::metadata_persistence::identity_key_id(uuid), KeyPurpose::IdentityMetadata,
                                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(identity.data()),
                                                              identity.size())))
      return 6;
    vesk_ipc::messages::auth_tqs::SetSessionContext ctx;
    ctx.session_id = "sess-9";
    auto body = ctx.encode();
    if (!body || !(*files)->write_record(vesk_auth::metadata_persistence::session_ctx_key_id(uuid),
                                         KeyPurpose::SessionContext, body->span()))
      return 7;
    return 0;
  }));
  if (made == 3) GTEST_SKIP() << "the kernel user keyring of uid 65534 is not usable here";
  ASSERT_EQ(made, 0);

  {
    auto tqs = agent.tqs();
    ASSERT_TRUE(tqs);
    ASSERT_TRUE(agent.start({}));
    ASSERT_TRUE(agent.daemon->wait_for_socket(agent.control(), 20s)) << agent.daemon->out();
    ASSERT_TRUE(agent.daemon->wait_for_line("startup recovery: AgentState→Degraded (no policy metadata)", 20s))
        << agent.daemon->out();
    EXPECT_EQ(test_support::count_lines(*agent.daemon, "DEV STUB ACTIVE"), 0u);
    Fd c = connect_to(agent.control());
    c.write(frame(1));
    auto status = read_frame(c);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->second.rfind(R"({"status":"degraded")", 0), 0u) << status->second;
    EXPECT_NE(status->second.find(
                  R"("reason":"policy metadata missing at recovery, and no policy engine is configured to re-evaluate )"
                  R"(it: production mode (VESK_PRODUCTION_MODE) never takes a decision from the development stub; )"
                  R"(re-registration required"})"),
              std::string::npos)
        << status->second;
    // The session went back; no decision was stored, nor pushed.
    EXPECT_FALSE(std::filesystem::exists(agent.keys() / (uuid + "-policy.vsrb")));
    for (const auto& f : tqs->frames()) EXPECT_TRUE(f.type != 87 && f.type != 20) << int(f.type);
    agent.link.write(frame(34, std::string(4, '\0')));
    EXPECT_EQ(agent.daemon->wait_exit(20s), 0);
  }

  // Registration off, a bundle without a verify key: refused at start.
  ProductionAgent unsigned_bundle;
  ASSERT_FALSE(unsigned_bundle.dir.empty());
  ASSERT_TRUE(unsigned_bundle.start({{"VESK_POLICY_BUNDLE_PATH", unsigned_bundle.dir + "/bundle"},
                                     {"VESK_KEYSTORE_MODE", "memory"}}));
  EXPECT_EQ(unsigned_bundle.daemon->wait_exit(20s), 1) << unsigned_bundle.daemon->out();
  std::vector<std::string> errors;
  for (const auto& l : unsigned_bundle.daemon->lines())
    if (l.find(" ERROR ") != std::string::npos) errors.push_back(l);
  ASSERT_EQ(errors.size(), 1u) << unsigned_bundle.daemon->out();
  EXPECT_NE(errors[0].find("VESK_POLICY_VERIFY_KEY_HEX is required in production (VESK_PRODUCTION_MODE=1): unsigned "
                           "policy bundles are not allowed in production."),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(test_support::count_lines(*unsigned_bundle.daemon, "loading UNSIGNED policy bundle"), 0u);
}

// The development stand-in for a person: once a registration has handed the
// session over on the shared TQS channel, every CIBA request with a 32-byte
// hex digest is approved at once (digest decoded, approval valid for 120 s),
// and any other digest gets no answer at all. With the manual relay switched
// on as well, the stand-in still answers alone: nothing is parked for a
// person, though the relay's slot exists.
class CibaAutoApprove : public ::testing::TestWithParam<bool> {};

TEST_P(CibaAutoApprove, ApprovesEachWellFormedRequestAtOnceAndNothingElse) {
  const bool manual_relay_too = GetParam();
  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  std::vector<std::pair<std::string, std::string>> env = {
      {"VESK_AS_URL", "https://as.invalid"},
      {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.invalid"},
      {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
      {"VESK_DEV_NO_POLICY", "1"},
      {"VESK_KEYSTORE_DEV_MODE", "true"},
      {"VESK_ENABLE_CIBA", "1"},
      {"VESK_CIBA_AUTOAPPROVE", "1"}};
  if (manual_relay_too) env.emplace_back("VESK_CIBA_MANUAL_RELAY", "1");
  ASSERT_TRUE(r.start_relaying(env));
  EXPECT_TRUE(r.daemon->wait_for_line(
      " WARN vesk.audit.security: VESK_CIBA_AUTOAPPROVE set — CIBA requests will be AUTO-APPROVED (P4 stub; dev/test "
      "only, NOT a human approval). event=auth.ciba.autoapprove_enabled",
      10s));

  Fd c = connect_to(r.control());
  auto registered = register_agent(c);
  ASSERT_TRUE(registered) << r.daemon->out();
  ASSERT_EQ(registered->first, 8) << registered->second;
  auto frames_at_least = [&](std::size_t n) {
    auto frames = tqs.wait_frames(n);
    for (int i = 0; i < 6 && frames.size() < n; ++i) frames = tqs.wait_frames(n);
    return frames;
  };
  std::size_t sent = frames_at_least(3).size();
  ASSERT_EQ(sent, 3u) << r.daemon->out();

  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  struct Request {
    std::string pending_id;
    std::string digest;
    bool approved;
  };
  const std::vector<Request> requests = {
      {"p-upper", upper, true},
      {"p-short", upper.substr(0, 62), false},
      {"p-odd", upper.substr(0, 63), false},
      {"p-not-hex", upper.substr(0, 63) + "g", false},
      {"p-long", upper + "00", false},
      {"p-lower", "00ff" + std::string(60, 'e'), true},
  };
  auto unix_now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  for (const auto& q : requests) {
    SCOPED_TRACE(q.pending_id);
    const std::uint64_t before = unix_now();
    ASSERT_TRUE(tqs.send_json(R"({"type":"CibaRequest","pending_id":")" + q.pending_id +
                              R"(","agent_instance_id":"agent-dir-1","session_id":7,"tool":"mail","action":"send",)"
                              R"("resource":"inbox","purpose":"reply","org_id":"o-1","txn_id":"t",)"
                              R"("approval_context_digest":")" + q.digest + R"("})"));
    if (!q.approved) {
      EXPECT_TRUE(r.daemon->wait_for_line(
          " WARN vesk.audit.security: CibaRequest carried a non-32-byte-hex approval_context_digest — not approving (no "
          "malformed approval emitted). event=auth.ciba.autoapprove_bad_digest pending_id=" + q.pending_id,
          20s))
          << r.daemon->out();
      continue;
    }
    // The next frame on the channel is this approval: nothing went out for
    // the refused digests before it.
    const auto frames = frames_at_least(++sent);
    ASSERT_EQ(frames.size(), sent) << r.daemon->out();
    ASSERT_EQ(frames.back().type, 25);
    auto approval = vesk_ipc::messages::auth_tqs::CibaApproval::decode(frames.back().payload);
    ASSERT_TRUE(approval) << approval.error().message();
    EXPECT_EQ(approval->pending_id, q.pending_id);
    EXPECT_EQ(approval->agent_instance_id, "agent-dir-1");
    EXPECT_EQ(brelk::codec::hex_encode(std::span<const std::uint8_t>(approval->approved_digest)),
              brelk::codec::hex_encode(*brelk::codec::hex_decode(q.digest)));
    EXPECT_GE(approval->approved_at, before);
    EXPECT_LE(approval->approved_at, unix_now());
    EXPECT_EQ(approval->expires_at, approval->approved_at + 120);
    EXPECT_TRUE(r.daemon->wait_for_line(" WARN vesk.audit.security: CIBA request AUTO-APPROVED (P4 stub) — CibaApproval "
                                        "sent. event=auth.ciba.autoapproved pending_id=" +
                                            q.pending_id + " agent_instance_id=agent-dir-1 action=send",
                                        20s));
  }

  // Nothing was parked for a person; only with the relay on is there a
  // slot to answer into.
  c.write(frame(14));
  auto polled = read_frame(c);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->second, R"({"pending":null})");
  c.write(frame(16, R"({"pending_id":"p-upper","approve":true})"));
  auto answered = read_frame(c);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->second, manual_relay_too
                                  ? R"({"error":"no matching pending CIBA request for that pending_id"})"
                                  : R"({"error":"manual CIBA relay is not enabled on this Authenticator"})");
  EXPECT_FALSE(r.daemon->wait_for_line("auth.ciba.manual_", 10ms)) << r.daemon->out();
  EXPECT_EQ(tqs.frames().size(), sent);
  r.link.write(frame(34, std::string(4, '\0')));
  EXPECT_EQ(r.daemon->wait_exit(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(Authenticator, CibaAutoApprove, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithTheManualRelayOnToo" : "Alone"; });

// With CIBA on but neither stand-in nor relay, nothing ever receives an
// approval request: each is logged with its pending_id and dropped, so the
// reply to a token request behind 300 of them still gets through.
TEST(Authenticator, ApprovalRequestsNobodyReceivesHoldUpNoToken) {
  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  ASSERT_TRUE(r.start_relaying({{"VESK_AS_URL", "https://as.invalid"},
                                {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.invalid"},
                                {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
                                {"VESK_DEV_NO_POLICY", "1"},
                                {"VESK_KEYSTORE_DEV_MODE", "true"},
                                {"VESK_ENABLE_CIBA", "1"}}));
  Fd c = connect_to(r.control());
  auto registered = register_agent(c);
  ASSERT_TRUE(registered) << r.daemon->out();
  ASSERT_EQ(registered->first, 8) << registered->second;
  ASSERT_EQ(tqs.wait_frames(3).size(), 3u) << r.daemon->out();

  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(tqs.send_json(R"({"type":"CibaRequest","pending_id":"p-)" + std::to_string(i) +
                              R"(","agent_instance_id":"agent-dir-1","session_id":7,"tool":"mail","action":"send",)"
                              R"("resource":"inbox","purpose":"","org_id":"",)"
                              R"("approval_context_digest":")" + std::string(64, 'a') + R"("})"));
  c.write(frame(10, R"({"audience":"rs1"})"));
  auto minted = read_frame(c, 30000ms);
  ASSERT_TRUE(minted) << r.daemon->out();
  EXPECT_EQ(minted->first, 11) << minted->second;
  EXPECT_TRUE(r.daemon->wait_for_line(
      " WARN vesk_auth::channel: CIBA request from TQS dropped (no CIBA task receives TQS events) pending_id=p-299",
      10s))
      << r.daemon->out();
  r.link.write(frame(34, std::string(4, '\0')));
  EXPECT_EQ(r.daemon->wait_exit(20s), 0);
}

// A renewal interval past what the clock holds, up to 2^64 - 1 seconds, is
// accepted and starts the loop, which then waits: no tick (the empty cell's
// DEBUG line would show each), no spinning, and the daemon serves and stops
// as usual.
TEST(Authenticator, ARenewalIntervalPastTheClocksRangeWaitsWithoutSpinning) {
  for (const char* interval : {"10000000000", "18446744073709551615"}) {
    SCOPED_TRACE(interval);
    Running r;
    test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
    ASSERT_TRUE(r.start({{"VESK_AS_URL", "https://as.invalid"},
                         {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.invalid"},
                         {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
                         {"VESK_DEV_NO_POLICY", "1"},
                         {"VESK_KEYSTORE_DEV_MODE", "true"},
                         {"VESK_AGENT_REX3DH_KID", "00112233445566778899aabbccddeeff"},
                         {"VESK_RENEWAL_INTERVAL_SECS", interval}}));
    ASSERT_TRUE(r.serving());
    ASSERT_TRUE(r.daemon->wait_for_line(std::string("autonomous renewal loop started (awaiting registration to learn "
                                                    "the IK_i key_id) auth_server_url=https://as.invalid interval_secs=") +
                                            interval,
                                        10s))
        << r.daemon->out();
    const auto cpu_before = test_support::proc_cpu_time(r.daemon->pid());
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    const auto cpu = test_support::proc_cpu_time(r.daemon->pid()) - cpu_before;
    const auto wall = std::chrono::steady_clock::now() - wall_before;
    // A loop whose tick wrapped into the past runs flat out on its thread;
    // one that waits uses next to nothing. Half the wall time leaves room.
    EXPECT_LT(cpu, wall / 2) << "the daemon spun: " << cpu.count() << " ms of processor time";
    EXPECT_FALSE(r.daemon->wait_for_line("renewal tick", 0s)) << r.daemon->out().substr(0, 4000);

    r.link.write(frame(32));
    auto status = read_frame(r.link);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->first, 33);
    r.daemon->signal(SIGTERM);
    EXPECT_EQ(r.daemon->wait_exit(20s), 0) << r.daemon->out().substr(0, 4000);
  }
}

}  // namespace authenticator_test

namespace authenticator_test {

std::string master_hex() {
  std::string out;
  for (int i = 0; i < 32; ++i) out += fmt::format("{:02x}", i);
  return out;
}

// The development master key and the auth UUID give the EIB its state key
// in one JSON frame, cross-checked with `openssl kdf` (HKDF-SHA256, zero
// salt, info = UUID bytes then "brelk-eib-refresh-storage-v1").
TEST(Authenticator, HandsTheEibStateKeyToAListenerOfItsOwnUid) {
  Running r;
  ASSERT_TRUE(r.dir.ok());
  Fd eib = listen_at(r.dir / "auth-to-eib.sock");
  ASSERT_TRUE(eib.ok());
  ASSERT_TRUE(r.start({{"VESK_AUTH_EIB_SOCK", r.dir / "auth-to-eib.sock"},
                       {"VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX", " " + master_hex() + " "}}));
  Fd c = accept_from(eib);
  ASSERT_TRUE(c.ok());
  // While the hand-over connection lives, every descriptor the
  // authenticator opened is close-on-exec. (The daemon is not dumpable, so
  // only root can list its descriptors.)
  const auto inherited = test_support::descriptors_children_inherit();
  const auto fds = test_support::proc_fds(r.daemon->pid());
  if (::geteuid() == 0) {
    EXPECT_GT(fds.size(), 3u);
  }
  for (const auto& [fd, target] : fds) {
    if (fd > 2 && !inherited.contains(fd)) {
      EXPECT_NE(test_support::proc_fd_flags(r.daemon->pid(), fd) & O_CLOEXEC, 0u) << fd << " -> " << target;
    }
  }
  Bytes got = c.read(127);
  ASSERT_EQ(got.size(), 127u);
  EXPECT_TRUE(c.read(1, 200ms).empty());  // one frame, nothing after it
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x00, 0x00, 0x00, 0x7b}));
  const std::string json(got.begin() + 4, got.end());
  EXPECT_TRUE(json.starts_with(R"({"key":[74,157,76,166,)")) << json;
  EXPECT_TRUE(json.ends_with(",110,28]}")) << json;
  c.reset();
  EXPECT_TRUE(r.daemon->wait_for_line("delivered ProvideStateEncryptionKey to EIB over auth-to-eib.sock", 10s));
  EXPECT_TRUE(r.daemon->wait_for_line("§45.4 EIB state-encryption key handoff complete", 5s));
  EXPECT_TRUE(r.daemon->wait_for_line("using a LOCAL/DEV master key", 1s));
}

TEST(Authenticator, AnEibListenerOfAnotherUidGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  Running r;
  ASSERT_TRUE(r.dir.ok());
  const std::string eib_dir = r.dir.mkdir("eib", 0777);
  const std::string path = eib_dir + "/auth-to-eib.sock";
  const pid_t child = test_support::spawn_as_uid(65534, [&] {
    Fd l = listen_at(path);
    if (!l.ok()) return 2;
    Fd c = accept_from(l, 20000ms);
    if (!c.ok()) return 3;
    return c.read(1, 5000ms).empty() ? 0 : 1;
  });
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(r.start({{"VESK_AUTH_EIB_SOCK", path}, {"VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX", master_hex()}}));
  EXPECT_EQ(test_support::wait_child(child), 0);  // the listener read zero bytes
  EXPECT_TRUE(r.daemon->wait_for_line(
      "EIB state-key handoff REFUSED: auth-to-eib peer uid 65534 is not this authenticator's uid 0", 10s))
      << r.daemon->out();
  EXPECT_TRUE(r.daemon->wait_for_line("event=auth.eib_handoff.peer_rejected", 1s));
  EXPECT_FALSE(r.daemon->wait_for_line("delivered ProvideStateEncryptionKey", 10ms));
}

}  // namespace authenticator_test

namespace authenticator_test {

std::string hex_of(std::string_view s) {
  return brelk::codec::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string b64_of(std::string_view s) {
  return brelk::codec::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// `brelk-manager enroll` as `subject` against the authenticator whose control
// socket is `control`, through an enrollment endpoint stand-in that answers
// every enroll with the test org token.
struct ManagerEnrollment {
  ManagerEnrollment(const std::string& control, const std::string& subject, const std::string& dir_name)
      : caa(as_client_test::pki().localhost), tmp(dir_name) {
    const std::string org_token =
        brelk::codec::base64url_encode(std::span<const std::uint8_t>(as_client_test::org_token().encode()));
    caa.route("POST", "/v1/enroll", [org_token](const auto&) {
      return vesk_http::testing::Reply(201, {{"Content-Type", "application/json"}},
                                       R"({"org_token":")" + org_token +
                                           R"(","registration_nonce":"rn-1","expires_at":1893456000,"audit_id":17})");
    });
    std::ofstream(tmp.path() / "ca.pem") << as_client_test::pki().ca.cert_pem;
    options.env = {{"BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", caa.base_url() + "/v1/enroll"},
                   {"BRELK_AGENT_MANAGER_CAA_TRUST_ANCHOR_PATH", (tmp.path() / "ca.pem").string()},
                   {"BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", "https://127.0.0.1:9/.well-known/openid-configuration"},
                   {"BRELK_AGENT_MANAGER_OIDC_CLIENT_ID", "cli"},
                   {"BRELK_AGENT_MANAGER_STATE_DIR", (tmp.path() / "state").string()},
                   {"VESK_MANAGER_AGENT_CONTROL_SOCK", control},
                   {"VESK_MANAGER_SUBJECT_USER_ID", subject},
                   {"VESK_MANAGER_TOKEN_STORE", "file"}};
    options.unset = {"VESK_LOG", "VESK_MANAGER_CAA_ORG_ID"};
    options.stdin_text = id_token;
  }
  e2e::Result enroll(const std::string& cls) const {
    return e2e::run(e2e::manager_bin(), {"enroll", cls, "--hostname", "h1", "--id-token", "-"}, options);
  }

  const std::string id_token =
      b64_of(R"({"alg":"RS256"})") + "." +
      b64_of(R"({"iss":"https://idp.example","sub":"alice","aud":"urn:brelk:caa:org1","exp":1893456000})") + ".c2ln";
  vesk_http::testing::TestServer caa;
  test_support::TempDir tmp;
  e2e::Options options;
};

// `brelk-manager enroll` against this authenticator and an enrollment
// endpoint stand-in: the authenticator mints the identity key and signs the
// proof the endpoint receives, then registers with the org token the
// endpoint minted, and the manager names the authenticator's auth UUID.
TEST(Authenticator, TheManagerEnrollsAnAgentThroughIt) {
  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  ASSERT_TRUE(r.start_relaying({{"VESK_AS_URL", "https://as.invalid"},
                                {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.invalid"},
                                {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
                                {"VESK_DEV_NO_POLICY", "1"},
                                {"VESK_KEYSTORE_DEV_MODE", "true"}}));

  ManagerEnrollment m(r.control(), "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a", "mgr-auth-e2e");
  const std::string& id_token = m.id_token;
  auto res = m.enroll("coder");
  ASSERT_EQ(res.status, 0) << res.err << r.daemon->out();

  // The proof the endpoint got verifies under the key it got, over
  // SHA-256(id_token) ‖ class ‖ host ‖ org id; not over another org id.
  auto posted = m.caa.requests();
  ASSERT_EQ(posted.size(), 1u);
  const auto body = nlohmann::json::parse(posted[0].body);
  const std::string hash = brelk::codec::hex_encode(brelk::sha256(id_token));
  nlohmann::json checks = {{"verify", nlohmann::json::array()}};
  for (const std::string org : {"org1", "org2"})
    checks["verify"].push_back({{"label", "brelk-vesk-enroll-pop-v1"},
                                {"pub", body.value("agent_public_key", "")},
                                {"msg", hash + "0005" + hex_of("coder") + "0002" + hex_of("h1") + "0004" + hex_of(org)},
                                {"sig", body.value("pop_signature", "")}});
  EXPECT_EQ(brelk_test::run_peer("node", "ristretto.mjs", checks)["verified"], nlohmann::json::array({true, false}))
      << posted[0].body;

  // The auth UUID the manager reports is the one the authenticator now
  // serves as registered.
  Fd c = connect_to(r.control());
  c.write(frame(1));
  auto status = read_frame(c);
  ASSERT_TRUE(status);
  const std::string registered = field_of(status->second, "client_id");
  EXPECT_TRUE(status->second.starts_with(R"({"status":"registered")")) << status->second;
  ASSERT_FALSE(registered.empty()) << status->second;
  EXPECT_TRUE(r.daemon->wait_for_line("auth_uuid=" + registered, 1s)) << r.daemon->out();
  EXPECT_NE(res.out.find("\nAuthenticator auth_uuid=" + registered + " (roster identity, ADR-0063 D-63-5).\n"),
            std::string::npos)
      << res.out;
  EXPECT_TRUE(res.out.starts_with("Enrolled agent_class=coder for subject=alice under audit_id=17 (expires "
                                  "2030-01-01T00:00:00+00:00; ipc_delivered=true).\n"))
      << res.out;
  r.link.write(frame(34, std::string(4, '\0')));
  EXPECT_EQ(r.daemon->wait_exit(20s), 0);
}

// The authenticator names the agent "<class>-<subject_user_id>" and takes no
// name past 200 bytes. The manager's enroll refuses a class past that
// before the enrollment endpoint is asked, so no org token is minted for a
// registration the authenticator would refuse; a class that makes exactly
// 200 bytes is registered under that name. A registration asked of the
// authenticator directly, with no token, is refused (as is one whose
// subject is no UUID) before a token is fetched from the admin
// authenticator.
TEST(Authenticator, AClassTooLongForItsInstanceIdMintsAndFetchesNoOrgToken) {
  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  std::atomic<int> fetched{0};
  vesk_http::testing::TestServer admin;
  admin.route("POST", "/v1/admin/org-token/issue", [&](const auto&) {
    ++fetched;
    return vesk_http::testing::Reply(503, {}, "");
  });
  ASSERT_TRUE(r.start_relaying({{"VESK_AS_URL", "https://as.invalid"},
                                {"VESK_AUTH_ADMIN_AUTH_URL", admin.base_url()},
                                {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
                                {"VESK_DEV_NO_POLICY", "1"},
                                {"VESK_KEYSTORE_DEV_MODE", "true"}}));

  const std::string subject = "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a";
  ManagerEnrollment m(r.control(), subject, "mgr-auth-long-class");
  auto enroll = [&](const std::string& cls) { return m.enroll(cls); };
  auto status = [&] {
    Fd c = connect_to(r.control());
    c.write(frame(1));
    auto reply = read_frame(c);
    return reply ? reply->second : std::string("<no reply>");
  };

  const std::size_t longest = 200 - 1 - subject.size();
  for (const std::size_t size : {longest + 1, std::size_t{512}}) {
    SCOPED_TRACE(size);
    auto res = enroll(std::string(size, 'k'));
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.err.find("agent class of " + std::to_string(size) + " bytes refused: the Authenticator names the "
                           "agent <agent_class>-<subject_user_id> and refuses a name longer than 200 bytes"),
              std::string::npos)
        << res.err;
    EXPECT_TRUE(m.caa.requests().empty());
  }
  EXPECT_EQ(status(), R"({"status":"unregistered"})");

  // Asked directly, with no token to use: refused before one is fetched.
  for (const auto& [cls, user, said] :
       {std::tuple{std::string(longest + 1, 'k'), subject,
                   std::string("agent_instance_id exceeds 200 character limit (named pipe constraint)")},
        std::tuple{std::string("coder"), std::string("5a5a"),
                   std::string("invalid subject_user_id UUID: expected 32 hex chars, got 4")}}) {
    Fd c = connect_to(r.control());
    c.write(frame(7, R"({"agent_class":")" + cls + R"(","subject_user_id":")" + user + R"("})"));
    auto reply = read_frame(c, 30000ms);
    ASSERT_TRUE(reply) << r.daemon->out();
    EXPECT_EQ(reply->first, 8);
    EXPECT_EQ(reply->second, R"({"error":"admin request invalid: )" + said + R"("})");
  }
  EXPECT_EQ(fetched.load(), 0);

  const std::string cls(longest, 'k');
  auto res = enroll(cls);
  ASSERT_EQ(res.status, 0) << res.err << r.daemon->out();
  EXPECT_EQ(m.caa.requests().size(), 1u);
  const std::string registered = status();
  EXPECT_TRUE(registered.starts_with(R"({"status":"registered","record":{"agent_instance_id":")" + cls + "-" +
                                     subject + "\""))
      << registered;
  EXPECT_EQ((cls + "-" + subject).size(), 200u);
  r.link.write(frame(34, std::string(4, '\0')));
  EXPECT_EQ(r.daemon->wait_exit(20s), 0);
}

// Registered again and again, each time under a new key: the key directory
// holds the auth UUID's own key and the current registration (its key and
// three records), however many registrations came before; a revoke after
// them leaves no session stored, and a restart hands nothing over.
TEST(Authenticator, ReRegistrationsLeaveAKeyDirectoryThatDoesNotGrow) {
  if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0) < 0)
    GTEST_SKIP() << "kernel user keyring not usable here: file mode keeps its UAK there";
  FileModeAgent agent;
  ASSERT_TRUE(agent.keys_root.ok());
  auto entries = [&] { return agent.entries(); };
  {
    Running r;
    test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
    ASSERT_TRUE(r.start_relaying(agent.env()));
    Fd c;
    ASSERT_TRUE(agent.registered(r, c));
    for (int i = 0; i < 24; ++i) {
      SCOPED_TRACE(i);
      auto reply = register_agent(c);
      ASSERT_TRUE(reply) << r.daemon->out();
      ASSERT_NE(reply->second.find(R"("type":"Enrolled")"), std::string::npos) << reply->second;
      const std::string key = field_of(reply->second, "client_id");
      std::vector<std::string> expected = {agent.uuid + ".vsik", key + ".vsik", key + "-identity.vsrb",
                                           key + "-policy.vsrb", key + "-session-ctx.vsrb"};
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(entries(), expected) << r.daemon->out();
    }
    EXPECT_EQ(FileModeAgent::ask(r, 3), R"({"ok":true,"drain_confirmed":true})");
    EXPECT_TRUE(agent.stored_session_contexts().empty());
    EXPECT_FALSE(r.daemon->wait_for_line("not deleted", 10ms)) << r.daemon->out();
    ASSERT_EQ(FileModeAgent::stop(r), 0);
  }
  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  ASSERT_TRUE(r.start(agent.env()));
  ASSERT_TRUE(r.serving());
  EXPECT_TRUE(r.daemon->wait_for_line("startup recovery: IK_i found but no session context persisted", 5s))
      << r.daemon->out();
  EXPECT_TRUE(tqs.frames().empty());
  EXPECT_EQ(FileModeAgent::stop(r), 0);
}

// A key directory that gathered, before this was mended, more records than
// any listing of them would read whole (three per registration, 16,384
// entries in all being the bound) is cleared by the next registration under
// a new key: the records are found by name, page by page, and nothing
// needs to open them (the stale ones planted here are empty files). After
// it the directory holds what the current registration needs; a revoke
// then finds every stored session context however many there are, and
// answers durable.
TEST(Authenticator, AKeyDirectoryPastTheListingBoundIsClearedAndRevokedWhole) {
  if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0) < 0)
    GTEST_SKIP() << "kernel user keyring not usable here: file mode keeps its UAK there";
  FileModeAgent agent;
  ASSERT_TRUE(agent.keys_root.ok());
  auto entries = [&] { return agent.entries(); };
  auto plant = [&](const std::string& name) {
    const int fd = ::open((agent.keys() / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  };
  constexpr std::size_t kBound = vesk_keystore::file_store::WrappedFileKeyStore::kMaxListedEntries;
  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  ASSERT_TRUE(r.start_relaying(agent.env()));
  Fd c;
  ASSERT_TRUE(agent.registered(r, c));

  // The keys and records earlier registrations left.
  for (std::size_t i = 0; i * 3 <= kBound; ++i) {
    const std::string key = "stale-" + std::to_string(i);
    for (const char* suffix : {".vsik", "-session-ctx.vsrb", "-identity.vsrb", "-policy.vsrb"}) plant(key + suffix);
  }
  ASSERT_GT(entries().size(), kBound);
  // A fresh connection: planting on a loaded machine may outlast the
  // control socket's idle limit. The sweeps below touch tens of thousands
  // of files, so their answers are waited for as long as a sanitized build
  // on two busy cores may need (a liveness bound, not a timing).
  constexpr auto kSweep = 150000ms;
  c = connect_to(r.control());
  auto reply = register_agent(c, kSweep);
  ASSERT_TRUE(reply) << r.daemon->out();
  ASSERT_NE(reply->second.find(R"("type":"Enrolled")"), std::string::npos) << reply->second;
  const std::string key = field_of(reply->second, "client_id");
  std::vector<std::string> expected = {agent.uuid + ".vsik", key + ".vsik", key + "-identity.vsrb",
                                       key + "-policy.vsrb", key + "-session-ctx.vsrb"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);

  // Session contexts past the bound, then the revoke.
  for (std::size_t i = 0; i <= kBound; ++i) plant("left-" + std::to_string(i) + "-session-ctx.vsrb");
  EXPECT_EQ(FileModeAgent::ask(r, 3, {}, kSweep), R"({"ok":true,"drain_confirmed":true})");
  EXPECT_TRUE(agent.stored_session_contexts().empty());
  EXPECT_EQ(entries().size(), expected.size() - 1);
  EXPECT_FALSE(r.daemon->wait_for_line("not deleted", 10ms)) << r.daemon->out();
  EXPECT_FALSE(r.daemon->wait_for_line("could not be listed", 10ms)) << r.daemon->out();
  EXPECT_EQ(FileModeAgent::stop(r), 0);
}

// A SIGTERM after the authorization server answered a renewal, while its
// hand-over waits for the TQS's acknowledgement (given after the signal, or
// never): the server has superseded the registration's session, so the stop
// finishes the renewal within its grace, and the restart hands over the
// renewed session, not the superseded one.
class StopAfterARenewalWasAnswered : public ::testing::TestWithParam<bool> {};

TEST_P(StopAfterARenewalWasAnswered, LeavesTheRenewedSessionToTheRestart) {
  if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0) < 0)
    GTEST_SKIP() << "kernel user keyring not usable here: file mode keeps its UAK there";
  const bool acknowledged = GetParam();
  FileModeAgent agent;
  ASSERT_TRUE(agent.keys_root.ok());
  auto env = agent.env();
  env.emplace_back("VESK_AGENT_REX3DH_KID", "00112233445566778899aabbccddeeff");
  env.emplace_back("VESK_RENEWAL_INTERVAL_SECS", "1");
  Bytes registered_ctx, renewed_ctx;
  {
    Running r;
    test_support::FakeTqs fake_tqs(r.dir / "auth-tqs.sock");
    std::mutex mu;
    std::condition_variable cv;
    bool renewal_held = false, go = false, exited = false;
    ASSERT_TRUE(r.start_relaying(env));
    std::thread precompute([&] {
      try {
        test_support::Peer p = fake_tqs.accept();
        auto f = p.read_frame();
        registered_ctx = f.payload;
        p.send_typed(17);
        // The policies, then the first renewal's hand-over; each read waits
        // 5 s at most, the renewal 30 s.
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (f = {}; f.type != 16;) {
          try {
            f = p.read_frame();
          } catch (...) {
            if (std::chrono::steady_clock::now() > end) throw;
          }
        }
        std::unique_lock l(mu);
        renewed_ctx = f.payload;
        renewal_held = true;
        cv.notify_all();
        cv.wait_for(l, 30s, [&] { return go; });
        if (acknowledged) p.send_typed(17);
        cv.wait_for(l, 30s, [&] { return exited; });
      } catch (...) {
        std::lock_guard l(mu);
        renewal_held = true;
        cv.notify_all();
      }
    });
    // Ends the stand-in however the test leaves this scope.
    struct Release {
      std::function<void()> all;
      std::thread& t;
      ~Release() {
        all();
        t.join();
      }
    } release{[&] {
                std::lock_guard l(mu);
                go = exited = true;
                cv.notify_all();
              },
              precompute};
    Fd c;
    EXPECT_TRUE(agent.registered(r, c));
    {
      std::unique_lock l(mu);
      cv.wait_for(l, 40s, [&] { return renewal_held; });
    }
    ASSERT_FALSE(renewed_ctx.empty()) << r.daemon->out();
    r.daemon->signal(SIGTERM);
    EXPECT_TRUE(r.daemon->wait_for_line("shutdown signal received", 10s));
    std::this_thread::sleep_for(200ms);
    {
      std::lock_guard l(mu);
      go = true;
      cv.notify_all();
    }
    const auto status = r.daemon->wait_exit(20s);
    ASSERT_EQ(status, 0) << r.daemon->out();
    EXPECT_TRUE(r.daemon->wait_for_line("a renewal the authorization server has answered finishes before the stop", 1s))
        << r.daemon->out();
  }
  ASSERT_NE(renewed_ctx, registered_ctx);
  Running r;
  test_support::AutoTqs tqs(r.dir / "auth-tqs.sock");
  ASSERT_TRUE(r.start(agent.env()));
  ASSERT_TRUE(r.serving());
  const auto frames = tqs.wait_frames(1);
  ASSERT_FALSE(frames.empty()) << r.daemon->out();
  EXPECT_EQ(frames[0].type, 16);
  EXPECT_EQ(frames[0].payload, renewed_ctx) << "the restart handed over the session the renewal superseded";
  EXPECT_EQ(FileModeAgent::stop(r), 0);
}

INSTANTIATE_TEST_SUITE_P(Authenticator, StopAfterARenewalWasAnswered, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AcknowledgedAfterTheSignal" : "NeverAcknowledged"; });

// An operator's denial whose reason fills the control frame: beside the
// held request's ids it would not fit one frame to the TQS, so the reason is
// cut (at a character's boundary, marked " [truncated]") and the denial is
// sent. A decision that cannot reach the TQS (the precompute gone) leaves
// the request held, to be answered again.
TEST(Authenticator, AnOperatorsReasonIsCutToFitAndAnUnsentDecisionKeepsTheRequest) {
  Running r;
  std::optional<test_support::AutoTqs> tqs(std::in_place, r.dir / "auth-tqs.sock");
  ASSERT_TRUE(r.start_relaying({{"VESK_AS_URL", "https://as.invalid"},
                                {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.invalid"},
                                {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
                                {"VESK_DEV_NO_POLICY", "1"},
                                {"VESK_KEYSTORE_DEV_MODE", "true"},
                                {"VESK_ENABLE_CIBA", "1"},
                                {"VESK_CIBA_MANUAL_RELAY", "1"}}));
  Fd c = connect_to(r.control());
  auto registered = register_agent(c);
  ASSERT_TRUE(registered) << r.daemon->out();
  ASSERT_EQ(tqs->wait_frames(3).size(), 3u) << r.daemon->out();
  const std::string digest(64, 'a');
  // The JIT names the agent "{class}-{user}".
  const std::string agent = "coder-5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a";
  auto hold = [&](const std::string& pending_id) {
    if (!tqs->send_json(R"({"type":"CibaRequest","pending_id":")" + pending_id + R"(","agent_instance_id":")" + agent +
                        R"(","session_id":7,"tool":"mail","action":"send",)"
                        R"("resource":"inbox","purpose":"reply","org_id":"o-1","txn_id":"t",)"
                        R"("approval_context_digest":")" + digest + R"("})"))
      return false;
    for (int i = 0; i < 400; ++i) {
      c.write(frame(14));
      auto polled = read_frame(c);
      if (polled && polled->second.find(pending_id) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  ASSERT_TRUE(hold("p-long")) << r.daemon->out();
  // The largest request the control socket takes: its body 65,535 bytes,
  // the reason two-byte characters and one byte of padding.
  const std::string lead = R"({"pending_id":"p-long","approve":false,"reason":")", end = R"("})";
  const std::size_t room = 65535 - lead.size() - end.size();
  std::string reason;
  for (std::size_t i = 0; i + 2 <= room; i += 2) reason += "\xC3\xA9";
  reason.resize(room, 'x');
  c.write(frame(16, lead + reason + end));
  auto answered = read_frame(c);
  ASSERT_TRUE(answered) << r.daemon->out();
  EXPECT_EQ(answered->second, R"({"ok":true})");
  const auto frames = tqs->wait_frames(4);
  ASSERT_EQ(frames.size(), 4u) << r.daemon->out();
  ASSERT_EQ(frames[3].type, 26);
  EXPECT_LE(frames[3].payload.size() + 1, 65536u);
  auto denied = vesk_ipc::messages::auth_tqs::CibaDenied::decode(frames[3].payload);
  ASSERT_TRUE(denied) << denied.error().message();
  EXPECT_EQ(denied->pending_id, "p-long");
  EXPECT_EQ(denied->agent_instance_id, agent);
  const std::string mark = " [truncated]";
  ASSERT_TRUE(denied->reason.ends_with(mark)) << denied->reason.size();
  const std::string kept = denied->reason.substr(0, denied->reason.size() - mark.size());
  EXPECT_TRUE(reason.starts_with(kept));
  EXPECT_EQ(kept.size() % 2, 0u) << "a character was split";
  // As long as it can be: the frame is full but for less than a character.
  EXPECT_GE(frames[3].payload.size() + 1, 65536u - 1);

  ASSERT_TRUE(hold("p-kept")) << r.daemon->out();
  tqs.reset();
  for (const std::string& decision : {std::string(R"("approve":true)"), std::string(R"("approve":false)")}) {
    SCOPED_TRACE(decision);
    c.write(frame(16, R"({"pending_id":"p-kept",)" + decision + "}"));
    auto failed = read_frame(c);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->second.rfind(decision.find("true") != std::string::npos ? R"({"error":"CibaApproval send failed: )"
                                                                              : R"({"error":"CibaDenied send failed: )",
                                   0),
              0u)
        << failed->second;
    c.write(frame(14));
    auto polled = read_frame(c);
    ASSERT_TRUE(polled);
    EXPECT_NE(polled->second.find(R"("pending_id":"p-kept")"), std::string::npos) << polled->second;
  }
  r.link.write(frame(34, std::string(4, '\0')));
  EXPECT_EQ(r.daemon->wait_exit(20s), 0);
}

}  // namespace authenticator_test
