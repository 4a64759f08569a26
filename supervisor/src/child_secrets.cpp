/*
 * Holds the table of secret environment variables with the child role that reads each, and applies
 * it two ways: to judge one name, and to take the names a role does not read out of a command's
 * environment.
 */
#include "supervisor/child_secrets.hpp"

#include <optional>

namespace vesk_supervisor::graph {
namespace child_secrets {
namespace {

struct Secret {
  std::string_view name;
  // The one role that reads it; none for the supervisor's own.
  std::optional<ChildRole> reader;
};

constexpr Secret kSecrets[] = {
    {"VESK_ASSEMBLER_RSV_AUTH_TOKEN", std::nullopt},
    {"VESK_AGENT_RECORD_TOKEN", std::nullopt},
    {"VESK_EGRESS_SINK_TOKEN", std::nullopt},
    {"VESK_EIB_DEV_SEED_BEARER", ChildRole::Eib},
    {"VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX", ChildRole::Authenticator},
    {"VESK_IDP_OIDC_ID_TOKEN", ChildRole::Authenticator},
    {"VESK_TQS_SECRET", ChildRole::Authenticator},
    {"VESK_DENIAL_SINK_TOKEN", ChildRole::AttachProxy},
    {"ANTHROPIC_API_KEY", ChildRole::Agent},
};

}  // namespace
}  // namespace child_secrets

// A secret without a reader equals no role, so it is refused to all of them; a name not in the
// table passes.
bool may_inherit(ChildRole role, std::string_view name) {
  for (const auto& s : child_secrets::kSecrets)
    if (s.name == name) return s.reader == role;
  return true;
}

void strip_child_secrets(brelk::process::Command& command, ChildRole role) {
  for (const auto& s : child_secrets::kSecrets)
    if (s.reader != role) command.env_remove(s.name);
}

}  // namespace vesk_supervisor::graph
