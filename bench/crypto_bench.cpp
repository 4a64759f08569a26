// Costs of the token cryptography against the bare library calls they are
// built on, measured in the same run. After the table, one line per ratio:
//   schnorr_sign     / one crypto_scalarmult_ristretto255_base (expect ~2-2.5:
//                      signing computes R and P)
//   schnorr_verify   / one base plus one variable-base multiplication (~1.1)
//   encrypt_request, decrypt_response at 1 KiB and 1 MiB
//                    / bare EVP AES-256-GCM of the same size (~1 at 1 MiB)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/request.hpp"
#include "core/response.hpp"
#include "crypto/schnorr_sig.hpp"
#include "crypto_core/aead.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "ratio_reporter.hpp"

namespace {

using qk_crypto_signcrypt::ristretto::Keypair;
namespace sig = vesk_crypto::schnorr_sig;

const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k;
  k.fill(0x42);
  return k;
}();
const std::array<std::uint8_t, 12> kIv{};
const std::array<std::uint8_t, 64> kMessage{};

void BM_bare_scalarmult_base(benchmark::State& state) {
  auto kp = Keypair::generate();
  std::array<std::uint8_t, 32> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255_base(out.data(), kp.secret().bytes().data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_bare_scalarmult_base);

void BM_bare_base_plus_var_mul(benchmark::State& state) {
  auto kp = Keypair::generate();
  auto other = Keypair::generate();
  std::array<std::uint8_t, 32> a, b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255_base(a.data(), kp.secret().bytes().data()));
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(b.data(), other.secret().bytes().data(),
                                                            kp.public_point().compress().data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_bare_base_plus_var_mul);

void BM_schnorr_sign(benchmark::State& state) {
  auto kp = Keypair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(sig::schnorr_sign(kp.secret(), kMessage, sig::kClassManifestContext));
}
BENCHMARK(BM_schnorr_sign);

void BM_schnorr_verify(benchmark::State& state) {
  auto kp = Keypair::generate();
  auto s = sig::schnorr_sign(kp.secret(), kMessage, sig::kClassManifestContext);
  for (auto _ : state) {
    bool ok = sig::schnorr_verify(kp.public_point(), kMessage, sig::kClassManifestContext, s);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_schnorr_verify);

// One complete AES-256-GCM operation on the bare EVP interface: context,
// key setup, the 4-byte AAD, the data, the tag.
void bare_gcm(bool encrypting, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out,
              std::array<std::uint8_t, 16>& tag) {
  static const std::array<std::uint8_t, 4> aad{3, 1, 6, 0};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), kKey.data(), kIv.data(), encrypting ? 1 : 0, nullptr);
  EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  if (encrypting) {
    EVP_CipherFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  } else {
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    EVP_CipherFinal_ex(ctx, nullptr, &len);
  }
  EVP_CIPHER_CTX_free(ctx);
}

void BM_bare_gcm_encrypt(benchmark::State& state) {
  std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x61), out(in.size());
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    bare_gcm(true, in, out, tag);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_bare_gcm_encrypt)->Arg(1 << 10)->Arg(1 << 20);

void BM_bare_gcm_decrypt(benchmark::State& state) {
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x61), ct(pt.size()), out(pt.size());
  std::array<std::uint8_t, 16> tag{};
  bare_gcm(true, pt, ct, tag);
  for (auto _ : state) {
    bare_gcm(false, ct, out, tag);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_bare_gcm_decrypt)->Arg(1 << 10)->Arg(1 << 20);

void BM_encrypt_request(benchmark::State& state) {
  std::vector<std::uint8_t> body(static_cast<std::size_t>(state.range(0)), 0x61);
  const std::array<std::uint8_t, 4> aad{1, 2, 3, 4};
  for (auto _ : state) benchmark::DoNotOptimize(vesk_core::request::encrypt_request(kKey, 7, body, aad));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_encrypt_request)->Arg(1 << 10)->Arg(1 << 20);

void BM_decrypt_response(benchmark::State& state) {
  std::vector<std::uint8_t> body(static_cast<std::size_t>(state.range(0)), 0x61);
  auto keys = vesk_core::response::derive_response_keys(kKey, 7).value();
  std::vector<std::uint8_t> env(20 + body.size());
  std::copy(std::begin(vesk_core::response::kResponseMagic), std::end(vesk_core::response::kResponseMagic),
            env.begin());
  auto whole = std::span<std::uint8_t>(env);
  (void)qk_crypto_core::aead::seal_detached(keys.key.span(), keys.nonce.span(), body, whole.first(4),
                                            whole.subspan(20), whole.subspan<4, 16>());
  for (auto _ : state) {
    auto r = vesk_core::response::decrypt_response(kKey, 7, env);
    if (!r) state.SkipWithError("response did not open");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_decrypt_response)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter& reporter) {
    reporter.ratio("schnorr_sign / base mult", "BM_schnorr_sign", "BM_bare_scalarmult_base");
    reporter.ratio("schnorr_verify / base+var mult", "BM_schnorr_verify", "BM_bare_base_plus_var_mul");
    for (const char* size : {"1024", "1048576"}) {
      reporter.ratio(fmt::format("encrypt_request {} B / bare GCM", size), fmt::format("BM_encrypt_request/{}", size),
                     fmt::format("BM_bare_gcm_encrypt/{}", size));
      reporter.ratio(fmt::format("decrypt_response {} B / bare GCM", size),
                     fmt::format("BM_decrypt_response/{}", size), fmt::format("BM_bare_gcm_decrypt/{}", size));
    }
  });
}
