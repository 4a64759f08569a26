// Costs of the token cryptography against the floor of the same work,
// each pair alternated round by round in one benchmark and timed by CPU
// time, one ratio line per pair:
//   schnorr_sign with the key pair  / one base multiplication (goal <= 1.1)
//   schnorr_sign from the scalar    / one base multiplication (no goal: it
//                                     also computes the public point)
//   schnorr_verify                  / one base plus one variable-base
//                                     multiplication (goal <= 1.25)
//   encrypt_request, decrypt_response at 1 KiB and 1 MiB
//                                   / bare EVP AES-256-GCM of the same size
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.hpp"
#include "core/request.hpp"
#include "core/response.hpp"
#include "crypto/schnorr_sig.hpp"
#include "crypto_core/aead.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "ratio_reporter.hpp"

namespace crypto_bench {

using bench_support::Goal;
using bench_support::PairSpec;
using qk_crypto_signcrypt::ristretto::Keypair;
namespace sig = vesk_crypto::schnorr_sig;

// Filled by a lambda called on the spot, so that the array can be const.
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k;
  k.fill(0x42);
  return k;
}();
const std::array<std::uint8_t, 12> kIv{};
const std::array<std::uint8_t, 64> kMessage{};

// Keys shared by the signature pairs; the floors multiply by the same
// scalars and points the signatures use.
struct SigKeys {
  // Must stay declared before made: members are initialized in declaration order, and made is
  // signed with this pair.
  Keypair kp = Keypair::generate();
  sig::SchnorrSignature made = sig::schnorr_sign(kp, kMessage, sig::kClassManifestContext);
  std::array<std::uint8_t, 32> out_a{}, out_b{};

  // The floor for both signing pairs. ClobberMemory makes the compiler treat out_a as read, so the
  // multiplication's output cannot be dropped as unused.
  bool base_mult() {
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255_base(out_a.data(), kp.secret().bytes().data()));
    benchmark::ClobberMemory();
    return true;
  }
  // Mirrors the two multiplications of a verification: the signature's s times the base point,
  // then a scalar times the public point. The secret stands in as that second scalar, and the
  // compress() call is timed along with the multiplications.
  bool base_plus_var_mult() {
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255_base(out_a.data(), made.s.bytes().data()));
    benchmark::DoNotOptimize(
        crypto_scalarmult_ristretto255(out_b.data(), kp.secret().bytes().data(), kp.public_point().compress().data()));
    benchmark::ClobberMemory();
    return true;
  }
};

struct SignWithKeypair : SigKeys {
  bool subject() {
    benchmark::DoNotOptimize(sig::schnorr_sign(kp, kMessage, sig::kClassManifestContext));
    return true;
  }
  bool floor() { return base_mult(); }
};

// Differs from SignWithKeypair only in passing kp.secret(), which selects the overload that is
// given no public point.
struct SignFromScalar : SigKeys {
  bool subject() {
    benchmark::DoNotOptimize(sig::schnorr_sign(kp.secret(), kMessage, sig::kClassManifestContext));
    return true;
  }
  bool floor() { return base_mult(); }
};

struct Verify : SigKeys {
  bool subject() {
    // The verdict is returned as well as kept from the optimizer, so a signature that fails to
    // verify yields false rather than a plausible timing.
    const bool ok = sig::schnorr_verify(kp.public_point(), kMessage, sig::kClassManifestContext, made);
    benchmark::DoNotOptimize(ok);
    return ok;
  }
  bool floor() { return base_plus_var_mult(); }
};

// One complete AES-256-GCM operation on the bare EVP interface: context,
// key setup, the 4-byte AAD, the data, the tag.
void bare_gcm(bool encrypting, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out,
              std::array<std::uint8_t, 16>& tag) {
  // Four bytes, the same length as the AAD that EncryptRequest and DecryptResponse use, so both
  // sides authenticate equally much.
  static const std::array<std::uint8_t, 4> aad{3, 1, 6, 0};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // No IV length is set because GCM in EVP defaults to 12 bytes, which is the size of kIv.
  EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), kKey.data(), kIv.data(), encrypting ? 1 : 0, nullptr);
  // A null output pointer marks the input as AAD; it has to go in before any data.
  EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  // GCM output is as long as its input, so out must already hold in.size() bytes. The length is an
  // int, which the largest size used here, 1 MiB, fits easily.
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  // The tag's place depends on direction: it exists only after the final call when encrypting, but
  // must be set before that call when decrypting, since that is where it is checked. The final
  // call writes no data in GCM, hence the null output.
  if (encrypting) {
    EVP_CipherFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  } else {
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    EVP_CipherFinal_ex(ctx, nullptr, &len);
  }
  EVP_CIPHER_CTX_free(ctx);
}

struct EncryptRequest {
  std::vector<std::uint8_t> body, out;
  std::array<std::uint8_t, 16> tag{};
  // out is allocated once here, so the floor's timing includes no buffer allocation.
  explicit EncryptRequest(std::size_t n) : body(n, 0x61), out(n) {}
  bool subject() {
    const std::array<std::uint8_t, 4> aad{1, 2, 3, 4};
    auto r = vesk_core::request::encrypt_request(kKey, 7, body, aad);
    benchmark::DoNotOptimize(r);
    return true;
  }
  bool floor() {
    bare_gcm(true, body, out, tag);
    benchmark::DoNotOptimize(out.data());
    return true;
  }
};

// Holds two separate ciphertexts of the same body: env, a full response envelope for subject(),
// and ct with tag, made by bare_gcm under kKey and kIv for floor().
struct DecryptResponse {
  std::vector<std::uint8_t> body, env, ct, out;
  std::array<std::uint8_t, 16> tag{};
  // The envelope is 4 bytes of magic, a 16-byte tag and the ciphertext from offset 20. For n =
  // 1,024 that is 1,044 bytes: 0 to 3, 4 to 19 and 20 to 1,043.
  explicit DecryptResponse(std::size_t n) : body(n, 0x61), env(20 + n), ct(n), out(n) {
    // The key and the 7 must equal those subject() passes to decrypt_response, or the envelope
    // will not open.
    auto keys = vesk_core::response::derive_response_keys(kKey, 7).value();
    // The magic goes in before sealing because those first four bytes are passed to the seal as
    // its AAD.
    std::copy(std::begin(vesk_core::response::kResponseMagic), std::end(vesk_core::response::kResponseMagic),
              env.begin());
    auto whole = std::span<std::uint8_t>(env);
    (void)qk_crypto_core::aead::seal_detached(keys.key.span(), keys.nonce.span(), body, whole.first(4),
                                              whole.subspan(20), whole.subspan<4, 16>());
    // Fills ct and tag, which floor() then decrypts on each call; it has to run before the first
    // one.
    bare_gcm(true, body, ct, tag);
  }
  bool subject() {
    auto r = vesk_core::response::decrypt_response(kKey, 7, env);
    benchmark::DoNotOptimize(r);
    // An envelope that does not open is reported as false, so a refusal is not mistaken for a fast
    // decryption.
    return r.has_value();
  }
  bool floor() {
    bare_gcm(false, ct, out, tag);
    benchmark::DoNotOptimize(out.data());
    return true;
  }
};

void add_pairs() {
  using bench_support::add_pair;
  add_pair("BM_schnorr_sign_keypair", PairSpec{"schnorr_sign (key pair) / base mult", Goal{1.10}},
           [] { return std::make_unique<SignWithKeypair>(); });
  add_pair("BM_schnorr_sign_scalar", PairSpec{"schnorr_sign (scalar only) / base mult", std::nullopt},
           [] { return std::make_unique<SignFromScalar>(); });
  add_pair("BM_schnorr_verify", PairSpec{"schnorr_verify / base + var mult", Goal{1.25}},
           [] { return std::make_unique<Verify>(); });
  // 1,024 and 1,048,576 bytes.
  for (std::size_t n : {std::size_t{1} << 10, std::size_t{1} << 20}) {
    // The large size handles 1,024 times the data per call, so it gets 10 rounds with a batch of
    // 2, against 200 rounds with a batch of 10 for the small one.
    const int rounds = n > 4096 ? 10 : 200;
    const int batch = n > 4096 ? 2 : 10;
    // The factory captures n by value, so it stays valid after the loop has moved on. Timing::Cpu
    // is spelled out only because rounds and batch follow it in PairSpec.
    add_pair(fmt::format("BM_encrypt_request/{}", n),
             PairSpec{fmt::format("encrypt_request {} B / bare GCM", n), std::nullopt, bench_support::Timing::Cpu,
                      rounds, batch},
             [n] { return std::make_unique<EncryptRequest>(n); });
    add_pair(fmt::format("BM_decrypt_response/{}", n),
             PairSpec{fmt::format("decrypt_response {} B / bare GCM", n), std::nullopt, bench_support::Timing::Cpu,
                      rounds, batch},
             [n] { return std::make_unique<DecryptResponse>(n); });
  }
}

}  // namespace crypto_bench

BRELK_BENCH_MAIN(crypto_bench)(int argc, char** argv) {
  // add_pairs is handed over uncalled, leaving registration to run_pairs. The last callback is
  // empty because each pair already carries its own ratio label.
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
