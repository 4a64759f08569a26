/*
 * Fills blank identity fields of the supervisor configuration from the environment and then
 * decides whether the record may be used. A loader is expected to apply the environment first and
 * validate second, because validation treats a blank employee_id or org_id as missing. Validation
 * stops at the first failing rule and returns its message, so one call reports one problem. Pool
 * sizes and forwarded variable names go through the same free functions for agents and for
 * templates, with a label that says which entry is at fault. The last two functions turn
 * configuration values into text.
 */
#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "supervisor/config.hpp"

namespace vesk_supervisor::config {
namespace {

// Whitespace alone counts as blank, so a field set to a few spaces is treated like one left out,
// both when filling from the environment and when validating.
bool blank(std::string_view s) { return brelk::env::trim_whitespace(s).empty(); }

// A blank field takes the variable's value as set (even blank itself); a
// value from the file always wins.
void fill_from_env(std::string& field, const brelk::env::Snapshot& settings, std::string_view variable) {
  // The test comes before the lookup, so a value from the file is kept even when the variable is
  // also set. An absent variable leaves the field blank for validate() to refuse.
  if (!blank(field)) return;
  if (auto v = settings.utf8(variable)) field = std::move(*v);
}

// Two digits per byte and no dashes. Both the duplicate-UUID message and the launch list use this
// form, so a value copied from one matches the other.
std::string hex32(const brelk::Uuid& id) { return brelk::codec::hex_encode(id.bytes); }

}  // namespace

std::string default_keystore_mode() { return "file"; }
std::filesystem::path default_keystore_dir() { return "/var/lib/brelk/keys"; }

// Dereferences settings, so the snapshot must be in place before this is called. Since a variable
// may itself hold only whitespace, a field can still be blank afterwards, which is why validate()
// tests again.
void SupervisorConfig::apply_env_overrides() {
  fill_from_env(employee_id, *settings, brelk::vars::VESK_SUPERVISOR_EMPLOYEE_ID);
  fill_from_env(org_id, *settings, brelk::vars::VESK_SUPERVISOR_ORG_ID);
}

std::expected<void, brelk::Error> SupervisorConfig::validate() const {
  if (blank(employee_id)) {
    return std::unexpected(brelk::Error(
        "employee_id is required: set it in config.toml or via the VESK_SUPERVISOR_EMPLOYEE_ID environment variable"));
  }
  if (blank(org_id)) {
    return std::unexpected(brelk::Error(
        "org_id is required: set it in config.toml or via the VESK_SUPERVISOR_ORG_ID environment variable \u2014 "
        "refusing to start with no org_id rather than risk filing manifests under an empty path segment (#516)"));
  }
  // Needs both a registration section and a directory in it; with either absent there is nothing
  // to check here and validation goes on.
  if (registration && registration->keystore_dir && !registration->keystore_dir->is_absolute()) {
    return std::unexpected(brelk::Error(fmt::format(
        "registration.keystore_dir = {} must be an ABSOLUTE path. It is the parent of every agent's sealed-key "
        "directory and root creates and chowns children under it; a relative path resolves against the "
        "supervisor's cwd, which is `/` under launchd.",
        brelk::quoted(registration->keystore_dir->native()))));
  }
  // Entry i is compared with entries 0 to i-1, so each pair is looked at once and the message
  // blames the later entry. With agents A, B, A the third is refused against the first. The
  // agent_id loop runs before the auth_uuid loop, so an entry that repeats both is reported for
  // its agent_id.
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const AgentConfig& a = agents[i];
    const std::string label = "agent " + a.agent_id;
    if (auto ok = validate_pool_declaration(label, a.pool_size, a.max_assemblers); !ok) return ok;
    if (auto ok = validate_env_passthrough(label, a.env_passthrough); !ok) return ok;
    // Every per-agent directory, socket, principal and process group is
    // keyed by agent_id, and the auth UUID names the identity, its sealed-key
    // directory and its unseal socket: two entries sharing either would
    // share, or tear down, each other's.
    for (std::size_t j = 0; j < i; ++j) {
      if (agents[j].agent_id == a.agent_id) {
        return std::unexpected(brelk::Error(fmt::format(
            "{}: agent_id is already used by an earlier [[agents]] entry \u2014 every per-agent directory, socket, "
            "principal and process group is keyed by agent_id. Give each agent its own.",
            label)));
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (agents[j].auth_uuid == a.auth_uuid) {
        return std::unexpected(brelk::Error(fmt::format(
            "{}: auth_uuid {} is already used by agent {} \u2014 it names the agent's identity, sealed-key directory "
            "and unseal socket. Give each agent its own.",
            label, hex32(a.auth_uuid), agents[j].agent_id)));
      }
    }
  }
  // Templates pass the same pool and variable rules as agents, under their own label and after all
  // agents, so a bad agent is reported before a bad template.
  for (const AgentTemplate& t : agent_templates) {
    const std::string label = "agent_template " + t.agent_class;
    if (auto ok = validate_pool_declaration(label, t.pool_size, t.max_assemblers); !ok) return ok;
    if (auto ok = validate_env_passthrough(label, t.env_passthrough); !ok) return ok;
  }
  return {};
}

// The two range checks come first, so the comparison at the end works on values already known to
// lie between 1 and kPoolLimit. For example, pool_size 4 with max_assemblers 2 passes both ranges
// and is refused by the comparison, while 2 with 4, or 3 with 3, is accepted.
std::expected<void, brelk::Error> validate_pool_declaration(std::string_view label, std::uint8_t pool_size,
                                                            std::uint8_t max_assemblers) {
  if (pool_size < 1 || pool_size > kPoolLimit) {
    return std::unexpected(brelk::Error(fmt::format("{}: pool_size must be 1..=8, got {}", label, pool_size)));
  }
  if (max_assemblers < 1 || max_assemblers > kPoolLimit) {
    return std::unexpected(
        brelk::Error(fmt::format("{}: max_assemblers must be 1..=8, got {}", label, max_assemblers)));
  }
  if (pool_size > max_assemblers) {
    return std::unexpected(brelk::Error(fmt::format(
        "{}: pool_size {} exceeds max_assemblers {} - declare a pool that fits its own policy cap rather than "
        "relying on a silent clamp",
        label, pool_size, max_assemblers)));
  }
  return {};
}

// Stops at the first reserved name; an empty list is accepted. The reason text comes from
// reserved_agent_env_reason, and here it is only wrapped with the label and the quoted name.
std::expected<void, brelk::Error> validate_env_passthrough(std::string_view label,
                                                           const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (auto reason = reserved_agent_env_reason(name)) {
      return std::unexpected(brelk::Error(
          fmt::format("{}: env_passthrough names {} \u2014 refused. {}", label, brelk::quoted(name), *reason)));
    }
  }
  return {};
}

// Returns the reason a name may not be forwarded, or nullopt when it may. The exact names are
// tested before the prefixes because a listed name that also begins with VESK_ would otherwise get
// just the general namespace text. The prefix must stand at the start: VESK_FOO is refused,
// MY_VESK_FOO is not.
std::optional<std::string> reserved_agent_env_reason(std::string_view name) {
  constexpr std::string_view kCredentials[] = {brelk::vars::VESK_EIB_DEV_SEED_BEARER,
                                               brelk::vars::VESK_ASSEMBLER_RSV_AUTH_TOKEN};
  constexpr std::string_view kPerSpawn[] = {brelk::vars::VESK_AGENT_SOCKET_DIR, brelk::vars::VESK_AGENT_INSTANCE_ID,
                                            brelk::vars::VESK_EGRESS_BROKER_SOCKET,
                                            brelk::vars::VESK_SDK_EXPECTED_PEER_UID};
  for (auto c : kCredentials) {
    if (name == c) {
      return fmt::format(
          "{} is a SUPERVISOR-HELD ACTION-LANE CREDENTIAL. It is brokered through the Assembler precisely so the "
          "agent's reasoning plane can never read it; forwarding it through env_passthrough would undo that by "
          "configuration. Remove it \u2014 the agent is supposed to reach this capability by asking the Assembler, "
          "not by holding the secret.",
          name);
    }
  }
  for (auto p : kPerSpawn) {
    if (name == p) {
      return fmt::format(
          "{} is AUTHORED PER-SPAWN BY THE SUPERVISOR. A configured value would be a stale copy \u2014 it can name "
          "another seat's socket, and for VESK_EGRESS_BROKER_SOCKET it breaks the contract that the variable being "
          "present means a broker is bound for THIS agent. Remove it; the supervisor already sets it.",
          name);
    }
  }
  if (name.starts_with("VESK_") || name.starts_with("BRELK_")) {
    return fmt::format(
        "{} is in the RESERVED VESK_/BRELK_ PLATFORM NAMESPACE. env_passthrough forwards your runtime's own "
        "variables; the platform contract the agent depends on is set by the supervisor. If your runtime genuinely "
        "needs a new VESK_ variable, it belongs in the supervisor's built-in allowlist, not in a config file.",
        name);
  }
  return std::nullopt;
}

// Meant for display: the lossy conversion may replace bytes that are not UTF-8, so the result
// should not be used to open the path. A path that is set but empty gives an empty text, distinct
// from "unset".
std::string opt_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return "unset";
  return brelk::utf8_lossy(path->native());
}

// Joins the UUIDs of the configured agents in file order, with a comma between entries and none at
// the end; no agents gives an empty string. Templates are not included. Testing out for emptiness
// is enough to place the separator, since an encoded UUID is never empty.
std::string auth_uuid_launch_list(const SupervisorConfig& config) {
  std::string out;
  for (const auto& a : config.agents) {
    if (!out.empty()) out += ',';
    out += hex32(a.auth_uuid);
  }
  return out;
}

}  // namespace vesk_supervisor::config
