// The authenticator daemon's start-up readers: the transport rule of the
// authorization-server URL, the pinned IK_sp list, the CIBA switches and the
// key stores the daemon runs on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "keystore/error.hpp"
#include "keystore/key_store.hpp"

namespace vesk_auth_bin::runtime {

// Success, or the refusal text. A plain-http URL to a remote host outside
// production mode passes after a WARN.
std::expected<void, brelk::Error> validate_as_url_transport(std::string_view url, bool production);

using Pin = std::array<std::uint8_t, 32>;
// Nothing when the variable is unset; the pins in order; or the refusal.
std::expected<std::optional<std::vector<Pin>>, brelk::Error> parse_pinned_ik_sp_env(std::string_view name);

// VESK_ENABLE_CIBA and VESK_CIBA_MANUAL_RELAY: exactly "1", "true", "TRUE",
// "yes" or "YES".
bool ciba_master_gate_on();
bool ciba_manual_relay_on();
// VESK_KEYSTORE_DEV_MODE as asked for: exactly "1", "true", "TRUE" or "yes".
bool keystore_dev_mode_requested();

// The stores the daemon uses for identity keys and for blobs. File mode
// (UAK in the kernel keyring, or the development fallback): the key files,
// and the same directory's sealed records for the blobs, so a registration
// outlives a restart. Memory mode: one memory store behind both views.
struct RuntimeKeyStore {
  std::shared_ptr<vesk_keystore::KeyStore> keys;
  std::shared_ptr<vesk_keystore::SecureKeyStore> blobs;
};

std::expected<RuntimeKeyStore, vesk_keystore::KeyStoreError> initialize_keystore(
    std::string_view mode, std::string_view agent_id, bool dev_override,
    const std::optional<std::filesystem::path>& base_dir);

}  // namespace vesk_auth_bin::runtime
