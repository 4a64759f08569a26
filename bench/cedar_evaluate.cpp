// The Cedar engine on rendered bundles of one, 256 and 4,096 classes (the
// last with 100,000 users), each decision awaited inside one coroutine that
// runs the whole timing loop, so no thread hand-off is timed; the same with
// eight tasks at once; and loading plus engine construction of the maximal
// bundle against plain SHA-256 over the same bytes.
//
// Afterwards the same policies, principal entity and requests go to the
// reference engine, @cedar-policy/cedar-wasm (installed under tests/ by
// `npm ci`), timed by cedar_reference.mjs in a warm loop over
// statefulIsAuthorized with the policy set pre-parsed, and the ratios are
// printed. Without node or the package that part is skipped with a note.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "ratio_reporter.hpp"
#include "cedar/engine.hpp"
#include "common/async_runtime.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "policy_caa/bundle.hpp"
#include "policy_caa/bundle_build.hpp"

namespace cedar_evaluate_bench {

namespace fs = std::filesystem;
namespace bb = vesk_policy_caa::bundle_build;
namespace bundle = vesk_policy_caa::bundle;
using qk_crypto_signcrypt::ristretto::Keypair;

struct Bundle {
  std::string name;  // "one", "256", "max"
  std::size_t classes = 0;
  std::shared_ptr<vesk_cedar::CedarPolicyEngine> engine;
  std::string last_class() const { return "c" + std::to_string(classes - 1); }
};

struct Fixture {
  fs::path dir;
  Keypair key = Keypair::generate();
  brelk::async::Runtime rt = brelk::async::Runtime::start(8).value();
  Bundle one{"one", 1, {}}, mid{"256", 256, {}}, max{"max", bb::kMaxAgentClasses, {}};
  std::string all_bytes;  // the maximal bundle's files, for the digest baseline

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "brelk-cedar-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    write(dir / "one", 1, 1);
    write(dir / "256", 256, 1000);
    write(dir / "max", bb::kMaxAgentClasses, bb::kMaxUsers);
    for (Bundle* b : {&one, &mid, &max}) b->engine = load(dir / b->name);
    for (const char* f : {"manifest.json", "manifest.sig", "entitlement.cedar", "agent_classes.json", "principals.json"}) {
      std::ifstream in(dir / "max" / f, std::ios::binary);
      all_bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void write(const fs::path& out, std::size_t classes, std::size_t users) {
    bb::BuildInput in;
    in.version = 1;
    for (std::size_t i = 0; i < classes; ++i) {
      bb::AgentClassInput c;
      c.class_name = "c" + std::to_string(i);
      c.min_grade_level = 5;
      in.agent_classes.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < users; ++i) in.users.push_back({"u" + std::to_string(i), 7, {}});
    if (!bb::build(in, out, 0, &key.secret())) std::abort();
  }

  std::shared_ptr<vesk_cedar::CedarPolicyEngine> load(const fs::path& d) {
    auto b = bundle::load_signed_bundle(d, key.public_point());
    if (!b) std::abort();
    auto store = std::make_shared<vesk_cedar::MemoryEntityStore>();
    rt.block_on([](std::shared_ptr<vesk_cedar::MemoryEntityStore> s, bundle::PolicyBundle& pb) -> boost::asio::awaitable<void> {
      for (auto& [name, entity] : pb.agent_classes) co_await s->insert_agent_class(name, entity);
      co_await s->replace_principals(std::move(pb.principals));
    }(store, *b));
    auto e = vesk_cedar::CedarPolicyEngine::create(b->policy_text, store);
    if (!e) std::abort();
    return *e;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The whole timing loop is one coroutine on the runtime: each decision is
// awaited in place, as the authenticator's request handler awaits it.
void evaluate(benchmark::State& state, const Bundle& b) {
  auto& rt = fixture().rt;
  const std::string cls = b.last_class();
  rt.block_on([](benchmark::State& st, vesk_cedar::CedarPolicyEngine& e, std::string c) -> boost::asio::awaitable<void> {
    for (auto _ : st) {
      auto d = co_await e.evaluate(c, "u0");
      if (!d || d->result != vesk_trust::PolicyResult::Permit) {
        st.SkipWithError("not permitted");
        break;
      }
      benchmark::DoNotOptimize(d);
    }
  }(state, *b.engine, cls));
}

void BM_EvaluateOneClass(benchmark::State& state) { evaluate(state, fixture().one); }
void BM_Evaluate256Classes(benchmark::State& state) { evaluate(state, fixture().mid); }
void BM_EvaluateMaxLastClass(benchmark::State& state) { evaluate(state, fixture().max); }
BENCHMARK(BM_EvaluateOneClass);
BENCHMARK(BM_Evaluate256Classes);
BENCHMARK(BM_EvaluateMaxLastClass);
BENCHMARK(BM_EvaluateOneClass)->Threads(8)->UseRealTime();
BENCHMARK(BM_EvaluateMaxLastClass)->Threads(8)->UseRealTime();

void BM_LoadAndCreateMax(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture().load(fixture().dir / "max"));
}
void BM_Sha256SameBytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bundle::sha256_hex(fixture().all_bytes));
}
BENCHMARK(BM_LoadAndCreateMax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256SameBytes)->Unit(benchmark::kMillisecond);

// Keeps the mean real time per iteration (nanoseconds for the evaluation
// benchmarks) for the comparison with the reference engine.
class Reporter : public bench_support::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    RatioReporter::ReportRuns(runs);
  }
  std::optional<double> time_of(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? std::nullopt : std::optional<double>(it->second);
  }

 private:
  std::map<std::string, double> ns_;
};

// cedar_reference.mjs beside this file's source: found from the program's
// own place in the build tree (build/bench/ -> ../../bench/) or from the
// current directory (the repository root under `make bench`).
std::optional<fs::path> reference_script() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  for (const fs::path& p : {exe.parent_path() / ".." / ".." / "bench" / "cedar_reference.mjs",
                            fs::current_path(ec) / "bench" / "cedar_reference.mjs"})
    if (fs::exists(p, ec)) return fs::weakly_canonical(p, ec);
  return std::nullopt;
}

// Writes what the reference engine gets per bundle: the policy text as the
// engine loaded it, the principal entity exactly as the engine builds it for
// u0, and the request.
fs::path write_reference_cases() {
  const Fixture& f = fixture();
  const fs::path out = f.dir / "reference.json";
  nlohmann::ordered_json cases = nlohmann::ordered_json::array();
  for (const Bundle* b : {&f.one, &f.mid, &f.max}) {
    std::ifstream in(f.dir / b->name / "entitlement.cedar", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::ordered_json c;
    c["bundle"] = b->name;
    c["policies"] = text;
    c["entities"] = nlohmann::ordered_json::parse(
        R"([{"uid":{"type":"Vesk::User","id":"u0"},"attrs":{"grade_level":7},"parents":[]}])");
    c["principal"] = {{"type", "Vesk::User"}, {"id", "u0"}};
    c["action"] = {{"type", "Action"}, {"id", "register_agent"}};
    c["resource"] = {{"type", "AgentClass"}, {"id", b->last_class()}};
    cases.push_back(std::move(c));
  }
  std::ofstream(out) << cases.dump();
  return out;
}

// Runs the reference timing; its answer is one line per bundle:
// "<bundle> <nanoseconds per decision>".
std::map<std::string, double> time_reference() {
  std::map<std::string, double> out;
  auto script = reference_script();
  if (!script) {
    std::puts("reference: bench/cedar_reference.mjs not found; reference timing skipped");
    return out;
  }
  const fs::path cases = write_reference_cases();
  const std::string cmd = "node '" + script->string() + "' '" + cases.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::puts("reference: cannot start node; reference timing skipped");
    return out;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string tag, bundle_name;
    double ns = 0;
    if (in >> tag >> bundle_name >> ns && tag == "reference") out[bundle_name] = ns;
    else std::fputs(line, stdout);  // the script's own notes and failures
  }
  if (::pclose(p) != 0 || out.empty()) std::puts("reference: the reference timing failed; see above (node and `npm ci` in tests/ are needed)");
  return out;
}

}  // namespace cedar_evaluate_bench

BRELK_BENCH_MAIN(cedar_evaluate_bench)(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("evaluate: 4,096-class / one-class, 1 task", "BM_EvaluateMaxLastClass", "BM_EvaluateOneClass");
  reporter.ratio("evaluate: 256-class / one-class, 1 task", "BM_Evaluate256Classes", "BM_EvaluateOneClass");
  reporter.ratio("evaluate: 4,096-class / one-class, 8 tasks", "BM_EvaluateMaxLastClass/real_time/threads:8",
                 "BM_EvaluateOneClass/real_time/threads:8");
  reporter.ratio("load + engine / SHA-256 of the bytes", "BM_LoadAndCreateMax", "BM_Sha256SameBytes");
  const auto reference = time_reference();
  const std::pair<const char*, const char*> ours[] = {
      {"one", "BM_EvaluateOneClass"}, {"256", "BM_Evaluate256Classes"}, {"max", "BM_EvaluateMaxLastClass"}};
  for (auto [name, bench] : ours) {
    auto it = reference.find(name);
    auto t = reporter.time_of(bench);
    if (it == reference.end() || !t || *t <= 0) continue;
    fmt::print("ratio reference / ours, {:<5} bundle              {:8.1f}  ({:.0f} ns / {:.0f} ns per decision)\n", name,
               it->second / *t, it->second, *t);
  }
  benchmark::Shutdown();
  return 0;
}
