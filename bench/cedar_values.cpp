// Cedar values at size: a set literal of 50,000 distinct numbers, the
// equality of two such sets and `like` over a 200,000-character string, each
// against a linear pass over the same input (a 50,000-operand `+` run over
// the same number of literals; `like` with one trailing star, which reads the string
// once), so the ratios show the cost staying within a small multiple of
// linear rather than growing with the square of the size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "ratio_reporter.hpp"
#include "cedar/authorizer.hpp"
#include "cedar/entities.hpp"
#include "cedar/parser.hpp"

namespace cedar_values_bench {

using namespace vesk_cedar;

constexpr int kElements = 50000;
constexpr std::size_t kChars = 200000;

std::string numbers(bool reversed) {
  std::string out;
  for (int i = 0; i < kElements; ++i) out += (i ? ", " : "") + std::to_string(reversed ? kElements - 1 - i : i);
  return out;
}

struct Case {
  PolicySet set;
  Request request;
};

Case make(const std::string& condition) {
  auto set = parse_policy_set("permit(principal, action, resource) when { " + condition + " };");
  if (!set) std::abort();
  Request r{{"User", "u"}, {"Action", "a"}, {"Doc", "d"}, {}};
  // The string `like` reads: "ab" repeated, so that a pattern naming "abc"
  // never matches and every star retries all along it.
  std::string s;
  while (s.size() < kChars) s += "ab";
  auto ctx = read_context(nlohmann::ordered_json{{"s", s}});
  if (!ctx) std::abort();
  r.context = std::move(*ctx);
  return {std::move(*set), std::move(r)};
}

void decide(benchmark::State& state, const std::string& condition, Decision want) {
  const Case c = make(condition);
  const Entities none;
  for (auto _ : state) {
    Response r = is_authorized(c.request, c.set, none);
    if (r.decision != want || !r.errors.empty()) {
      state.SkipWithError("unexpected decision");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

// 0 + 1 + ... + (n - 1) == n (n - 1) / 2
void sum_run(benchmark::State& s, long n) {
  std::string run;
  for (long i = 0; i < n; ++i) run += (i ? " + " : "") + std::to_string(i);
  decide(s, run + " == " + std::to_string(n * (n - 1) / 2), Decision::Allow);
}
void BM_SumRun50k(benchmark::State& s) { sum_run(s, kElements); }
void BM_SumRun100k(benchmark::State& s) { sum_run(s, 2 * kElements); }
void BM_SetLiteral50k(benchmark::State& s) { decide(s, "[" + numbers(false) + "].contains(49999)", Decision::Allow); }
void BM_SetEquality50k(benchmark::State& s) {
  decide(s, "[" + numbers(false) + "] == [" + numbers(true) + "]", Decision::Allow);
}
void BM_LikeOneStar200k(benchmark::State& s) { decide(s, "context.s like \"ab*\"", Decision::Allow); }
void BM_LikeManyStars200k(benchmark::State& s) { decide(s, "context.s like \"*a*b*abc*\"", Decision::Deny); }
BENCHMARK(BM_SumRun50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumRun100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetLiteral50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetEquality50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikeOneStar200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikeManyStars200k)->Unit(benchmark::kMillisecond);

}  // namespace cedar_values_bench

BRELK_BENCH_MAIN(cedar_values_bench)(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter& r) {
    r.ratio("set literal / + run, 50,000 literals", "BM_SetLiteral50k", "BM_SumRun50k");
    r.ratio("set equality / + run, 100,000 literals", "BM_SetEquality50k", "BM_SumRun100k");
    r.ratio("like, 4 stars / 1 star, 200,000 chars", "BM_LikeManyStars200k", "BM_LikeOneStar200k");
  });
}
