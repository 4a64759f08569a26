// The local cryptography of one registration answer (SPK signature check,
// three key decodes, four Diffie-Hellman products, the session-key and
// session-root HKDFs, the AES-256-GCM open) against six bare libsodium
// crypto_scalarmult_ristretto255 calls measured in the same run. Expect a
// ratio a little above 1: the six multiplications dominate, everything else
// is hashing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "as_client/registration.hpp"
#include "bench_main.hpp"
#include "ratio_reporter.hpp"
#include "core/session_root.hpp"
#include "crypto/schnorr_sig.hpp"
#include "crypto/zkp.hpp"
#include "crypto_core/aead.hpp"
#include "crypto_core/kdf.hpp"
#include "crypto_signcrypt/ristretto.hpp"

namespace auth_session_install_bench {

using qk_crypto_signcrypt::ristretto::Keypair;
using qk_crypto_signcrypt::ristretto::Point;
using Key32 = std::array<std::uint8_t, 32>;
namespace reg = vesk_auth::v6_3_registration;

// Multiplying one side's public point by the other side's secret gives the same 32 bytes whichever
// side does it. The fixture computes the server's half this way and the timed loop the client's,
// and both must reach the same key.
Key32 product(const Point& p, const Keypair& k) { return p.mul(k.secret()).compress(); }

// A server answer and the client's keys, made once.
struct Fixture {
  // The first three pairs belong to the server, and the timed loop uses only their public points.
  // The two on the next line are the client's, whose secrets it does use.
  Keypair ik_sp = Keypair::generate(), spk = Keypair::generate(), opk = Keypair::generate();
  Keypair ik_i = Keypair::generate(), e = Keypair::generate();
  // A fixed time instead of the clock, so signing and checking agree whenever the benchmark runs.
  // The epoch below is 1,800,000,000 / 300 = 6,000,000.
  std::int64_t now = 1'800'000'000;
  std::uint64_t epoch = 1'800'000'000 / 300;
  std::array<std::uint8_t, 64> sig{};
  std::array<std::uint8_t, 32> salt{};
  std::array<std::uint8_t, 94> info{};
  std::vector<std::uint8_t> sealed;
  Key32 nonce{};

  Fixture() {
    // The signed message is the context, the SPK, the time, the OPK, the epoch and four closing
    // bytes, in that order. The check is handed the same fields separately, so a changed order or
    // width here makes it fail.
    std::vector<std::uint8_t> m(vesk_crypto::schnorr_sig::kSpkSigContext.begin(),
                                vesk_crypto::schnorr_sig::kSpkSigContext.end());
    auto put = [&m](std::span<const std::uint8_t> b) { m.insert(m.end(), b.begin(), b.end()); };
    // Writes the highest byte first: the epoch 6,000,000 is 0x5B8D80 and becomes five zero bytes,
    // then 5B, 8D, 80.
    auto be64 = [&m](std::uint64_t v) {
      for (int s = 56; s >= 0; s -= 8) m.push_back(static_cast<std::uint8_t>(v >> s));
    };
    put(spk.public_point().compress());
    be64(static_cast<std::uint64_t>(now));
    put(opk.public_point().compress());
    be64(epoch);
    // The divisor 300 from the epoch as four bytes, highest first: 1 * 256 + 44.
    m.insert(m.end(), {0, 0, 1, 0x2C});
    sig = vesk_crypto::schnorr_sig::schnorr_sign(ik_sp.secret(), m, vesk_crypto::schnorr_sig::kSpkSigContext).to_bytes();

    // The proof serves only as input to the salt and is not verified here. Salt and info are
    // computed once, so their cost stays outside the timed loop.
    std::array<std::uint8_t, 64> proof_bytes{};
    auto proof = vesk_crypto::zkp::ZkpProof::from_bytes(proof_bytes);
    salt = vesk_crypto::zkp::compute_v3_salt(Key32{}, *proof, 7);
    std::array<std::uint8_t, 16> uuid{};
    info = vesk_crypto::zkp::compute_v3_info(ik_i.public_point().compress(), ik_sp.public_point().compress(), uuid);
    std::array<std::uint8_t, 128> ikm{};
    // The server's secrets meet the client's public points here. The order d1 to d4, 32 bytes
    // each, must equal that of the timed loop, or the keys differ and the session does not open.
    auto d1 = product(ik_i.public_point(), ik_sp), d2 = product(ik_i.public_point(), spk);
    auto d3 = product(e.public_point(), ik_sp), d4 = product(e.public_point(), opk);
    std::copy(d1.begin(), d1.end(), ikm.begin());
    std::copy(d2.begin(), d2.end(), ikm.begin() + 32);
    std::copy(d3.begin(), d3.end(), ikm.begin() + 64);
    std::copy(d4.begin(), d4.end(), ikm.begin() + 96);
    Key32 k{};
    (void)qk_crypto_core::kdf::derive_into(std::span<const std::uint8_t>(salt), ikm, info, k);
    nonce.fill(0x5A);
    // The plaintext has to follow the layout decrypt_session reads. The two strings carry a
    // two-byte length, such as 0, 6 before the six letters of sess-1. In total it is 32 + 32 + 8 +
    // 32 + 5 + 8 = 117 bytes.
    std::vector<std::uint8_t> plain(nonce.begin(), nonce.end());
    plain.insert(plain.end(), 32, 0x22);
    plain.insert(plain.end(), {0, 6, 's', 'e', 's', 's', '-', '1'});
    plain.insert(plain.end(), 32, 0x33);
    plain.insert(plain.end(), {0, 3, 'a', 'u', 'd'});
    for (int s = 56; s >= 0; s -= 8) plain.push_back(static_cast<std::uint8_t>(epoch >> s));
    std::array<std::uint8_t, 12> iv{};
    auto ct = qk_crypto_core::aead::encrypt(k, iv, plain, {});
    // The IV goes in front of the ciphertext, because decrypt_session receives nothing but the key
    // and this one buffer.
    sealed.assign(iv.begin(), iv.end());
    sealed.insert(sealed.end(), ct->begin(), ct->end());
  }
};

// The fixture is built before the loop, so key generation, signing and sealing are not timed. Each
// pass then repeats the client's work from the encoded keys onward.
void BM_session_install(benchmark::State& state) {
  Fixture f;
  const Key32 pin = f.ik_sp.public_point().compress();
  const Key32 spk = f.spk.public_point().compress();
  const Key32 opk = f.opk.public_point().compress();
  for (auto _ : state) {
    // The same time is passed as the signed timestamp and as the last argument, so the outcome
    // does not depend on the day of the run.
    if (!reg::verify_spk_sig(pin, spk, static_cast<std::uint64_t>(f.now), opk, f.epoch, f.sig, f.now)) {
      state.SkipWithError("SPK check failed");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    auto spk_p = reg::decompress_point(spk, "SPK");
    auto opk_p = reg::decompress_point(opk, "OPK");
    auto ik_sp_p = reg::decompress_point(pin, "IK_sp");
    std::array<std::uint8_t, 128> ikm{};
    auto d1 = product(*ik_sp_p, f.ik_i), d2 = product(*spk_p, f.ik_i);
    auto d3 = product(*ik_sp_p, f.e), d4 = product(*opk_p, f.e);
    std::copy(d1.begin(), d1.end(), ikm.begin());
    std::copy(d2.begin(), d2.end(), ikm.begin() + 32);
    std::copy(d3.begin(), d3.end(), ikm.begin() + 64);
    std::copy(d4.begin(), d4.end(), ikm.begin() + 96);
    // The derivation's result is not looked at here. A wrong key shows up in the next step, where
    // the authenticated open fails.
    Key32 k{};
    (void)qk_crypto_core::kdf::derive_into(std::span<const std::uint8_t>(f.salt), ikm, f.info, k);
    auto session = reg::decrypt_session(k, f.sealed);
    if (!session) {
      state.SkipWithError("session did not open");
      break;
    }
    // Needs the secret from the opened session, so it can only come after the decryption.
    auto root = vesk_core::session_root::derive_k_session_root(k, f.nonce, session->verifier_secret.span());
    benchmark::DoNotOptimize(root);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_session_install);

// Calls libsodium directly with one fixed scalar and point. Each call takes and returns encoded
// points, so decoding and encoding are part of the floor. One iteration holds all six calls, to be
// set against one whole install.
void BM_bare_six_scalarmults(benchmark::State& state) {
  Fixture f;
  const Key32 pin = f.ik_sp.public_point().compress();
  Key32 out{};
  for (auto _ : state) {
    for (int i = 0; i < 6; ++i) {
      benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(out.data(), f.e.secret().bytes().data(), pin.data()));
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_bare_six_scalarmults);


}  // namespace auth_session_install_bench

BRELK_BENCH_MAIN(auth_session_install_bench)(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter& reporter) {
    // The two benchmarks are found by their registered names, so renaming either function means
    // changing the string here too.
    reporter.ratio("session install / six bare scalarmults", "BM_session_install", "BM_bare_six_scalarmults");
  });
}
