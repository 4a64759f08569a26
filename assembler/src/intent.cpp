/*
 * Decides whether the intent hash claimed by a request agrees with the one bound into its token.
 * enforce_intent_gate parses the claim and compares it, and intent_refusal_text words the three
 * refusals.
 */
#include "assembler/intent.hpp"

#include "common/codec.hpp"
#include "common/secret.hpp"

#include <fmt/format.h>

namespace vesk_assembler {

namespace {

// Exactly 64 hex digits of either case, nothing around them. The error is
// the full display text: "token parse error: …".
std::expected<IntentHash, std::string> parse_hex_hash(std::string_view text) {
  if (text.size() != 64) return std::unexpected(fmt::format("token parse error: expected 64-char hex string, got {} chars", text.size()));
  IntentHash out{};
  if (!brelk::codec::hex_decode_exact(text, out))
    return std::unexpected(std::string("token parse error: expected hex digits only in intent hash"));
  return out;
}

}  // namespace

// An all-zero hash means the token is not bound; a single set bit anywhere makes it bound.
bool is_intent_bound(const IntentHash& hash) {
  std::uint8_t any = 0;
  for (auto b : hash) any |= b;
  return any != 0;
}

// No claim passes only for an unbound token. A claim that is present is compared even then, so
// with an unbound token anything but 64 zeros is a Mismatch.
std::expected<void, IntentGateError> enforce_intent_gate(const IntentHash& bound, const std::optional<std::string>& claimed) {
  if (!claimed) {
    if (is_intent_bound(bound)) return std::unexpected(IntentGateError{MissingClaim{}});
    return {};
  }
  auto parsed = parse_hex_hash(*claimed);
  if (!parsed) return std::unexpected(IntentGateError{Malformed{std::move(parsed.error())}});
  if (!brelk::ct_equal(*parsed, bound)) return std::unexpected(IntentGateError{Mismatch{}});
  return {};
}

std::string intent_refusal_text(const IntentGateError& e) {
  if (std::holds_alternative<MissingClaim>(e)) return "token is intent-bound but request carried no claimed_intent_hash";
  // The stored text already has its own prefix, so a three-character claim reads "intent hash:
  // token parse error: expected 64-char hex string, got 3 chars".
  if (auto* m = std::get_if<Malformed>(&e)) return "intent hash: " + m->text;
  return "intent hash mismatch";
}

}  // namespace vesk_assembler
