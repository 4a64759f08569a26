// The supervisor's configuration load (read, TOML parse, record reading
// through the json/ field tables, environment completion, validation) of a
// generated 1,000-agent file with eib, attach and templates, against a bare
// toml++ parse of the same text.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_main.hpp"
#include "ratio_reporter.hpp"
#include "supervisor/config_loader.hpp"

namespace config_load_bench {

// Builds the TOML text in three steps: top-level keys with the [orchestrator] table, 1,000
// [[agents]] entries, then ten [[agent_templates]]. Order matters in TOML: a bare key belongs to
// the last header above it, so employee_id, org_id and ipc_dir must stay ahead of [orchestrator].
std::string generated_config() {
  std::string out =
      "employee_id = \"emp\"\norg_id = \"org\"\nipc_dir = \"/run/brelk\"\n\n[orchestrator]\nsocket_dir = "
      "\"/run/orch\"\nidp_endpoint = \"https://idp.example\"\nzeroize_timer_secs = 600\n";
  for (int i = 0; i < 1000; ++i) {
    // Each agent gets values of its own from i: agent 255 has an auth_uuid starting 000000ff,
    // cred_uid 60510 and llm_uid 60511. Stepping by two keeps the uid pairs from overlapping. The
    // [agents.eib] and [agents.attach] headers attach to the [[agents]] entry just opened, so they
    // must follow its plain keys.
    out += fmt::format(
        "\n[[agents]]\nagent_id = \"agent-{0}\"\nauth_uuid = \"{0:08x}-0000-4000-8000-000000000000\"\n"
        "agent_class = \"class-{1}\"\npool_size = 2\nmax_assemblers = 4\nmulticall_bin = \"/usr/bin/brelk-manager\"\n"
        "auth_bin = \"/a\"\ntqs_precompute_bin = \"/b\"\ntqs_jit_bin = \"/c\"\nassembler_bin = \"/d\"\n"
        "agent_bin = \"/opt/agent-{0}\"\ncred_uid = {2}\nllm_uid = {3}\nenv_passthrough = [\"LANG\", \"TZ\"]\n"
        "[agents.eib]\neib_bin = \"/e\"\nstate_dir = \"/var/lib/eib/{0}\"\nsupervisor_uid = 0\n"
        "[agents.attach]\nattach_bin = \"/m\"\n",
        i, i % 10, 60000 + 2 * i, 60001 + 2 * i);
  }
  // Ten templates cover class-0 to class-9, the same names that i % 10 gives the agents above.
  for (int i = 0; i < 10; ++i) {
    out += fmt::format(
        "\n[[agent_templates]]\nagent_class = \"class-{0}\"\nauth_bin = \"/a\"\ntqs_precompute_bin = \"/b\"\n"
        "tqs_jit_bin = \"/c\"\nassembler_bin = \"/d\"\nagent_bin = \"/x\"\npool_size = 1\nmax_assemblers = 1\n",
        i);
  }
  return out;
}

struct Fixture {
  std::string text = generated_config();
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("brelk-bench-config-" + std::to_string(::getpid()) + ".toml");
  // The temporary stream closes at the end of this statement, so the text is flushed to disk
  // before a load opens the path.
  Fixture() { std::ofstream(path, std::ios::binary) << text; }
  ~Fixture() { std::filesystem::remove(path); }
};

// Built on first use and shared by both benchmarks; the file is removed when the static is
// destroyed at program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times the load from the file on disk, so reading it is part of the cost, while the bare parse
// works on the string in memory.
void BM_ConfigLoad_1000Agents(benchmark::State& state) {
  const auto settings = std::make_shared<const brelk::env::Snapshot>();
  for (auto _ : state) {
    auto c = vesk_supervisor::bin_runtime::config_loader::load_config_from_path(fixture().path, settings);
    if (!c) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
  // Both benchmarks count the same text size per iteration, which makes their bytes-per-second
  // figures comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().text.size()));
}

void BM_BareTomlParse_1000Agents(benchmark::State& state) {
  for (auto _ : state) {
    // toml::parse reports malformed input by throwing here, so the exception is turned into a
    // skipped benchmark instead of ending the program.
    try {
      auto t = toml::parse(fixture().text);
      benchmark::DoNotOptimize(t);
    } catch (const toml::parse_error&) {
      state.SkipWithError("toml++ refused the generated file");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().text.size()));
}

BENCHMARK(BM_BareTomlParse_1000Agents);
BENCHMARK(BM_ConfigLoad_1000Agents);

}  // namespace config_load_bench

BRELK_BENCH_MAIN(config_load_bench)(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter& reporter) {
    // The two names must match the registered function names exactly, numerator first.
    reporter.ratio("config load / bare toml::parse, 1,000 agents", "BM_ConfigLoad_1000Agents",
                   "BM_BareTomlParse_1000Agents");
  });
}
