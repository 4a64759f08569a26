// The message sets against baselines, each pair alternated round by round
// in one benchmark and timed by CPU time (no goals): a PartialTokenPush
// decoded and re-encoded against a floor that does the same allocation, copy
// and wipe of its 220 bytes, and a ~49 KB ToolCallRequest (base64 body) read
// and written by the strict reader and ordered writer against nlohmann parse
// + dump of the same text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "ipc/messages/assembler.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "common/secret.hpp"
#include "ratio_reporter.hpp"

namespace message_sets_bench {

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

struct PartialTokenPush {
  std::vector<std::uint8_t> body = partial_token_body();
  bool subject() {
    auto m = msg::precompute_jit::parse_precompute_to_jit(msg::precompute_jit::type::kPartialTokenPush, body);
    if (!m) return false;
    auto e = std::get<msg::precompute_jit::PartialTokenPushMessage>(m->value).encode();
    benchmark::DoNotOptimize(e);
    return true;
  }
  // The body's bytes into a fresh zeroizing buffer, wiped when it goes.
  bool floor() {
    brelk::SecretBytes copy{std::span<const std::uint8_t>(body)};
    benchmark::DoNotOptimize(copy.data());
    return true;
  }
};

struct ToolCall {
  std::string text = tool_call_49k();
  bool subject() {
    auto q = msg::assembler::ToolCallRequest::from_json(text);
    if (!q) return false;
    auto e = q->encode();
    benchmark::DoNotOptimize(e);
    return true;
  }
  bool floor() {
    auto j = nlohmann::json::parse(text);
    auto out = j.dump();
    benchmark::DoNotOptimize(out);
    return true;
  }
};

void add_pairs() {
  using bench_support::PairSpec;
  bench_support::add_pair("BM_PartialTokenPush_DecodeEncode",
                          PairSpec{"PartialTokenPush decode+encode / alloc+copy+wipe", std::nullopt},
                          [] { return std::make_unique<PartialTokenPush>(); });
  bench_support::add_pair("BM_ToolCallRequest_ReadWrite",
                          PairSpec{"ToolCallRequest read+write / nlohmann", std::nullopt,
                                   bench_support::Timing::Cpu, 20, 2},
                          [] { return std::make_unique<ToolCall>(); });
}

}  // namespace message_sets_bench

BRELK_BENCH_MAIN(message_sets_bench)(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
