// The manager's settings (enroll, status, logout), read from the environment
// once per invocation under the current BRELK_AGENT_MANAGER_ names and the two
// older spellings, with the retired variables refused.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace brelk_manager::subcommands::manager::config {

struct CredentialMode {
  std::string discovery_url;
  std::string client_id;
  std::string scope;
};

struct ConfigError {
  enum class Kind { Missing, Invalid, NoCredential };
  Kind kind = Kind::Missing;
  std::string var;  // Missing: the current name; Invalid: the variable
  std::string value;
  std::string message;

  std::string text() const;
  brelk::Error to_error() const { return brelk::Error(text()); }
};

struct ManagerConfig {
  std::string caa_enrollment_url;
  CredentialMode credential_mode;
  std::filesystem::path state_dir;
  std::filesystem::path ipc_socket_path;
  std::optional<std::filesystem::path> caa_trust_anchor_path;

  static std::expected<ManagerConfig, ConfigError> from_env();
};

// The enrollment URL's scheme rule: https://, or a value of at least 16 bytes
// beginning "http://127.0.0.1" or "http://localhost" whose host is loopback
// (vesk_url::is_loopback): the prefix alone is not enough, as
// "http://localhost.evil.example/" names a remote host.
bool enrollment_url_allowed(std::string_view url);

// The user's local data directory (XDG_DATA_HOME when absolute, else
// ~/.local/share); nothing when neither can be found.
std::optional<std::filesystem::path> local_data_dir();

}  // namespace brelk_manager::subcommands::manager::config
