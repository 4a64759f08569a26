// The strict record reader against a bare nlohmann SAX pass (a handler that
// does nothing) over the same bytes, in the same run: a 1 KiB privilege
// classifier, and 1 MiB of members the classifier skips. The program ends
// with the two ratios (strict reader time / bare SAX time).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "core/tbac.hpp"
#include "ratio_reporter.hpp"

namespace json_reader_bench {

// Each event callback returns true, which tells nlohmann to go on, so a pass covers the whole text
// and keeps nothing. The parser still splits tokens, unescapes strings and converts numbers; only
// building values is left out. A callback that returned false would end the pass early and shrink
// the floor.
struct NoopSax : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // False here makes sax_parse return false on malformed text, which run_sax reports as an error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

std::string classifier_1k() {
  std::string s =
      R"({"tool":"search","action":["read","list"],"resource":"docs/team/**","constraints":{"max_requests":100,)"
      R"("time_window_start":"2026-01-01T00:00:00Z","time_window_end":"2026-12-31T23:59:59Z",)"
      R"("max_data_classification":"internal","require_pop":true},"delegation_depth":2,"audience":"https://rs.example",)"
      R"("delegation_chain":["a","b","c"],"txn_id":"t-1","org_id":"o-1","trust_level":1,"note":")";
  // Pads the note so that the whole text is exactly 1024 bytes; the 2 taken off are the closing
  // quote and brace. The fixed part must not exceed 1022 bytes, or the unsigned subtraction wraps
  // and the string constructor throws.
  s += std::string(1024 - s.size() - 2, 'x');
  return s + "\"}";
}

std::string skipped_1m() {
  std::string s = R"({"tool":"t")";
  int i = 0;
  // The size is checked before a member is added, so the text ends slightly over 1 MiB. The
  // counter keeps member names distinct (skip0, skip1), and n is 2^64 - 1, the largest integer
  // that still arrives as number_unsigned.
  while (s.size() < (1u << 20)) {
    s += ",\"skip" + std::to_string(i++) + R"(":{"list":[1,2.5,"text with \"escapes\"",true,null,{"k":[[[]]]}],"n":18446744073709551615})";
  }
  return s + "}";
}

void run_reader(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto c = vesk_core::tbac::read_privilege_classifier(text);
    if (!c) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_sax(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    NoopSax sax;
    const bool ok = nlohmann::json::sax_parse(text, &sax);
    if (!ok) state.SkipWithError("SAX pass refused the input");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictReader_Classifier1K(benchmark::State& state) { run_reader(state, classifier_1k()); }
void BM_BareSax_Classifier1K(benchmark::State& state) { run_sax(state, classifier_1k()); }
void BM_StrictReader_Skipped1M(benchmark::State& state) { run_reader(state, skipped_1m()); }
void BM_BareSax_Skipped1M(benchmark::State& state) { run_sax(state, skipped_1m()); }

BENCHMARK(BM_BareSax_Classifier1K);
BENCHMARK(BM_StrictReader_Classifier1K);
BENCHMARK(BM_BareSax_Skipped1M);
BENCHMARK(BM_StrictReader_Skipped1M);

}  // namespace json_reader_bench

BRELK_BENCH_MAIN(json_reader_bench)(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter& reporter) {
    // The two names must match the functions registered with BENCHMARK above; the reader's time
    // comes first, as the numerator.
    reporter.ratio("strict reader / bare SAX, 1 KiB classifier", "BM_StrictReader_Classifier1K",
                   "BM_BareSax_Classifier1K");
    reporter.ratio("strict reader / bare SAX, 1 MiB skipped", "BM_StrictReader_Skipped1M", "BM_BareSax_Skipped1M");
  });
}
