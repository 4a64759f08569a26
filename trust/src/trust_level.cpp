/*
 * Maps the trust enums to their names and one-byte values, and lets the JSON reader and writer
 * handle two of them by name. The name tables are indexed by the enum's number, so their order has
 * to follow the declarations.
 */
#include "trust/trust_level.hpp"

#include "json/reader.hpp"

namespace vesk_trust {

namespace {
constexpr std::string_view kTrustNames[] = {"Ephemeral", "Enrolled", "PolicyBound", "HumanConfirmed"};
constexpr std::string_view kResultNames[] = {"Permit", "Deny"};
constexpr std::string_view kPendingNames[] = {"Pending", "Approved", "Denied", "Expired", "Cancelled", "Error"};
}  // namespace

// The mask keeps the index within the four names; the trick needs a table whose size is a power of
// two.
std::string_view trust_level_name(TrustLevel t) { return kTrustNames[static_cast<std::size_t>(t) & 3]; }

// The bound is checked before the cast, so 3 gives HumanConfirmed and 4 gives nullopt.
std::optional<TrustLevel> trust_level_from_byte(std::uint8_t b) {
  if (b > 3) return std::nullopt;
  return static_cast<TrustLevel>(b);
}

std::string_view policy_result_name(PolicyResult r) { return kResultNames[static_cast<std::size_t>(r) & 1]; }

std::string_view pending_status_name(PendingStatus s) {
  const auto i = static_cast<std::size_t>(s);
  // Six names allow no such mask, so a value outside the table is compared and shown as "Error".
  return i < std::size(kPendingNames) ? kPendingNames[i] : "Error";
}

std::optional<PendingStatus> pending_status_from_byte(std::uint8_t b) {
  if (b > 5) return std::nullopt;
  return static_cast<PendingStatus>(b);
}

bool json_read(vesk_json::Reader& r, TrustLevel& out) {
  std::size_t i = 0;
  // On a refusal the function returns before the assignment, so out keeps its earlier value.
  if (!vesk_json::read_unit_variant(r, vesk_json::EnumSpec{kTrustNames}, i)) return false;
  out = static_cast<TrustLevel>(i);
  return true;
}

std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, TrustLevel t) {
  w.string(trust_level_name(t));
  return {};
}

bool json_read(vesk_json::Reader& r, PolicyResult& out) {
  std::size_t i = 0;
  if (!vesk_json::read_unit_variant(r, vesk_json::EnumSpec{kResultNames}, i)) return false;
  out = static_cast<PolicyResult>(i);
  return true;
}

std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, PolicyResult r) {
  w.string(policy_result_name(r));
  return {};
}

}  // namespace vesk_trust
