// The operator env file reader against the floor of the same bytes: a bare
// pass that only splits at "\n" and finds "=" with memchr.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_main.hpp"
#include "manager/daemon/env_file.hpp"
#include "ratio_reporter.hpp"

namespace envfile_parse_bench {

namespace win = brelk_manager::subcommands::manager::commands::daemon::win;

// About 2,000 assignments in 64 KiB: quoted values, comments, CRLF endings.
std::string env_64k() {
  std::string s;
  // The bound leaves 64 bytes spare, more than the longest line built here, so the text stops on a
  // whole line, at 65,472 bytes or slightly above.
  for (int i = 0; s.size() < 65536 - 64; ++i) {
    std::string line;
    switch (i % 4) {
      case 0: line = "# comment line " + std::to_string(i) + "\r\n"; break;
      case 1: line = "VESK_KEY_" + std::to_string(i) + "='quoted value " + std::to_string(i) + "'\r\n"; break;
      case 2: line = "  NAME_" + std::to_string(i) + " = plain-value-" + std::to_string(i) + "\n"; break;
      default: line = "URL_" + std::to_string(i) + "=\"https://h.example/p?q=" + std::to_string(i) + "\"\n";
    }
    if (s.size() + line.size() > 65536) break;
    s += line;
  }
  return s;
}

// Built on the first call and kept, so both benchmarks read identical bytes.
const std::string& text() {
  static const std::string t = env_64k();
  return t;
}

void BM_ParseEnvFile_64K(benchmark::State& state) {
  for (auto _ : state) {
    auto pairs = win::parse_env_file("/bench/agent.env", text());
    if (!pairs) state.SkipWithError(pairs.error().message().c_str());
    benchmark::DoNotOptimize(pairs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Counts lines holding at least one "=": the second "=" in a URL line's query adds nothing, and
// comment lines add nothing.
void BM_BareSplit_64K(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    std::size_t found = 0;
    const char* p = t.data();
    const char* end = p + t.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* line_end = nl ? nl : end;
      if (std::memchr(p, '=', static_cast<std::size_t>(line_end - p))) ++found;
      // Steps over the newline; for a last line without one, p would land past end and stop the
      // loop.
      p = line_end + 1;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

// By default benchmarks run in registration order, so this one builds text() ahead of its timed
// loop, and the parser's loop finds it ready.
BENCHMARK(BM_BareSplit_64K);
BENCHMARK(BM_ParseEnvFile_64K);

}  // namespace envfile_parse_bench

BRELK_BENCH_MAIN(envfile_parse_bench)(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter& reporter) {
    // Both names must match the registered functions, parser first and floor second, as the label
    // reads.
    reporter.ratio("parse_env_file / bare split, 64 KiB", "BM_ParseEnvFile_64K", "BM_BareSplit_64K");
  });
}
