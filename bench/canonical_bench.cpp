// The canonical JSON writer on a 1,000-member object, against
// nlohmann::json::dump() of the same value in the same run. The "x_dump"
// counter of the canonical benchmark is its time per document divided by
// dump()'s, i.e. the cost of sorting by UTF-16 units, validating UTF-8 and
// writing ECMAScript numbers, as a ratio.
//
// The digest of a 1,000-member scope ceiling, against SHA-256 alone over its
// canonical bytes (written once, up front): the "x_sha256" counter is the
// whole digest's time divided by the bare hash's, i.e. what writing the
// canonical form costs on top of hashing it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "core/canonical.hpp"
#include "json/canonical.hpp"
#include "json/value.hpp"

namespace canonical_bench {

using Clock = std::chrono::steady_clock;

// Members of every kind a digest covers: texts (ASCII, escapes, non-ASCII),
// integers beyond 2^53, doubles, literals and small nested values.
nlohmann::json sample_document() {
  std::mt19937_64 rng(1000);
  nlohmann::json doc = nlohmann::json::object();
  for (int i = 0; i < 1000; ++i) {
    std::string name = "member-" + std::to_string(rng() % 1000000) + "-" + std::to_string(i);
    if (i % 10 == 0) name += "\xE2\x82\xAC";
    if (i % 17 == 0) name += "\xF0\x9F\x98\x80";
    switch (i % 6) {
      case 0: doc[name] = "value " + std::to_string(rng()) + " with \"quotes\"\n and \xC3\xB6"; break;
      case 1: doc[name] = rng(); break;
      case 2: doc[name] = static_cast<double>(rng() % 1000000) / 1000.0; break;
      case 3: doc[name] = (i % 4 == 0) ? nlohmann::json(nullptr) : nlohmann::json(true); break;
      case 4: doc[name] = nlohmann::json::array({1, 2.5, "x", false}); break;
      default: doc[name] = {{"z", 1}, {"a", "b"}, {"m", {{"k", 1e-7}}}}; break;
    }
  }
  return doc;
}

double dump_ns_per_document(const nlohmann::json& doc, int reps) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) {
    auto s = doc.dump();
    benchmark::DoNotOptimize(s.data());
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reps;
}

void BM_NlohmannDump(benchmark::State& state) {
  const auto doc = sample_document();
  for (auto _ : state) {
    auto s = doc.dump();
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_NlohmannDump);

void BM_CanonicalWrite(benchmark::State& state) {
  const auto doc = sample_document();
  std::int64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto s = vesk_json::canonical::to_canonical(doc);
    if (!s) {
      state.SkipWithError("canonical writer refused the sample");
      return;
    }
    benchmark::DoNotOptimize(s->data());
    ++n;
  }
  const double ours = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      static_cast<double>(n);
  const double base = dump_ns_per_document(doc, 200);
  state.counters["x_dump"] = base > 0 ? ours / base : 0;
}
BENCHMARK(BM_CanonicalWrite);

double sha256_ns_per_document(const std::string& bytes, int reps) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) {
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), h);
    benchmark::DoNotOptimize(h);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reps;
}

// The ceiling as the finalize step holds it: a generic value in read order.
vesk_json::Value sample_ceiling() { return vesk_json::Value::parse(sample_document().dump()); }

void BM_Sha256OfCanonicalBytes(benchmark::State& state) {
  const auto bytes = vesk_json::canonical::to_canonical(sample_ceiling());
  if (!bytes) {
    state.SkipWithError("canonical writer refused the sample");
    return;
  }
  unsigned char h[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), h);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_Sha256OfCanonicalBytes);

void BM_CeilingDigestHex(benchmark::State& state) {
  const auto ceiling = sample_ceiling();
  const auto bytes = vesk_json::canonical::to_canonical(ceiling);
  if (!bytes) {
    state.SkipWithError("canonical writer refused the sample");
    return;
  }
  std::int64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto hex = vesk_core::canonical::ceiling_digest_hex(ceiling);
    benchmark::DoNotOptimize(hex.data());
    ++n;
  }
  const double ours = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      static_cast<double>(n);
  const double base = sha256_ns_per_document(*bytes, 2000);
  state.counters["x_sha256"] = base > 0 ? ours / base : 0;
}
BENCHMARK(BM_CeilingDigestHex);

}  // namespace canonical_bench

BENCHMARK_MAIN();
