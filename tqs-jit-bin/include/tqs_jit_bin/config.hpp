// The JIT's settings from the environment, read once at start-up. Each reader
// keeps the variable's own rules: some values are trimmed, some must match
// exactly, and an unparsable value falls back to its default with a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tqs_common/finalize.hpp"

namespace vesk_tqs_jit_bin::config {

using vesk_tqs_common::finalize::CeilingEmbed;

inline constexpr std::uint32_t kDefaultPoolCapacity = 32;
inline constexpr std::uint64_t kDefaultPoolWaitMs = 500;
inline constexpr std::uint64_t kDefaultSeededSessionId = 12345;

// Trimmed and lower-cased: "digest" or "full"; blank is Digest silently,
// anything else Digest with a warning.
CeilingEmbed parse_ceiling_embed(std::string_view value);
// VESK_TQS_CEILING_EMBED; unset or not UTF-8: Digest.
CeilingEmbed resolve_ceiling_embed();
std::string_view ceiling_embed_name(CeilingEmbed mode);

// VESK_TQS_JIT_POOL_CAPACITY and VESK_TQS_JIT_POOL_WAIT_MS, untrimmed.
std::uint32_t read_pool_capacity();
std::uint64_t read_pool_wait_ms();

// The seat index for the acknowledgement: a decimal u8 (optional "+"), else 0.
std::uint8_t seat_index_u8(std::string_view text);

// VESK_TQS_SESSION_ID of a seeded JIT, 12345 when unset or unparsable.
std::uint64_t seeded_session_id();

// The connect deadline: VESK_TQS_UPSTREAM_TIMEOUT_SECS, or only when that
// one is unset or not UTF-8 VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS; trimmed;
// 0, empty or unparsable means none; more than the clock holds saturates.
std::optional<std::chrono::steady_clock::duration> upstream_timeout();

}  // namespace vesk_tqs_jit_bin::config
