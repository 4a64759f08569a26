/*
 * Builds the manager's configuration from environment variables, or returns a ConfigError for the
 * first problem found. ManagerConfig::from_env reads each setting through read_setting, which also
 * accepts older names, and refuses retired variables that are still set. The enrollment URL must
 * pass enrollment_url_allowed before it is stored. Order matters at the end: the state directory
 * is settled first because the default socket path is built from it. ConfigError keeps the
 * variable, value and reason apart, and text() turns them into one message.
 */
#include "manager/mgr/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/env_names.hpp"
#include "url/url.hpp"

namespace brelk_manager::subcommands::manager::config {
namespace {

constexpr std::string_view kTarget = "brelk_manager::subcommands::manager::config";
constexpr std::string_view kDeprecated =
    "manager config read from a deprecated variable name; re-provision this host. All pre-rename spellings are "
    "accepted for the migration window only";

// These names serve the error messages only; the lookup itself goes by the suffix given to
// read_setting, so the two have to be kept in step.
constexpr std::string_view kUrlVar = brelk::vars::BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL;
constexpr std::string_view kDiscoveryVar = brelk::vars::BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL;
constexpr std::string_view kClientIdVar = brelk::vars::BRELK_AGENT_MANAGER_OIDC_CLIENT_ID;
constexpr std::string_view kStateDirVar = brelk::vars::BRELK_AGENT_MANAGER_STATE_DIR;
constexpr std::string_view kRetiredMessage =
    "mTLS to the CAA was removed; the manager uses the OIDC device-flow grant. Unset this and set "
    "BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL + BRELK_AGENT_MANAGER_OIDC_CLIENT_ID.";

// One setting under its current name, then BRELK_MANAGER_ and VESK_MANAGER_;
// an empty or non-UTF-8 value counts as unset under every name.
std::optional<std::string> read_setting(std::string_view suffix) {
  // The suffix STATE_DIR, for example, is tried as BRELK_AGENT_MANAGER_STATE_DIR,
  // BRELK_MANAGER_STATE_DIR and VESK_MANAGER_STATE_DIR.
  const std::string current = fmt::format("BRELK_AGENT_MANAGER_{}", suffix);
  const std::string older1 = fmt::format("BRELK_MANAGER_{}", suffix);
  const std::string older2 = fmt::format("VESK_MANAGER_{}", suffix);
  brelk::env::Renamed setting(current, {older1, older2}, brelk::env::Deprecation(kTarget, kDeprecated),
                              brelk::env::Empty::Unset);
  auto found = brelk::env::read_renamed(setting);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

// An empty value counts as unset, so a host can blank a retired variable instead of removing it.
bool retired_set(std::string_view name) {
  auto v = brelk::env::read_utf8(name);
  return v && !v->empty();
}

ConfigError invalid(std::string_view var, std::string value, std::string_view message) {
  return ConfigError{ConfigError::Kind::Invalid, std::string(var), std::move(value), std::string(message)};
}
ConfigError missing(std::string_view var) { return ConfigError{ConfigError::Kind::Missing, std::string(var), {}, {}}; }

}  // namespace

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::Missing: return fmt::format("environment variable {} is required but not set", var);
    case Kind::Invalid:
      return fmt::format("environment variable {} has invalid value {}: {}", var, brelk::env::quote_escaped(value),
                         message);
    case Kind::NoCredential:
      return "no credential configured: set BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL + "
             "BRELK_AGENT_MANAGER_OIDC_CLIENT_ID";
  }
  return {};
}

bool enrollment_url_allowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (url.size() < 16 || !(url.starts_with("http://127.0.0.1") || url.starts_with("http://localhost"))) return false;
  // The prefix alone would admit http://localhost.example/ or
  // http://127.0.0.1@example/: the host the client dials must be loopback.
  if (auto parsed = vesk_url::parse(url))
    return parsed->username.empty() && parsed->password.empty() && vesk_url::is_loopback(parsed->host);
  // A URL the parser refuses (a port past 65535, say) is accepted here and
  // refused by the send, as long as its host names loopback: read from the
  // authority as the parser reads a special URL's (ended by "/", "\\", "?"
  // or "#"; user information before an "@"; the port after the first ":").
  std::string_view authority = url.substr(std::string_view("http://").size());
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  auto host = vesk_url::parse_host(authority.substr(0, authority.find(':')));
  return host && vesk_url::is_loopback(*host);
}

// Picks the base for per-user data: an absolute XDG_DATA_HOME as it stands, else `.local/share`
// under the home directory. A relative XDG_DATA_HOME is ignored.
std::optional<std::filesystem::path> local_data_dir() {
  if (auto xdg = brelk::env::read_raw("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg;
  std::optional<std::string> home = brelk::env::read_raw("HOME");
  if (!home || home->empty()) {
    // Drops an empty HOME, which would otherwise survive a failed lookup and yield a path relative
    // to the working directory.
    home.reset();
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
    // directory string lives in buf and is copied out before buf goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
      home = std::string(out->pw_dir);
  }
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share";
}

std::expected<ManagerConfig, ConfigError> ManagerConfig::from_env() {
  ManagerConfig c;
  auto url = read_setting("CAA_ENROLLMENT_URL");
  if (!url) return std::unexpected(missing(kUrlVar));
  if (!enrollment_url_allowed(*url))
    return std::unexpected(invalid(kUrlVar, *url, "must be https:// (or loopback http:// for local dev)"));
  c.caa_enrollment_url = std::move(*url);
  // A leftover setting stops the command instead of being ignored. The message shows `<set>` in
  // place of the value.
  for (std::string_view retired : {brelk::vars::VESK_MANAGER_MTLS_CERT_PATH, brelk::vars::VESK_MANAGER_MTLS_KEY_PATH})
    if (retired_set(retired)) return std::unexpected(invalid(retired, "<set>", kRetiredMessage));
  auto discovery = read_setting("OIDC_DISCOVERY_URL");
  auto client_id = read_setting("OIDC_CLIENT_ID");
  // With both absent the error names the pair; with one absent, the checks below name just that
  // one.
  if (!discovery && !client_id) return std::unexpected(ConfigError{ConfigError::Kind::NoCredential, {}, {}, {}});
  if (!discovery) return std::unexpected(missing(kDiscoveryVar));
  if (!client_id) return std::unexpected(missing(kClientIdVar));
  // Unlike the enrollment URL, discovery has no loopback exception.
  if (!discovery->starts_with("https://")) return std::unexpected(invalid(kDiscoveryVar, *discovery, "must be https://"));
  c.credential_mode.discovery_url = std::move(*discovery);
  c.credential_mode.client_id = std::move(*client_id);
  c.credential_mode.scope = read_setting("OIDC_SCOPE").value_or("openid email profile");
  if (auto dir = read_setting("STATE_DIR")) {
    c.state_dir = *dir;
  } else if (auto data = local_data_dir()) {
    // With HOME=/home/u and no XDG_DATA_HOME this gives /home/u/.local/share/vesk-manager. A
    // configured directory is used as given, with nothing appended.
    c.state_dir = *data / "vesk-manager";
  } else {
    return std::unexpected(invalid(kStateDirVar, "",
                                   "could not determine default state dir; set BRELK_AGENT_MANAGER_STATE_DIR "
                                   "explicitly"));
  }
  if (auto anchors = read_setting("CAA_TRUST_ANCHOR_PATH")) c.caa_trust_anchor_path = *anchors;
  if (retired_set(brelk::vars::VESK_MANAGER_IPC_LISTEN_ADDR))
    return std::unexpected(invalid(brelk::vars::VESK_MANAGER_IPC_LISTEN_ADDR, "<set>",
                                   "the provision IPC is no longer loopback TCP (#76); it is a Unix socket. Unset "
                                   "this and use BRELK_AGENT_MANAGER_IPC_SOCKET_PATH to override the path."));
  if (auto sock = read_setting("IPC_SOCKET_PATH")) {
    c.ipc_socket_path = *sock;
  } else {
    // Needs state_dir to be final, and so follows a configured state directory too.
    c.ipc_socket_path = c.state_dir / "provision.sock";
  }
  return c;
}

}  // namespace brelk_manager::subcommands::manager::config
