/*
 * Maps an agent id to the ids of its stored records and back, and turns the identity record into
 * JSON and back. Both directions of the id mapping use one set of suffixes, and both directions of
 * the JSON form use one field table, so a change to either moves writer and reader together.
 */
#include "as_client/metadata.hpp"

#include <utility>

#include "json/writer.hpp"

namespace vesk_auth::metadata_persistence {

namespace {
constexpr std::string_view kPolicySuffix = "-policy";
constexpr std::string_view kIdentitySuffix = "-identity";
constexpr std::string_view kSessionCtxSuffix = "-session-ctx";

std::string with_suffix(std::string_view agent_id, std::string_view suffix) {
  std::string id;
  id.reserve(agent_id.size() + suffix.size());
  return id.append(agent_id).append(suffix);
}
}  // namespace

std::string policy_key_id(std::string_view agent_id) { return with_suffix(agent_id, kPolicySuffix); }
std::string identity_key_id(std::string_view agent_id) { return with_suffix(agent_id, kIdentitySuffix); }
std::string session_ctx_key_id(std::string_view agent_id) { return with_suffix(agent_id, kSessionCtxSuffix); }

// The size test is strict, so a bare suffix has no agent id and gives nullopt: "-policy" is
// refused, while "a1-policy" gives "a1" and Policy. None of the three suffixes ends with another,
// so the order of the tries does not matter.
std::optional<RecordOf> record_of(std::string_view record_id) {
  for (const auto& [suffix, kind] :
       {std::pair{kPolicySuffix, RecordKind::Policy}, std::pair{kIdentitySuffix, RecordKind::Identity},
        std::pair{kSessionCtxSuffix, RecordKind::SessionContext}})
    if (record_id.size() > suffix.size() && record_id.ends_with(suffix))
      return RecordOf{record_id.substr(0, record_id.size() - suffix.size()), kind};
  return std::nullopt;
}

namespace {
// The quoted names are the stored format: renaming one makes records already written unreadable.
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
