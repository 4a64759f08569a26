// A console reporter that keeps each benchmark's mean real time per
// iteration, so a program can print ratios between benchmarks of one run.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace bench_support {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // "ratio {label} {num/den}"; nothing when either did not run.
  void ratio(const std::string& label, const std::string& num, const std::string& den) const {
    auto n = times_.find(num), d = times_.find(den);
    if (n == times_.end() || d == times_.end() || d->second <= 0) return;
    fmt::print("ratio {:<40} {:6.2f}  ({} / {})\n", label, n->second / d->second, num, den);
  }

 private:
  std::map<std::string, double> times_;
};

// A benchmark program's main: runs the benchmarks the command line selects,
// then `report(reporter)` to print the ratio lines, then shuts the library
// down. Returns main's exit status.
template <class Report>
int run_with_ratios(int argc, char** argv, Report report) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  report(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
