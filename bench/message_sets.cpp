// The message sets against bare baselines in the same run, each reported as
// a ratio at the end: a PartialTokenPush decoded and re-encoded against a
// bare 220-byte memcpy, and a ~49 KB ToolCallRequest (base64 body) read and
// written by the strict reader and ordered writer against nlohmann parse +
// dump of the same text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/messages/assembler.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace msg = vesk_ipc::messages;

std::vector<std::uint8_t> partial_token_body() {
  msg::precompute_jit::PartialTokenPushMessage m;
  for (std::size_t i = 0; i < 32; ++i) m.k_tok[i] = static_cast<std::uint8_t>(i);
  m.session_id = 7;
  m.expires_at = 1'800'000'000;
  const auto e = m.encode();
  return {e.body.begin(), e.body.end()};
}

std::string tool_call_49k() {
  msg::assembler::ToolCallRequest q;
  q.request_id = "bench";
  q.target_rs_url = "https://rs.example/upload";
  q.http_method = "POST";
  q.headers = {{"content-type", "application/octet-stream"}};
  q.tool = "upload";
  q.action = {"write"};
  q.plaintext_request_body = std::vector<std::uint8_t>(36'500);
  for (std::size_t i = 0; i < q.plaintext_request_body->size(); ++i) {
    (*q.plaintext_request_body)[i] = static_cast<std::uint8_t>(i * 31);
  }
  const auto e = q.encode();
  return std::string(e->body.view());
}

void BM_Baseline_Memcpy220(benchmark::State& state) {
  const auto body = partial_token_body();
  std::uint8_t out[220];
  for (auto _ : state) {
    std::memcpy(out, body.data(), sizeof out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void BM_PartialTokenPush_DecodeEncode(benchmark::State& state) {
  const auto body = partial_token_body();
  for (auto _ : state) {
    auto m = msg::precompute_jit::parse_precompute_to_jit(msg::precompute_jit::type::kPartialTokenPush, body);
    if (!m) state.SkipWithError("decode refused the body");
    auto e = std::get<msg::precompute_jit::PartialTokenPushMessage>(m->value).encode();
    benchmark::DoNotOptimize(e);
  }
}

void BM_Baseline_NlohmannToolCall(benchmark::State& state) {
  const std::string text = tool_call_49k();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    auto out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ToolCallRequest_ReadWrite(benchmark::State& state) {
  const std::string text = tool_call_49k();
  for (auto _ : state) {
    auto q = msg::assembler::ToolCallRequest::from_json(text);
    if (!q) state.SkipWithError(q.error().c_str());
    auto e = q->encode();
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Baseline_Memcpy220);
BENCHMARK(BM_PartialTokenPush_DecodeEncode);
BENCHMARK(BM_Baseline_NlohmannToolCall);
BENCHMARK(BM_ToolCallRequest_ReadWrite);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter& reporter) {
    reporter.ratio("PartialTokenPush decode+encode / memcpy", "BM_PartialTokenPush_DecodeEncode",
                   "BM_Baseline_Memcpy220");
    reporter.ratio("ToolCallRequest read+write / nlohmann", "BM_ToolCallRequest_ReadWrite",
                   "BM_Baseline_NlohmannToolCall");
  });
}
