// Costs of the key stores and of identity-token verification against the
// floor of the same work, each pair alternated round by round in one
// benchmark and timed by CPU time, one ratio line per pair:
//   memory-store sign_with_ik / one base multiplication (goal <= 1.15)
//   memory-store dh_with_ik   / one variable-base multiplication (goal <= 1.1)
//   file-store sign_with_ik   / one base multiplication (goal <= 3: every use
//                               reads the key file and unwraps it: one
//                               variable-base and one base multiplication,
//                               HKDF and AES-GCM, before it signs)
//   file-store dh_with_ik     / one variable-base multiplication (no goal)
//   jwt decode_and_verify (RS256, ES256, EdDSA) / bare EVP_DigestVerify of
//                               the same signing input and key (no goal)
// The stores' operations are awaited inside one coroutine, as a caller
// awaits them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_pair.hpp"
#include "bench_main.hpp"
#include "common/codec.hpp"
#include "jwt/jwt.hpp"
#include "keystore/file_store.hpp"
#include "keystore/memory.hpp"

namespace keystore_bench {

namespace asio = boost::asio;
using bench_support::Goal;
using bench_support::PairSpec;
using vesk_keystore::KeyStore;
using vesk_keystore::Keypair;

const std::vector<std::uint8_t> kMessage(64, 0x61);
const std::vector<std::uint8_t> kContext{'b', 'e', 'n', 'c', 'h'};

// The floors: one base and one variable-base multiplication by a secret of
// the same kind the stores use.
struct Floors {
  Keypair kp = Keypair::generate();
  // Only its public point is used: store_pair hands the same point to the store's dh_with_ik, so
  // both sides of the DH pair multiply the same input.
  Keypair peer = Keypair::generate();
  // Overwritten by each call; ClobberMemory makes the compiler treat the write as observed, so it
  // can't drop it.
  std::array<std::uint8_t, 32> out{};
  bool base_mult() {
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255_base(out.data(), kp.secret().bytes().data()));
    benchmark::ClobberMemory();
    return true;
  }
  // The peer point is compressed anew in each call, and libsodium decodes it again, so the floor
  // holds that encoding work besides the multiplication itself.
  bool var_mult() {
    benchmark::DoNotOptimize(
        crypto_scalarmult_ristretto255(out.data(), kp.secret().bytes().data(), peer.public_point().compress().data()));
    benchmark::ClobberMemory();
    return true;
  }
};

// A store of each kind with one identity key "bench"; the file store lives
// in a private temporary directory removed afterwards.
class Stores {
 public:
  // Returns a store that already holds the key "bench", or null if a step failed. `dir` is written
  // only for a file store; left empty, it tells store_pair that there is no directory to remove.
  static std::shared_ptr<KeyStore> make(bool file, std::string& dir) {
    std::shared_ptr<KeyStore> store;
    if (!file) {
      store = vesk_keystore::memory::MemoryKeyStore::create();
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
      // mkdtemp replaces the X's in place, so from here on `tmpl` is the real path, open to its
      // owner only.
      if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;
      dir = tmpl;
      auto fs = vesk_keystore::file_store::WrappedFileKeyStore::create(std::filesystem::path(tmpl) / "keys");
      if (!fs) return nullptr;
      store = *fs;
    }
    // generate_ik is a coroutine, so it gets an event loop of its own; run() returns once it has
    // finished. `made` stays false if it threw or gave back an error.
    asio::io_context ctx;
    bool made = false;
    asio::co_spawn(ctx, store->generate_ik("bench"), [&](std::exception_ptr e, auto r) { made = !e && r.has_value(); });
    ctx.run();
    return made ? store : nullptr;
  }
};

// Picks the store's operation and, with it, the floor that does the matching multiplication.
enum class Op { Sign, Dh };

void store_pair(benchmark::State& state, bool file, Op op, const PairSpec& spec) {
  std::string dir;
  auto store = Stores::make(file, dir);
  if (!store) {
    state.SkipWithError("store set-up failed");
    return;
  }
  Floors floors;
  const auto peer = floors.peer.public_point();
  // The coroutine reaches its captures through this lambda object, so the lambda, the store and
  // `peer` must all outlive each awaitable it returns. They are locals here that last until
  // run_async_pair is done.
  auto subject = [&]() -> asio::awaitable<bool> {
    if (op == Op::Sign) {
      auto sig = co_await store->sign_with_ik("bench", kMessage, kContext);
      benchmark::DoNotOptimize(sig);
      co_return sig.has_value();
    }
    auto dh = co_await store->dh_with_ik("bench", peer);
    benchmark::DoNotOptimize(dh);
    co_return dh.has_value();
  };
  auto floor = [&] { return op == Op::Sign ? floors.base_mult() : floors.var_mult(); };
  bench_support::run_async_pair(state, spec, subject, floor);
  // The store's reference is dropped before its directory is deleted beneath it. With the
  // error_code form, a failed removal is ignored instead of throwing.
  store.reset();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// ---- identity tokens -------------------------------------------------------

std::string b64(std::span<const std::uint8_t> b) { return brelk::codec::base64url_encode(b); }
std::string b64(std::string_view s) {
  return b64(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Reads one big number of the key as base64url of its big-endian bytes. OpenSSL allocates the
// number because `bn` starts null, so it is freed here. BN_num_bytes gives the shortest length, as
// a JWK wants for n and e: 65537 becomes the bytes 01 00 01 and then "AQAB".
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

// Makes a fresh key, writes its public half as a JWK, signs fixed claims with OpenSSL directly,
// then has the JWT library parse the JWK. Both sides of the pair thus verify with the key object
// that the library built. Gives nullopt if key generation fails or the library refuses the JWK.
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
    // An uncompressed P-256 point is one format byte, then 32 bytes of x and 32 of y: 1 + 32 + 32
    // = 65. Hence x starts at offset 1 and y at 33, both at full width with leading zeros kept.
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
  // The issuer, audience and claim names must agree with the Validation that JwtVerify builds, or
  // the subject would fail on the claims.
  const std::string input =
      b64(header) + "." + b64(R"({"iss":"https://idp","sub":"agent-7","aud":"app","exp":2000000000})");

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t sig_len = 0;
  // Ed25519 does its own hashing, so OpenSSL wants a null digest for it; the other two sign over
  // SHA-256.
  EVP_DigestSignInit(md, nullptr, alg == vesk_jwt::Algorithm::EdDSA ? nullptr : EVP_sha256(), nullptr, pkey);
  // Called without a buffer, this only reports the largest size a signature can have. The second
  // call sets the real one: a DER signature for P-256 has room for 72 bytes but often takes 70 or
  // 71, so the vector is cut afterwards.
  EVP_DigestSign(md, nullptr, &sig_len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::vector<std::uint8_t> sig(sig_len);
  EVP_DigestSign(md, sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(sig_len);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);

  std::vector<std::uint8_t> jws_sig = sig;
  if (alg == vesk_jwt::Algorithm::ES256) {  // JWS carries r‖s, not DER
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
    const unsigned char* p = sig.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    jws_sig.assign(64, 0);
    // Pads on the left to 32 bytes, since DER drops leading zeros: a 31-byte r gets one zero byte
    // in front, and s still starts at offset 32. r and s belong to `es` and are freed with it.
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

// Makes each algorithm's token once and keeps it for the life of the program. A failure is kept
// too, so it gives null again without another try. Map nodes don't move, so a returned pointer
// stays good when other algorithms are added. The map has no lock: calls must not overlap.
const Signed* token_for(vesk_jwt::Algorithm alg) {
  static std::map<vesk_jwt::Algorithm, std::optional<Signed>> made;
  auto it = made.find(alg);
  if (it == made.end()) it = made.emplace(alg, make_token(alg)).first;
  return it->second ? &*it->second : nullptr;
}

constexpr vesk_jwt::Algorithm kAlgs[] = {vesk_jwt::Algorithm::RS256, vesk_jwt::Algorithm::ES256,
                                         vesk_jwt::Algorithm::EdDSA};

// Borrows a token from token_for, which must not be null because the constructor reads its
// algorithm. The subject starts from the token's text, while the floor gets the signing input and
// signature already split and decoded; the ratio therefore shows what parsing and claim checks
// add.
struct JwtVerify {
  const Signed* t;
  vesk_jwt::Validation v;
  explicit JwtVerify(const Signed* token) : t(token), v{token->alg, {"https://idp"}, {"app"}, true, {"exp", "iss", "aud"}} {}
  bool subject() {
    auto r = vesk_jwt::decode_and_verify(t->token, t->key, v);
    benchmark::DoNotOptimize(r);
    return r.has_value();
  }
  bool floor() {
    const EVP_MD* md = t->alg == vesk_jwt::Algorithm::EdDSA ? nullptr : EVP_sha256();
    // The context is made, set up and freed in each call, so that cost counts towards the floor.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, t->key.pkey());
    const int ok = EVP_DigestVerify(ctx, t->evp_signature.data(), t->evp_signature.size(),
                                    reinterpret_cast<const unsigned char*>(t->signing_input.data()),
                                    t->signing_input.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
    // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may go negative on other errors,
    // so a plain truth test would accept an error.
    return ok == 1;
  }
};

void add_pairs() {
  struct StoreCase {
    const char* name;
    bool file;
    Op op;
    const char* label;
    // The highest ratio wanted, or nullopt for none: with a floor of 20 us, Goal{1.15} allows 23
    // us.
    std::optional<Goal> goal;
  };
  for (const StoreCase& c : {
           StoreCase{"BM_memory_sign_with_ik", false, Op::Sign, "memory sign_with_ik / base mult", Goal{1.15}},
           StoreCase{"BM_memory_dh_with_ik", false, Op::Dh, "memory dh_with_ik / var mult", Goal{1.10}},
           StoreCase{"BM_file_sign_with_ik", true, Op::Sign, "file sign_with_ik / base mult", Goal{3.0}},
           StoreCase{"BM_file_dh_with_ik", true, Op::Dh, "file dh_with_ik / var mult", std::nullopt},
       }) {
    const PairSpec spec{c.label, c.goal, bench_support::Timing::Cpu, c.file ? 100 : 200, 10};
    const bool file = c.file;
    const Op op = c.op;
    // The body runs after this loop has ended, so it captures copies; references to these locals
    // would dangle. Iterations is fixed from the spec, which keeps the library from choosing its
    // own count.
    benchmark::RegisterBenchmark(c.name, [=](benchmark::State& state) { store_pair(state, file, op, spec); })
        ->Iterations(spec.rounds)
        ->Repetitions(bench_support::pair_repetitions());
  }
  for (auto alg : kAlgs) {
    const std::string name(vesk_jwt::algorithm_name(alg));
    bench_support::add_pair(fmt::format("BM_jwt_verify/{}", name),
                            PairSpec{fmt::format("jwt verify {} / bare EVP_DigestVerify", name), std::nullopt,
                                     bench_support::Timing::Cpu, alg == vesk_jwt::Algorithm::RS256 ? 100 : 200, 5},
                            [alg]() -> std::unique_ptr<JwtVerify> {
                              // The key is generated when this factory is first called for the
                              // algorithm. Null is passed on instead of building a JwtVerify
                              // without a token.
                              const Signed* t = token_for(alg);
                              return t ? std::make_unique<JwtVerify>(t) : nullptr;
                            });
  }
}

}  // namespace keystore_bench

BRELK_BENCH_MAIN(keystore_bench)(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
