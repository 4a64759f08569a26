/*
 * Turns environment text into the daemon's start-up settings; text that is absent or does not
 * parse yields a fallback rather than an error. The ceiling mode and the two pool numbers log a
 * warning when set text is rejected, while the seat, session id and timeout fall back silently.
 * Nothing is cached, so each call reads the environment again.
 */
#include "tqs_jit_bin/config.hpp"

#include "common/durations.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "common/parse_int.hpp"
#include "tqs_jit/shared_state.hpp"

namespace vesk_tqs_jit_bin::config {

namespace log = brelk::log;
using vesk_tqs_jit::state::kTarget;

CeilingEmbed parse_ceiling_embed(std::string_view value) {
  const auto trimmed = brelk::env::trim_whitespace(value);
  // Blank text counts as unset, so it gives the default without the warning below.
  if (trimmed.empty()) return CeilingEmbed::Digest;
  const auto lower = brelk::env::ascii_lower(trimmed);
  if (lower == "digest") return CeilingEmbed::Digest;
  if (lower == "full") return CeilingEmbed::Full;
  log::warn(kTarget, "VESK_TQS_CEILING_EMBED unrecognised — defaulting to digest", {log::field("value", value)});
  return CeilingEmbed::Digest;
}

CeilingEmbed resolve_ceiling_embed() {
  const auto value = brelk::env::read_utf8(brelk::vars::VESK_TQS_CEILING_EMBED);
  if (!value) return CeilingEmbed::Digest;
  return parse_ceiling_embed(*value);
}

std::string_view ceiling_embed_name(CeilingEmbed mode) { return mode == CeilingEmbed::Full ? "Full" : "Digest"; }

namespace {

// A set value that does not parse is reported with the parser's own words.
template <class T>
T read_number(std::string_view name, T fallback, std::string_view warning) {
  const auto value = brelk::env::read_utf8(name);
  if (!value) return fallback;
  // The same grammar as parse_u32/parse_u64 (an optional "+", digits only).
  const auto parsed = brelk::parse_int<T>(*value);
  // Zero parses like any other number and is returned as it is, not replaced by the fallback.
  if (parsed) return *parsed;
  const std::string error(parsed.error().message());
  log::warn(kTarget, warning, {log::field("value", *value), log::field("error", error)});
  return fallback;
}

}  // namespace

std::uint32_t read_pool_capacity() {
  return read_number<std::uint32_t>(brelk::vars::VESK_TQS_JIT_POOL_CAPACITY, kDefaultPoolCapacity,
                                    "VESK_TQS_JIT_POOL_CAPACITY parse failed — using default");
}

std::uint64_t read_pool_wait_ms() {
  return read_number<std::uint64_t>(brelk::vars::VESK_TQS_JIT_POOL_WAIT_MS, kDefaultPoolWaitMs,
                                    "VESK_TQS_JIT_POOL_WAIT_MS parse failed — using default");
}

std::uint8_t seat_index_u8(std::string_view text) {
  const auto n = brelk::env::parse_u32(text);
  // The range check comes before the cast, which would otherwise wrap: "300" gives 0 here, not 44.
  // Seat 0 therefore also stands for text that did not parse.
  return n && *n <= 255 ? static_cast<std::uint8_t>(*n) : 0;
}

std::uint64_t seeded_session_id() {
  const auto value = brelk::env::read_utf8(brelk::vars::VESK_TQS_SESSION_ID);
  if (!value) return kDefaultSeededSessionId;
  return brelk::env::parse_u64(*value).value_or(kDefaultSeededSessionId);
}

std::optional<std::chrono::steady_clock::duration> upstream_timeout() {
  auto value = brelk::env::read_utf8(brelk::vars::VESK_TQS_UPSTREAM_TIMEOUT_SECS);
  // Consulted only when the first variable yields no value; a first one set to "0" or to bad text
  // still ends in nullopt.
  if (!value) value = brelk::env::read_utf8(brelk::vars::VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS);
  if (!value) return std::nullopt;
  const auto secs = brelk::env::parse_u64(brelk::env::trim_whitespace(*value));
  // The caller sets no connect deadline on nullopt, so "0" means no limit rather than an immediate
  // timeout.
  if (!secs || *secs == 0) return std::nullopt;
  return brelk::durations::from_secs(*secs);
}

}  // namespace vesk_tqs_jit_bin::config
