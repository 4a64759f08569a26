// The token core against its floor, one base multiplication on libsodium's
// bare interface, each pair alternated round by round and timed by CPU time:
//   precompute_partial_token / base mult (two HKDF derivations and two base
//                                         multiplications: goal <= 3)
//   finalize_token (the audience-mint request) / base mult (scope checks,
//                                         AES-256-GCM, the token signature
//                                         and the proof of possession:
//                                         goal <= 6)
// and, over the real precompute daemon's authenticator socket (the program
// started as a process, one connection carrying both sides, wall clock):
//   audience-token mint round trip / empty-body mint round trip (the same
//                                         request type refused at decode by
//                                         the link's reader: framing and the
//                                         answer without the daemon's loop
//                                         or the token work; no goal). With
//                                         no JIT seat the partial-token
//                                         buffer sits at its bound, so a mint
//                                         also waits out the loop's pause.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "../tests/support/tqs_material.hpp"
#include "bench_main.hpp"
#include "daemon.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "partial_token_stock.hpp"
#include "ratio_reporter.hpp"
#include "raw_io.hpp"
#include "socket_root.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_common/crypto.hpp"
#include "tqs_common/finalize.hpp"
#include "tqs_common/precompute.hpp"
#include "trust/mint_policy.hpp"

namespace tqs_token_core_bench {

using bench_support::Goal;
using bench_support::PairSpec;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;
namespace fin = vesk_tqs_common::finalize;
namespace pt = vesk_tqs_common::partial_token;

struct Core {
  vesk_tqs_common::session::TqsSessionMaterial m = brelk_test::known_tqs_material();
  Scalar x = Scalar::random_nonzero(qk_crypto_signcrypt::random::os_random());
  std::array<std::uint8_t, 32> out{};

  bool floor() {
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255_base(out.data(), x.bytes().data()));
    benchmark::ClobberMemory();
    return true;
  }
};

struct Precompute : Core {
  bool subject() {
    auto t = vesk_tqs_common::precompute::precompute_partial_token(m);
    benchmark::DoNotOptimize(t);
    return t.has_value();
  }
};

// Each call takes a copy of one partial token made up front (a copy of a few
// fixed fields, so the precomputation stays out of the measure).
struct Finalize : Core {
  pt::PartialToken stock = *vesk_tqs_common::precompute::precompute_partial_token(m);
  fin::FinalizeRequest req;
  fin::IntentEnforcement intent{std::nullopt, true};
  std::array<std::uint8_t, 32> response_key{};

  Finalize() {
    req.requested_scope = R"({"audience":"rs-a","actions":["*"]})";
    req.target_rs_url = "vesk-proxy://rs-a";
    req.method = "POST";
    req.aud_hash = m.aud_hash;
    // The opt-out's audit line is not the work measured.
    brelk::log::init(brelk::log::Output::None, std::nullopt, "info");
  }

  bool subject() {
    auto out = fin::finalize_token(bench_support::stamped_copy(stock), req, m, response_key, intent);
    benchmark::DoNotOptimize(out);
    return std::holds_alternative<pt::Minted>(out);
  }
};

// ---- the daemon's socket --------------------------------------------------

using Bytes = std::vector<std::uint8_t>;
namespace at = vesk_ipc::messages::auth_tqs;

using bench_support::frame;

// One running `tqs-precompute` without seats, and the authenticator's one
// connection to it: hello as role 2, the known session handed over and
// acknowledged, a mint policy without intent capture. Both sides then write
// type-33 frames on this connection and read the answer, a 34 for the mint
// and a 35 for the empty body.
struct DaemonLink {
  test_support::SocketRoot dir;
  std::unique_ptr<test_support::Daemon> daemon;
  int fd = -1;
  Bytes mint_frame, empty_frame = frame(at::type::kMintTokenForAudience, {});
  Bytes reply;

  DaemonLink() {
    if (!dir.ok()) return;
    const std::string sock = dir / "auth-tqs.sock";
    const std::string uid = std::to_string(::geteuid());
    test_support::ProcessOptions o;
    // Logging at WARN: the pipe the harness reads the daemon's lines from is
    // not the work measured.
    o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},          {"VESK_LOG", "warn"},
             {"VESK_TQS_PEER_AUTHENTICATOR_UID", uid},    {"VESK_TQS_PEER_JIT_UID", uid},
             {"VESK_TQS_AUTH_SOCKET", sock},              {"VESK_TQS_POOL_SIZE", "0"}};
    o.unset = {"VESK_PRODUCTION_MODE", "VESK_TQS_INTENT_BINDING_OPT_OUT"};
    daemon = std::make_unique<test_support::Daemon>(BRELK_MANAGER_BIN, std::vector<std::string>{"tqs-precompute"}, o);
    if (!daemon->wait_for_socket(sock, std::chrono::seconds(30))) return;
    fd = test_support::connect_to(sock);
    if (fd < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes hello(14);
    if (!bench_support::read_full(fd, hello.data(), hello.size()) ||
        !bench_support::write_full(fd, {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 2}))
      { fail(); return; }

    at::SetSessionContext ctx;
    ctx.session_id = "42";
    std::memset(ctx.k_session_root.data(), 1, 32);
    ctx.sek_public = qk_crypto_signcrypt::ristretto::Point::base().compress();
    std::memset(ctx.verifier_secret.data(), 2, 32);
    ctx.policy_epoch = 7;
    ctx.audience = {'r', 's', '-', 'a'};
    ctx.client_id = {'c', 'l', 'i', '-', 'a'};
    auto ctx_body = ctx.encode();
    if (!ctx_body || !bench_support::write_full(fd, frame(at::type::kSetSessionContext, ctx_body->span())) ||
        read_reply() != at::type::kSetSessionContextAck)
      { fail(); return; }

    vesk_trust::MintPolicy policy;
    policy.require_intent_capture = false;
    auto json = vesk_trust::write_mint_policy(policy);
    if (!json) { fail(); return; }
    at::SetMintPolicy set{1, Bytes(json->begin(), json->end())};
    if (!bench_support::write_full(fd, frame(at::type::kSetMintPolicy, set.encode().span()))) { fail(); return; }

    at::MintTokenForAudience req;
    req.audience = "rs-a";
    req.agent_instance_id = "agent-1";
    req.ttl_seconds = 300;
    auto body = req.encode();
    if (!body) { fail(); return; }
    mint_frame = frame(at::type::kMintTokenForAudience, body->span());
    // The policy write is not answered: the first mint tells it was applied.
    if (!mint()) { fail(); return; }
  }
  ~DaemonLink() {
    if (fd >= 0) ::close(fd);
    if (daemon) {
      daemon->signal(SIGTERM);
      daemon->wait_exit(std::chrono::seconds(30));
    }
  }
  void fail() {
    if (daemon) std::fprintf(stderr, "precompute daemon set-up failed; its output:\n%s\n", daemon->out().c_str());
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool ok() const { return fd >= 0; }

  // The type of the next frame (its body kept), or -1.
  int read_reply() {
    std::uint8_t head[5];
    if (!bench_support::read_full(fd, head, 5)) return -1;
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    if (n == 0) return -1;
    reply.resize(n - 1);
    if (!bench_support::read_full(fd, reply.data(), reply.size())) return -1;
    return head[4];
  }
  bool round_trip(const Bytes& request, int expected) {
    return bench_support::write_full(fd, request) && read_reply() == expected;
  }
  bool mint() { return round_trip(mint_frame, at::type::kMintTokenForAudienceOk); }
  bool reject() { return round_trip(empty_frame, at::type::kMintTokenForAudienceErr); }
};

struct SocketMint {
  DaemonLink link;
  bool subject() { return link.mint(); }
  bool floor() { return link.reject(); }
};

void add_pairs() {
  using bench_support::add_pair;
  add_pair("BM_audience_mint_round_trip",
           PairSpec{"audience mint round trip / empty-body reject round trip", std::nullopt,
                    bench_support::Timing::Wall, 20, 5},
           []() -> std::unique_ptr<SocketMint> {
             auto s = std::make_unique<SocketMint>();
             if (!s->link.ok()) return nullptr;
             return s;
           });
  add_pair("BM_precompute_partial_token", PairSpec{"precompute_partial_token / base mult", Goal{3.0}},
           [] { return std::make_unique<Precompute>(); });
  add_pair("BM_finalize_token", PairSpec{"finalize_token (audience mint) / base mult", Goal{6.0}},
           [] { return std::make_unique<Finalize>(); });
}

}  // namespace tqs_token_core_bench

BRELK_BENCH_MAIN(tqs_token_core_bench)(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
