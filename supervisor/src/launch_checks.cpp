/*
 * Checks launch settings before they are relied on: the control plane's uid, the uids agents
 * declare, and the registration block. The validators stop at the first problem and return it as a
 * config_invalid error worded for the operator, so the order of their tests decides which message
 * appears. Small helpers beside them pick out agents by their registration flag, format a peer
 * pair and open a directory for traversal. Apart from that last one, which changes a mode when run
 * as root, they only read.
 */
#include "supervisor/launch_checks.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "common/hex_text.hpp"
#include "common/os_error.hpp"
#include "supervisor/principals.hpp"
#include "unseal_orch/paths.hpp"

namespace vesk_supervisor::graph {
namespace {

using error::SupervisorError;

// Only a check: the decoded bytes are dropped, and authenticator_command passes on the configured
// text itself. The label names the setting in the error.
std::expected<void, SupervisorError> check_key_hex(std::string_view text, const std::string& label) {
  auto decoded = brelk::hex_text_decode(text);
  if (!decoded) return std::unexpected(SupervisorError::config_invalid(
                    fmt::format("{} is not valid hex: {}", label, decoded.error().message())));
  if (decoded->size() != 32)
    return std::unexpected(
        SupervisorError::config_invalid(fmt::format("{} must be 32 bytes, got {}", label, decoded->size())));
  return {};
}

}  // namespace

// Returns the login name of an acceptable uid. The fixed rules for root and the agent band come
// first, so the passwd database is read only for a uid that passes both.
std::expected<std::string, SupervisorError> validate_control_plane_uid(std::uint32_t uid) {
  if (uid == 0)
    return std::unexpected(SupervisorError::config_invalid(
        "control_plane_uid = 0 names root, which is this supervisor's own principal \u2014 the pre-#285 own-euid "
        "posture the control_plane_uid key exists to replace. An unprivileged Manager can never be uid 0, so this "
        "produces a control socket nothing can reach. Set it to the uid that runs brelk-manager (`id -u` as that "
        "account), or remove the key."));
  // Both ends belong to the band: kBandFirst and kBandLast are refused themselves, and the uids
  // just outside them go on to the lookup.
  if (uid >= kBandFirst && uid <= kBandLast)
    return std::unexpected(SupervisorError::config_invalid(fmt::format(
        "control_plane_uid = {} is inside the reserved per-agent principal band [{}, {}]. Those uids are allocated "
        "to AGENTS. Granting the control plane to one would let an agent principal reach its own and every other "
        "agent's auth-control.sock \u2014 which mints IK_i under a caller-chosen agent_id and approves CIBA "
        "step-ups. The deployment must keep real logins out of that range; this key must name one of them.",
        uid, kBandFirst, kBandLast)));
  // The result has two layers: an error means the lookup itself failed, while an empty optional
  // means it worked and found no such account. They get separate messages because the operator has
  // to fix different things.
  auto login = passwd_login_name(uid);
  if (!login)
    return std::unexpected(SupervisorError::config_invalid(fmt::format(
        "control_plane_uid = {}: could not read the passwd database to confirm this uid exists ({}). Refusing to "
        "hand the agent control plane to an unverifiable principal.",
        uid, brelk::os_error_text(login.error()))));
  if (!*login)
    return std::unexpected(SupervisorError::config_invalid(fmt::format(
        "control_plane_uid = {} has no passwd entry on this host. That is not an inert mistake: macOS assigns the "
        "lowest free uid at or above 501 to the next account created, so this grants the agent control plane to "
        "whoever is created next, silently. Name an account that exists (`id -u` as the user that runs "
        "brelk-manager).",
        uid)));
  return std::move(**login);
}

// Compares only uids that are written in the configuration, across both fields of the agents
// given. One agent naming the same uid for cred_uid and llm_uid is refused too, as both fields go
// into the same map.
std::expected<void, SupervisorError> validate_uid_distinctness(const std::vector<config::AgentConfig>& agents) {
  // Maps each uid to the agent and field that declared it first, so that a clash can name both
  // sides.
  std::map<std::uint32_t, std::pair<std::string, std::string_view>> declared;
  for (const auto& a : agents) {
    const std::pair<const std::optional<std::uint32_t>*, std::string_view> fields[] = {{&a.cred_uid, "cred_uid"},
                                                                                       {&a.llm_uid, "llm_uid"}};
    for (const auto& [uid, name] : fields) {
      // Tests whether the field is set, not its value, so a declared 0 is recorded like any other
      // uid.
      if (!*uid) continue;
      // try_emplace leaves an existing entry alone, so `it` still holds the first declarer. If
      // agent a sets cred_uid 700 and agent b sets llm_uid 700, the second insert fails and the
      // error reads "agents a (cred_uid) and b (llm_uid) both declare uid 700".
      auto [it, fresh] = declared.try_emplace(**uid, a.agent_id, name);
      if (!fresh)
        return std::unexpected(SupervisorError::config_invalid(fmt::format(
            "agents {} ({}) and {} ({}) both declare uid {}. Two agents on one OS principal means each can pass "
            "the other's unseal SO_PEERCRED gate. Every per-agent principal must be distinct.",
            it->second.first, it->second.second, a.agent_id, name, **uid)));
    }
  }
  return {};
}

// Keeps the ids whose flag is false, in the order given.
std::vector<std::string> manager_enrollment_unreachable(const std::vector<std::pair<std::string, bool>>& agents) {
  std::vector<std::string> out;
  for (const auto& [id, auto_register] : agents)
    if (!auto_register) out.push_back(id);
  return out;
}

std::expected<void, SupervisorError> validate_registration(const config::RegistrationConfig& reg,
                                                           const std::vector<config::AgentConfig>& agents) {
  if (reg.auth_server_url.empty())
    return std::unexpected(SupervisorError::config_invalid("registration.auth_server_url is empty"));
  if (reg.admin_authenticator_url.empty())
    return std::unexpected(SupervisorError::config_invalid("registration.admin_authenticator_url is empty"));
  if (reg.pinned_as_verify_keys_hex.empty())
    return std::unexpected(
        SupervisorError::config_invalid("registration.pinned_as_verify_keys_hex must contain at least one hex value"));
  // The index in the label counts from zero, so a bad second key is reported as
  // pinned_as_verify_keys_hex[1].
  for (std::size_t i = 0; i < reg.pinned_as_verify_keys_hex.size(); ++i) {
    if (auto ok = check_key_hex(reg.pinned_as_verify_keys_hex[i],
                                fmt::format("registration.pinned_as_verify_keys_hex[{}]", i));
        !ok)
      return ok;
  }
  // This key may be left out, but once set it has to pass the same test as the pinned ones.
  if (reg.policy_verify_key_hex) {
    if (auto ok = check_key_hex(*reg.policy_verify_key_hex, "registration.policy_verify_key_hex"); !ok) return ok;
  }
  for (const auto& a : agents) {
    // An empty id counts as missing. The presence test has to come first, since the optional is
    // dereferenced after it.
    if (!a.subject_user_id || a.subject_user_id->empty())
      return std::unexpected(SupervisorError::config_invalid(
          fmt::format("agent {} is missing subject_user_id while registration is enabled", a.agent_id)));
  }
  return {};
}

// Joins the UUID's hex form and the decimal uid with a colon, so uid 700 ends the text in ":700".
std::string orch_peer_uid_pair(const brelk::Uuid& auth_uuid, std::uint32_t uid) {
  return fmt::format("{}:{}", vesk_unseal_orch::paths::uuid_hex(auth_uuid.bytes), uid);
}

// Mode 0711 lets other uids pass through to a name they know, but not list the directory or create
// entries in it. The error is the plain errno, left for the caller to word.
std::expected<void, int> grant_traverse_if_root(const std::string& path) {
  // Without root this is a success that leaves the mode as it was, so success alone does not tell
  // a caller that others can pass.
  if (::geteuid() != 0) return {};
  if (::chmod(path.c_str(), 0711) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace vesk_supervisor::graph
