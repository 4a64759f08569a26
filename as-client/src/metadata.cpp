#include "as_client/metadata.hpp"

#include "json/writer.hpp"

namespace vesk_auth::metadata_persistence {

std::string policy_key_id(std::string_view agent_id) { return std::string(agent_id) + "-policy"; }
std::string identity_key_id(std::string_view agent_id) { return std::string(agent_id) + "-identity"; }
std::string session_ctx_key_id(std::string_view agent_id) { return std::string(agent_id) + "-session-ctx"; }

namespace {
const vesk_json::Field kIdentityFields[] = {
    {"agent_class", {}, vesk_json::Presence::Required, vesk_json::member<&IdentityMetadata::agent_class>},
    {"subject_user_id", {}, vesk_json::Presence::Required, vesk_json::member<&IdentityMetadata::subject_user_id>},
};
constexpr vesk_json::RecordSpec kIdentity{"struct IdentityMetadata", kIdentityFields};
}  // namespace

bool json_read(vesk_json::Reader& r, IdentityMetadata& out) { return vesk_json::read_record(r, out, kIdentity); }

// Texts only: nothing here can fail to be written.
std::string IdentityMetadata::to_json() const {
  vesk_json::Writer w;
  (void)vesk_json::write_record(w, *this, kIdentity);
  return std::move(w).take();
}

std::expected<IdentityMetadata, vesk_json::ReadError> IdentityMetadata::from_json(std::string_view text) {
  return vesk_json::read_text<IdentityMetadata>(text);
}

}  // namespace vesk_auth::metadata_persistence
