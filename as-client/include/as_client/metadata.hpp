// What the authenticator keeps per agent in its secure store: the ids of the
// three records and the identity metadata record.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/reader.hpp"

namespace vesk_auth::metadata_persistence {

// "{id}-policy", "{id}-identity", "{id}-session-ctx"; the id as given.
std::string policy_key_id(std::string_view agent_id);
std::string identity_key_id(std::string_view agent_id);
std::string session_ctx_key_id(std::string_view agent_id);

// {"agent_class":…,"subject_user_id":…}; also read from a two-element array.
struct IdentityMetadata {
  std::string agent_class;
  std::string subject_user_id;

  std::string to_json() const;
  static std::expected<IdentityMetadata, vesk_json::ReadError> from_json(std::string_view text);
};

bool json_read(vesk_json::Reader& r, IdentityMetadata& out);

}  // namespace vesk_auth::metadata_persistence
