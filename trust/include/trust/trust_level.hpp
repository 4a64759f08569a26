// The trust vocabulary shared by the roles that act on a policy decision.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

// Only named here: the readers and writers below are found by
// argument-dependent lookup from the JSON reader's templates, which their
// callers include.
namespace vesk_json {
class Reader;
class Writer;
struct WriteError;
}  // namespace vesk_json

namespace vesk_trust {

// The four trust levels an agent can hold; the numbers are the one-byte
// values, and the declaration order is the order refusals list the names in.
enum class TrustLevel : std::uint8_t {
  Ephemeral = 0,
  Enrolled = 1,
  PolicyBound = 2,
  HumanConfirmed = 3,
};

// "Ephemeral", "Enrolled", "PolicyBound", "HumanConfirmed": the JSON text and
// the rendering in log lines.
std::string_view trust_level_name(TrustLevel t);
// The level of a one-byte value; nullopt above 3.
std::optional<TrustLevel> trust_level_from_byte(std::uint8_t b);

// Reads the JSON text, or an object whose one member is that text holding
// null (in buffered input also an empty object); names match exactly.
// Anything else refuses with the reader's "expected value" or an
// "unknown variant" listing the names in order.
bool json_read(vesk_json::Reader& r, TrustLevel& out);
// Writes the JSON text.
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, TrustLevel t);

// Whether a registration is permitted.
enum class PolicyResult : std::uint8_t {
  Permit = 0,
  Deny = 1,
};

// "Permit" or "Deny".
std::string_view policy_result_name(PolicyResult r);

// The same reading rules for "Permit" and "Deny"; written as the name.
bool json_read(vesk_json::Reader& r, PolicyResult& out);
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, PolicyResult r);

// The state of a request held for a human's approval. It has no JSON form; it
// travels as this one byte and renders by name in log lines.
enum class PendingStatus : std::uint8_t {
  Pending = 0,
  Approved = 1,
  Denied = 2,
  Expired = 3,
  Cancelled = 4,
  Error = 5,
};

// "Pending", "Approved", "Denied", "Expired", "Cancelled", "Error".
std::string_view pending_status_name(PendingStatus s);
// The status of a one-byte value; nullopt above 5.
std::optional<PendingStatus> pending_status_from_byte(std::uint8_t b);

}  // namespace vesk_trust
