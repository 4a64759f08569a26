// What a human approves (the approval-context digest) and the key under which
// a granted approval is cached.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace vesk_trust {

struct ApprovalDigestError {
  enum class Kind { InvalidInput, SerializationFailed };
  Kind kind = Kind::InvalidInput;
  std::string text;  // for InvalidInput: "constraints must be object"

  // The fixed text of the kind.
  std::string message() const;
};

// SHA-256 over the canonical JSON of the approval-context object, as 64
// lower-case hex characters. Optional arguments that are not given are left
// out of the object; constraints, when given, must be a JSON object.
std::expected<std::string, ApprovalDigestError> compute_approval_context_digest(
    std::string_view agent_instance_id, std::string_view tool, std::string_view action,
    std::string_view resource, const std::optional<vesk_json::Value>& constraints,
    const std::optional<std::string>& purpose, const std::optional<std::string>& org_id,
    const std::optional<std::string>& txn_id, const std::optional<std::string>& intent_hash);

// SHA-256 (32 raw bytes) over the canonical JSON of a constraints object.
std::expected<std::array<std::uint8_t, 32>, ApprovalDigestError> compute_constraints_hash(
    const vesk_json::Value& constraints);

// The cache key of a granted approval: equal only when all ten members are.
struct CibaApprovalKey {
  std::uint64_t session_id = 0;
  std::string agent_instance_id;
  std::string tool;
  std::string action;
  std::string resource;
  std::array<std::uint8_t, 32> constraints_hash{};
  std::optional<std::string> purpose;
  std::optional<std::string> org_id;
  std::optional<std::string> txn_id;
  std::optional<std::string> intent_hash;

  friend bool operator==(const CibaApprovalKey&, const CibaApprovalKey&) = default;
};

// A hash over the same ten members in the same order (equal keys hash equal).
struct CibaApprovalKeyHash {
  std::size_t operator()(const CibaApprovalKey& k) const noexcept;
};

}  // namespace vesk_trust

template <>
struct std::hash<vesk_trust::CibaApprovalKey> : vesk_trust::CibaApprovalKeyHash {};
