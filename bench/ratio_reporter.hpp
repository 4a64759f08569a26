// Ratios between a piece of our code and the floor of the same work,
// measured so that they can be trusted:
//
// - Both sides run alternately in short rounds inside one benchmark (a
//   "pair"), so a burst of load on the machine hits both alike.
// - A ratio is taken per repetition from CPU time (wall time for work that
//   crosses threads or sockets, marked "wall"), and its line gives the median
//   and the min–max over the repetitions.
// - Each line names its goal and says "meets" or "misses".
// - The table itself is Google Benchmark's own, in the format and colour the
//   command line asks for (--benchmark_format, --benchmark_color); ratio
//   lines follow it on standard output for the console format and go to
//   standard error for json and csv, so those stay machine-readable. Ratios
//   of pairs do not depend on what the table shows, so they are printed with
//   --benchmark_report_aggregates_only too.
//
// A ratio line reads:
//   ratio <label>  median 1.07  (min 1.03, max 1.12; 5 reps, cpu)  goal <= 1.15  meets
//
// RatioReporter::ratio(label, num, den) also divides two separately
// registered benchmarks (per repetition when the table shows repetitions,
// else from their median aggregates); such lines carry no goal unless one is
// given.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Google Benchmark parses these in Initialize(); 1.7 exports them but does
// not declare them in its header.
namespace benchmark {
extern std::string FLAGS_benchmark_format;
extern std::string FLAGS_benchmark_color;
extern bool FLAGS_benchmark_counters_tabular;
extern std::int32_t FLAGS_benchmark_repetitions;
}  // namespace benchmark

namespace bench_support {

// Which clock a pair is timed by.
enum class Timing { Cpu, Wall };

// The goal of a ratio: it meets the goal when at most `max`.
struct Goal {
  double max = 0;
};

// Per-repetition ratios of every pair that ran, in the order declared.
class RatioBook {
 public:
  struct Entry {
    std::string label;
    std::optional<Goal> goal;
    Timing timing = Timing::Cpu;
    std::vector<double> ratios;
  };
  static RatioBook& get() {
    static RatioBook book;
    return book;
  }
  void add(const std::string& label, std::optional<Goal> goal, Timing timing, double ratio) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.label == label && e.timing == timing; });
    if (it == entries_.end()) it = entries_.insert(entries_.end(), Entry{label, goal, timing, {}});
    it->ratios.push_back(ratio);
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Repetitions of a pair: --benchmark_repetitions when given, else 5.
inline int pair_repetitions() {
  return benchmark::FLAGS_benchmark_repetitions > 1 ? benchmark::FLAGS_benchmark_repetitions : 5;
}

inline double now_ns(Timing timing) {
  timespec ts{};
  ::clock_gettime(timing == Timing::Cpu ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The p-quantile (0..1) of samples, nearest rank.
inline double quantile_of(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// One pair: `subject` and `floor` each do one unit of the work (and return
// false on failure). Every iteration of the benchmark is one round: `batch`
// calls of one side, then `batch` of the other, the side going first
// alternating from round to round. The repetition's ratio is the subject's
// total time over the floor's; the counters show both per call.
struct PairSpec {
  std::string label;
  std::optional<Goal> goal;
  Timing timing = Timing::Cpu;
  int rounds = 200;
  int batch = 10;
};

// Records one repetition of a pair whose rounds ran elsewhere (inside a
// coroutine, say): both sides' total times over `calls` calls each.
inline void finish_pair(benchmark::State& state, const PairSpec& spec, double t_subject, double t_floor,
                        double calls) {
  if (calls == 0 || t_floor <= 0) return;
  state.counters["subject_ns"] = t_subject / calls;
  state.counters["floor_ns"] = t_floor / calls;
  state.counters["ratio"] = t_subject / t_floor;
  RatioBook::get().add(spec.label, spec.goal, spec.timing, t_subject / t_floor);
}

inline void run_pair(benchmark::State& state, const PairSpec& spec, const std::function<bool()>& subject,
                     const std::function<bool()>& floor) {
  // One untimed round first, so caches and lazily made state are warm.
  for (int i = 0; i < spec.batch; ++i)
    if (!subject() || !floor()) {
      state.SkipWithError("warm-up round failed");
      return;
    }
  double t_subject = 0, t_floor = 0;
  bool subject_first = true;
  auto timed = [&](const std::function<bool()>& f, double& total) {
    const double start = now_ns(spec.timing);
    for (int i = 0; i < spec.batch; ++i)
      if (!f()) return false;
    total += now_ns(spec.timing) - start;
    return true;
  };
  for (auto _ : state) {
    const bool ok = subject_first ? timed(subject, t_subject) && timed(floor, t_floor)
                                  : timed(floor, t_floor) && timed(subject, t_subject);
    if (!ok) {
      state.SkipWithError("a call failed");
      return;
    }
    subject_first = !subject_first;
  }
  finish_pair(state, spec, t_subject, t_floor, static_cast<double>(state.iterations()) * spec.batch);
}

// Registers a pair under `name`. `make` is called once per repetition and
// returns an object with `bool subject()` and `bool floor()`; it owns the
// set-up both sides share (sockets, keys) and is destroyed after the
// repetition.
template <class Make>
benchmark::internal::Benchmark* add_pair(const std::string& name, PairSpec spec, Make make) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), [spec, make](benchmark::State& state) {
    auto sides = make();
    if (!sides) {
      state.SkipWithError("set-up failed");
      return;
    }
    run_pair(
        state, spec, [&] { return sides->subject(); }, [&] { return sides->floor(); });
  });
  b->Iterations(spec.rounds)->Repetitions(pair_repetitions());
  if (spec.timing == Timing::Wall) b->UseRealTime();
  return b;
}

// The display reporter the command line asks for, watched so that ratios of
// separately registered benchmarks can be taken afterwards.
class RatioReporter : public benchmark::BenchmarkReporter {
 public:
  RatioReporter() {
    const std::string& format = benchmark::FLAGS_benchmark_format;
    if (format == "json") {
      inner_ = std::make_unique<benchmark::JSONReporter>();
    } else if (format == "csv") {
      // Deprecated upstream, but still what --benchmark_format=csv selects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      inner_ = std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
    } else {
      console_ = true;
      int opts = benchmark::ConsoleReporter::OO_None;
      if (color_wanted()) opts |= benchmark::ConsoleReporter::OO_Color;
      if (benchmark::FLAGS_benchmark_counters_tabular) opts |= benchmark::ConsoleReporter::OO_Tabular;
      color_ = (opts & benchmark::ConsoleReporter::OO_Color) != 0;
      inner_ = std::make_unique<benchmark::ConsoleReporter>(static_cast<benchmark::ConsoleReporter::OutputOptions>(opts));
    }
  }

  bool ReportContext(const Context& context) override {
    inner_->SetOutputStream(&GetOutputStream());
    inner_->SetErrorStream(&GetErrorStream());
    return inner_->ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const double t = r.benchmark_name().find("/real_time") != std::string::npos
                           ? r.GetAdjustedRealTime()
                           : r.GetAdjustedCPUTime();
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()].push_back(t);
      else if (r.aggregate_name == "median") medians_[r.run_name.str()] = t;
    }
    inner_->ReportRuns(runs);
  }
  void Finalize() override { inner_->Finalize(); }

  // Divides two separately registered benchmarks: per repetition when both
  // ran the same number of repetitions and the table showed them, else
  // their medians. Nothing when either did not run.
  void ratio(const std::string& label, const std::string& num, const std::string& den,
             std::optional<Goal> goal = std::nullopt) const {
    std::vector<double> ratios;
    auto n = times_.find(num), d = times_.find(den);
    if (n != times_.end() && d != times_.end() && n->second.size() == d->second.size()) {
      for (std::size_t i = 0; i < n->second.size(); ++i)
        if (d->second[i] > 0) ratios.push_back(n->second[i] / d->second[i]);
    } else {
      auto mn = medians_.find(num), md = medians_.find(den);
      if (mn != medians_.end() && md != medians_.end() && md->second > 0) ratios.push_back(mn->second / md->second);
    }
    if (ratios.empty()) return;
    const bool wall = num.find("/real_time") != std::string::npos;
    print_line(label, goal, wall ? Timing::Wall : Timing::Cpu, ratios, fmt::format(" ({} / {})", num, den));
  }

  // One line per pair that ran.
  void print_pairs() const {
    for (const auto& e : RatioBook::get().entries()) print_line(e.label, e.goal, e.timing, e.ratios, "");
  }

 private:
  static bool color_wanted() {
    const std::string& c = benchmark::FLAGS_benchmark_color;
    if (c == "auto") {
      const char* term = std::getenv("TERM");
      return ::isatty(STDOUT_FILENO) != 0 && term != nullptr && std::string(term) != "dumb";
    }
    return c == "true" || c == "yes" || c == "1" || c == "on";
  }

  void print_line(const std::string& label, std::optional<Goal> goal, Timing timing, const std::vector<double>& ratios,
                  const std::string& tail) const {
    const double med = median_of(ratios);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::string verdict;
    if (goal) {
      const bool meets = med <= goal->max;
      const char* word = meets ? "meets" : "misses";
      verdict = fmt::format("  goal <= {:.2f}  {}", goal->max,
                            color_ ? fmt::format("\033[{}m{}\033[m", meets ? "32" : "31", word) : std::string(word));
    }
    std::ostream& out = console_ ? GetOutputStream() : GetErrorStream();
    out << fmt::format("ratio {:<46} median {:6.2f}  (min {:.2f}, max {:.2f}; {} rep{}, {}){}{}\n", label, med, *lo,
                       *hi, ratios.size(), ratios.size() == 1 ? "" : "s", timing == Timing::Cpu ? "cpu" : "wall",
                       verdict, tail);
    out.flush();
  }

  std::unique_ptr<benchmark::BenchmarkReporter> inner_;
  bool console_ = false;
  bool color_ = false;
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

// A benchmark program's main: parses the command line, calls `add()` to
// register the pairs (after parsing, so --benchmark_repetitions reaches
// them), runs the benchmarks the command line selects, prints a line for
// every pair that ran, then `report(reporter)` for any further ratio lines,
// then shuts the library down. Returns main's exit status.
template <class Add, class Report>
int run_pairs(int argc, char** argv, Add add, Report report) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  add();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_pairs();
  report(reporter);
  benchmark::Shutdown();
  return 0;
}

// The same for a program whose benchmarks are all registered statically.
template <class Report>
int run_with_ratios(int argc, char** argv, Report report) {
  return run_pairs(argc, argv, [] {}, report);
}

}  // namespace bench_support
