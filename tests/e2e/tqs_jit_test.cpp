// The JIT daemon as a real process: its start-up and refusals, the seeded
// development mode, and production mode against a stand-in precompute seat
// and stand-in assemblers on real Unix sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/codec.hpp"
#include "common/sha256.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "daemon.hpp"
#include "flood.hpp"
#include "frame_peer.hpp"
#include "ipc/messages/assembler.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "ipc/messages/tool_call.hpp"
#include "peer_process.hpp"
#include "process.hpp"
#include "socket_root.hpp"
#include "tqs_material.hpp"
#include "tqs_common/precompute.hpp"
#include "tqs_jit/mint_service.hpp"
#include "eventually.hpp"
#include "tqs_precompute_bin/session_build.hpp"

namespace tqs_jit_test {

using namespace std::chrono_literals;
using test_support::Daemon;
using test_support::FrameListener;
using test_support::FramePeer;
using test_support::ProcessOptions;
using test_support::SocketRoot;
using ::testing::HasSubstr;
namespace as = vesk_ipc::messages::assembler;
namespace at = vesk_ipc::messages::auth_tqs;
namespace pj = vesk_ipc::messages::precompute_jit;
using Bytes = std::vector<std::uint8_t>;
using vesk_trust::PendingStatus;

const std::string kReadScope = R"({"tool":"t","action":"read","resource":"r"})";
const std::string kReadDigest = "81fe6add0502316b9fb5a1eee763a4f9dde6ecb5a24be53d786b48a382eb5c10";

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
Bytes span_bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

ProcessOptions jit_env(const SocketRoot& dir, bool seeded) {
  ProcessOptions o;
  o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},
           {"VESK_LOG", "debug"},
           {"VESK_TQS_ASSEMBLER_SOCK", dir / "assembler-tqs-0.sock"}};
  if (seeded) o.env.emplace_back("VESK_TQS_JIT_POOL_MODE", "seeded");
  else o.env.emplace_back("VESK_TQS_PRECOMPUTE_SOCK", dir / "jit-precompute-0.sock");
  o.unset = {"VESK_PRODUCTION_MODE",           "VESK_TQS_INTENT_BINDING_OPT_OUT", "VESK_ENABLE_CIBA",
             "VESK_TQS_ASSEMBLER_LISTEN_FD",   "VESK_TQS_SESSION_ID",             "VESK_TQS_JIT_INDEX",
             "VESK_TQS_UPSTREAM_TIMEOUT_SECS", "VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS", "VESK_TQS_REQUIRE_INTENT_CAPTURE"};
  return o;
}

Daemon start(const ProcessOptions& o) { return Daemon(e2e::manager_bin(), {"tqs-jit"}, o); }

as::PrepareInvocation request(std::string scope = kReadScope, std::string method = "post") {
  as::PrepareInvocation r;
  r.agent_instance_id = "agent-1";
  r.scope_json = bytes(scope);
  r.http_method = std::move(method);
  r.target_rs_url = "https://rs.example/v1/x";
  for (std::size_t i = 0; i < 32; ++i) r.aud_hash[i] = static_cast<std::uint8_t>(0xa0 + i);
  return r;
}

// An assembler: connected, hello exchanged.
FramePeer assembler(const SocketRoot& dir, Daemon& d) {
  EXPECT_TRUE(d.wait_for_socket(dir / "assembler-tqs-0.sock", 30s)) << d.out();
  FramePeer a(dir / "assembler-tqs-0.sock");
  a.handshake(5);
  return a;
}

FramePeer::Frame ask(FramePeer& a, const as::PrepareInvocation& r) {
  auto body = *r.encode();
  a.write_frame(body.type, body.body.span());
  return a.read_frame();
}

std::string rejection_json(const FramePeer::Frame& f) {
  if (f.type != as::type::kRequestRejected) return "<type " + std::to_string(f.type) + ">";
  return std::string(f.body.begin(), f.body.end());
}

std::string reason_of(const FramePeer::Frame& f) {
  if (f.type != as::type::kRequestRejected) return "<type " + std::to_string(f.type) + ">";
  return as::RequestRejected::decode(f.body)->reason;
}

as::PollResult poll(FramePeer& a, const std::string& pending_id) {
  auto body = *as::TokenStatus{pending_id}.encode();
  a.write_frame(body.type, body.body.span());
  auto f = a.read_frame();
  EXPECT_EQ(f.type, as::type::kPollResult);
  return *as::PollResult::decode(f.body);
}

// Polls until the hold is no longer pending (its answer travels through the
// daemon's loop), at most 30 s.
as::PollResult poll_settled(FramePeer& a, const std::string& pending_id) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto r = poll(a, pending_id);
    if (r.status != PendingStatus::Pending || std::chrono::steady_clock::now() > end) return r;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- seeded mode -----------------------------------------------------------------

TEST(JitSeeded, WithoutAnIntentEveryRequestIsRefusedAndTheTokenKept) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  Daemon d = start(jit_env(dir, true));
  FramePeer a = assembler(dir, d);
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(rejection_json(ask(a, request())), R"({"request_id":"","reason":"IntentCaptureRequired"})") << i;
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(30s), 0);
  EXPECT_TRUE(d.wait_for_line("pool drained on shutdown drained_count=10", 0s)) << d.out();
  EXPECT_FALSE(std::filesystem::exists(dir / "assembler-tqs-0.sock"));
}

TEST(JitSeeded, UnboundTokensAreByteExactUntilThePoolIsEmpty) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  auto o = jit_env(dir, true);
  o.set("VESK_TQS_INTENT_BINDING_OPT_OUT", "YES");
  o.set("VESK_TQS_SESSION_ID", "+42");
  Daemon d = start(o);
  FramePeer a = assembler(dir, d);
  const auto r = request();
  for (int i = 0; i < 10; ++i) {
    auto f = ask(a, r);
    ASSERT_EQ(f.type, as::type::kTokenDelivery) << reason_of(f);
    auto del = *as::TokenDelivery::decode(f.body);
    EXPECT_EQ(del.session_id, 42u);
    const auto& t = del.token_bytes;
    ASSERT_GT(t.size(), 104u);
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 4), (Bytes{3, 1, 3, 0}));
    EXPECT_EQ(Bytes(t.begin() + 40, t.begin() + 48), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(Bytes(t.begin() + 48, t.begin() + 80), span_bytes(r.aud_hash));
    const std::string jti(t.begin() + 80, t.begin() + 102);
    EXPECT_TRUE(std::ranges::all_of(jti, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }));
    EXPECT_EQ(Bytes(t.begin() + 102, t.begin() + 104), (Bytes{0, 0}));
    EXPECT_EQ(del.expected_intent_hash, (std::array<std::uint8_t, 32>{}));
    ASSERT_TRUE(del.pop_envelope);
    EXPECT_EQ(del.pop_envelope->body_hash, brelk::sha256(std::string_view()));
    EXPECT_EQ(del.pop_envelope->method_upper, "POST");
    EXPECT_EQ(del.pop_envelope->canonical_url, r.target_rs_url);
    // The proof's length field, then the envelope's presence byte.
    const std::size_t proof_at = 8 + 4 + t.size() + 32 + 32;
    EXPECT_EQ(Bytes(f.body.begin() + proof_at, f.body.begin() + proof_at + 2), (Bytes{0x00, 0x40}));
    EXPECT_EQ(f.body[proof_at + 2 + 64], 0x01);
  }
  EXPECT_EQ(reason_of(ask(a, r)), "JIT pool empty");
  EXPECT_TRUE(d.wait_for_line("tqs.config.intent_binding_opt_out", 0s));
}

// A request the frame carries whose TokenDelivery it could not: refused
// before the partial token is spent (it goes back to the pool: all ten
// tokens are still delivered after it), on a connection that goes on.
TEST(JitSeeded, ARequestWhoseDeliveryWouldNotFitItsFrameIsRefusedAndKeepsItsToken) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  auto o = jit_env(dir, true);
  o.set("VESK_TQS_INTENT_BINDING_OPT_OUT", "YES");
  Daemon d = start(o);
  FramePeer a = assembler(dir, d);
  std::string scope = R"({"tool":"t","action":"read","resource":"r","pad":")";
  scope += std::string(65000 - scope.size() - 2, 'p') + "\"}";
  const auto big = request(scope);
  ASSERT_LE(big.encode()->body.size(), 65535u);
  EXPECT_THAT(reason_of(ask(a, big)), ::testing::StartsWith("TokenTooLarge: the token would be "));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ask(a, request()).type, as::type::kTokenDelivery) << i;
  EXPECT_EQ(reason_of(ask(a, request())), "JIT pool empty");
}

TEST(JitSeeded, PollsOfUnknownIdsAndOtherFrameTypes) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  Daemon d = start(jit_env(dir, true));
  FramePeer a = assembler(dir, d);
  Bytes frame{0, 0, 0, 0x23, 0x5d, 0, 0x20};
  frame.insert(frame.end(), 32, '0');
  a.write(frame);
  Bytes want{0, 0, 0, 0x18, 0x5c, 5, 0, 1, 0, 0x12};
  const std::string reason = "unknown_pending_id";
  want.insert(want.end(), reason.begin(), reason.end());
  EXPECT_EQ(a.read_n(want.size()), want);

  // Another type gets no answer; the connection goes on.
  a.write_frame(0x61, bytes("x"));
  a.set_timeout(1s);
  EXPECT_TRUE(a.read_n(1).empty());
  a.set_timeout(10s);
  EXPECT_EQ(reason_of(ask(a, request())), "IntentCaptureRequired");
  EXPECT_TRUE(d.wait_for_line("unexpected message type from Assembler msg_type=97", 0s)) << d.out();

  // A request that does not decode ends the connection: the assembler sees
  // it end rather than wait for an answer that never comes.
  a.write_frame(as::type::kPrepareInvocation, bytes("\x01"));
  char byte = 0;
  EXPECT_EQ(::recv(a.fd(), &byte, 1, 0), 0);
  EXPECT_TRUE(d.wait_for_line("Assembler handler task ended: PrepareInvocation decode: ", 5s)) << d.out();
  // The daemon serves the next assembler connection.
  FramePeer b = assembler(dir, d);
  EXPECT_EQ(reason_of(ask(b, request())), "IntentCaptureRequired");
}

// An assembler that hangs up with its answer in flight: the JIT's write finds
// it gone (a broken pipe). Followed by this daemon's own stop, as in a
// host's stop (the assembler is signalled first), that is no fault and
// nothing above INFO is said; without a stop it is the loss it is, warned of.
TEST(JitSeeded, AnAssemblerGoneBeforeItsAnswerIsQuietInAStopAndWarnedOfOtherwise) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "a stop follows" : "no stop");
    // A stop follows the hang-up only when it comes within the daemon's
    // grace; a round in which this test was kept from signalling that soon
    // (a busy machine) shows nothing and is run again.
    for (int round = 1;; ++round) {
      SocketRoot dir;
      ASSERT_TRUE(dir.ok());
      auto o = jit_env(dir, true);
      o.set("VESK_TQS_INTENT_BINDING_OPT_OUT", "YES");
      Daemon d = start(o);
      std::optional<FramePeer> a = assembler(dir, d);
      const auto mark = d.lines().size();
      const auto body = *request().encode();
      a->write_frame(body.type, body.body.span());
      a.reset();
      const auto hung_up = std::chrono::steady_clock::now();
      // The token is written right after this line, into a closed connection.
      ASSERT_TRUE(d.wait_for_line("token minted", 30s)) << d.out();
      if (stop) {
        d.signal(SIGTERM);
        const bool within_grace = std::chrono::steady_clock::now() - hung_up < std::chrono::milliseconds(1000);
        EXPECT_EQ(d.wait_exit(30s), 0) << d.out();
        auto loud = test_support::warnings_and_errors(d, mark);
        // The mint's own audit line, which the opt-out asks for.
        std::erase_if(loud, [](const std::string& l) { return l.find("tqs.mint.intent_unbound_opt_out") != std::string::npos; });
        if (!within_grace && !loud.empty() && round < 5) continue;
        EXPECT_THAT(loud, ::testing::IsEmpty()) << d.out();
      } else {
        EXPECT_TRUE(d.wait_for_line("WARN vesk_tqs_jit_bin::runtime: Assembler handler task ended: write TokenDelivery: "
                                    "io: Broken pipe (os error 32)",
                                    30s))
            << d.out();
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(30s), 0) << d.out();
      }
      break;
    }
  }
}

// The descriptors a process holds, as /proc counts them.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// An assembler's hello on the JIT's socket, then a hang-up; false when the
// connection was turned away at the cap (the JIT has not yet seen enough of
// the earlier ones end).
bool hello_and_hang_up(const std::string& sock) {
  FramePeer a(sock);
  a.set_timeout(30s);
  if (a.read_n(14).size() != 14) return false;
  const Bytes hello{0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 5};
  return ::send(a.fd(), hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
}

// A burst of assembler connections, each hung up right after its hello.
// Each is closed as soon as the JIT sees it end, before the moment its task
// waits for a stop that might explain the hang-up, and counts against the
// socket's cap of 16 until its task ends: the cap bounds the descriptors in
// use throughout (one that kept each connection for that moment held one
// per hang-up of the last two seconds: dozens here), and they are back
// where they started once the burst is over.
TEST(JitSeeded, AssemblerConnectionsThatHangUpGiveTheirDescriptorsBackAtOnce) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  Daemon d = start(jit_env(dir, true));
  const std::string sock = dir / "assembler-tqs-0.sock";
  ASSERT_TRUE(d.wait_for_socket(sock, 30s)) << d.out();
  ASSERT_TRUE(hello_and_hang_up(sock));  // the loop's own state settles on a first connection
  ASSERT_TRUE(d.wait_for_line("Assembler handshake complete", 30s)) << d.out();
  const auto settled = [&](std::size_t bound) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (open_descriptors(d.pid()) > bound && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    return open_descriptors(d.pid());
  };
  const std::size_t start_count = open_descriptors(d.pid());
  std::size_t peak = 0;
  int hung_up = 0;
  // Connections turned away at the cap wait for places that come free as
  // tasks end (each after the grace a hang-up is given): a liveness bound.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (hung_up < 100 && std::chrono::steady_clock::now() < give_up) {
    if (hello_and_hang_up(sock)) ++hung_up;
    else std::this_thread::sleep_for(5ms);
    peak = std::max(peak, open_descriptors(d.pid()));
  }
  ASSERT_EQ(hung_up, 100) << d.out();
  // The cap's 16, and a turned-away connection or two on their way out.
  EXPECT_LE(peak, start_count + 20) << "from " << start_count;
  EXPECT_LE(settled(start_count), start_count);
}

// Bursts of hellos and hang-ups, one after another: a connection keeps its
// place under the cap of 16 until its task has ended, wait for a stop
// included, so however fast they come the connection tasks alive stay
// within the cap (one that gave its place back when its socket closed left
// a task alive per hang-up of the last two seconds: a burst's worth). The
// loop tells the tasks alive as each connection joins them; the JIT keeps
// serving throughout.
TEST(JitSeeded, BurstsOfHangUpsKeepTheConnectionTasksWithinTheCap) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  Daemon d = start(jit_env(dir, true));
  const std::string sock = dir / "assembler-tqs-0.sock";
  ASSERT_TRUE(d.wait_for_socket(sock, 30s)) << d.out();
  // The tasks alive, as told at each connection's hello.
  const auto most_alive = [&] {
    const std::string told = "Assembler handshake complete open_connections=";
    std::size_t most = 0;
    for (const auto& l : d.lines())
      if (auto at = l.find(told); at != std::string::npos)
        most = std::max<std::size_t>(most, std::stoul(l.substr(at + told.size())));
    return most;
  };
  std::size_t joined = 0;
  for (int burst = 0; burst < 3; ++burst) {
    // As fast as they can come: past the cap they are turned away at once.
    int refused = 0;
    for (int i = 0; i < 48; ++i) {
      if (hello_and_hang_up(sock)) ++joined;
      else ++refused;
    }
    // Liveness: an assembler is served once places come free (30 s bound).
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::optional<FramePeer> a;
    while (!a && std::chrono::steady_clock::now() < end) {
      FramePeer p(sock);
      p.set_timeout(30s);
      if (p.read_n(14).size() == 14) {
        p.write({0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 5});
        a.emplace(std::move(p));
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(a) << d.out();
    ++joined;
    EXPECT_EQ(reason_of(ask(*a, request())), "IntentCaptureRequired") << burst;
    ASSERT_TRUE(test_support::wait_for_count(d, "Assembler handshake complete", joined, 30s)) << d.out();
    EXPECT_LE(most_alive(), 16u) << "burst " << burst << " (" << refused << " turned away)";
  }
}

// ---- production mode: a stand-in precompute seat -------------------------------

using Env = std::vector<std::pair<std::string, std::string>>;

struct Seat {
  SocketRoot dir;
  std::optional<FrameListener> listener;
  std::optional<Daemon> jit;
  std::optional<FramePeer> link;
  vesk_tqs_common::session::TqsSessionMaterial material = brelk_test::known_tqs_material();
  Bytes hello;

  explicit Seat(Env extra = {}, bool send_init = true) {
    if (!dir.ok()) return;
    listener.emplace(dir / "jit-precompute-0.sock");
    auto o = jit_env(dir, false);
    o.set("VESK_TQS_INTENT_BINDING_OPT_OUT", "YES");
    for (auto& [k, v] : extra) o.set(k, v);
    jit.emplace(e2e::manager_bin(), std::vector<std::string>{"tqs-jit"}, o);
    link = listener->accept(30s);
    if (!link) return;
    hello = link->handshake(3);
    if (send_init) session_init(material);
  }
  bool ok() const { return link.has_value(); }

  void session_init(const vesk_tqs_common::session::TqsSessionMaterial& m) {
    auto init = *vesk_tqs_precompute_bin::runtime::session_init_message(m).encode();
    link->write_frame(init.type, init.body.span());
  }
  void push(std::size_t n, const vesk_tqs_common::session::TqsSessionMaterial* m = nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      auto token = *vesk_tqs_common::precompute::precompute_partial_token(m ? *m : material);
      auto msg = std::move(token).into_push().encode();
      link->write_frame(msg.type, msg.body.span());
    }
  }
  // Each policy carries the next sequence number, which its log line shows:
  // a test waits for that line to know the loop applied it and everything
  // sent before it.
  std::uint64_t seq = 0;
  void policy(bool require_ciba, std::vector<std::string> gated = {}, std::vector<std::string> allowed = {}) {
    pj::PolicyUpdateMessage p;
    p.session_id = 42;
    p.policy_seq = ++seq;
    p.require_ciba = require_ciba;
    p.ciba_actions = std::move(gated);
    p.allowed_actions = std::move(allowed);
    auto e = p.encode();
    link->write_frame(e.type, e.body.span());
  }
  void send(const vesk_ipc::messages::Encoded& e) { link->write_frame(e.type, e.body.span()); }
  // The next frame on the link that is not a stock report (PoolState),
  // which the JIT writes whenever tokens leave its pool.
  FramePeer::Frame next_frame() {
    for (;;) {
      auto f = link->read_frame();
      if (f.type != pj::type::kPoolState) return f;
    }
  }
  // The next stock report: (available, capacity), or (-1, -1) when the next
  // frame is something else or nothing comes.
  std::pair<int, int> next_stock() {
    auto f = link->read_frame();
    if (f.type != pj::type::kPoolState) return {-1, -1};
    auto parsed = pj::parse_jit_to_precompute(pj::type::kPoolState, f.body);
    auto& st = std::get<pj::PoolStateMessage>(parsed->value);
    EXPECT_EQ(st.jit_index, seat_index);
    return {st.available, st.capacity};
  }
  std::uint8_t seat_index = 0;
  void approve(const std::string& pending_id, std::array<std::uint8_t, 32> digest, std::uint64_t approved_at) {
    at::CibaApproval a{pending_id, "agent-1", digest, approved_at, approved_at + 300};
    auto body = *a.encode();
    link->write_frame(pj::type::kCibaApprovalRelay, body.span());
  }
  FramePeer assembler() { return tqs_jit_test::assembler(dir, *jit); }
  bool policy_applied() { return jit->wait_for_line("policy_seq=" + std::to_string(seq) + " ", 30s); }
  // The link and the assembler connection are read apart, so a test waits
  // for the loop's own line before it relies on what it sent on the link.
  bool applied(std::string_view line) { return jit->wait_for_line(line, 30s); }
};

std::array<std::uint8_t, 32> digest_bytes(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The independent peers check a delivered token against the seat's material:
// python3 cryptography derives the token's signing scalar from the session
// root and its identifier text, @noble/curves turns it into the token key and
// verifies sigma_tok over the sealed body and the PoP v2 proof over the
// request the assembler sent.
void expect_peers_verify(const vesk_tqs_common::session::TqsSessionMaterial& m, const as::TokenDelivery& del,
                         const as::PrepareInvocation& r) {
  using brelk::codec::hex_encode;
  using nlohmann::json;
  const auto& t = del.token_bytes;
  ASSERT_GT(t.size(), 184u);
  ASSERT_TRUE(del.pop_envelope);
  const std::string jti_text(t.begin() + 80, t.begin() + 102);
  const auto jti = brelk::codec::base64url_decode(jti_text);
  ASSERT_TRUE(jti.has_value()) << jti_text;
  std::uint64_t issued_at = 0;
  for (std::size_t i = 24; i < 32; ++i) issued_at = issued_at << 8 | t[i];

  const json keys = brelk_test::run_peer(
      "python3", "aesgcm.py",
      {{"token_keys", {{{"root", hex_encode(m.k_session_root.span())}, {"jti_text", jti_text}}}}});
  ASSERT_TRUE(keys["token_keys"][0].is_object()) << keys.dump();
  const std::string x = keys["token_keys"][0]["x"];
  const json point = brelk_test::run_peer("node", "ristretto.mjs", {{"mul_base", {x}}});
  ASSERT_TRUE(point["points"][0].is_string()) << point.dump();
  const auto pop_pub = qk_crypto_signcrypt::ristretto::Point::mul_base(
                           *qk_crypto_signcrypt::scalar::Scalar::from_canonical_bytes(m.pop_priv.span()))
                           .compress();
  const auto& env = *del.pop_envelope;
  const json checked = brelk_test::run_peer(
      "node", "ristretto.mjs",
      {{"tokens",
        {{{"r_tok", hex_encode(std::span(t).subspan(104, 32))},
          {"sigma", hex_encode(std::span(t).subspan(152, 32))},
          {"p_tok", point["points"][0]},
          {"sek", hex_encode(m.sek_public)},
          {"v", hex_encode(m.verifier_secret.span())},
          {"tag", hex_encode(std::span(t).subspan(136, 16))},
          {"ct", hex_encode(std::span(t).subspan(184))},
          {"issued_at", std::to_string(issued_at)},
          {"aad", hex_encode(std::span(t).first(104))}}}},
       {"pops",
        {{{"pub", hex_encode(pop_pub)},
          {"session_id", std::to_string(del.session_id)},
          {"jti", hex_encode(*jti)},
          {"aud", hex_encode(r.aud_hash)},
          {"method", env.method_upper},
          {"url", env.canonical_url},
          {"nonce", hex_encode(env.request_nonce)},
          {"body_hash", hex_encode(env.body_hash)},
          {"tool_args_hash", hex_encode(env.tool_args_hash)},
          {"sig", hex_encode(del.pop_proof)}}}}});
  EXPECT_EQ(checked["token_ok"][0], true) << checked.dump();
  EXPECT_EQ(checked["pop_ok"][0], true) << checked.dump();
}

TEST(JitHold, AHeldRequestIsRelayedApprovedOnceAndCachedForNineMore) {
  Seat s(Env{{"VESK_ENABLE_CIBA", "1"}});
  ASSERT_TRUE(s.ok()) << s.jit->out();
  EXPECT_EQ(s.hello, (Bytes{0, 0, 0, 0x0a, 0, 0, 1, 0, 0, 0, 5, 0, 0, 3}));
  s.push(20);
  s.policy(true);
  ASSERT_TRUE(s.policy_applied());
  FramePeer a = s.assembler();

  auto hold = [&]() -> std::string {
    auto f = ask(a, request());
    EXPECT_EQ(f.type, as::type::kPendingReply) << reason_of(f);
    auto reply = *as::PendingReply::decode(f.body);
    auto relay = s.next_frame();
    EXPECT_EQ(relay.type, pj::type::kCibaRequestRelay);
    auto parsed = pj::parse_jit_to_precompute(static_cast<std::uint8_t>(relay.type), relay.body);
    auto& r = std::get<pj::CibaRequestRelay>(parsed->value);
    EXPECT_EQ(r.pending_id, reply.pending_id);
    EXPECT_EQ(r.agent_instance_id, "agent-1");
    EXPECT_EQ(r.session_id, 42u);
    EXPECT_EQ(r.org_id, "");
    EXPECT_EQ(r.approval_context_digest, kReadDigest);
    EXPECT_EQ(relay.body.back(), 0x00);  // flags: nothing optional
    return reply.pending_id;
  };

  // A digest one bit off denies the hold.
  const auto first = hold();
  a.write_frame(93, [&] { auto b = *as::TokenStatus{first}.encode(); return Bytes(b.body.span().begin(), b.body.span().end()); }());
  EXPECT_EQ(a.read_n(8), (Bytes{0, 0, 0, 4, 0x5c, 0, 0, 0}));
  auto flipped = digest_bytes(kReadDigest);
  flipped[0] ^= 0x80;
  s.approve(first, flipped, now_secs());
  auto denied = poll_settled(a, first);
  EXPECT_EQ(denied.status, PendingStatus::Denied);
  EXPECT_EQ(denied.reason, "approval_digest_mismatch");

  // The right digest: the token once, then "already_delivered".
  const auto second = hold();
  const auto approved_at = now_secs();
  s.approve(second, digest_bytes(kReadDigest), approved_at);
  // The answer travels through the loop; once the hold is no longer
  // pending, its first poll carries the token and the next, sent in the same
  // write so the 5 s sweep cannot fall between them, "already_delivered".
  const auto end = std::chrono::steady_clock::now() + 30s;
  as::PollResult got;
  as::PollResult again;
  const auto status = *as::TokenStatus{second}.encode();
  Bytes twice;
  for (int i = 0; i < 2; ++i) {
    const auto n = static_cast<std::uint32_t>(status.body.span().size() + 1);
    twice.insert(twice.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), status.type});
    twice.insert(twice.end(), status.body.span().begin(), status.body.span().end());
  }
  do {
    a.write(twice);
    got = *as::PollResult::decode(a.read_frame().body);
    again = *as::PollResult::decode(a.read_frame().body);
    if (got.status == PendingStatus::Pending) std::this_thread::sleep_for(20ms);
  } while (got.status == PendingStatus::Pending && std::chrono::steady_clock::now() < end);
  ASSERT_EQ(got.status, PendingStatus::Approved);
  ASSERT_TRUE(got.ready_bundle);
  EXPECT_EQ(got.ready_bundle->session_id, 42u);
  EXPECT_EQ(got.ready_bundle->pop_envelope->method_upper, "POST");
  EXPECT_EQ(again.status, PendingStatus::Approved);
  EXPECT_FALSE(again.ready_bundle);
  EXPECT_EQ(again.reason, "already_delivered");
  // The body opens under the token key the seat's session root gives its
  // identifier, and its scope carries the approval stamp.
  const auto opened = brelk_test::run_peer(
      "python3", "aesgcm.py",
      nlohmann::json{{"open_token", nlohmann::json::array({nlohmann::json{
                                        {"root", brelk::codec::hex_encode(s.material.k_session_root.span())},
                                        {"token", brelk::codec::hex_encode(got.ready_bundle->token_bytes)}}})}});
  ASSERT_TRUE(opened["token_bodies"][0].is_string()) << opened.dump();
  const auto body = *brelk::codec::hex_decode(opened["token_bodies"][0].get<std::string>());
  const std::string stamped = R"({"tool":"t","action":"read","resource":"r","agent_instance_id":"agent-1","trust_level":3,)"
                              R"("human_confirmed_at":)" + std::to_string(approved_at) + R"(,"approval_digest":")" +
                              kReadDigest + "\"";
  EXPECT_NE(std::string(body.begin(), body.end()).find(stamped), std::string::npos);
  expect_peers_verify(s.material, *got.ready_bundle, request());

  // The identical request: nine more from the cached approval, then a hold.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ask(a, request()).type, as::type::kTokenDelivery) << i;
  EXPECT_TRUE(s.jit->wait_for_line("tqs.ciba.cached_approval_mint", 0s));
  hold();
  // The hold answer can overtake the log line on its way to the reader.
  EXPECT_TRUE(s.jit->wait_for_line("tqs.ciba.cached_approval_budget_exhausted", 10s));
}

// A full pool: a delivery replaces a token past half its validity (one the
// pool no longer reported as stock) quietly; a delivery beyond that, and a
// seeded pool's tokens past its bound, evict stock with one audit warning
// each, naming the evicted token.
TEST(JitLink, EvictionsFromAFullPoolAreAuditedButStaleTokensMakeRoomQuietly) {
  const std::string kEvicted =
      "WARN vesk.audit.security: pool at capacity — evicted the oldest PartialToken to admit a newer one "
      "event=tqs.jit.pool_evicted capacity=4 jti=";
  const auto count = [](Daemon& d, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& line : d.lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  };
  Seat s(Env{{"VESK_TQS_JIT_POOL_CAPACITY", "4"}});
  ASSERT_TRUE(s.ok()) << s.jit->out();
  s.push(2);
  for (int i = 0; i < 2; ++i) {
    auto old = *vesk_tqs_common::precompute::precompute_partial_token(s.material);
    old.issued_at -= 200;
    old.expires_at -= 200;
    s.send(std::move(old).into_push().encode());
  }
  s.push(2);  // takes the two stale tokens' places
  s.policy(false);
  ASSERT_TRUE(s.policy_applied()) << s.jit->out();
  EXPECT_EQ(count(*s.jit, "stale PartialToken retired for a fresh one"), 2u) << s.jit->out();
  EXPECT_EQ(count(*s.jit, "pool at capacity"), 0u) << s.jit->out();
  s.push(3);  // more than the pool lacks
  s.policy(false);
  ASSERT_TRUE(s.policy_applied()) << s.jit->out();
  EXPECT_EQ(count(*s.jit, kEvicted), 3u) << s.jit->out();
  EXPECT_EQ(count(*s.jit, "pool at capacity"), 3u) << s.jit->out();

  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  auto o = jit_env(dir, true);
  o.set("VESK_TQS_JIT_POOL_CAPACITY", "8");
  Daemon seeded = start(o);
  // Its signal handling is in place once the socket is there.
  ASSERT_TRUE(seeded.wait_for_socket(dir / "assembler-tqs-0.sock", 30s)) << seeded.out();
  // The evictions are logged before the line that ends the seeding; lines
  // reach the test through a pipe, so the socket can be seen before them.
  ASSERT_TRUE(seeded.wait_for_line("JIT pool seeded", 30s)) << seeded.out();
  EXPECT_EQ(count(seeded, "pool at capacity — evicted the oldest PartialToken to admit a newer one "
                          "event=tqs.jit.pool_evicted capacity=8 jti="),
            2u)
      << seeded.out();
  seeded.signal(SIGTERM);
  EXPECT_EQ(seeded.wait_exit(30s), 0) << seeded.out();
}

// The JIT tells its precompute what its pool holds, so that it is dealt
// only what the pool lacks: once when the link is up, whenever tokens leave
// the pool (a mint, a drain) and when tokens age out of the stock (past half
// their validity), never for a push.
TEST(JitLink, ThePoolReportsItsStockWhenTokensLeaveItOrAge) {
  Seat s(Env{{"VESK_TQS_JIT_POOL_CAPACITY", "4"}, {"VESK_TQS_JIT_INDEX", "2"}});
  s.seat_index = 2;
  ASSERT_TRUE(s.ok()) << s.jit->out();
  EXPECT_EQ(s.next_stock(), (std::pair{0, 4})) << s.jit->out();
  s.push(2);
  // A third token already past half its validity is held but is no stock.
  auto old = *vesk_tqs_common::precompute::precompute_partial_token(s.material);
  old.issued_at -= 200;
  old.expires_at -= 200;
  s.send(std::move(old).into_push().encode());
  s.policy(false);
  ASSERT_TRUE(s.policy_applied()) << s.jit->out();
  FramePeer a = s.assembler();
  ASSERT_EQ(ask(a, request()).type, as::type::kTokenDelivery);
  EXPECT_EQ(s.next_stock(), (std::pair{1, 4})) << s.jit->out();

  // A token that turns stale two seconds from now is reported gone then.
  auto ageing = *vesk_tqs_common::precompute::precompute_partial_token(s.material);
  ageing.issued_at -= 148;
  ageing.expires_at -= 148;
  ASSERT_EQ(ask(a, request()).type, as::type::kTokenDelivery);
  EXPECT_EQ(s.next_stock(), (std::pair{0, 4})) << s.jit->out();
  s.send(std::move(ageing).into_push().encode());
  s.link->set_timeout(10s);
  EXPECT_EQ(s.next_stock(), (std::pair{0, 4})) << s.jit->out();

  s.send(pj::DrainPoolMessage{42}.encode());
  std::vector<int> types{s.link->read_frame().type, s.link->read_frame().type};
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<int>{pj::type::kPoolState, pj::type::kDrainAcknowledged})) << s.jit->out();
}

TEST(JitLink, DrainResumeReKeyAndLinkLoss) {
  Seat s(Env{{"VESK_ENABLE_CIBA", "1"}, {"VESK_TQS_JIT_INDEX", "7"}});
  ASSERT_TRUE(s.ok()) << s.jit->out();
  s.push(3);
  ASSERT_TRUE(s.applied("Pool warmed — first PartialToken received"));
  FramePeer a = s.assembler();

  s.send(pj::DrainPoolMessage{42}.encode());
  auto ack = s.next_frame();
  EXPECT_EQ(ack.type, 0x75);
  EXPECT_EQ(ack.body, (Bytes{7, 0, 3}));
  EXPECT_EQ(reason_of(ask(a, request())), "SessionSuspended");
  // A token pushed while suspended is kept; the resumption lets it mint.
  s.push(1);
  s.send(pj::ResumePoolMessage{42}.encode());
  s.policy(false);
  ASSERT_TRUE(s.policy_applied());
  EXPECT_EQ(ask(a, request()).type, as::type::kTokenDelivery);

  // A hold of session 42, then a drain and a new session: minting resumes
  // without a ResumePool, and the old hold is unknown to the new session.
  s.push(2);
  s.policy(true);
  ASSERT_TRUE(s.policy_applied());
  auto held = ask(a, request());
  ASSERT_EQ(held.type, as::type::kPendingReply);
  const auto old_hold = as::PendingReply::decode(held.body)->pending_id;
  ASSERT_EQ(s.next_frame().type, pj::type::kCibaRequestRelay);
  s.send(pj::DrainPoolMessage{42}.encode());
  ack = s.next_frame();
  EXPECT_EQ(ack.type, 0x75);
  EXPECT_EQ(ack.body, (Bytes{7, 0, 1}));
  auto renewed = brelk_test::known_tqs_material();
  renewed.session_id = 43;
  renewed.session_id_text = "43";
  s.session_init(renewed);
  s.push(1, &renewed);
  s.policy(false);
  ASSERT_TRUE(s.policy_applied());
  auto minted = ask(a, request());
  ASSERT_EQ(minted.type, as::type::kTokenDelivery) << reason_of(minted);
  const auto rekeyed = *as::TokenDelivery::decode(minted.body);
  EXPECT_EQ(rekeyed.session_id, 43u);
  expect_peers_verify(renewed, rekeyed, request());
  auto stale = poll(a, old_hold);
  EXPECT_EQ(stale.status, PendingStatus::Error);
  EXPECT_EQ(stale.reason, "unknown_pending_id");

  // A hold open when the link ends is denied as replaced; the daemon stays
  // and keeps answering.
  s.push(1, &renewed);
  s.policy(true);
  ASSERT_TRUE(s.policy_applied());
  auto open = ask(a, request());
  ASSERT_EQ(open.type, as::type::kPendingReply) << reason_of(open);
  const auto open_id = as::PendingReply::decode(open.body)->pending_id;
  s.link.reset();
  auto ended = poll_settled(a, open_id);
  EXPECT_EQ(ended.status, PendingStatus::Denied);
  EXPECT_EQ(ended.reason, "session_replaced");
  EXPECT_TRUE(s.jit->wait_for_line("Precompute connection closed: connection closed", 0s));
  EXPECT_EQ(reason_of(ask(a, request())), "SessionSuspended");
  s.jit->signal(SIGTERM);
  EXPECT_EQ(s.jit->wait_exit(30s), 0);
}

// A stop with the precompute link and an assembler connected, either idle
// or hanging up just before the SIGTERM (as a host's stop has them do: both
// peers are signalled with this daemon, the assembler first): the reader
// and the assembler's task end with the daemon, which says nothing of them
// above INFO (no synthetic drain, no "Assembler handler task ended", no
// acknowledgement missed as a fault).
TEST(JitLink, AStopWithIdleOrDepartingPeersLogsNoWarningOrError) {
  for (bool peers_leave_first : {false, true}) {
    SCOPED_TRACE(peers_leave_first ? "peers hang up just before the SIGTERM" : "peers idle");
    Seat s;
    ASSERT_TRUE(s.ok()) << s.jit->out();
    s.push(2);
    ASSERT_TRUE(s.applied("Pool warmed — first PartialToken received"));
    std::optional<FramePeer> a = s.assembler();
    ASSERT_TRUE(s.applied("Assembler handshake complete")) << s.jit->out();
    const auto mark = s.jit->lines().size();
    if (peers_leave_first) {
      a.reset();
      s.link.reset();
    }
    s.jit->signal(SIGTERM);
    if (!peers_leave_first) {
      EXPECT_EQ(s.next_frame().type, pj::type::kDrainAcknowledged);
    }
    EXPECT_EQ(s.jit->wait_exit(30s), 0) << s.jit->out();
    EXPECT_THAT(test_support::warnings_and_errors(*s.jit, mark), ::testing::IsEmpty()) << s.jit->out();
  }
}

// The same departures without a stop are the losses they are: warned of
// (after a moment's wait for a stop), the pool drained.
TEST(JitLink, PeersThatLeaveWithoutAStopAreWarnedOf) {
  Seat s;
  ASSERT_TRUE(s.ok()) << s.jit->out();
  s.push(2);
  ASSERT_TRUE(s.applied("Pool warmed — first PartialToken received"));
  std::optional<FramePeer> a = s.assembler();
  ASSERT_TRUE(s.applied("Assembler handshake complete")) << s.jit->out();
  a.reset();
  EXPECT_TRUE(s.jit->wait_for_line("WARN vesk_tqs_jit_bin::runtime: Assembler handler task ended: read: connection closed", 30s))
      << s.jit->out();
  s.link.reset();
  EXPECT_TRUE(s.jit->wait_for_line("WARN vesk_tqs_jit_bin::runtime: DrainPool — pool zeroized, minting suspended", 30s))
      << s.jit->out();
  s.jit->signal(SIGTERM);
  EXPECT_EQ(s.jit->wait_exit(30s), 0) << s.jit->out();
}

TEST(JitLink, ATokenOfAnotherSessionOrEpochIsDropped) {
  Seat s;
  ASSERT_TRUE(s.ok());
  auto other = brelk_test::known_tqs_material();
  other.policy_epoch = 8;
  s.push(1, &other);
  ASSERT_TRUE(s.applied("tqs.jit.partial_session_mismatch"));
  s.policy(false);
  ASSERT_TRUE(s.policy_applied());
  FramePeer a = s.assembler();
  EXPECT_EQ(reason_of(ask(a, request())), "JIT pool empty");
}

// A production JIT learns its action ceiling and its approval gate from its
// session's mint policy: until the first one arrives it mints nothing,
// whatever the action, says why, and keeps its tokens. (Seeded development
// mode keeps the built-in defaults: the JitSeeded tests mint without one.)
TEST(JitLink, NothingIsMintedBeforeTheFirstMintPolicyArrives) {
  const std::string kAdmin = R"({"tool":"t","action":"admin","resource":"r"})";
  Seat s;
  ASSERT_TRUE(s.ok()) << s.jit->out();
  s.push(1);
  ASSERT_TRUE(s.applied("Pool warmed — first PartialToken received"));
  FramePeer a = s.assembler();
  for (const std::string& scope : {kReadScope, kAdmin})
    EXPECT_EQ(reason_of(ask(a, request(scope))),
              "MintPolicyMissing: no mint policy has reached this JIT for the session yet; nothing is minted until "
              "the authenticator's mint-policy push succeeds")
        << scope;
  EXPECT_TRUE(s.jit->wait_for_line("WARN vesk_tqs_jit_bin::runtime: PrepareInvocation rejected — no mint policy has "
                                   "arrived for this session",
                                   0s))
      << s.jit->out();
  s.policy(false, {}, {"read"});
  ASSERT_TRUE(s.policy_applied());
  EXPECT_EQ(reason_of(ask(a, request(kAdmin))), "ScopeExceedsCeiling: admin");
  EXPECT_EQ(ask(a, request()).type, as::type::kTokenDelivery);  // the one token, kept through the refusals
}

// A revoke drains the JIT; the registration that follows brings a new
// session, then its own mint policy. Until that policy arrives the one in
// force is the drained session's, so the new session mints nothing. Raced:
// assemblers keep asking for "write" while sessions come and go, each drain
// followed by a session whose ceiling is {read} and then, after another
// drain, one whose ceiling is {write, read}; no "write" token ever names a
// {read} session. Then, step by step: a ResumePool does not stand in for the
// new session's policy, that policy lifts the drain, and a renewal with no
// drain keeps minting under the policy in force.
TEST(JitLink, AfterADrainANewSessionMintsNothingBeforeItsOwnMintPolicy) {
  const std::string kWrite = R"({"tool":"t","action":"write","resource":"r"})";
  constexpr int kRounds = 300;
  Seat s;
  ASSERT_TRUE(s.ok()) << s.jit->out();
  s.push(2);
  s.policy(false, {}, {"write", "read"});
  ASSERT_TRUE(s.policy_applied()) << s.jit->out();
  const auto material = [](std::uint64_t id) {
    auto m = brelk_test::known_tqs_material();
    m.session_id = id;
    m.session_id_text = std::to_string(id);
    return m;
  };
  // A drain, then the link's frames up to its acknowledgement.
  std::uint64_t current = 42;
  const auto drain = [&] { s.send(pj::DrainPoolMessage{current}.encode()); };
  const auto acknowledged = [&] { return s.next_frame().type == pj::type::kDrainAcknowledged; };

  std::atomic<bool> racing{true};
  std::mutex mu;
  std::vector<std::uint64_t> write_tokens;  // the sessions "write" tokens named
  std::vector<std::thread> assemblers;
  for (int i = 0; i < 3; ++i) {
    assemblers.emplace_back([&, a = s.assembler()]() mutable {
      while (racing) {
        auto f = ask(a, request(kWrite));
        if (f.type == as::type::kTokenDelivery) {
          std::lock_guard l(mu);
          write_tokens.push_back(as::TokenDelivery::decode(f.body)->session_id);
        } else if (f.type != as::type::kRequestRejected) {
          ADD_FAILURE() << "no answer: " << f.type;
          return;
        }
      }
    });
  }
  std::mt19937 rng(20240611);
  const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000)); };
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t read_only = 100000 + 2 * round, read_write = read_only + 1;
    const auto ro = material(read_only), rw = material(read_write);
    drain();
    s.session_init(ro);
    current = read_only;
    s.push(2, &ro);
    pause();
    s.policy(false, {}, {"read"});
    s.push(1, &ro);
    pause();
    drain();
    s.session_init(rw);
    current = read_write;
    s.push(2, &rw);
    s.policy(false, {}, {"write", "read"});
    s.push(1, &rw);
    ASSERT_TRUE(acknowledged() && acknowledged()) << "round " << round << s.jit->out();
  }
  racing = false;
  for (auto& t : assemblers) t.join();
  std::size_t minted_for_read_only = 0, minted = 0;
  for (const std::uint64_t id : write_tokens) {
    ++minted;
    minted_for_read_only += id >= 100000 && id % 2 == 0 ? 1 : 0;
  }
  EXPECT_EQ(minted_for_read_only, 0u) << "of " << minted << " \"write\" tokens";

  // A new session after a drain, with a ResumePool before its policy.
  FramePeer a = s.assembler();
  const auto next = material(7001);
  drain();
  ASSERT_TRUE(acknowledged()) << s.jit->out();
  s.session_init(next);
  s.push(2, &next);
  s.send(pj::ResumePoolMessage{7001}.encode());
  ASSERT_TRUE(s.applied("ResumePool — minting stays suspended until the new session's mint policy arrives"))
      << s.jit->out();
  EXPECT_EQ(reason_of(ask(a, request())), "SessionSuspended");
  s.policy(false, {}, {"read"});
  ASSERT_TRUE(s.policy_applied()) << s.jit->out();
  EXPECT_TRUE(s.applied("minting re-enabled — the new session's mint policy has arrived session_id=42"));
  EXPECT_EQ(reason_of(ask(a, request(kWrite))), "ScopeExceedsCeiling: write");
  auto first = ask(a, request());
  ASSERT_EQ(first.type, as::type::kTokenDelivery) << reason_of(first);
  EXPECT_EQ(as::TokenDelivery::decode(first.body)->session_id, 7001u);

  // A renewal with no drain standing: the next session mints at once, under
  // the policy in force.
  const auto renewed = material(7002);
  s.session_init(renewed);
  s.push(1, &renewed);
  ASSERT_TRUE(s.applied("new_session_id=7002")) << s.jit->out();
  FramePeer::Frame after;
  const auto end = std::chrono::steady_clock::now() + 30s;
  do after = ask(a, request());
  while (reason_of(after) == "JIT pool empty" && std::chrono::steady_clock::now() < end);
  ASSERT_EQ(after.type, as::type::kTokenDelivery) << reason_of(after);
  EXPECT_EQ(as::TokenDelivery::decode(after.body)->session_id, 7002u);
  EXPECT_EQ(test_support::count_lines(*s.jit, "minting stays suspended until the new session's mint policy arrives "
                                               "session_id=7002"),
            0u);
}

// ---- a real precompute and its JITs --------------------------------------------

// An agent's token service as its supervisor starts it: the precompute with
// its seats, a stand-in authenticator holding its link, and JITs started on
// the seats one at a time, each served by a stand-in assembler. In the
// production posture hardening is enforced and every daemon runs as the
// agent's own principal (uid 65534 when the tests run as root), each link
// gated by uid.
struct AgentTqs {
  SocketRoot root;
  std::string dir;
  bool production;
  std::uint32_t uid;
  std::optional<Daemon> precompute;
  std::optional<FramePeer> auth;
  std::vector<std::unique_ptr<Daemon>> jits;
  std::vector<std::optional<FramePeer>> assemblers;

  AgentTqs(bool production_posture, std::size_t seats)
      : production(production_posture), uid(production_posture && ::geteuid() == 0 ? 65534 : ::geteuid()) {
    if (!root.ok()) return;
    dir = root.mkdir("agent", 0700);
    if (::chown(dir.c_str(), uid, uid) != 0) return;
    auto o = posture_env();
    o.set("VESK_LOG", "trace");
    o.set("VESK_TQS_PEER_AUTHENTICATOR_UID", std::to_string(::geteuid()));
    o.set("VESK_TQS_PEER_JIT_UID", std::to_string(uid));
    o.set("VESK_TQS_AUTH_SOCKET", dir + "/auth-tqs.sock");
    o.set("VESK_TQS_POOL_SIZE", std::to_string(seats));
    for (std::size_t i = 0; i < seats; ++i) o.set("VESK_TQS_JIT_PRECOMPUTE_SOCKET_" + std::to_string(i), seat(i));
    precompute.emplace(e2e::manager_bin(), std::vector<std::string>{"tqs-precompute"}, o);
    jits.resize(seats);
    assemblers.resize(seats);
    if (!precompute->wait_for_socket(dir + "/auth-tqs.sock", 30s)) return;
    auth.emplace(dir + "/auth-tqs.sock");
    auth->handshake(2);
    session("42");
  }
  bool ok() const { return auth && auth->ok(); }
  std::string seat(std::size_t i) const { return dir + "/jit-precompute-" + std::to_string(i) + ".sock"; }

  ProcessOptions posture_env() const {
    ProcessOptions o;
    if (uid != ::geteuid()) o.uid = uid;
    if (production) {
      o.env = {{"VESK_PRODUCTION_MODE", "1"},
               {"VESK_AGENT_EXPECTED_UID", std::to_string(uid)},
               {"VESK_SHARED_INFRA_UIDS", uid == 0 ? "1" : "0"},
               {"VESK_AGENT_NS_ISOLATION", "mnt,ipc"}};
      o.unset = {"VESK_ALLOW_UNHARDENED_DEV",  "VESK_REQUIRED_ISOLATION_POSTURE", "VESK_SHARED_INFRA_NS_PID",
                 "VESK_SHARED_INFRA_NS_MNT", "VESK_SHARED_INFRA_NS_IPC"};
    } else {
      o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"}};
      o.unset = {"VESK_PRODUCTION_MODE"};
    }
    for (const char* name : {"VESK_TQS_INTENT_BINDING_OPT_OUT", "VESK_ENABLE_CIBA", "VESK_TQS_ASSEMBLER_LISTEN_FD",
                             "VESK_TQS_JIT_POOL_MODE", "VESK_TQS_SESSION_ID", "VESK_TQS_REQUIRE_INTENT_CAPTURE",
                             "VESK_TQS_UPSTREAM_TIMEOUT_SECS", "VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS"})
      o.unset.emplace_back(name);
    return o;
  }

  // A session hand-over (the first, or a registration's after a revoke),
  // acknowledged.
  bool session(const std::string& id) {
    auto body = *brelk_test::known_session_context(id).encode();
    auth->write_frame(at::type::kSetSessionContext, body.span());
    return auth->read_n(5) == Bytes{0, 0, 0, 1, 0x11};
  }
  void mint_policy(std::uint64_t seq, const std::string& actions) {
    at::SetMintPolicy p{seq, {}};
    const std::string json = R"({"require_intent_capture":false,"scope_ceiling":{"actions":)" + actions + "}}";
    p.policy_json.assign(json.begin(), json.end());
    auth->write_frame(at::type::kSetMintPolicy, p.encode().span());
  }
  void suspend() { auth->write_frame(at::type::kSuspendSession, at::SuspendSession{"agent-1", "revoked"}.encode()->span()); }

  Daemon& start_jit(std::size_t i) {
    auto o = posture_env();
    o.set("VESK_LOG", "debug");
    o.set("VESK_TQS_ASSEMBLER_SOCK", dir + "/assembler-tqs-" + std::to_string(i) + ".sock");
    o.set("VESK_TQS_PRECOMPUTE_SOCK", seat(i));
    o.set("VESK_TQS_JIT_INDEX", std::to_string(i));
    jits[i] = std::make_unique<Daemon>(e2e::manager_bin(), std::vector<std::string>{"tqs-jit"}, o);
    return *jits[i];
  }

  // What seat i's JIT answers its assembler for `action`: "token:" and the
  // token's session id, or the refusal's reason.
  std::string ask_for(std::size_t i, const std::string& action) {
    if (!assemblers[i]) {
      const std::string path = dir + "/assembler-tqs-" + std::to_string(i) + ".sock";
      if (!jits[i]->wait_for_socket(path, 30s)) return "no assembler socket";
      const int fd = uid == ::geteuid() ? test_support::connect_to(path) : test_support::connect_as_uid(uid, path);
      if (fd < 0) return "no assembler connection";
      assemblers[i].emplace(fd);
      assemblers[i]->handshake(5);
    }
    auto f = ask(*assemblers[i], request(R"({"tool":"t","action":")" + action + R"(","resource":"r"})"));
    if (f.type == as::type::kTokenDelivery) return "token:" + std::to_string(as::TokenDelivery::decode(f.body)->session_id);
    return reason_of(f);
  }

  // Whether the precompute has dealt seat i a token since its first line
  // holding `mark`, waiting for it: the seat's pool then holds a token of
  // the session in force, which a mint would use.
  bool dealt_since(std::string_view mark, std::size_t i) {
    const std::string pushed = "PartialToken pushed to JIT jit_index=" + std::to_string(i);
    return test_support::eventually(
        [&] {
          const auto lines = precompute->lines();
          auto from = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.find(mark) != std::string::npos; });
          return from != lines.end() &&
                 std::any_of(from, lines.end(), [&](const std::string& l) { return l.find(pushed) != std::string::npos; });
        },
        30s);
  }
};

// A revoke (or a withdrawn registration) suspends the session; the
// registration that follows brings a new session and then its own mint
// policy. A JIT joining at any moment of that — before the revoke, while the
// session is suspended, between the new session and its policy — mints
// nothing for the new session under the revoked session's policy: a joiner
// learns what the JITs already joined know, the suspension included, and is
// not replayed the suspended session's policy. Once the new policy comes,
// every JIT mints under it, in both postures.
TEST(JitWithPrecompute, AJitJoiningAroundARevokeMintsNothingUnderTheRevokedSessionsPolicy) {
  const std::string kNoPolicy(vesk_tqs_jit::mint_service::kNoMintPolicy);
  for (const bool production : {false, true}) {
    SCOPED_TRACE(production ? "production posture" : "development posture");
    AgentTqs t(production, 3);
    ASSERT_TRUE(t.ok()) << t.precompute->out();
    t.mint_policy(9, R"(["write","read"])");
    ASSERT_TRUE(t.precompute->wait_for_line("SetMintPolicy parsed, forwarding to JITs", 30s)) << t.precompute->out();

    // Joined before the revoke: it mints under the policy in force.
    Daemon& before = t.start_jit(0);
    ASSERT_TRUE(before.wait_for_line("policy_seq=9 ", 30s)) << before.out();
    ASSERT_TRUE(before.wait_for_line("Pool warmed — first PartialToken received", 30s)) << before.out();
    EXPECT_EQ(t.ask_for(0, "write"), "token:42");

    t.suspend();
    ASSERT_TRUE(before.wait_for_line("DrainPool — pool zeroized, minting suspended", 30s)) << before.out();

    // Joins while the session stands suspended: drained as the others, and
    // not given the suspended session's policy.
    Daemon& during = t.start_jit(1);
    ASSERT_TRUE(t.precompute->wait_for_line("pool member joined jit_index=1", 30s)) << t.precompute->out();
    EXPECT_TRUE(during.wait_for_line("DrainPool — pool zeroized, minting suspended", 30s))
        << during.out() << t.precompute->out();
    EXPECT_FALSE(during.wait_for_line("PolicyUpdate applied to JIT", 0s)) << during.out();
    EXPECT_EQ(t.ask_for(1, "write"), "SessionSuspended");

    // The registration's new session, then a JIT joining before its policy.
    ASSERT_TRUE(t.session("43")) << t.precompute->out();
    Daemon& between = t.start_jit(2);
    for (std::size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(t.dealt_since("session RENEWED", i)) << "seat " << i << "\n" << t.precompute->out();
    EXPECT_EQ(t.ask_for(0, "write"), "SessionSuspended") << before.out();
    EXPECT_EQ(t.ask_for(1, "write"), "SessionSuspended") << during.out();
    EXPECT_EQ(t.ask_for(2, "write"), kNoPolicy) << between.out();

    // The new session's policy: every JIT mints under it, and only under it.
    t.mint_policy(10, R"(["read"])");
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(t.jits[i]->wait_for_line("PolicyUpdate applied to JIT session_id=43", 30s)) << t.jits[i]->out();
      EXPECT_EQ(t.ask_for(i, "write"), "ScopeExceedsCeiling: write") << "seat " << i;
      EXPECT_EQ(t.ask_for(i, "read"), "token:43") << "seat " << i << "\n" << t.jits[i]->out();
    }
    for (auto& j : t.jits) {
      j->signal(SIGTERM);
      EXPECT_EQ(j->wait_exit(30s), 0) << j->out();
    }
  }
}

// Writes to a peer that hung up (here: one that shut its reading side, so
// the write finds a broken pipe while its own link stays up): the policy
// forward to the assembler and the drain's acknowledgement to the
// precompute. Followed by this daemon's stop within the grace (a host's
// stop signals every daemon), that is no fault and nothing above INFO is
// said but the drain's own warning; without a stop each is the loss it is,
// warned of once the grace has passed.
TEST(JitLink, WritesToAPeerThatHungUpAreQuietInAStopAndWarnedOfOtherwise) {
  const std::string kPipe = "io: Broken pipe (os error 32)";
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "a stop follows" : "no stop");
    for (int round = 1;; ++round) {
      Seat s;
      ASSERT_TRUE(s.ok()) << s.jit->out();
      s.push(1);
      s.policy(false);
      ASSERT_TRUE(s.policy_applied()) << s.jit->out();
      FramePeer a = s.assembler();
      ASSERT_TRUE(s.applied("Assembler handshake complete")) << s.jit->out();
      const auto mark = s.jit->lines().size();
      ASSERT_EQ(::shutdown(a.fd(), SHUT_RD), 0);
      ASSERT_EQ(::shutdown(s.link->fd(), SHUT_RD), 0);
      const auto hung_up = std::chrono::steady_clock::now();
      s.link->write_frame(88, bytes(R"({"rs_allowlist":[]})"));
      s.send(pj::DrainPoolMessage{42}.encode());
      // The acknowledgement is written right after this line.
      ASSERT_TRUE(s.applied("DrainPool — pool zeroized, minting suspended")) << s.jit->out();
      if (!stop) {
        for (const std::string& warned : {"WARN vesk_tqs_jit_bin::runtime: policy forward to Assembler failed: " + kPipe,
                                          "WARN vesk_tqs_jit_bin::runtime: DrainAcknowledged write failed: " + kPipe})
          EXPECT_TRUE(s.jit->wait_for_line(warned, 30s)) << warned << s.jit->out();
        s.jit->signal(SIGTERM);
        EXPECT_EQ(s.jit->wait_exit(30s), 0) << s.jit->out();
        break;
      }
      s.jit->signal(SIGTERM);
      const bool within_grace = std::chrono::steady_clock::now() - hung_up < std::chrono::milliseconds(1000);
      EXPECT_EQ(s.jit->wait_exit(30s), 0) << s.jit->out();
      auto loud = test_support::warnings_and_errors(*s.jit, mark);
      std::erase_if(loud, [](const std::string& l) { return l.find("DrainPool — pool zeroized") != std::string::npos; });
      if (!within_grace && !loud.empty() && round < 5) continue;
      EXPECT_THAT(loud, ::testing::IsEmpty()) << s.jit->out();
      for (const std::string& quiet : {"INFO vesk_tqs_jit_bin::runtime: policy forward to Assembler failed: " + kPipe,
                                       "INFO vesk_tqs_jit_bin::runtime: DrainAcknowledged write failed: " + kPipe})
        EXPECT_TRUE(s.jit->wait_for_line(quiet, 0s)) << quiet << s.jit->out();
      break;
    }
  }
}

// ---- the main loop ----------------------------------------------------------------

TEST(JitLoop, PolicyThenActiveOnceAndASilentAssemblerIsDropped) {
  Seat s;
  ASSERT_TRUE(s.ok());
  const std::string spaced = R"({ "rs_allowlist" : [ ] })";
  s.link->write_frame(88, bytes(spaced));
  s.push(1);
  s.policy(false);
  ASSERT_TRUE(s.policy_applied());

  // A silent client holds nothing up.
  FramePeer silent(s.dir / "assembler-tqs-0.sock");
  ASSERT_TRUE(silent.ok());
  FramePeer a = s.assembler();
  auto policy = a.read_frame();
  EXPECT_EQ(policy.type, 88);
  EXPECT_EQ(std::string(policy.body.begin(), policy.body.end()), R"({"rs_allowlist":[]})");
  EXPECT_EQ(a.read_n(6), (Bytes{0, 0, 0, 2, 0x51, 1}));
  EXPECT_EQ(ask(a, request()).type, as::type::kTokenDelivery);

  FramePeer b = s.assembler();
  EXPECT_EQ(b.read_frame().type, 88);
  b.set_timeout(500ms);
  EXPECT_TRUE(b.read_n(1).empty());  // no second ModeSignal
  EXPECT_TRUE(s.jit->wait_for_line(
      "Assembler handshake failed: handshake failed: no hello from peer within 5 s", 30s))
      << s.jit->out();
}

// An assembler whose connection ended is written nothing more: its writer
// goes with its task, so the next destination policy is only cached (no
// write into the closed connection, no warning of one), and the next
// assembler to connect receives it.
TEST(JitLoop, AnEndedAssemblerConnectionIsWrittenNoMore) {
  Seat s;
  ASSERT_TRUE(s.ok());
  {
    FramePeer gone = s.assembler();
    ASSERT_TRUE(s.applied("Assembler handshake complete")) << s.jit->out();
  }
  // Told after the grace, with the writer long gone.
  ASSERT_TRUE(s.applied("Assembler handler task ended: read: connection closed")) << s.jit->out();
  s.link->write_frame(88, bytes(R"({"rs_allowlist":[]})"));
  s.policy(false);
  ASSERT_TRUE(s.policy_applied()) << s.jit->out();
  FramePeer next = s.assembler();
  auto policy = next.read_frame();
  EXPECT_EQ(policy.type, 88);
  EXPECT_EQ(std::string(policy.body.begin(), policy.body.end()), R"({"rs_allowlist":[]})");
  // A failed write would be told by the stop at the latest.
  s.jit->signal(SIGTERM);
  EXPECT_EQ(s.jit->wait_exit(30s), 0) << s.jit->out();
  EXPECT_EQ(test_support::count_lines(*s.jit, "Destination policy received entries=0"), 1u) << s.jit->out();
  EXPECT_EQ(test_support::count_lines(*s.jit, "Destination policy forwarded to Assembler on connect"), 1u)
      << s.jit->out();
  EXPECT_EQ(test_support::count_lines(*s.jit, "Destination policy forwarded to Assembler"), 1u) << s.jit->out();
  EXPECT_EQ(test_support::count_lines(*s.jit, "policy forward to Assembler failed"), 0u) << s.jit->out();
}

// ---- start-up ----------------------------------------------------------------------

// ---- limits of the assembler socket ------------------------------------------------

// Out of descriptors (flooded with idle clients under a limit of 20), the
// assembler socket pauses its accepts with one warning and burns no core
// meanwhile, then serves an assembler once the flood ends. A busy loop keeps
// a thread on a CPU or waiting for one the whole time, however loaded the
// machine (its CPU time alone would shrink to its share); a paused socket
// retries ten times a second and is neither for most of it.
TEST(JitLimits, OutOfDescriptorsTheAssemblerSocketPausesWithoutSpinningThenServes) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  auto o = jit_env(dir, true);
  o.max_open_files = 20;
  Daemon d = start(o);
  const std::string sock = dir / "assembler-tqs-0.sock";
  ASSERT_TRUE(d.wait_for_socket(sock, 30s)) << d.out();
  test_support::Flood flood;
  ASSERT_TRUE(flood.until_paused(d, sock, "assembler accept paused: Too many open files")) << d.out();
  const auto busy_before = test_support::busy_time(d.pid());
  ASSERT_TRUE(busy_before) << "no scheduler figures in /proc/" << d.pid() << "/task/*/schedstat";
  const auto window_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto busy = *test_support::busy_time(d.pid()) - *busy_before;
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - window_start);
  EXPECT_LT(busy, window / 2) << busy.count() << " ms of " << window.count() << " ms on a CPU or waiting for one";
  // Many attempts failed meanwhile, told once.
  EXPECT_EQ(test_support::count_lines(d, "assembler accept paused"), 1u);
  flood.release();
  const auto released = std::chrono::steady_clock::now();
  FramePeer a(sock);
  a.set_timeout(30s);
  a.handshake(5);
  EXPECT_EQ(reason_of(ask(a, request())), "IntentCaptureRequired");
  // Served once descriptors free up: at once on a quiet machine; 30 s is a
  // liveness bound (a listener that gave up never serves).
  EXPECT_LT(std::chrono::steady_clock::now() - released, 30s);
  EXPECT_TRUE(d.wait_for_line("assembler socket accepting again", 30s));
  EXPECT_EQ(test_support::count_lines(d, "assembler accept error"), 0u);
}

// A frame begun and never finished is dropped after 10 s (20 s allowed), and
// a seventeenth assembler connection is closed at once.
TEST(JitLimits, AHalfSentFrameIsDroppedAndTheSeventeenthConnectionRefused) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  Daemon d = start(jit_env(dir, true));
  FramePeer stalled = assembler(dir, d);
  stalled.write({0, 0, 0, 40, as::type::kPrepareInvocation, 1, 2, 3});
  std::vector<FramePeer> held;
  for (int i = 0; i < 15; ++i) {
    held.emplace_back(dir / "assembler-tqs-0.sock");
    EXPECT_EQ(held.back().handshake(5).size(), 14u) << i;
  }
  FramePeer over(dir / "assembler-tqs-0.sock");
  EXPECT_TRUE(over.read_n(14).empty());
  EXPECT_TRUE(d.wait_for_line("assembler connection refused: connection limit reached limit=16", 10s)) << d.out();
  EXPECT_TRUE(d.wait_for_line("Assembler handler task ended: read: io: stalled mid-frame past the 10 s limit", 20s))
      << d.out();
  EXPECT_EQ(stalled.read_frame().type, -1);
  // Its slot is free again.
  FramePeer next(dir / "assembler-tqs-0.sock");
  EXPECT_EQ(next.handshake(5).size(), 14u);
  EXPECT_EQ(reason_of(ask(next, request())), "IntentCaptureRequired");
}

TEST(JitStartup, RefusalsEndWithExitOne) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::string name;
    bool seeded;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    std::string line;
  } cases[] = {
      {"no assembler path", true, {}, {"VESK_TQS_ASSEMBLER_SOCK"}, "VESK_TQS_ASSEMBLER_SOCK not set"},
      {"no precompute path", false, {}, {"VESK_TQS_PRECOMPUTE_SOCK"},
       "production session material: VESK_TQS_PRECOMPUTE_SOCK not set"},
      {"Seeded is not seeded", false, {{"VESK_TQS_JIT_POOL_MODE", " seeded"}}, {"VESK_TQS_PRECOMPUTE_SOCK"},
       "production session material: VESK_TQS_PRECOMPUTE_SOCK not set"},
  };
  for (const auto& c : cases) {
    auto o = jit_env(dir, c.seeded);
    for (const auto& [k, v] : c.env) o.set(k, v);
    for (const auto& u : c.unset) o.remove(u);
    Daemon d = start(o);
    EXPECT_EQ(d.wait_exit(30s), 1) << c.name;
    EXPECT_TRUE(d.wait_for_line(c.line, 1s)) << c.name << "\n" << d.out();
  }
}

TEST(JitStartup, TheConnectDeadlineCountsItsAttempts) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  auto o = jit_env(dir, false);
  o.set("VESK_TQS_UPSTREAM_TIMEOUT_SECS", " 1 ");
  Daemon d = start(o);
  EXPECT_EQ(d.wait_exit(30s), 1);
  EXPECT_TRUE(d.wait_for_line("production session material: Precompute connect failed after ", 0s)) << d.out();
  for (const char* pause : {"backoff_ms=50", "backoff_ms=100", "backoff_ms=200", "backoff_ms=400"})
    EXPECT_TRUE(d.wait_for_line(pause, 0s)) << pause;
  EXPECT_FALSE(d.wait_for_line("VESK_TQS_PRECOMPUTE_SOCK not set", 0s));
}

// Settings at the top of their range start the JIT: a connect deadline of
// 2^64 - 1 seconds (under either variable) keeps it trying instead of
// wrapping into a deadline that has passed, and a pool bound of
// 4,294,967,295 reserves only what a precompute can be asked to fill (the
// bound a report carries is at most 65,535).
TEST(JitStartup, SettingsAtTheTopOfTheirRangeStartIt) {
  for (const char* deadline_var : {"VESK_TQS_UPSTREAM_TIMEOUT_SECS", "VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS"}) {
    SCOPED_TRACE(deadline_var);
    SocketRoot dir;
    ASSERT_TRUE(dir.ok());
    auto o = jit_env(dir, false);
    o.set(deadline_var, "18446744073709551615");
    o.set("VESK_TQS_JIT_POOL_CAPACITY", "4294967295");
    Daemon d = start(o);
    // No precompute yet: the JIT keeps trying.
    ASSERT_TRUE(d.wait_for_line("upstream not ready — retrying label=Precompute attempt=3", 30s)) << d.out();
    FrameListener listener(dir / "jit-precompute-0.sock");
    auto link = listener.accept(30s);
    ASSERT_TRUE(link) << d.out();
    link->handshake(3);
    auto init = *vesk_tqs_precompute_bin::runtime::session_init_message(brelk_test::known_tqs_material()).encode();
    link->write_frame(init.type, init.body.span());
    ASSERT_TRUE(d.wait_for_line("JIT pool configuration resolved pool_capacity=4294967295", 30s)) << d.out();
    auto report = link->read_frame();
    ASSERT_EQ(report.type, pj::type::kPoolState) << d.out();
    auto parsed = pj::parse_jit_to_precompute(pj::type::kPoolState, report.body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<pj::PoolStateMessage>(parsed->value).capacity, 65535);
    FramePeer a = assembler(dir, d);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30s), 0) << d.out();
  }
}

TEST(JitStartup, TheFirstFrameMustBeSessionInitAndIsShownWithoutKeys) {
  Seat s(Env{}, false);
  ASSERT_TRUE(s.ok());
  s.push(1);
  EXPECT_EQ(s.jit->wait_exit(30s), 1);
  EXPECT_TRUE(s.jit->wait_for_line("production session material: expected SessionInit, got: ", 0s)) << s.jit->out();
  EXPECT_TRUE(s.jit->wait_for_line("<redacted: 32 bytes>", 0s));
}

TEST(JitStartup, APrecomputeThatIsNotTheTqsIsRefused) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  FrameListener seat(dir / "jit-precompute-0.sock");
  Daemon d = start(jit_env(dir, false));
  auto link = seat.accept(30s);
  ASSERT_TRUE(link);
  link->handshake(5);
  EXPECT_EQ(d.wait_exit(30s), 1);
  EXPECT_TRUE(d.wait_for_line(
      "production session material: Precompute handshake: handshake failed: peer role Assembler, expected Tqs", 0s))
      << d.out();
}

TEST(JitStartup, APrecomputeOfAnotherUidIsRefusedBeforeAnyByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the seat as another uid";
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  const std::string sub = dir.mkdir("seat", 0777);
  const std::string path = sub + "/jit-precompute-0.sock";
  // The seat listens as uid 65534 until the JIT has connected and gone.
  const pid_t child = test_support::spawn_as_uid(65534, [&] {
    FrameListener l(path);
    if (!l.ok()) return 1;
    auto c = l.accept(30000ms);
    if (!c) return 2;
    c->set_timeout(10s);
    return c->read_n(1).empty() ? 0 : 3;
  });
  auto o = jit_env(dir, false);
  o.set("VESK_TQS_PRECOMPUTE_SOCK", path);
  Daemon d = start(o);
  EXPECT_EQ(d.wait_exit(30s), 1);
  EXPECT_TRUE(d.wait_for_line(
      "production session material: Precompute handshake: unauthorized peer uid 65534, expected 0", 0s))
      << d.out();
  EXPECT_EQ(test_support::wait_child(child), 0);
}

TEST(JitStartup, TheAssemblerSocketIsPrivateAndReplacesOnlyAStaleSocket) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "assembler-tqs-0.sock";
  {
    // A stale socket: bound, then its listener gone.
    FrameListener stale(path);
    ASSERT_TRUE(stale.ok());
  }
  const mode_t old = ::umask(0);
  auto o = jit_env(dir, true);
  o.set("VESK_TQS_JIT_POOL_CAPACITY", " 16");
  o.set("VESK_TQS_CEILING_EMBED", " FULL ");
  o.set("VESK_TQS_INTENT_BINDING_OPT_OUT", "True");
  o.set("VESK_TQS_REQUIRE_INTENT_CAPTURE", "");
  Daemon d = start(o);
  ::umask(old);
  ASSERT_TRUE(d.wait_for_line("JIT-TQS listening", 30s)) << d.out();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(d.wait_for_line("VESK_TQS_JIT_POOL_CAPACITY parse failed — using default", 0s));
  EXPECT_TRUE(d.wait_for_line("pool_capacity=32", 0s));
  EXPECT_TRUE(d.wait_for_line("ceiling_embed=Full", 0s));
  EXPECT_FALSE(d.wait_for_line("VESK_TQS_CEILING_EMBED unrecognised", 0s));
  EXPECT_FALSE(d.wait_for_line("tqs.config.intent_binding_opt_out", 0s));
  EXPECT_TRUE(d.wait_for_line("VESK_TQS_REQUIRE_INTENT_CAPTURE is deprecated and ignored", 0s));
  EXPECT_TRUE(d.wait_for_line("JIT pool seeded seed_count=10", 0s));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(30s), 0);

  // A regular file at the path is refused and kept.
  std::ofstream(path) << "keep me";
  Daemon refused = start(jit_env(dir, true));
  EXPECT_EQ(refused.wait_exit(30s), 1);
  EXPECT_TRUE(refused.wait_for_line("failed to bind assembler socket " + path + ": ", 0s)) << refused.out();
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(JitStartup, AnAssemblerOfAnotherUidIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  Daemon d = start(jit_env(dir, true));
  const std::string path = dir / "assembler-tqs-0.sock";
  // Once it listens the daemon has set the socket's mode; only then is it
  // opened up, past the file mode, to reach the uid gate.
  ASSERT_TRUE(d.wait_for_line("JIT-TQS listening", 30s));
  ::chmod(path.c_str(), 0777);
  EXPECT_EQ(test_support::as_uid(65534, [&] {
              FramePeer p(path);
              return p.ok() && p.read_n(1).empty() ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(d.wait_for_line(R"(assembler connection REJECTED (peer auth failed) reason="peer UID 65534 does not match expected UID 0")",
                              30s))
      << d.out();
}

}  // namespace tqs_jit_test
