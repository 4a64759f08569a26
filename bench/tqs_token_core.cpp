// The token core against its floor, one base multiplication on libsodium's
// bare interface, each pair alternated round by round and timed by CPU time:
//   precompute_partial_token / base mult (two HKDF derivations and two base
//                                         multiplications: goal <= 3)
//   finalize_token (the audience-mint request) / base mult (scope checks,
//                                         AES-256-GCM, the token signature
//                                         and the proof of possession:
//                                         goal <= 6)
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "../tests/support/tqs_material.hpp"
#include "ratio_reporter.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_common/crypto.hpp"
#include "tqs_jit/finalize.hpp"
#include "tqs_precompute/precompute.hpp"

namespace {

using bench_support::Goal;
using bench_support::PairSpec;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;
namespace fin = vesk_tqs_jit::finalize;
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
    auto t = vesk_tqs_precompute::precompute::precompute_partial_token(m);
    benchmark::DoNotOptimize(t);
    return t.has_value();
  }
};

// Each call takes a copy of one partial token made up front (a copy of a few
// fixed fields, so the precomputation stays out of the measure).
struct Finalize : Core {
  pt::PartialToken stock = *vesk_tqs_precompute::precompute::precompute_partial_token(m);
  fin::FinalizeRequest req;
  fin::IntentEnforcement intent{std::nullopt, true};
  std::array<std::uint8_t, 32> response_key{};

  Finalize() {
    req.requested_scope = R"({"audience":"rs-a","actions":["*"]})";
    req.target_rs_url = "vesk-proxy://rs-a";
    req.method = "POST";
    req.aud_hash = m.aud_hash;
    brelk::log::init(brelk::log::Output::None);  // the opt-out's audit line is not the work measured
  }

  bool subject() {
    pt::PartialToken p;
    p.k_tok = stock.k_tok.clone();
    p.tqs_sk_bytes = stock.tqs_sk_bytes.clone();
    p.token_iv = stock.token_iv;
    p.jti = stock.jti;
    p.session_id = stock.session_id;
    p.policy_epoch = stock.policy_epoch;
    p.issued_at = vesk_tqs_common::clock::now_secs();
    p.expires_at = p.issued_at + pt::kPartialTokenTtlSecs;
    auto out = fin::finalize_token(std::move(p), req, m, response_key, intent);
    benchmark::DoNotOptimize(out);
    return std::holds_alternative<pt::Minted>(out);
  }
};

void add_pairs() {
  using bench_support::add_pair;
  add_pair("BM_precompute_partial_token", PairSpec{"precompute_partial_token / base mult", Goal{3.0}},
           [] { return std::make_unique<Precompute>(); });
  add_pair("BM_finalize_token", PairSpec{"finalize_token (audience mint) / base mult", Goal{6.0}},
           [] { return std::make_unique<Finalize>(); });
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
