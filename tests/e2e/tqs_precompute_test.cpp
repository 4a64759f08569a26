// The precompute daemon as a real process: its start-up and refusals, the
// authenticator link through the authenticator's own channel and through a
// raw peer, and the JIT seats through a fake JIT speaking the seat protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/channel.hpp"
#include "cedar/engine.hpp"
#include "cedar/entity_store.hpp"
#include "common/sha256.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "daemon.hpp"
#include "frame_peer.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "json/reader.hpp"
#include "process.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"
#include "tqs_material.hpp"
#include "trust/mint_policy.hpp"

namespace tqs_precompute_test {

using namespace std::chrono_literals;
using test_support::Daemon;
using test_support::ProcessOptions;
using test_support::SocketRoot;
using ::testing::HasSubstr;
namespace at = vesk_ipc::messages::auth_tqs;
namespace pj = vesk_ipc::messages::precompute_jit;
using Bytes = std::vector<std::uint8_t>;

std::string uid_text() { return std::to_string(::geteuid()); }

// The environment of a daemon that admits peers of our own uid.
ProcessOptions daemon_env(const SocketRoot& dir, std::size_t seats) {
  ProcessOptions o;
  o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},
           {"VESK_LOG", "debug"},
           {"VESK_TQS_PEER_AUTHENTICATOR_UID", uid_text()},
           {"VESK_TQS_PEER_JIT_UID", uid_text()},
           {"VESK_TQS_AUTH_SOCKET", dir / "auth-tqs.sock"},
           {"VESK_TQS_POOL_SIZE", std::to_string(seats)}};
  for (std::size_t i = 0; i < seats; ++i)
    o.env.emplace_back("VESK_TQS_JIT_PRECOMPUTE_SOCKET_" + std::to_string(i),
                       dir / ("jit-precompute-" + std::to_string(i) + ".sock"));
  o.unset = {"VESK_PRODUCTION_MODE", "VESK_TQS_INTENT_BINDING_OPT_OUT"};
  return o;
}

Daemon start(const ProcessOptions& o) { return Daemon(e2e::manager_bin(), {"tqs-precompute"}, o); }

using Peer = test_support::FramePeer;

at::SetSessionContext known_context(std::string session = "42", std::string audience = "rs-a") {
  return brelk_test::known_session_context(std::move(session), std::move(audience));
}

Bytes body_of(const at::SetSessionContext& c) {
  auto b = *c.encode();
  return Bytes(b.span().begin(), b.span().end());
}

std::size_t index_of(const std::vector<std::string>& lines, std::string_view needle) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return lines.size();
}

constexpr std::string_view kPushed = "PartialToken pushed to JIT";

// How many tokens the daemon had pushed before the first line containing
// `mark`: with the pushes it logs later, what followed that event.
std::size_t pushes_before(const Daemon& d, std::string_view mark) {
  const auto lines = d.lines();
  const std::size_t end = index_of(lines, mark);
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(end),
                                                [](const std::string& l) { return l.find(kPushed) != std::string::npos; }));
}

TEST(PrecomputeStartup, RefusesToStartWithExitOne) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir / "auth-tqs.sock") << "not a socket";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    std::string line;
  } cases[] = {
      {"auth socket unset", {}, {"VESK_TQS_AUTH_SOCKET"}, "VESK_TQS_AUTH_SOCKET not set"},
      {"file at the auth path", {}, {}, "failed to bind auth socket " + (dir / "auth-tqs.sock")},
      {"257 seats",
       {{"VESK_TQS_POOL_SIZE", "257"}},
       {},
       "VESK_TQS_POOL_SIZE=257 exceeds the 256 seats a one-byte seat number can name — refusing to start"},
  };
  for (const auto& c : cases) {
    auto o = daemon_env(dir, 0);
    for (const auto& [k, v] : c.env) o.set(k, v);
    for (const auto& u : c.unset) o.remove(u);
    Daemon d = start(o);
    EXPECT_EQ(d.wait_exit(30s), 1) << c.name;
    EXPECT_TRUE(d.wait_for_line(c.line, 1s)) << c.name << "\n" << d.out();
    EXPECT_FALSE(d.wait_for_line("listening for Authenticator", 0s)) << c.name;
  }
  // The file that was in the way is left as it was.
  std::ifstream in(dir / "auth-tqs.sock");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a socket");
}

TEST(PrecomputeStartup, SigtermWhileListeningEndsCleanlyAndTheSocketIsPrivate) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  const mode_t old = ::umask(0);  // the daemon inherits a permissive umask
  Daemon d = start(daemon_env(dir, 1));
  ::umask(old);
  ASSERT_TRUE(d.wait_for_socket(dir / "auth-tqs.sock", 30s)) << d.out();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "auth-tqs.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(30s), 0);
  EXPECT_TRUE(d.wait_for_line("shutdown signal received; initiating graceful shutdown", 0s));
  EXPECT_TRUE(d.wait_for_line("vesk-tqs-precompute shutting down", 0s));
  EXPECT_FALSE(std::filesystem::exists(dir / "auth-tqs.sock"));
}

TEST(PrecomputeStartup, AFirstPeerOfAnotherUidReadsNothingAndEndsTheDaemon) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  auto o = daemon_env(dir, 1);
  const std::uint32_t other = ::geteuid() == 65534 ? 65533 : 65534;
  o.set("VESK_TQS_PEER_AUTHENTICATOR_UID", std::to_string(other));
  Daemon d = start(o);
  ASSERT_TRUE(d.wait_for_socket(dir / "auth-tqs.sock", 30s)) << d.out();
  Peer p(dir / "auth-tqs.sock");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p.read_n(1).empty());
  EXPECT_EQ(d.wait_exit(30s), 0);
  EXPECT_TRUE(d.wait_for_line("auth connection REJECTED (peer auth failed) reason=\"peer UID " + uid_text() +
                                  " does not match expected UID " + std::to_string(other) + "\"",
                              0s))
      << d.out();
  EXPECT_FALSE(std::filesystem::exists(dir / "auth-tqs.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "jit-precompute-0.sock"));
}

// An admitted authenticator that stalls before its hello, or after it
// before its SetSessionContext, ends the daemon with an ERROR and status 1
// once the 10 s start-up limit passes (30 s allowed), its socket removed and
// no seat bound.
TEST(PrecomputeStartup, ASilentAuthenticatorEndsTheDaemon) {
  for (bool says_hello : {false, true}) {
    SCOPED_TRACE(says_hello ? "hello, then nothing" : "nothing at all");
    SocketRoot dir;
    ASSERT_TRUE(dir.ok());
    Daemon d = start(daemon_env(dir, 1));
    ASSERT_TRUE(d.wait_for_socket(dir / "auth-tqs.sock", 30s)) << d.out();
    Peer silent(dir / "auth-tqs.sock");
    if (says_hello) silent.handshake(2);
    EXPECT_EQ(d.wait_exit(30s), 1) << d.out();
    EXPECT_TRUE(d.wait_for_line("Authenticator sent no hello and SetSessionContext within 10 s — shutting down", 0s))
        << d.out();
    EXPECT_TRUE(d.wait_for_line("vesk-tqs-precompute shutting down", 0s));
    EXPECT_FALSE(std::filesystem::exists(dir / "auth-tqs.sock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "jit-precompute-0.sock"));
  }
}

// A SIGTERM once the authenticator is admitted, before its hello or after
// it, interrupts neither: the daemon waits for the hello and the first
// session context, acknowledges it, binds its seat, and its main loop then
// stops as soon as it starts (status 0, the seat file left in place). The
// 10 s start-up limit still bounds the wait for a peer that sends nothing
// more (status 1).
TEST(PrecomputeStartup, ASigtermAfterTheAdmissionWaitsForTheFirstSessionContext) {
  struct Case {
    const char* name;
    bool hello_before_signal;
    bool sends_context;
  } cases[] = {
      {"SIGTERM before the hello", false, true},
      {"SIGTERM after the hello", true, true},
      {"SIGTERM after the hello, then nothing", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketRoot dir;
    ASSERT_TRUE(dir.ok());
    Daemon d = start(daemon_env(dir, 1));
    ASSERT_TRUE(d.wait_for_socket(dir / "auth-tqs.sock", 30s)) << d.out();
    Peer auth(dir / "auth-tqs.sock");
    auth.set_timeout(30s);
    if (c.hello_before_signal) auth.handshake(2);
    ASSERT_TRUE(d.wait_for_line(c.hello_before_signal ? "awaiting SetSessionContext" : "Authenticator connected", 10s))
        << d.out();
    const auto mark = d.lines().size();
    d.signal(SIGTERM);
    // Nothing happens meanwhile: the daemon is still there a second later.
    EXPECT_FALSE(d.wait_exit(1s)) << d.out();
    if (!c.sends_context) {
      EXPECT_EQ(d.wait_exit(30s), 1) << d.out();
      EXPECT_TRUE(d.wait_for_line("Authenticator sent no hello and SetSessionContext within 10 s", 0s)) << d.out();
      continue;
    }
    if (!c.hello_before_signal) auth.handshake(2);
    auth.write_frame(16, body_of(known_context()));
    EXPECT_EQ(auth.read_n(5), (Bytes{0, 0, 0, 1, 0x11}));
    EXPECT_EQ(d.wait_exit(30s), 0) << d.out();
    for (const char* line : {"JIT-precompute endpoint bound (awaiting its JIT)", "shutdown signal in precompute loop",
                             "precompute loop exited produced=0 distributed=0", "vesk-tqs-precompute shutting down"})
      EXPECT_TRUE(d.wait_for_line(line, 0s)) << line << "\n" << d.out();
    EXPECT_FALSE(std::filesystem::exists(dir / "auth-tqs.sock"));
    EXPECT_TRUE(std::filesystem::exists(dir / "jit-precompute-0.sock"));
    EXPECT_THAT(test_support::warnings_and_errors(d, mark), ::testing::IsEmpty()) << d.out();
  }
}

// After a kill -9 the authenticator socket file stays behind; the next
// precompute replaces it and serves an authenticator.
TEST(PrecomputeStartup, ARestartReplacesItsOwnStaleSocket) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  {
    Daemon d = start(daemon_env(dir, 1));
    ASSERT_TRUE(d.wait_for_socket(dir / "auth-tqs.sock", 30s)) << d.out();
    d.signal(SIGKILL);
    d.wait_exit(30s);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "auth-tqs.sock"));
  Daemon d = start(daemon_env(dir, 1));
  ASSERT_TRUE(d.wait_for_socket(dir / "auth-tqs.sock", 30s)) << d.out();
  Peer auth(dir / "auth-tqs.sock");
  auth.handshake(2);
  auth.write_frame(16, body_of(known_context()));
  EXPECT_EQ(auth.read_n(5), (Bytes{0, 0, 0, 1, 0x11}));
  ASSERT_TRUE(d.wait_for_socket(dir / "jit-precompute-0.sock", 30s)) << d.out();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(30s), 0);
  // A clean stop removes the authenticator socket and leaves the seat's,
  // which the next precompute replaces.
  EXPECT_FALSE(std::filesystem::exists(dir / "auth-tqs.sock"));
  EXPECT_TRUE(std::filesystem::exists(dir / "jit-precompute-0.sock"));
}

// A second precompute started on the path where a live one waits for its
// authenticator is refused (exit 1, the path named) without disturbing it:
// the first is sent no connection (it takes one in its life, and would end
// on a stranger's), and it then admits and serves its one authenticator.
TEST(PrecomputeStartup, ASecondPrecomputeOnALiveDaemonsPathIsRefusedAndTheFirstServesItsAuthenticator) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  Daemon first = start(daemon_env(dir, 1));
  ASSERT_TRUE(first.wait_for_socket(dir / "auth-tqs.sock", 30s)) << first.out();
  const std::size_t listening = first.lines().size();  // the development posture's warnings come before
  Daemon second = start(daemon_env(dir, 1));
  EXPECT_EQ(second.wait_exit(30s), 1) << second.out();
  EXPECT_TRUE(second.wait_for_line("failed to bind auth socket " + (dir / "auth-tqs.sock") + ": " +
                                       (dir / "auth-tqs.sock") + " already has a live listener — refusing to displace it",
                                   0s))
      << second.out();
  EXPECT_TRUE(std::filesystem::is_socket(dir / "auth-tqs.sock"));
  EXPECT_FALSE(first.wait_for_line("auth connection", 0s)) << first.out();
  EXPECT_FALSE(first.wait_for_line("Authenticator connected", 0s)) << first.out();

  Peer auth(dir / "auth-tqs.sock");
  auth.handshake(2);
  auth.write_frame(16, body_of(known_context()));
  EXPECT_EQ(auth.read_n(5), (Bytes{0, 0, 0, 1, 0x11})) << first.out();
  ASSERT_TRUE(first.wait_for_socket(dir / "jit-precompute-0.sock", 30s)) << first.out();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(30s), 0) << first.out();
  EXPECT_THAT(test_support::warnings_and_errors(first, listening), ::testing::IsEmpty()) << first.out();
}

// A daemon past its hand-over: the raw authenticator peer holds the link.
struct RunningPrecompute {
  SocketRoot dir;
  std::optional<Daemon> daemon;
  std::optional<Peer> auth;
  Bytes hello;
  Bytes ack;

  explicit RunningPrecompute(std::size_t seats, std::vector<std::pair<std::string, std::string>> extra = {}) {
    if (!dir.ok()) return;
    auto o = daemon_env(dir, seats);
    for (auto& [k, v] : extra) o.set(k, v);
    daemon.emplace(e2e::manager_bin(), std::vector<std::string>{"tqs-precompute"}, o);
    if (!daemon->wait_for_socket(dir / "auth-tqs.sock", 30s)) return;
    auth.emplace(dir / "auth-tqs.sock");
    hello = auth->handshake(2);
    auth->write_frame(16, body_of(known_context()));
    ack = auth->read_n(5);
  }
  Peer join_seat(std::size_t i) {
    const std::string path = dir / ("jit-precompute-" + std::to_string(i) + ".sock");
    daemon->wait_for_socket(path, 30s);
    Peer jit(path);
    jit.handshake(3);
    // The session hand-over follows the precompute's first stock fill, which
    // a loaded machine can stretch past the usual 10 s.
    jit.set_timeout(30s);
    return jit;
  }
};

TEST(PrecomputeLink, HelloAckSessionInitAndPushesAreByteExact) {
  RunningPrecompute r(1);
  ASSERT_TRUE(r.auth && r.auth->ok());
  EXPECT_EQ(r.hello, (Bytes{0, 0, 0, 0x0a, 0, 0, 1, 0, 0, 0, 5, 0, 0, 3}));
  EXPECT_EQ(r.ack, (Bytes{0, 0, 0, 1, 0x11}));

  Peer jit = r.join_seat(0);
  auto init = jit.read_frame();
  ASSERT_EQ(init.type, 118) << r.daemon->out();
  ASSERT_EQ(init.body.size(), 161u);
  const Bytes tail{0, 4, 'r', 's', '-', 'a', 0, 5, 'c', 'l', 'i', '-', 'a', 0, 2, '4', '2'};
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), init.body.rbegin()));
  auto decoded = pj::SessionInitMessage::decode(init.body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->session_id, 42u);
  EXPECT_EQ(decoded->policy_epoch, 7u);
  const Bytes k_priv{0xc0, 0x48, 0xad, 0x04, 0x87, 0x5f, 0xa7, 0x9b, 0xa5, 0x91, 0xb4, 0x77, 0x6a, 0xe3, 0xa3, 0x3f,
                     0x03, 0xcd, 0xe1, 0xab, 0xd1, 0x02, 0x66, 0x4d, 0x52, 0x6c, 0x5f, 0xd7, 0x58, 0x34, 0x72, 0x18};
  EXPECT_EQ(Bytes(decoded->k_priv.span().begin(), decoded->k_priv.span().end()), k_priv);
  for (int i = 0; i < 3; ++i) {
    auto push = jit.read_frame();
    ASSERT_EQ(push.type, 112);
    EXPECT_EQ(push.body.size(), 220u);
  }

  // The start-up events in their order.
  const auto lines = r.daemon->lines();
  std::vector<std::size_t> at_;
  for (const char* m : {"vesk-tqs-precompute starting (version 0.10.49)", "Precompute-TQS listening for Authenticator",
                        "Authenticator connected", "Authenticator handshake complete — awaiting SetSessionContext",
                        "PrecomputeEngine initialized — binding JIT listener sockets",
                        "JIT-precompute endpoint bound (awaiting its JIT)",
                        "all JIT-precompute endpoints bound — JITs may start whenever",
                        "all JIT endpoints bound — entering precompute loop; pool members join as they start"})
    at_.push_back(index_of(lines, m));
  EXPECT_TRUE(std::is_sorted(at_.begin(), at_.end()) && at_.back() < lines.size()) << r.daemon->out();

  // An empty mint request is answered at once, and the link goes on.
  r.auth->write_frame(33, {});
  auto err = r.auth->read_frame();
  ASSERT_EQ(err.type, 35);
  auto e = at::MintTokenForAudienceErr::decode(err.body);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 2);
  EXPECT_EQ(e->message, "decode: message too short: expected at least 2 bytes");

  // The authenticator going away ends the daemon.
  r.auth.reset();
  EXPECT_EQ(r.daemon->wait_exit(30s), 0);
  EXPECT_TRUE(r.daemon->wait_for_line("auth-reader task ended — signaling process shutdown (#345)", 0s));
  EXPECT_TRUE(r.daemon->wait_for_line("precompute loop exited", 0s));
}

// A stop with the authenticator and a JIT connected, idle or hanging up
// just after the SIGTERM (a host's stop signals the authenticator right
// after this daemon): the links end with the daemon, which says nothing of
// them above INFO (the link was not lost: no "auth-reader task ended"), and
// the seat file stays.
TEST(PrecomputeLink, AStopWithIdleOrDepartingPeersLogsNoWarningOrError) {
  for (bool peers_leave : {false, true}) {
    SCOPED_TRACE(peers_leave ? "peers hang up right after the SIGTERM" : "peers idle");
    RunningPrecompute r(1);
    ASSERT_TRUE(r.auth && r.auth->ok());
    ASSERT_EQ(r.ack, (Bytes{0, 0, 0, 1, 0x11})) << r.daemon->out();
    std::optional<Peer> jit = r.join_seat(0);
    EXPECT_EQ(jit->read_frame().type, pj::type::kSessionInit);
    ASSERT_TRUE(r.daemon->wait_for_line("pool member joined", 30s)) << r.daemon->out();
    const auto mark = r.daemon->lines().size();
    r.daemon->signal(SIGTERM);
    if (peers_leave) {
      r.auth.reset();
      jit.reset();
    }
    EXPECT_EQ(r.daemon->wait_exit(30s), 0) << r.daemon->out();
    EXPECT_TRUE(r.daemon->wait_for_line("vesk-tqs-precompute shutting down", 0s)) << r.daemon->out();
    EXPECT_THAT(test_support::warnings_and_errors(*r.daemon, mark), ::testing::IsEmpty()) << r.daemon->out();
    EXPECT_TRUE(std::filesystem::exists(r.dir / "jit-precompute-0.sock"));
  }
}

// An authenticator that hangs up with a reply in flight (its audience token,
// or the refusal of a mint while suspended): the reply's write finds it
// gone (a broken pipe). Followed by this daemon's own stop, as in a host's
// stop, that is no fault: nothing above INFO, no answer counted as dropped.
// Without a stop it is the link's loss, warned of, and the daemon stops.
TEST(PrecomputeLink, AnAuthenticatorGoneBeforeItsReplyIsQuietInAStopAndWarnedOfOtherwise) {
  const std::string kPipe = "io: Broken pipe (os error 32)";
  struct Case {
    const char* name;
    bool suspended;
    bool stop;
    std::vector<std::string> warned;
  } cases[] = {
      {"token, then a stop", false, true, {}},
      {"refusal, then a stop", true, true, {}},
      {"token, no stop",
       false,
       false,
       {"MintTokenForAudienceOk write failed: " + kPipe, "auth-reader task ended — signaling process shutdown"}},
      {"refusal, no stop",
       true,
       false,
       {"MintTokenForAudienceErr not delivered: write MintTokenForAudienceErr: " + kPipe + " dropped_mint_err_frames=1",
        "auth-reader task ended — signaling process shutdown",
        "precompute loop exited — MintTokenForAudienceErr frames were DROPPED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stop follows the hang-up only when it comes within the daemon's
    // grace; a round in which this test was kept from signalling that soon
    // (a busy machine) shows nothing and is run again.
    for (int round = 1;; ++round) {
      RunningPrecompute r(1, {{"VESK_TQS_INTENT_BINDING_OPT_OUT", "1"}});
      ASSERT_TRUE(r.auth && r.auth->ok());
      ASSERT_EQ(r.ack, (Bytes{0, 0, 0, 1, 0x11})) << r.daemon->out();
      if (c.suspended) {
        r.auth->write_frame(23, at::SuspendSession{"agent-1", "test"}.encode()->span());
        ASSERT_TRUE(r.daemon->wait_for_line("SuspendSession — halting precomputation", 30s)) << r.daemon->out();
      }
      const auto mark = r.daemon->lines().size();
      at::MintTokenForAudience req;
      req.audience = "rs-a";
      req.agent_instance_id = "agent-1";
      req.ttl_seconds = 60;
      r.auth->write_frame(33, req.encode()->span());
      r.auth.reset();
      const auto hung_up = std::chrono::steady_clock::now();
      // The main loop's answer; the reply is written into the closed
      // connection right after.
      ASSERT_TRUE(r.daemon->wait_for_line(c.suspended ? "audience-mint REFUSED — session suspended"
                                                      : "audience-mint produced a token",
                                          30s))
          << r.daemon->out();
      if (c.stop) r.daemon->signal(SIGTERM);
      const bool within_grace = std::chrono::steady_clock::now() - hung_up < std::chrono::milliseconds(1000);
      EXPECT_EQ(r.daemon->wait_exit(30s), 0) << r.daemon->out();
      auto loud = test_support::warnings_and_errors(*r.daemon, mark);
      // The audit lines of the opt-out and of the mint itself, which precede
      // the reply.
      std::erase_if(loud, [](const std::string& l) {
        for (const char* asked : {"event=tqs.config.intent_binding_opt_out", "event=tqs.mint.intent_unbound_opt_out",
                                  "event=tqs.mint.audience_proxy.refused_suspended"})
          if (l.find(asked) != std::string::npos) return true;
        return false;
      });
      if (c.stop) {
        if (!within_grace && !loud.empty() && round < 5) continue;
        EXPECT_THAT(loud, ::testing::IsEmpty()) << r.daemon->out();
        break;
      }
      ASSERT_EQ(loud.size(), c.warned.size()) << r.daemon->out();
      for (std::size_t i = 0; i < loud.size(); ++i) EXPECT_THAT(loud[i], HasSubstr(c.warned[i])) << i;
      break;
    }
  }
}

// Writes to a JIT that hung up (here: one that shut its reading side, so
// each write finds a broken pipe while its link stays up): every forward
// and relay the authenticator's messages cause. Followed by this daemon's
// stop within the grace (a host's stop signals every daemon), that is no
// fault: nothing above INFO. Without a stop each is the loss it is, told at
// its own level once the grace has passed.
TEST(PrecomputeLink, WritesToAJitThatHungUpAreQuietInAStopAndToldOtherwise) {
  const std::string kPipe = "io: Broken pipe (os error 32)";
  const std::string kRuntime = "vesk_tqs_precompute_bin::runtime: ";
  const std::vector<std::string> kLost = {
      "WARN " + kRuntime + "policy forward failed: " + kPipe,
      "WARN " + kRuntime + "PolicyUpdate forward to JIT failed: " + kPipe,
      "ERROR " + kRuntime + "KPrivUpdate forward failed jit_index=0 error=\"" + kPipe,
      "WARN " + kRuntime + "intent forward failed: " + kPipe,
      "WARN " + kRuntime + "intent clear forward failed: " + kPipe,
      "ERROR " + kRuntime + "ResumePool send failed jit_index=0 error=\"" + kPipe,
      "WARN vesk.audit.security: CibaApprovalRelay write to JIT failed: write: " + kPipe,
      "WARN vesk.audit.security: CibaDeniedRelay write to JIT failed: write: " + kPipe,
      "ERROR " + kRuntime + "session-renewal SessionInit fan-out failed jit_index=0 error=\"" + kPipe,
  };
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "a stop follows" : "no stop");
    for (int round = 1;; ++round) {
      RunningPrecompute r(1);
      ASSERT_TRUE(r.auth && r.auth->ok());
      Peer jit = r.join_seat(0);
      ASSERT_EQ(jit.read_frame().type, pj::type::kSessionInit) << r.daemon->out();
      // Two holds, so that an approval and a denial have a route.
      for (const char* id : {"p-1", "p-2"}) {
        pj::CibaRequestRelay relay;
        relay.pending_id = id;
        relay.agent_instance_id = "agent-1";
        relay.session_id = 42;
        relay.approval_context_digest = std::string(64, 'a');
        auto enc = *relay.encode();
        jit.write_frame(enc.type, enc.body.span());
      }
      // The two requests, as JSON frames to the authenticator.
      for (int i = 0; i < 2; ++i) {
        const auto head = r.auth->read_n(4);
        ASSERT_EQ(head.size(), 4u) << r.daemon->out();
        ASSERT_FALSE(r.auth->read_n((std::size_t{head[2]} << 8) | head[3]).empty());
      }
      const auto mark = r.daemon->lines().size();
      ASSERT_EQ(::shutdown(jit.fd(), SHUT_RD), 0);
      const auto hung_up = std::chrono::steady_clock::now();

      const std::string dest = R"({"rs_allowlist":[]})";
      r.auth->write_frame(87, Bytes(dest.begin(), dest.end()));
      at::SetMintPolicy policy{9, {}};
      const std::string json = R"({"scope_ceiling":{"actions":["read"]}})";
      policy.policy_json.assign(json.begin(), json.end());
      r.auth->write_frame(20, policy.encode().span());
      Bytes rotation{0, 0, 0, 0, 0, 0, 0, 8};
      rotation.resize(40, 0x11);
      r.auth->write_frame(19, rotation);
      at::SetIntent intent;
      intent.session_id = 42;
      intent.user_raw_intent = "read the mail";
      intent.intent_hash = std::string(64, 'a');
      r.auth->write_frame(29, intent.encode().span());
      at::ClearIntent clear;
      clear.session_id = 42;
      r.auth->write_frame(31, clear.encode().span());
      r.auth->write_frame(24, Bytes{0, 7, 'a', 'g', 'e', 'n', 't', '-', '1'});
      r.auth->write_frame(25, at::CibaApproval{"p-1", "agent-1", {}, 1, 2}.encode()->span());
      r.auth->write_frame(26, at::CibaDenied{"p-2", "agent-1", "no", 1}.encode()->span());
      r.auth->write_frame(16, body_of(known_context("43")));
      // The renewal is answered once its SessionInit went to the JIT.
      ASSERT_EQ(r.auth->read_n(5), (Bytes{0, 0, 0, 1, 0x11})) << r.daemon->out();
      if (!stop) {
        for (const auto& lost : kLost) EXPECT_TRUE(r.daemon->wait_for_line(lost, 30s)) << lost << r.daemon->out();
        r.daemon->signal(SIGTERM);
        EXPECT_EQ(r.daemon->wait_exit(30s), 0) << r.daemon->out();
        break;
      }
      r.daemon->signal(SIGTERM);
      const bool within_grace = std::chrono::steady_clock::now() - hung_up < std::chrono::milliseconds(1000);
      EXPECT_EQ(r.daemon->wait_exit(30s), 0) << r.daemon->out();
      const auto loud = test_support::warnings_and_errors(*r.daemon, mark);
      if (!within_grace && !loud.empty() && round < 5) continue;
      EXPECT_THAT(loud, ::testing::IsEmpty()) << r.daemon->out();
      for (auto quiet : kLost) {
        quiet.replace(0, quiet.find(' '), "INFO");
        EXPECT_TRUE(r.daemon->wait_for_line(quiet, 0s)) << quiet << r.daemon->out();
      }
      break;
    }
  }
}

TEST(PrecomputeLink, AJoiningJitGetsSessionThenPoliciesThenTokens) {
  RunningPrecompute r(2);
  ASSERT_TRUE(r.auth && r.auth->ok());
  const std::string dest = R"({"allow":[]})";
  r.auth->write_frame(87, Bytes(dest.begin(), dest.end()));
  at::SetMintPolicy policy{9, {}};
  const std::string json = R"({"require_intent_capture":false,"scope_ceiling":{"actions":["read",7,"write"]}})";
  policy.policy_json.assign(json.begin(), json.end());
  auto pbody = policy.encode();
  r.auth->write_frame(20, pbody.span());
  ASSERT_TRUE(r.daemon->wait_for_line("SetMintPolicy parsed, forwarding to JITs", 10s));

  Peer jit = r.join_seat(1);
  std::vector<int> types;
  for (int i = 0; i < 5; ++i) types.push_back(jit.read_frame().type);
  EXPECT_EQ(types, (std::vector<int>{118, 88, 122, 112, 112}));
  EXPECT_TRUE(r.daemon->wait_for_line("pool member joined jit_index=1 live=1 declared=2", 10s)) << r.daemon->out();
}

// The next PolicyUpdate a JIT is sent, past the tokens dealt around it.
pj::PolicyUpdateMessage next_policy(Peer& jit) {
  for (int i = 0; i < 200; ++i) {
    auto f = jit.read_frame();
    if (f.type != pj::type::kPolicyUpdate) continue;
    auto m = pj::PolicyUpdateMessage::decode(f.body);
    EXPECT_TRUE(m);
    return m ? std::move(*m) : pj::PolicyUpdateMessage{};
  }
  ADD_FAILURE() << "no PolicyUpdate among 200 frames";
  return {};
}

// A revoke suspends the session and drains the JITs; the registration that
// follows renews it and then sends its own mint policy. The suspended
// session's policy is not replayed to a JIT that joins in between: it gets
// the new session and waits (minting nothing) for the new policy.
TEST(PrecomputeLink, AJitJoiningAfterASuspendedSessionIsRenewedWaitsForTheNewMintPolicy) {
  RunningPrecompute r(1);
  ASSERT_TRUE(r.auth && r.auth->ok());
  const auto send_policy = [&](std::uint64_t seq, const std::string& json) {
    at::SetMintPolicy policy{seq, {}};
    policy.policy_json.assign(json.begin(), json.end());
    r.auth->write_frame(20, policy.encode().span());
  };
  send_policy(9, R"({"require_intent_capture":false,"scope_ceiling":{"actions":["write","read"]}})");
  ASSERT_TRUE(r.daemon->wait_for_line("SetMintPolicy parsed, forwarding to JITs", 30s)) << r.daemon->out();
  r.auth->write_frame(23, at::SuspendSession{"agent-1", "revoked"}.encode()->span());
  r.auth->write_frame(16, body_of(known_context("43")));
  ASSERT_EQ(r.auth->read_n(5), (Bytes{0, 0, 0, 1, 0x11})) << r.daemon->out();
  EXPECT_TRUE(r.daemon->wait_for_line("cached PolicyUpdate of the suspended session dropped", 30s)) << r.daemon->out();

  Peer jit = r.join_seat(0);
  auto init = jit.read_frame();
  ASSERT_EQ(init.type, pj::type::kSessionInit) << r.daemon->out();
  EXPECT_EQ(pj::SessionInitMessage::decode(init.body)->session_id, 43u);
  // What a joining JIT is replayed comes right after its session.
  EXPECT_EQ(jit.read_frame().type, pj::type::kPartialTokenPush) << r.daemon->out();
  send_policy(10, R"({"require_intent_capture":false,"scope_ceiling":{"actions":["read"]}})");
  auto fresh = next_policy(jit);
  EXPECT_EQ(fresh.policy_seq, 10u);
  EXPECT_EQ(fresh.session_id, 43u);
  EXPECT_EQ(fresh.allowed_actions, (std::vector<std::string>{"read"}));
}

// A JIT that joins while the session stands suspended (a revoke, a
// withdrawn registration) is drained as the JITs already joined were, and is
// not sent the suspended session's mint policy: a new session would
// otherwise mint under it. Should the session be resumed instead, the
// policy comes first, then the ResumePool.
TEST(PrecomputeLink, AJitJoiningWhileSuspendedIsDrainedAndGetsThePolicyOnlyOnAResume) {
  RunningPrecompute r(1);
  ASSERT_TRUE(r.auth && r.auth->ok());
  const std::string dest = R"({"allow":[]})";
  r.auth->write_frame(87, Bytes(dest.begin(), dest.end()));
  at::SetMintPolicy policy{9, {}};
  const std::string json = R"({"require_intent_capture":false,"scope_ceiling":{"actions":["write","read"]}})";
  policy.policy_json.assign(json.begin(), json.end());
  r.auth->write_frame(20, policy.encode().span());
  ASSERT_TRUE(r.daemon->wait_for_line("SetMintPolicy parsed, forwarding to JITs", 30s)) << r.daemon->out();
  r.auth->write_frame(23, at::SuspendSession{"agent-1", "revoked"}.encode()->span());
  ASSERT_TRUE(r.daemon->wait_for_line("DrainPool sent to JITs drain_sent=0 jit_count=0", 30s)) << r.daemon->out();

  Peer jit = r.join_seat(0);
  std::vector<int> types;
  for (int i = 0; i < 3; ++i) types.push_back(jit.read_frame().type);
  EXPECT_EQ(types, (std::vector<int>{118, 88, 114})) << r.daemon->out();
  EXPECT_TRUE(r.daemon->wait_for_line("PolicyUpdate of the suspended session not replayed to joining JIT", 30s))
      << r.daemon->out();

  const std::string agent = "agent-1";  // ResumeSession: the agent id as a u16-length text
  Bytes resume{0, static_cast<std::uint8_t>(agent.size())};
  resume.insert(resume.end(), agent.begin(), agent.end());
  r.auth->write_frame(24, resume);
  auto replayed = jit.read_frame();
  ASSERT_EQ(replayed.type, 122) << r.daemon->out();
  EXPECT_EQ(pj::PolicyUpdateMessage::decode(replayed.body)->policy_seq, 9u);
  EXPECT_EQ(jit.read_frame().type, 121) << r.daemon->out();
}

// A scope ceiling at the shared JSON reader's depth edge, from the class in
// the real policy engine through the mint policy the authenticator writes to
// the PolicyUpdate a JIT receives: 126 levels travel with their limits; 127
// levels (read by the engine, not once inside the mint policy) and 128 are
// invalid ceilings. A mint policy that still reaches the precompute
// unreadable is refused there at ERROR and changes nothing: the JIT keeps the
// policy in force, and one joining later is replayed it.
TEST(PrecomputeLink, ACeilingAtTheReadersDepthEdgeKeepsItsLimitsOrIsRefused) {
  auto store = std::make_shared<vesk_cedar::MemoryEntityStore>();
  auto ceiling = [](std::size_t levels) {
    return R"({"actions":["read"],"deep":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  for (std::size_t levels : {126u, 127u, 128u}) {
    vesk_cedar::AgentClassEntity c;
    c.scope_ceiling_json = ceiling(levels);
    c.require_ciba = true;
    test_support::run(store->insert_agent_class("c" + std::to_string(levels), c));
  }
  auto engine = vesk_cedar::CedarPolicyEngine::create("permit(principal, action, resource);", store);
  ASSERT_TRUE(engine);
  auto decide = [&](std::size_t levels) {
    return test_support::run((*engine)->evaluate("c" + std::to_string(levels), "amy"));
  };
  for (std::size_t levels : {127u, 128u}) {
    auto refused = decide(levels);
    ASSERT_FALSE(refused) << levels;
    EXPECT_EQ(refused.error().kind, vesk_auth::policy::PolicyError::Kind::InvalidScopeCeiling) << levels;
  }
  auto decision = decide(126);
  ASSERT_TRUE(decision) << decision.error().message();
  auto text = vesk_trust::write_mint_policy(vesk_trust::mint_policy_from_decision("agent-1", *decision, std::nullopt));
  ASSERT_TRUE(text) << text.error().message;

  RunningPrecompute r(2);
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer early = r.join_seat(0);
  ASSERT_EQ(early.read_frame().type, pj::type::kSessionInit);
  auto push = [&](std::uint8_t type, std::uint64_t seq, const std::string& json) {
    at::SetMintPolicy policy{seq, {}};
    policy.policy_json.assign(json.begin(), json.end());
    auto body = policy.encode();
    r.auth->write_frame(type, body.span());
  };
  push(20, 1, *text);
  auto first = next_policy(early);
  EXPECT_EQ(first.policy_seq, 1u);
  EXPECT_EQ(first.allowed_actions, (std::vector<std::string>{"read"}));
  EXPECT_TRUE(first.require_ciba);

  // The authenticator does not write a ceiling one level deeper; sent
  // anyway, the precompute refuses the document instead of reading it as
  // one without a ceiling or an approval gate.
  vesk_trust::PolicyDecision deeper = *decision;
  deeper.scope_ceiling = *vesk_json::parse_generic(ceiling(127));
  EXPECT_FALSE(vesk_trust::write_mint_policy(vesk_trust::mint_policy_from_decision("agent-1", deeper, std::nullopt)));
  const auto mark = r.daemon->lines().size();
  push(22, 2, R"({"agent_instance_id":"agent-1","require_ciba":false,"scope_ceiling":)" + ceiling(127) + "}");
  const std::string refusal = "UpdateMintPolicy refused — the mint policy in force stays and nothing is forwarded to JITs";
  ASSERT_TRUE(r.daemon->wait_for_line(refusal, 30s)) << r.daemon->out();
  const auto loud = test_support::warnings_and_errors(*r.daemon, mark);
  ASSERT_EQ(loud.size(), 1u) << r.daemon->out();
  EXPECT_THAT(loud[0], HasSubstr(" ERROR "));
  EXPECT_THAT(loud[0], HasSubstr(refusal));
  EXPECT_THAT(loud[0], HasSubstr("recursion limit exceeded"));

  Peer late = r.join_seat(1);
  auto replayed = next_policy(late);
  EXPECT_EQ(replayed.policy_seq, 1u);
  EXPECT_EQ(replayed.allowed_actions, (std::vector<std::string>{"read"}));
  EXPECT_TRUE(replayed.require_ciba);
  // The early JIT was sent nothing for the refused policy: its next update
  // is the one after it.
  push(22, 3, *text);
  EXPECT_EQ(next_policy(early).policy_seq, 3u);
  EXPECT_EQ(next_policy(late).policy_seq, 3u);
}

TEST(PrecomputeLink, EventsEvery50MsDoNotStopProduction) {
  RunningPrecompute r(1);
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer jit = r.join_seat(0);
  ASSERT_EQ(jit.read_frame().type, 118);
  at::ResumeSession resume{"agent-1"};
  Bytes body{0, 7, 'a', 'g', 'e', 'n', 't', '-', '1'};
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop) {
      r.auth->write_frame(24, body);
      std::this_thread::sleep_for(50ms);
    }
  });
  // Resumes go to the JIT too; count the pushes among them. Eight come
  // within 1.5 s on a quiet machine; production that every event restarts
  // would never send one, so 30 s is a liveness bound.
  int pushes = 0;
  jit.set_timeout(200ms);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (pushes < 8 && std::chrono::steady_clock::now() < end) {
    auto f = jit.read_frame();
    if (f.type == 112) ++pushes;
  }
  stop = true;
  chatter.join();
  EXPECT_GE(pushes, 8) << r.daemon->out();
}

TEST(PrecomputeLink, AJitThatStopsReadingIsCutOffAndTheOthersStillReceive) {
  RunningPrecompute r(2);
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer stalled = r.join_seat(0);
  ASSERT_TRUE(r.daemon->wait_for_line("pool member joined jit_index=0", 10s));
  Peer live = r.join_seat(1);
  ASSERT_TRUE(r.daemon->wait_for_line("pool member joined jit_index=1", 10s));
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Large destination policies fill the stalled JIT's socket quickly.
  const Bytes big(60000, 'x');
  std::thread feeder([&] {
    for (int i = 0; i < 12; ++i) r.auth->write_frame(87, big);
  });
  int policies = 0;
  live.set_timeout(15s);
  while (policies < 12) {
    auto f = live.read_frame();
    if (f.type < 0) break;
    if (f.type == 88) ++policies;
  }
  feeder.join();
  EXPECT_EQ(policies, 12);
  EXPECT_TRUE(r.daemon->wait_for_line("policy forward failed: io: write timed out after 5 s jit_index=0", 15s))
      << r.daemon->out();
}

TEST(PrecomputeLink, SuspendDrainsEachJitWithRetriesToAClosedOne) {
  RunningPrecompute r(2);
  ASSERT_TRUE(r.auth && r.auth->ok());
  {
    Peer gone = r.join_seat(0);
    ASSERT_TRUE(r.daemon->wait_for_line("pool member joined jit_index=0", 10s));
  }
  Peer live = r.join_seat(1);
  ASSERT_TRUE(r.daemon->wait_for_line("pool member joined jit_index=1", 10s));
  ASSERT_TRUE(r.daemon->wait_for_line("JIT→Precompute reader closing", 10s));
  at::SuspendSession s{"agent-1", "test"};
  auto body = *s.encode();
  r.auth->write_frame(23, body.span());
  bool drained = false;
  for (int i = 0; i < 50 && !drained; ++i) drained = live.read_frame().type == 114;
  EXPECT_TRUE(drained);
  ASSERT_TRUE(r.daemon->wait_for_line("DrainPool sent to JITs drain_sent=1 jit_count=2", 10s)) << r.daemon->out();
  const auto lines = r.daemon->lines();
  int retries = 0, gave_up = 0;
  for (const auto& l : lines) {
    retries += l.find("DrainPool send failed; retrying jit_index=0") != std::string::npos;
    gave_up += l.find("DrainPool send failed after retries") != std::string::npos;
  }
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(gave_up, 1);
}

// Through the authenticator's own channel to the TQS.
TEST(PrecomputeMint, AudienceMintsAndRenewalsThroughTheAuthenticatorChannel) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  Daemon d = start(daemon_env(dir, 0));
  ASSERT_TRUE(d.wait_for_socket(dir / "auth-tqs.sock", 30s));
  auto link = vesk_auth::channel::UnixTqsIpc::create(dir / "auth-tqs.sock");
  auto run = [](auto task) { return test_support::run(std::move(task)); };
  ASSERT_TRUE(run(link->send_session_context(known_context()))) << d.out();

  at::MintTokenForAudience req;
  req.audience = "rs-a";
  req.agent_instance_id = "agent-1";
  req.ttl_seconds = 86400;
  auto mint = [&] { return run(link->mint_token_for_audience(req)); };

  // Without a policy the intent gate refuses.
  auto refused = mint();
  ASSERT_TRUE(refused);
  auto* err = std::get_if<vesk_auth::channel::MintTokenError>(&*refused);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, 2);
  EXPECT_EQ(err->message, "intent mint-gate: IntentCaptureRequired");

  vesk_trust::MintPolicy policy;
  policy.require_intent_capture = false;
  ASSERT_TRUE(run(link->set_mint_policy(std::move(policy))));
  auto minted = mint();
  ASSERT_TRUE(minted);
  auto* tok = std::get_if<vesk_auth::channel::MintedTokenForAudience>(&*minted);
  ASSERT_NE(tok, nullptr) << d.out();
  EXPECT_EQ(tok->session_id, 42u);
  ASSERT_EQ(tok->token_bytes.size(), 390u);
  EXPECT_EQ(Bytes(tok->token_bytes.begin(), tok->token_bytes.begin() + 4), (Bytes{3, 1, 3, 0}));
  const auto aud = brelk::sha256(std::string_view("rs-a"));
  EXPECT_TRUE(std::equal(aud.begin(), aud.end(), tok->token_bytes.begin() + 48));
  std::uint64_t header_exp = 0;
  for (int i = 0; i < 8; ++i) header_exp = (header_exp << 8) | tok->token_bytes[32 + i];
  EXPECT_EQ(tok->expires_at, header_exp);

  // Renewals: a new session is applied; the active one or a blank audience
  // is refused with its reason.
  EXPECT_TRUE(run(link->send_session_context(known_context("43"))));
  auto again = run(link->send_session_context(known_context("43")));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("session error from TQS on renewal: "));
  EXPECT_THAT(again.error().message(),
              HasSubstr("ACTIVE_SESSION_ID: renewal repeats the active session_id (not a new K_session)"));
  auto blank = run(link->send_session_context(known_context("44", " \t")));
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().message(), HasSubstr("EMPTY_AUDIENCE: audience must be non-empty"));

  // Suspended, mints are refused with code 3.
  ASSERT_TRUE(run(link->suspend_session("agent-1")));
  auto suspended = mint();
  ASSERT_TRUE(suspended);
  err = std::get_if<vesk_auth::channel::MintTokenError>(&*suspended);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, 3);
  EXPECT_EQ(err->message, "session suspended — minting is refused");

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(30s), 0);
}

// A message too large for its frame is refused where it is made, and only
// that request fails: the authenticator's channel refuses what it cannot
// send before writing or awaiting anything, and the precompute answers an
// audience mint whose token its answer could not carry with code 2, before
// it mints. After each, a normal mint on the same link succeeds, so neither
// side ended the link (the precompute would stop if it had).
TEST(PrecomputeMint, MessagesTooLargeForTheFrameAreRefusedAndTheLinkGoesOn) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  Daemon d = start(daemon_env(dir, 0));
  ASSERT_TRUE(d.wait_for_socket(dir / "auth-tqs.sock", 30s));
  auto link = vesk_auth::channel::UnixTqsIpc::create(dir / "auth-tqs.sock");
  auto run = [](auto task) { return test_support::run(std::move(task)); };
  ASSERT_TRUE(run(link->send_session_context(known_context()))) << d.out();
  auto open = [] {
    vesk_trust::MintPolicy p;
    p.require_intent_capture = false;
    return p;
  };
  ASSERT_TRUE(run(link->set_mint_policy(open())));

  at::MintTokenForAudience normal;
  normal.audience = "rs-a";
  normal.agent_instance_id = "agent-1";
  normal.ttl_seconds = 60;
  auto minted = [&] {
    auto r = run(link->mint_token_for_audience(normal));
    return r && std::holds_alternative<vesk_auth::channel::MintedTokenForAudience>(*r);
  };

  auto big_policy = [&] {
    auto p = open();
    p.scope_ceiling["note"] = std::string(70000, 'p');
    return p;
  };
  at::SetIntent big_intent;
  big_intent.user_raw_intent = std::string(70000, 'i');
  big_intent.intent_hash = std::string(64, 'a');
  std::vector<vesk_auth::channel::RsAllowlistEntry> big_list(1);
  big_list[0].canonical_service_id = "rs";
  big_list[0].endpoint_urls = {std::string(70000, 'u')};
  auto renewal = known_context("43");
  renewal.client_id.assign(40000, 'c');
  renewal.audience.assign(40000, 'a');

  using Sent = vesk_auth::channel::Result<void>;
  struct Case {
    std::string name;
    std::function<Sent()> send;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"intent", [&] { return run(link->set_intent(big_intent)); }, "ipc protocol error: write 0x1d: message too large: 70"},
      {"mint policy", [&] { return run(link->set_mint_policy(big_policy())); },
       "ipc protocol error: write 0x14: message too large: 70"},
      {"destination policy", [&] { return run(link->send_destination_policy(big_list)); },
       "ipc protocol error: write 0x57: message too large: 70"},
      {"renewal", [&] { return run(link->send_session_context(renewal)); },
       "ipc protocol error: write renewal SetSessionContext: message too large: 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = c.send();
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message().starts_with(c.want)) << sent.error().message();
    EXPECT_TRUE(link->connected());
    EXPECT_TRUE(minted()) << d.out();
  }

  // Each entry is written escaped in the token's scope, 514 characters for
  // its 256: the request fits its frame, the token it would mint (and so
  // its answer) does not.
  at::MintTokenForAudience oversized = normal;
  oversized.scope.assign(128, std::string(256, '"'));
  auto refused = run(link->mint_token_for_audience(oversized));
  ASSERT_TRUE(refused) << refused.error().message();
  auto* err = std::get_if<vesk_auth::channel::MintTokenError>(&*refused);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, 2);
  EXPECT_TRUE(err->message.starts_with("finalize rejected (pre-crypto): TokenTooLarge: the token would be "))
      << err->message;
  EXPECT_TRUE(minted()) << d.out();

  EXPECT_FALSE(d.wait_for_line("auth-reader task ended", 0s)) << d.out();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(30s), 0);
}

// Without seats the buffer sits at its bound and production pauses tick
// after tick; mints must not wait those pauses out. A loop that slept
// through the 500 ms pause held every one of 20 mints about 500 ms (each is
// written just after the previous answer, as the next pause begins); one
// that is not held takes a few ms, and about 100 ms on two cores starved by
// a crowd of busy processes. Judged by the median against half the pause,
// so a few mints slowed further by a loaded machine do not decide it.
TEST(PrecomputeMint, MintsAreAnsweredWhileProductionPausesAtTheBound) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  Daemon d = start(daemon_env(dir, 0));
  ASSERT_TRUE(d.wait_for_socket(dir / "auth-tqs.sock", 30s));
  auto link = vesk_auth::channel::UnixTqsIpc::create(dir / "auth-tqs.sock");
  auto run = [](auto task) { return test_support::run(std::move(task)); };
  ASSERT_TRUE(run(link->send_session_context(known_context()))) << d.out();
  vesk_trust::MintPolicy policy;
  policy.require_intent_capture = false;
  ASSERT_TRUE(run(link->set_mint_policy(std::move(policy))));
  ASSERT_TRUE(d.wait_for_line("buffer full; pausing production", 10s)) << d.out();

  at::MintTokenForAudience req;
  req.audience = "rs-a";
  req.agent_instance_id = "agent-1";
  req.ttl_seconds = 60;
  constexpr int kMints = 20;
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < kMints; ++i) {
    const auto start_at = std::chrono::steady_clock::now();
    auto minted = run(link->mint_token_for_audience(req));
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_at));
    ASSERT_TRUE(minted && std::holds_alternative<vesk_auth::channel::MintedTokenForAudience>(*minted)) << d.out();
  }
  std::ranges::sort(took);
  std::string listed;
  for (auto t : took) listed += std::to_string(t.count()) + " ";
  EXPECT_LT(took[kMints / 2], 250ms) << "mint times (ms): " << listed;
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(30s), 0);
}

}  // namespace tqs_precompute_test

namespace tqs_precompute_test {

// Without seats the buffer fills to its bound and production rests: said
// once, and then no tick runs (an idle host does no work), until the tokens
// age.
TEST(PrecomputeLoop, WithoutJitsTheBufferStopsAtItsBoundAndRests) {
  RunningPrecompute r(0);
  ASSERT_TRUE(r.auth && r.auth->ok());
  ASSERT_TRUE(r.daemon->wait_for_line("buffer full; pausing production buffer_len=2 buffer_capacity=2", 10s))
      << r.daemon->out();
  std::this_thread::sleep_for(1500ms);
  int produced = 0, pauses = 0;
  for (const auto& l : r.daemon->lines()) {
    produced += l.find("PartialToken precomputed") != std::string::npos;
    pauses += l.find("buffer full; pausing production") != std::string::npos;
  }
  EXPECT_EQ(produced, 2);
  EXPECT_EQ(pauses, 1) << r.daemon->out();
}

// A report the loop does not act on is traced with what it said.
TEST(PrecomputeLoop, ADrainedReportIsTracedWithItsRendering) {
  RunningPrecompute r(1, {{"VESK_LOG", "trace"}});
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer jit = r.join_seat(0);
  ASSERT_EQ(jit.read_frame().type, 118) << r.daemon->out();
  const auto e = pj::DrainAcknowledgedMessage{0, 7}.encode();
  jit.write_frame(e.type, e.body.span());
  EXPECT_TRUE(r.daemon->wait_for_line(
      "JIT\u2192Precompute frame drained other=\"DrainAcknowledged(DrainAcknowledgedMessage { jit_index: 0, "
      "drained_count: 7 })\" jit_index=0",
      10s))
      << r.daemon->out();
}

// A JIT that reports its pool stocked (PoolState) is dealt nothing while it
// idles, where a token a tick would go into its full pool; a shortfall it
// reports is dealt exactly, at once.
TEST(PrecomputeLoop, AJitIsDealtOnlyWhatItsPoolLacks) {
  RunningPrecompute r(1, {{"VESK_LOG", "trace"}});
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer jit = r.join_seat(0);
  ASSERT_EQ(jit.read_frame().type, 118) << r.daemon->out();
  const auto report = [&](std::uint16_t available) {
    const auto e = pj::PoolStateMessage{0, available, 4}.encode();
    jit.write_frame(e.type, e.body.span());
  };
  report(4);
  ASSERT_TRUE(r.daemon->wait_for_line("JIT stock reported jit_index=0 available=4 wanted=0", 10s)) << r.daemon->out();
  // Pushes dealt before the report landed arrive first, however late a
  // loaded machine lets them through; after them, nothing.
  const std::size_t dealt_before = pushes_before(*r.daemon, "JIT stock reported");
  for (std::size_t i = 0; i < dealt_before; ++i) ASSERT_EQ(jit.read_frame().type, 112) << i << r.daemon->out();
  jit.set_timeout(2500ms);
  EXPECT_EQ(jit.read_frame().type, -1) << "a push into a stocked pool";
  int produced = 0;
  for (const auto& l : r.daemon->lines()) produced += l.find("PartialToken precomputed") != std::string::npos;
  EXPECT_LE(produced, 6) << r.daemon->out();  // what was dealt before the report, and the bound

  report(1);
  jit.set_timeout(30s);  // one is made a tick, and a loaded machine's ticks run late
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(jit.read_frame().type, 112) << i << r.daemon->out();
  }
  jit.set_timeout(1s);
  EXPECT_EQ(jit.read_frame().type, -1) << "more than the pool lacks";
}

// A JIT writes its first report as soon as it has its session, so tokens
// dealt to it blind before that report arrives may or may not be in it: they
// count as held, and the pool is never dealt past its bound (each token past
// it would be evicted with an audit warning).
TEST(PrecomputeLoop, TokensDealtBeforeAJitsFirstReportCountAsHeld) {
  RunningPrecompute r(1, {{"VESK_LOG", "trace"}});
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer jit = r.join_seat(0);
  ASSERT_EQ(jit.read_frame().type, 118) << r.daemon->out();
  jit.set_timeout(5s);
  ASSERT_EQ(jit.read_frame().type, 112) << "dealt before any report" << r.daemon->out();
  const auto e = pj::PoolStateMessage{0, 0, 4}.encode();  // written before that token came
  jit.write_frame(e.type, e.body.span());
  ASSERT_TRUE(r.daemon->wait_for_line("JIT stock reported jit_index=0 available=0", 10s)) << r.daemon->out();
  const std::size_t dealt_before = pushes_before(*r.daemon, "JIT stock reported");
  // The pool's bound, or what was dealt blind if that was more; the tokens
  // still owed are made one a tick, so each is waited for in turn, however
  // late a loaded machine runs the ticks. Past them, nothing.
  const std::size_t expected = std::max<std::size_t>(4, dealt_before);
  jit.set_timeout(30s);
  for (std::size_t received = 1; received < expected; ++received)
    ASSERT_EQ(jit.read_frame().type, 112) << received << " received\n" << r.daemon->out();
  jit.set_timeout(1500ms);
  EXPECT_EQ(jit.read_frame().type, -1) << "dealt past the pool's bound\n" << r.daemon->out();
}

// A real JIT on seat 0: once its pool is stocked, an idle pair does no
// work. The old loop pushed a token every tick into the full pool, which
// evicted one each time; now the precompute pushes nothing more, and the
// JIT evicts nothing, at the start included.
TEST(PrecomputeLoop, AnIdleRealJitIsDealtNothingOnceStocked) {
  RunningPrecompute r(1, {{"VESK_LOG", "trace"}});
  ASSERT_TRUE(r.auth && r.auth->ok());
  ProcessOptions o;
  o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},
           {"VESK_LOG", "debug"},
           {"VESK_TQS_ASSEMBLER_SOCK", r.dir / "assembler-tqs-0.sock"},
           {"VESK_TQS_PRECOMPUTE_SOCK", r.dir / "jit-precompute-0.sock"},
           {"VESK_TQS_JIT_POOL_CAPACITY", "4"}};
  o.unset = {"VESK_PRODUCTION_MODE", "VESK_TQS_INTENT_BINDING_OPT_OUT", "VESK_ENABLE_CIBA", "VESK_TQS_ASSEMBLER_LISTEN_FD",
             "VESK_TQS_JIT_INDEX", "VESK_TQS_UPSTREAM_TIMEOUT_SECS", "VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS",
             "VESK_TQS_JIT_POOL_MODE"};
  Daemon jit(e2e::manager_bin(), {"tqs-jit"}, o);
  // The JIT reports its pool as soon as it has its session; what it lacks
  // follows within a few ticks.
  ASSERT_TRUE(r.daemon->wait_for_line("JIT stock reported jit_index=0 available=", 30s))
      << r.daemon->out() << jit.out();
  ASSERT_TRUE(jit.wait_for_line("Pool warmed — first PartialToken received", 30s)) << jit.out();
  // What the report said it lacks is dealt one a tick; once all of it has
  // gone, however late a loaded machine runs the ticks, the pool is stocked.
  const auto reported_line = [&] {
    const auto lines = r.daemon->lines();
    return lines[index_of(lines, "JIT stock reported jit_index=0 available=")];
  }();
  const auto wanted_at = reported_line.find("wanted=");
  ASSERT_NE(wanted_at, std::string::npos) << reported_line;
  const long wanted = std::strtol(reported_line.c_str() + wanted_at + 7, nullptr, 10);
  EXPECT_LE(wanted, 4) << reported_line;
  ASSERT_TRUE(test_support::wait_for_count(*r.daemon, kPushed,
                                           pushes_before(*r.daemon, "JIT stock reported") + std::size_t(wanted), 30s))
      << r.daemon->out();
  const auto count = [&](std::string_view needle) {
    int n = 0;
    for (const auto& l : r.daemon->lines()) n += l.find(needle) != std::string::npos;
    return n;
  };
  const auto evictions = [&] {
    int n = 0;
    for (const auto& l : jit.lines()) n += l.find("pool at capacity") != std::string::npos;
    return n;
  };
  const int pushed = count(kPushed);
  const int evicted = evictions();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count(kPushed), pushed) << r.daemon->out();
  EXPECT_EQ(evictions(), evicted) << jit.out();
  EXPECT_EQ(evicted, 0) << jit.out();
  // Once the JIT has reported what it lacks, it is dealt that and no more.
  // Before the report it is dealt blind at each 100 ms tick (the buffer's
  // stock at once as it joins): how many depends on how soon a loaded
  // machine lets the report through, and the report's shortfall counts them.
  const auto lines = r.daemon->lines();
  const auto reported = lines.begin() + static_cast<std::ptrdiff_t>(index_of(lines, "JIT stock reported"));
  EXPECT_EQ(std::count_if(reported, lines.end(), [](const std::string& l) { return l.find(kPushed) != std::string::npos; }),
            wanted)
      << r.daemon->out();
  jit.signal(SIGTERM);
  EXPECT_EQ(jit.wait_exit(30s), 0) << jit.out();
}

TEST(PrecomputeLoop, TokensAreDealtInJoinOrderNotSeatOrder) {
  RunningPrecompute r(3, {{"VESK_LOG", "trace"}});
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer second = r.join_seat(1);
  ASSERT_TRUE(r.daemon->wait_for_line("pool member joined jit_index=1 live=1 declared=3", 10s));
  Peer first = r.join_seat(0);
  ASSERT_TRUE(r.daemon->wait_for_line("pool member joined jit_index=0 live=2 declared=3", 10s));
  // Four pushes after seat 0 joined, made one a tick however late a loaded
  // machine runs the ticks.
  const std::size_t before = pushes_before(*r.daemon, "pool member joined jit_index=0");
  ASSERT_TRUE(test_support::wait_for_count(*r.daemon, kPushed, before + 4, 30s)) << r.daemon->out();
  std::vector<char> seats;
  bool joined0 = false;
  for (const auto& l : r.daemon->lines()) {
    joined0 = joined0 || l.find("pool member joined jit_index=0") != std::string::npos;
    if (joined0 && l.find(kPushed) != std::string::npos) seats.push_back(l.back());
  }
  ASSERT_GE(seats.size(), 4u) << r.daemon->out();
  for (std::size_t i = 1; i < seats.size(); ++i) EXPECT_NE(seats[i], seats[i - 1]) << i;
}

TEST(PrecomputeLoop, ApprovalRequestsGoToTheAuthenticatorAndAnswersBackToTheAskingJit) {
  RunningPrecompute r(2);
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer jit0 = r.join_seat(0);
  Peer jit1 = r.join_seat(1);
  ASSERT_TRUE(r.daemon->wait_for_line("pool member joined jit_index=1", 10s));
  pj::CibaRequestRelay relay;
  relay.pending_id = "p-1";
  relay.agent_instance_id = "agent-1";
  relay.session_id = 42;
  relay.tool = "mail";
  relay.action = "send";
  relay.resource = "inbox";
  relay.org_id = "org";
  relay.approval_context_digest = std::string(64, 'a');
  auto enc = *relay.encode();
  jit1.write_frame(enc.type, enc.body.span());

  auto head = r.auth->read_n(4);
  ASSERT_EQ(head.size(), 4u);
  const std::size_t n = (std::size_t{head[2]} << 8) | head[3];
  auto json = r.auth->read_n(n);
  EXPECT_EQ(std::string(json.begin(), json.end()),
            R"({"type":"CibaRequest","pending_id":"p-1","agent_instance_id":"agent-1","session_id":42,"tool":"mail",)"
            R"("action":"send","resource":"inbox","purpose":"","org_id":"org","approval_context_digest":")" +
                std::string(64, 'a') + R"("})");

  at::CibaApproval approval;
  approval.pending_id = "p-1";
  approval.agent_instance_id = "agent-1";
  approval.approved_at = 1;
  approval.expires_at = 2;
  auto body = *approval.encode();
  r.auth->write_frame(25, body.span());
  for (int i = 0; i < 50; ++i) {
    auto f = jit1.read_frame();
    if (f.type == 124) {
      EXPECT_EQ(f.body, Bytes(body.span().begin(), body.span().end()));
      break;
    }
    ASSERT_NE(f.type, -1);
  }
  // The route is used up: a second answer is dropped.
  r.auth->write_frame(25, body.span());
  EXPECT_TRUE(r.daemon->wait_for_line("CibaApproval for an unrouted pending_id", 10s));
}

// A JIT's approval request relayed to the authenticator: the JSON frame the
// authenticator reads for it.
std::string relay_approval_request(Peer& jit, Peer& auth, const std::string& pending_id, std::uint64_t session) {
  pj::CibaRequestRelay relay;
  relay.pending_id = pending_id;
  relay.agent_instance_id = "agent-1";
  relay.session_id = session;
  relay.tool = "mail";
  relay.action = "send";
  relay.resource = "inbox";
  relay.org_id = "org";
  relay.approval_context_digest = std::string(64, 'a');
  auto enc = *relay.encode();
  jit.write_frame(enc.type, enc.body.span());
  auto head = auth.read_n(4);
  if (head.size() < 4) return {};
  const std::size_t n = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
  auto json = auth.read_n(n);
  return std::string(json.begin(), json.end());
}

void approve(Peer& auth, const std::string& pending_id) {
  at::CibaApproval approval;
  approval.pending_id = pending_id;
  approval.agent_instance_id = "agent-1";
  approval.approved_at = 1;
  approval.expires_at = 2;
  auth.write_frame(25, approval.encode()->span());
}

// Whether the JIT is relayed an approval for `pending_id` before anything
// else it is sent but tokens and stock-related frames.
bool relayed_to(Peer& jit, const std::string& pending_id) {
  for (int i = 0; i < 200; ++i) {
    auto f = jit.read_frame();
    if (f.type == -1) return false;
    if (f.type != 124) continue;
    auto parsed = pj::parse_precompute_to_jit(124, f.body);
    return parsed && std::get<pj::CibaApprovalRelay>(parsed->value).approval.pending_id == pending_id;
  }
  return false;
}

// The precompute keeps the route of an approval request only while its hold
// can still take the answer: a seat keeps no more routes than its JIT keeps
// holds (the oldest goes), a suspension gives up the suspended session's, a
// renewal the replaced session's. An answer that comes after is dropped as
// unrouted. (A route's lifetime, the hold's 120 s, is the route table's own
// test.)
TEST(PrecomputeLoop, ApprovalRoutesGoWhenTheirHoldsCanNoLongerTakeAnAnswer) {
  RunningPrecompute r(2);
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer jit0 = r.join_seat(0);
  Peer jit1 = r.join_seat(1);
  ASSERT_TRUE(r.daemon->wait_for_line("pool member joined jit_index=1", 10s));
  const std::string kUnrouted = "CibaApproval for an unrouted pending_id";

  for (int i = 0; i <= 100; ++i)
    ASSERT_NE(relay_approval_request(jit1, *r.auth, "c-" + std::to_string(i), 42), "") << i;
  // Said once, when the 101st route pushed out the first: waited for, since
  // the line may follow the request's forward.
  EXPECT_TRUE(test_support::wait_for_count(*r.daemon, "approval routes of a JIT seat at their bound", 1, 10s))
      << r.daemon->out();
  approve(*r.auth, "c-0");
  EXPECT_TRUE(test_support::wait_for_count(*r.daemon, kUnrouted, 1, 10s)) << r.daemon->out();
  approve(*r.auth, "c-100");
  EXPECT_TRUE(relayed_to(jit1, "c-100")) << r.daemon->out();
  approve(*r.auth, "c-1");
  EXPECT_TRUE(relayed_to(jit1, "c-1")) << r.daemon->out();

  ASSERT_NE(relay_approval_request(jit0, *r.auth, "s-1", 42), "");
  r.auth->write_frame(23, at::SuspendSession{"agent-1", "revoked"}.encode()->span());
  approve(*r.auth, "s-1");
  EXPECT_TRUE(test_support::wait_for_count(*r.daemon, kUnrouted, 2, 10s)) << r.daemon->out();

  ASSERT_NE(relay_approval_request(jit0, *r.auth, "r-1", 42), "");
  r.auth->write_frame(16, body_of(known_context("43")));
  ASSERT_EQ(r.auth->read_n(5), (Bytes{0, 0, 0, 1, 0x11}));
  ASSERT_NE(relay_approval_request(jit0, *r.auth, "r-2", 43), "");
  approve(*r.auth, "r-1");
  EXPECT_TRUE(test_support::wait_for_count(*r.daemon, kUnrouted, 3, 10s)) << r.daemon->out();
  approve(*r.auth, "r-2");
  EXPECT_TRUE(relayed_to(jit0, "r-2")) << r.daemon->out();
  EXPECT_EQ(test_support::count_lines(*r.daemon, kUnrouted), 3u) << r.daemon->out();
  EXPECT_EQ(test_support::count_lines(*r.daemon, "approval routes of a JIT seat at their bound"), 1u) << r.daemon->out();
}

// An approval request nobody answers leaves no route once its hold's
// lifetime (120 s) has passed, on a loop with nothing else to do (the
// session stands suspended, so it neither makes nor deals tokens): only the
// route's end wakes it. An answer after that is dropped as unrouted. (Two
// minutes of waiting: the hold's lifetime is the JITs' and no setting.)
TEST(PrecomputeLoop, AnUnansweredApprovalLeavesNoRouteAfterItsHoldsLifetime) {
  RunningPrecompute r(1);
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer jit = r.join_seat(0);
  ASSERT_TRUE(r.daemon->wait_for_line("pool member joined jit_index=0", 10s));
  r.auth->write_frame(23, at::SuspendSession{"agent-1", "revoked"}.encode()->span());
  ASSERT_TRUE(r.daemon->wait_for_line("DrainPool sent to JITs", 10s));
  ASSERT_NE(relay_approval_request(jit, *r.auth, "x-1", 42), "");
  EXPECT_TRUE(r.daemon->wait_for_line("approval routes dropped — their holds can no longer be answered dropped=1 routes=0",
                                      150s))
      << r.daemon->out();
  approve(*r.auth, "x-1");
  EXPECT_TRUE(r.daemon->wait_for_line("CibaApproval for an unrouted pending_id", 10s)) << r.daemon->out();
}

}  // namespace tqs_precompute_test

namespace tqs_precompute_test {

TEST(PrecomputeLoop, AnAppliedRenewalReKeysTheJitsAndARefusedOneIsASessionError) {
  RunningPrecompute r(1);
  ASSERT_TRUE(r.auth && r.auth->ok());
  Peer jit = r.join_seat(0);
  ASSERT_EQ(jit.read_frame().type, 118);

  r.auth->write_frame(16, body_of(known_context("43")));
  EXPECT_EQ(r.auth->read_n(5), (Bytes{0, 0, 0, 1, 0x11}));
  std::optional<pj::SessionInitMessage> rekey;
  for (int i = 0; i < 50 && !rekey; ++i) {
    auto f = jit.read_frame();
    ASSERT_NE(f.type, -1);
    if (f.type == 118) rekey = *pj::SessionInitMessage::decode(f.body);
  }
  ASSERT_TRUE(rekey);
  EXPECT_EQ(rekey->session_id, 43u);
  EXPECT_EQ(rekey->session_id_text, "43");

  // The same session again: a SessionError (18), code 2, with the reason.
  r.auth->write_frame(16, body_of(known_context("43")));
  auto refused = r.auth->read_frame();
  ASSERT_EQ(refused.type, 18);
  auto e = at::MintTokenForAudienceErr::decode(refused.body);  // the same layout
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 2);
  EXPECT_EQ(e->message, "ACTIVE_SESSION_ID: renewal repeats the active session_id (not a new K_session)");
}

}  // namespace tqs_precompute_test
