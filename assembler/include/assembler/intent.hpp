// The intent gate: a token bound to an intent (a non-zero 32-byte hash)
// needs the agent's claim of that hash, and a claim, when given, must equal
// the bound hash, compared in constant time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vesk_assembler {

using IntentHash = std::array<std::uint8_t, 32>;

bool is_intent_bound(const IntentHash& hash);

struct MissingClaim {};
struct Malformed {
  std::string text;
};
struct Mismatch {};
using IntentGateError = std::variant<MissingClaim, Malformed, Mismatch>;

std::expected<void, IntentGateError> enforce_intent_gate(const IntentHash& bound, const std::optional<std::string>& claimed);

// The refusal as every flight reports it.
std::string intent_refusal_text(const IntentGateError& e);

}  // namespace vesk_assembler
