// The JIT daemon's mint path against two floors, as latency quantiles from
// one run (wall clock, every call timed on its own):
//   PrepareInvocation -> TokenDelivery through the real `tqs-jit` (the
//     program started as a process; a stand-in precompute seat on its link
//     keeps the pool topped up ahead of demand), over 1 and over 8
//     assembler connections asking at once (the daemon takes in pushes
//     between its other work, so eight askers would outrun a burst: the
//     pool is let fill, untimed, before each of their rounds);
//   hold -> approval -> poll: a request held for a person, the seat
//     relaying the approval with the digest it was shown, then TokenStatus
//     polls until the token is handed over;
// each against
//   finalize_token in process on the same inputs (the token work alone), and
//   a bare typed-frame echo of the same sizes over a Unix socket (the framing
//   and the socket hop alone),
// run with as many threads as the subject has connections. Sides alternate
// in short batches so a burst of load hits all alike. Ratio lines give
// p50 and p99 of the subject over each floor; no goals.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/support/tqs_material.hpp"
#include "bench_main.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "daemon.hpp"
#include "ipc/messages/assembler.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "partial_token_stock.hpp"
#include "ratio_reporter.hpp"
#include "raw_io.hpp"
#include "socket_root.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_common/finalize.hpp"
#include "tqs_common/precompute.hpp"
#include "tqs_precompute_bin/session_build.hpp"

namespace jit_mint_bench {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using bench_support::frame;

// One end of a framed connection, closed with it.
struct Conn {
  int fd = -1;
  explicit Conn(int f) : fd(f) {
    timeval tv{30, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Conn(Conn&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Conn& operator=(Conn&&) = delete;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
  bool write(const Bytes& b) { return bench_support::write_full(fd, b); }
  bool write_frame(std::uint8_t type, std::span<const std::uint8_t> body) { return write(frame(type, body)); }
  struct Frame {
    int type = -1;
    Bytes body;
  };
  Frame read_frame() {
    Frame f;
    f.type = bench_support::read_frame(fd, f.body);
    return f;
  }
  // The peer's hello read, ours (version 1.5, this role) written.
  bool handshake(std::uint8_t role) {
    Bytes hello(14);
    return bench_support::read_full(fd, hello.data(), hello.size()) &&
           write({0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, role});
  }
};
namespace as = vesk_ipc::messages::assembler;
namespace at = vesk_ipc::messages::auth_tqs;
namespace pj = vesk_ipc::messages::precompute_jit;
namespace fin = vesk_tqs_common::finalize;
namespace pt = vesk_tqs_common::partial_token;
using Material = vesk_tqs_common::session::TqsSessionMaterial;

constexpr int kBatch = 5;  // calls per thread and side in one round; 8 threads make 2

std::string scope_for(int n) {
  return R"({"tool":"t","action":"read","resource":"r)" + std::to_string(n) + "\"}";
}

as::PrepareInvocation invocation(const std::string& scope) {
  as::PrepareInvocation r;
  r.agent_instance_id = "agent-1";
  r.scope_json = Bytes(scope.begin(), scope.end());
  r.http_method = "post";
  r.target_rs_url = "https://rs.example/v1/x";
  for (std::size_t i = 0; i < 32; ++i) r.aud_hash[i] = static_cast<std::uint8_t>(0xa0 + i);
  return r;
}

// An assembler's next answer, past the frames the daemon sends on its own
// (the forwarded policy, the mode signal).
Conn::Frame answer(Conn& a) {
  for (;;) {
    auto f = a.read_frame();
    if (f.type != as::type::kModeSignal && f.type != 88) return f;
  }
}

// A running `tqs-jit` in production mode and the stand-in seat on its
// precompute link: the known session, then partial tokens pushed by a feeder
// thread that keeps `kAhead` more than were taken, so the pool never runs dry
// and never overflows.
struct Jit {
  static constexpr std::uint64_t kAhead = 30;  // the pool holds 32
  test_support::SocketRoot dir;
  int listener = -1;
  std::unique_ptr<test_support::Daemon> daemon;
  std::optional<Conn> link;
  std::mutex link_write;
  Material material = brelk_test::known_tqs_material();
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> pushed{0};
  std::atomic<bool> stop{false};
  std::thread feeder;
  std::vector<Conn> assemblers;
  std::size_t last_poll_size = 0;

  Jit(bool holds, int connections) {
    if (!dir.ok()) return;
    listener = bench_support::listen_at(dir / "jit-precompute-0.sock");
    if (listener < 0) return;
    test_support::ProcessOptions o;
    // Logging at ERROR: the pipe the harness reads the daemon's lines from
    // (the opt-out's audit line comes with every mint) is not the work
    // measured.
    o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},
             {"VESK_LOG", "error"},
             {"VESK_TQS_ASSEMBLER_SOCK", dir / "assembler-tqs-0.sock"},
             {"VESK_TQS_PRECOMPUTE_SOCK", dir / "jit-precompute-0.sock"},
             {"VESK_TQS_INTENT_BINDING_OPT_OUT", "YES"}};
    if (holds) o.env.emplace_back("VESK_ENABLE_CIBA", "1");
    o.unset = {"VESK_PRODUCTION_MODE", "VESK_TQS_ASSEMBLER_LISTEN_FD", "VESK_TQS_SESSION_ID", "VESK_TQS_JIT_INDEX",
               "VESK_TQS_REQUIRE_INTENT_CAPTURE"};
    daemon = std::make_unique<test_support::Daemon>(BRELK_MANAGER_BIN, std::vector<std::string>{"tqs-jit"}, o);
    link.emplace(bench_support::accept_within(listener, 30s));
    if (!link->ok() || !link->handshake(3)) { fail(); return; }
    send(*vesk_tqs_precompute_bin::runtime::session_init_message(material).encode());
    pj::PolicyUpdateMessage p;
    p.session_id = 42;
    p.policy_seq = 1;
    p.require_ciba = holds;
    send(p.encode());
    feeder = std::thread([this] { feed(); });
    if (!daemon->wait_for_socket(dir / "assembler-tqs-0.sock", 30s)) { fail(); return; }
    for (int i = 0; i < connections; ++i) {
      Conn a(test_support::connect_to(dir / "assembler-tqs-0.sock"));
      if (!a.ok() || !a.handshake(5)) { fail(); return; }
      assemblers.push_back(std::move(a));
    }
  }
  ~Jit() {
    stop = true;
    if (feeder.joinable()) feeder.join();
    assemblers.clear();
    link.reset();
    if (listener >= 0) ::close(listener);
    if (daemon) {
      daemon->signal(SIGTERM);
      daemon->wait_exit(30s);
    }
  }
  void fail() {
    if (daemon) std::fprintf(stderr, "tqs-jit set-up failed; its output:\n%s\n", daemon->out().c_str());
    stop = true;
    if (feeder.joinable()) feeder.join();
    link.reset();
  }
  bool ok() const { return link.has_value() && link->ok() && !assemblers.empty(); }

  void send(const vesk_ipc::messages::Encoded& e) {
    std::lock_guard lock(link_write);
    link->write_frame(e.type, e.body.span());
  }
  void feed() {
    while (!stop) {
      if (pushed - taken.load() >= kAhead) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      auto token = vesk_tqs_common::precompute::precompute_partial_token(material);
      if (!token) return;
      send(std::move(*token).into_push().encode());
      ++pushed;
    }
  }

  // Lets the daemon take in a full pool before calls are timed: it reads
  // the link between its other work, so eight connections asking at once
  // outrun its intake of a burst.
  void fill(std::chrono::milliseconds settle) {
    for (auto end = std::chrono::steady_clock::now() + 30s;
         pushed.load() - taken.load() < kAhead && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(settle);
  }

  // One request on connection `c`, answered with a token.
  bool mint(int c, const Bytes& request) {
    auto& a = assemblers[static_cast<std::size_t>(c)];
    if (!a.write(request)) return false;
    auto f = answer(a);
    if (f.type != as::type::kTokenDelivery) {
      std::fprintf(stderr, "no token from the JIT: type %d %s\n", f.type, std::string(f.body.begin(), f.body.end()).c_str());
      return false;
    }
    ++taken;
    return true;
  }

  // One held request, approved by the seat with the digest it relayed, then
  // polled until the token is handed over.
  bool hold_approve_poll(const Bytes& request) {
    auto& a = assemblers.front();
    if (!a.write(request)) return false;
    auto held = answer(a);
    if (held.type != as::type::kPendingReply) return false;
    const auto pending_id = as::PendingReply::decode(held.body)->pending_id;
    auto relay = link->read_frame();
    auto parsed = pj::parse_jit_to_precompute(static_cast<std::uint8_t>(relay.type), relay.body);
    if (!parsed || !std::holds_alternative<pj::CibaRequestRelay>(parsed->value)) return false;
    const auto digest_hex = brelk::codec::hex_decode(std::get<pj::CibaRequestRelay>(parsed->value).approval_context_digest);
    if (!digest_hex || digest_hex->size() != 32) return false;
    std::array<std::uint8_t, 32> digest{};
    std::copy(digest_hex->begin(), digest_hex->end(), digest.begin());
    const auto now = vesk_tqs_common::clock::now_secs();
    auto approval = at::CibaApproval{pending_id, "agent-1", digest, now, now + 300}.encode();
    if (!approval) return false;
    {
      std::lock_guard lock(link_write);
      if (!link->write_frame(pj::type::kCibaApprovalRelay, approval->span())) return false;
    }
    const auto status = *as::TokenStatus{pending_id}.encode();
    const Bytes poll = frame(status.type, status.body.span());
    for (;;) {
      if (!a.write(poll)) return false;
      auto f = answer(a);
      if (f.type != as::type::kPollResult) return false;
      auto r = as::PollResult::decode(f.body);
      if (!r) return false;
      if (r->status == vesk_trust::PendingStatus::Approved && r->ready_bundle) {
        ++taken;
        last_poll_size = f.body.size();
        return true;
      }
      if (r->status != vesk_trust::PendingStatus::Pending) return false;
    }
  }
};

// The token work alone: finalize_token on the request the JIT gets, from a
// copy of one partial token made up front.
struct InProcess {
  Material m = brelk_test::known_tqs_material();
  pt::PartialToken stock = *vesk_tqs_common::precompute::precompute_partial_token(m);
  fin::FinalizeRequest req;
  fin::IntentEnforcement intent{std::nullopt, true};
  std::array<std::uint8_t, 32> response_key{};

  explicit InProcess(const as::PrepareInvocation& r) {
    req.requested_scope = std::string(r.scope_json.begin(), r.scope_json.end());
    req.target_rs_url = r.target_rs_url;
    req.method = "POST";
    req.aud_hash = r.aud_hash;
  }
  bool call() {
    auto out = fin::finalize_token(bench_support::stamped_copy(stock), req, m, response_key, intent);
    benchmark::DoNotOptimize(out);
    return std::holds_alternative<pt::Minted>(out);
  }
};

// The framing and the socket hop alone: a thread answers each frame of the
// request's size with one of the delivery's size.
struct Echo {
  int fd[2] = {-1, -1};
  Bytes request, reply, got;
  std::thread server;

  Echo(Bytes req, std::size_t reply_body) : request(std::move(req)), reply(frame(as::type::kTokenDelivery, Bytes(reply_body, 7))) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return;
    server = std::thread([this] {
      Bytes in(request.size());
      while (bench_support::read_full(fd[1], in.data(), in.size()) && bench_support::write_full(fd[1], reply)) {
      }
    });
    got.resize(reply.size());
  }
  ~Echo() {
    if (fd[0] >= 0) ::shutdown(fd[0], SHUT_RDWR);
    if (server.joinable()) server.join();
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  bool call() { return bench_support::write_full(fd[0], request) && bench_support::read_full(fd[0], got.data(), got.size()); }
};

// Runs `call(i)` kBatch times on each of `n` threads at once, every call
// timed on its own into `lat`.
bool concurrently(int n, const std::function<bool(int)>& call, std::vector<double>& lat) {
  const int batch = n > 1 ? 2 : kBatch;
  std::vector<std::vector<double>> per(static_cast<std::size_t>(n));
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < batch && ok; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!call(t)) { ok = false; return; }
        per[static_cast<std::size_t>(t)].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
    });
  for (auto& t : threads) t.join();
  for (auto& p : per) lat.insert(lat.end(), p.begin(), p.end());
  return ok;
}

// Rounds of the three sides in turn, the order rotating; then the quantiles
// as counters (microseconds) and four ratio lines. `ready` runs untimed
// before each round of the subject.
void measure(benchmark::State& state, const std::string& label, int n, const std::function<void()>& ready,
             const std::function<bool(int)>& subject, const std::function<bool(int)>& finalize,
             const std::function<bool(int)>& echo) {
  std::vector<double> lat[3];
  const std::function<bool(int)>* sides[3] = {&subject, &finalize, &echo};
  std::vector<double> warm;
  for (auto* s : sides) {
    if (s == &subject) ready();
    if (!concurrently(n, *s, warm)) return state.SkipWithError("warm-up round failed");
  }
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int s = (first + k) % 3;
      if (s == 0) ready();
      if (!concurrently(n, *sides[s], lat[s])) return state.SkipWithError("a call failed");
    }
    first = (first + 1) % 3;
  }
  const char* names[3] = {"jit", "finalize", "echo"};
  double q[3][2];
  for (int s = 0; s < 3; ++s) {
    q[s][0] = bench_support::quantile_of(lat[s], 0.50);
    q[s][1] = bench_support::quantile_of(lat[s], 0.99);
    state.counters[std::string(names[s]) + "_p50_us"] = q[s][0];
    state.counters[std::string(names[s]) + "_p99_us"] = q[s][1];
  }
  auto& book = bench_support::RatioBook::get();
  const auto wall = bench_support::Timing::Wall;
  book.add(label + " p50 / finalize_token", std::nullopt, wall, q[0][0] / q[1][0]);
  book.add(label + " p99 / finalize_token", std::nullopt, wall, q[0][1] / q[1][1]);
  book.add(label + " p50 / typed-frame echo", std::nullopt, wall, q[0][0] / q[2][0]);
  book.add(label + " p99 / typed-frame echo", std::nullopt, wall, q[0][1] / q[2][1]);
}

// The delivery's body size, read off one real answer.
std::size_t delivery_size(Jit& jit, const Bytes& request) {
  auto& a = jit.assemblers.front();
  if (!a.write(request)) return 0;
  auto f = answer(a);
  if (f.type != as::type::kTokenDelivery) return 0;
  ++jit.taken;
  return f.body.size();
}

void mint_over(benchmark::State& state, int connections) {
  Jit jit(false, connections);
  if (!jit.ok()) return state.SkipWithError("set-up failed");
  const auto r = invocation(scope_for(0));
  const auto body = *r.encode();
  const Bytes request = frame(body.type, body.body.span());
  // The first token tells the session and its tokens arrived.
  std::size_t size = 0;
  for (auto end = std::chrono::steady_clock::now() + 30s; size == 0 && std::chrono::steady_clock::now() < end;)
    if ((size = delivery_size(jit, request)) == 0) std::this_thread::sleep_for(20ms);
  if (size == 0) return state.SkipWithError("no token from the JIT");
  jit.fill(1s);
  // The opt-out's audit line is not the work measured.
  brelk::log::init(brelk::log::Output::None, std::nullopt, "info");
  std::vector<std::unique_ptr<InProcess>> fins;
  std::vector<std::unique_ptr<Echo>> echoes;
  for (int i = 0; i < connections; ++i) {
    fins.push_back(std::make_unique<InProcess>(r));
    echoes.push_back(std::make_unique<Echo>(request, size));
  }
  measure(
      state, connections == 1 ? "JIT mint, 1 connection" : "JIT mint, 8 connections", connections,
      [&] { jit.fill(connections == 1 ? 0ms : 500ms); }, [&](int c) { return jit.mint(c, request); }, [&](int c) { return fins[static_cast<std::size_t>(c)]->call(); },
      [&](int c) { return echoes[static_cast<std::size_t>(c)]->call(); });
}

void BM_jit_mint_1(benchmark::State& state) { mint_over(state, 1); }
void BM_jit_mint_8(benchmark::State& state) { mint_over(state, 8); }

// Every hold asks for another resource, so no approval covers the next; the
// rounds (67 holds in all) stay under the daemon's 100 open holds.
void BM_jit_hold_approve_poll(benchmark::State& state) {
  Jit jit(true, 1);
  if (!jit.ok()) return state.SkipWithError("set-up failed");
  int n = 0;
  auto request_for = [](int i) {
    const auto body = *invocation(scope_for(i)).encode();
    return frame(body.type, body.body.span());
  };
  // The first hold tells the policy was applied.
  bool held = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !held && std::chrono::steady_clock::now() < end;) {
    const auto req = request_for(++n);
    auto& a = jit.assemblers.front();
    if (!a.write(req)) break;
    auto f = answer(a);
    if (f.type == as::type::kTokenDelivery) ++jit.taken;
    if (f.type == as::type::kPendingReply) {
      held = true;
      jit.link->read_frame();  // its relay, left unanswered
    }
  }
  if (!held) return state.SkipWithError("no hold from the JIT");
  jit.fill(1s);
  // One full round gives the size of the answer that carries the token.
  if (!jit.hold_approve_poll(request_for(++n))) return state.SkipWithError("no approved token from the JIT");
  brelk::log::init(brelk::log::Output::None, std::nullopt, "info");
  const auto r = invocation(scope_for(0));
  const auto body = *r.encode();
  InProcess fin(r);
  Echo echo(frame(body.type, body.body.span()), jit.last_poll_size);
  measure(
      state, "hold -> approval -> poll", 1, [] {}, [&](int) { return jit.hold_approve_poll(request_for(++n)); },
      [&](int) { return fin.call(); }, [&](int) { return echo.call(); });
}

BENCHMARK(BM_jit_mint_1)->Iterations(40)->UseRealTime();
BENCHMARK(BM_jit_mint_8)->Iterations(20)->UseRealTime();
BENCHMARK(BM_jit_hold_approve_poll)->Iterations(12)->UseRealTime();

}  // namespace jit_mint_bench

BRELK_BENCH_MAIN(jit_mint_bench)(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter&) {});
}
