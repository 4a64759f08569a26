// The Cedar engine on a maximal bundle (4,096 classes, 100,000 users) against
// a one-class bundle in the same run, with one task and with eight at once;
// and loading plus engine construction of the maximal bundle against plain
// SHA-256 over the same bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ratio_reporter.hpp"
#include "cedar/engine.hpp"
#include "common/async_runtime.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "policy_caa/bundle.hpp"
#include "policy_caa/bundle_build.hpp"

namespace {

namespace fs = std::filesystem;
namespace bb = vesk_policy_caa::bundle_build;
namespace bundle = vesk_policy_caa::bundle;
using qk_crypto_signcrypt::ristretto::Keypair;

struct Fixture {
  fs::path dir;
  Keypair key = Keypair::generate();
  brelk::async::Runtime rt = brelk::async::Runtime::start(8).value();
  std::shared_ptr<vesk_cedar::CedarPolicyEngine> max_engine, one_engine;
  std::string all_bytes;  // the maximal bundle's files, for the digest baseline

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "brelk-cedar-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    write(dir / "max", bb::kMaxAgentClasses, bb::kMaxUsers);
    write(dir / "one", 1, 1);
    max_engine = load(dir / "max");
    one_engine = load(dir / "one");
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

void evaluate(benchmark::State& state, vesk_cedar::CedarPolicyEngine& e, const std::string& cls) {
  auto& rt = fixture().rt;
  for (auto _ : state) {
    auto d = rt.block_on(e.evaluate(cls, "u0"));
    if (!d || d->result != vesk_trust::PolicyResult::Permit) state.SkipWithError("not permitted");
    benchmark::DoNotOptimize(d);
  }
}

void BM_EvaluateMaxLastClass(benchmark::State& state) { evaluate(state, *fixture().max_engine, "c4095"); }
void BM_EvaluateOneClass(benchmark::State& state) { evaluate(state, *fixture().one_engine, "c0"); }
BENCHMARK(BM_EvaluateMaxLastClass);
BENCHMARK(BM_EvaluateOneClass);
BENCHMARK(BM_EvaluateMaxLastClass)->Threads(8)->UseRealTime();
BENCHMARK(BM_EvaluateOneClass)->Threads(8)->UseRealTime();

void BM_LoadAndCreateMax(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture().load(fixture().dir / "max"));
}
void BM_Sha256SameBytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bundle::sha256_hex(fixture().all_bytes));
}
BENCHMARK(BM_LoadAndCreateMax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256SameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("evaluate: maximal / one-class, 1 task", "BM_EvaluateMaxLastClass", "BM_EvaluateOneClass");
  reporter.ratio("evaluate: maximal / one-class, 8 tasks", "BM_EvaluateMaxLastClass/real_time/threads:8",
                 "BM_EvaluateOneClass/real_time/threads:8");
  reporter.ratio("load + engine / SHA-256 of the bytes", "BM_LoadAndCreateMax", "BM_Sha256SameBytes");
  benchmark::Shutdown();
  return 0;
}
