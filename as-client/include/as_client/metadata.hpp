// What the authenticator keeps per agent in its secure store: the ids of the
// three records and the identity metadata record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/reader.hpp"

namespace vesk_auth::metadata_persistence {

// "{id}-policy", "{id}-identity", "{id}-session-ctx"; the id as given.
std::string policy_key_id(std::string_view agent_id);
std::string identity_key_id(std::string_view agent_id);
std::string session_ctx_key_id(std::string_view agent_id);

// Which of the three records an id names, and of which key: the id without
// its suffix. Nothing for an id that ends in none of them, or is nothing
// but the suffix.
enum class RecordKind : std::uint8_t { Policy, Identity, SessionContext };
struct RecordOf {
  std::string_view key_id;
  RecordKind kind;
};
std::optional<RecordOf> record_of(std::string_view record_id);

// {"agent_class":…,"subject_user_id":…}; also read from a two-element array.
struct IdentityMetadata {
  std::string agent_class;
  std::string subject_user_id;

  std::string to_json() const;
  static std::expected<IdentityMetadata, vesk_json::ReadError> from_json(std::string_view text);
};

bool json_read(vesk_json::Reader& r, IdentityMetadata& out);

}  // namespace vesk_auth::metadata_persistence
