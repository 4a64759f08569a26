// Costs of the key stores and of identity-token verification against the bare
// library calls under them, measured in the same run. After the table, one
// line per ratio:
//   file-store sign_with_ik / memory-store sign_with_ik (the file read, one
//                      variable-base multiplication, HKDF, AES-GCM and the
//                      public-key check of the unwrap on every use; ~3-3.5
//                      in a release build)
//   file-store sign_with_ik / one crypto_scalarmult_ristretto255 (~2.5-3)
//   memory-store sign_with_ik / one crypto_scalarmult_ristretto255 (~0.8:
//                      signing needs only fixed-base multiplications, which
//                      libsodium does faster than a variable-base one)
//   jwt decode_and_verify (RS256, ES256, EdDSA) / bare EVP_DigestVerify of
//                      the same signing input and key (~1: base64url, JSON
//                      and the claim checks are small beside the signature)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sodium.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "jwt/jwt.hpp"
#include "keystore/file_store.hpp"
#include "keystore/memory.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
using vesk_keystore::KeyStore;
using vesk_keystore::Keypair;

// Runs one store operation to completion on this thread, so the measurement
// holds no hand-over to another thread.
template <class T>
T run_here(asio::io_context& ctx, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);  // leaves run() below
    out.emplace(std::move(value));
  });
  ctx.restart();
  ctx.run();
  return std::move(*out);
}

const std::vector<std::uint8_t> kMessage(64, 0x61);
const std::vector<std::uint8_t> kContext{'b', 'e', 'n', 'c', 'h'};

void sign_loop(benchmark::State& state, KeyStore& store) {
  asio::io_context ctx;
  if (!run_here(ctx, store.generate_ik("bench"))) {
    state.SkipWithError("generate_ik failed");
    return;
  }
  for (auto _ : state) {
    auto sig = run_here(ctx, store.sign_with_ik("bench", kMessage, kContext));
    if (!sig) state.SkipWithError(sig.error().message().c_str());
    benchmark::DoNotOptimize(sig);
  }
}

void BM_bare_scalarmult(benchmark::State& state) {
  const auto kp = Keypair::generate();
  const auto peer = Keypair::generate();
  std::array<std::uint8_t, 32> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(out.data(), kp.secret().bytes().data(),
                                                            peer.public_point().compress().data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_bare_scalarmult);

void BM_memory_sign_with_ik(benchmark::State& state) {
  auto store = vesk_keystore::memory::MemoryKeyStore::create();
  sign_loop(state, *store);
}
BENCHMARK(BM_memory_sign_with_ik);

void BM_file_sign_with_ik(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temp directory");
    return;
  }
  {
    auto store = vesk_keystore::file_store::WrappedFileKeyStore::create(std::filesystem::path(tmpl));
    if (store) sign_loop(state, **store);
    else state.SkipWithError(store.error().message().c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_file_sign_with_ik);

// ---- identity tokens -------------------------------------------------------

std::string b64(std::span<const std::uint8_t> b) { return brelk::codec::base64url_encode(b); }
std::string b64(std::string_view s) {
  return b64(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string bn_param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &bn);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  BN_free(bn);
  return b64(bytes);
}

// A token signed in-process, its signing input and signature as EVP takes
// it, and the verification key read back from the token's JWK.
struct Signed {
  std::string token;
  std::string signing_input;
  std::vector<std::uint8_t> evp_signature;  // DER for ECDSA
  vesk_jwt::VerifyingKey key;
  vesk_jwt::Algorithm alg;
};

std::optional<Signed> make_token(vesk_jwt::Algorithm alg) {
  EVP_PKEY* pkey = alg == vesk_jwt::Algorithm::RS256   ? EVP_RSA_gen(2048)
                   : alg == vesk_jwt::Algorithm::ES256 ? EVP_EC_gen("P-256")
                                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) return std::nullopt;
  std::string jwk;
  if (alg == vesk_jwt::Algorithm::RS256) {
    jwk = fmt::format(R"({{"kty":"RSA","kid":"k","n":"{}","e":"{}"}})", bn_param(pkey, OSSL_PKEY_PARAM_RSA_N),
                      bn_param(pkey, OSSL_PKEY_PARAM_RSA_E));
  } else if (alg == vesk_jwt::Algorithm::ES256) {
    std::array<std::uint8_t, 65> pt{};
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &len);
    jwk = fmt::format(R"({{"kty":"EC","kid":"k","crv":"P-256","x":"{}","y":"{}"}})",
                      b64(std::span(pt).subspan(1, 32)), b64(std::span(pt).subspan(33, 32)));
  } else {
    std::array<std::uint8_t, 32> raw{};
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(pkey, raw.data(), &len);
    jwk = fmt::format(R"({{"kty":"OKP","kid":"k","crv":"Ed25519","x":"{}"}})", b64(raw));
  }
  const std::string header = fmt::format(R"({{"alg":"{}","kid":"k"}})", vesk_jwt::algorithm_name(alg));
  const std::string input =
      b64(header) + "." + b64(R"({"iss":"https://idp","sub":"agent-7","aud":"app","exp":2000000000})");

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t sig_len = 0;
  EVP_DigestSignInit(md, nullptr, alg == vesk_jwt::Algorithm::EdDSA ? nullptr : EVP_sha256(), nullptr, pkey);
  EVP_DigestSign(md, nullptr, &sig_len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::vector<std::uint8_t> sig(sig_len);
  EVP_DigestSign(md, sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(sig_len);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);

  std::vector<std::uint8_t> jws_sig = sig;
  if (alg == vesk_jwt::Algorithm::ES256) {  // JWS carries r‖s, not DER
    const unsigned char* p = sig.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    jws_sig.assign(64, 0);
    BN_bn2binpad(ECDSA_SIG_get0_r(es), jws_sig.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), jws_sig.data() + 32, 32);
    ECDSA_SIG_free(es);
  }
  auto set = vesk_jwt::JwkSet::parse(R"({"keys":[)" + jwk + "]}");
  if (!set) return std::nullopt;
  auto key = vesk_jwt::key_from_jwk(set->keys.front());
  if (!key) return std::nullopt;
  return Signed{input + "." + b64(jws_sig), input, std::move(sig), std::move(*key), alg};
}

const Signed* token_for(vesk_jwt::Algorithm alg) {
  static std::map<vesk_jwt::Algorithm, std::optional<Signed>> made;
  auto it = made.find(alg);
  if (it == made.end()) it = made.emplace(alg, make_token(alg)).first;
  return it->second ? &*it->second : nullptr;
}

constexpr vesk_jwt::Algorithm kAlgs[] = {vesk_jwt::Algorithm::RS256, vesk_jwt::Algorithm::ES256,
                                         vesk_jwt::Algorithm::EdDSA};

void BM_bare_evp_verify(benchmark::State& state) {
  const Signed* t = token_for(kAlgs[state.range(0)]);
  if (t == nullptr) {
    state.SkipWithError("token not made");
    return;
  }
  const EVP_MD* md = t->alg == vesk_jwt::Algorithm::EdDSA ? nullptr : EVP_sha256();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, t->key.pkey());
    const int ok = EVP_DigestVerify(ctx, t->evp_signature.data(), t->evp_signature.size(),
                                    reinterpret_cast<const unsigned char*>(t->signing_input.data()),
                                    t->signing_input.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("bare signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(std::string(vesk_jwt::algorithm_name(t->alg)));
}
BENCHMARK(BM_bare_evp_verify)->DenseRange(0, 2);

void BM_jwt_verify(benchmark::State& state) {
  const Signed* t = token_for(kAlgs[state.range(0)]);
  if (t == nullptr) {
    state.SkipWithError("token not made");
    return;
  }
  const vesk_jwt::Validation v{t->alg, {"https://idp"}, {"app"}, true, {"exp", "iss", "aud"}};
  for (auto _ : state) {
    auto r = vesk_jwt::decode_and_verify(t->token, t->key, v);
    if (!r) state.SkipWithError(r.error().detail.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(vesk_jwt::algorithm_name(t->alg)));
}
BENCHMARK(BM_jwt_verify)->DenseRange(0, 2);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter& reporter) {
    reporter.ratio("file sign_with_ik / memory sign_with_ik", "BM_file_sign_with_ik", "BM_memory_sign_with_ik");
    reporter.ratio("file sign_with_ik / scalarmult", "BM_file_sign_with_ik", "BM_bare_scalarmult");
    reporter.ratio("memory sign_with_ik / scalarmult", "BM_memory_sign_with_ik", "BM_bare_scalarmult");
    for (int i = 0; i < 3; ++i)
      reporter.ratio(fmt::format("jwt verify {} / bare EVP_DigestVerify", vesk_jwt::algorithm_name(kAlgs[i])),
                     fmt::format("BM_jwt_verify/{}", i), fmt::format("BM_bare_evp_verify/{}", i));
  });
}
