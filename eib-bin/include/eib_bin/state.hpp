// The broker's one shared in-memory state: the agent it is bound to, its
// grants and provider configurations, the state key, the operator's settings
// and the suspended/revoked flags. Every grant change is sealed to disk
// before the operation reports success, with no lock held across the I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async_lock.hpp"
#include "common/error.hpp"
#include "eib/client.hpp"
#include "eib/persistence.hpp"
#include "eib/types.hpp"

namespace vesk_eib_bin::state {

using vesk_eib::EibState;
using vesk_eib::OAuthGrant;
using vesk_eib::ProviderConfig;
using vesk_eib::Uuid;

enum class DestinationBindingMode : std::uint8_t { Off, EnforceWhenBound, Required };

// "Off", "EnforceWhenBound", "Required".
std::string_view mode_name(DestinationBindingMode mode);

// Case-insensitive "off", "enforce_when_bound", "required"; empty text is
// the default (EnforceWhenBound).
std::expected<DestinationBindingMode, brelk::Error> parse_binding_mode(std::string_view text);
// VESK_EIB_DESTINATION_BINDING, trimmed; unset or not UTF-8: the default.
std::expected<DestinationBindingMode, brelk::Error> binding_mode_from_env();

struct AllowlistSetting {
  vesk_eib::EndpointAllowlist allowlist;
  std::vector<vesk_eib::AllowlistEntryAudit> audits;
};
// The comma-separated origins of VESK_EIB_ENDPOINT_ALLOWLIST (blank pieces
// skipped); the first bad entry refuses the whole setting.
std::expected<AllowlistSetting, brelk::Error> parse_endpoint_allowlist(std::string_view value);
std::expected<AllowlistSetting, brelk::Error> endpoint_allowlist_from_env();

// The PEM bundle at the path VESK_EIB_TLS_TRUST_ANCHORS names.
std::expected<vesk_eib::TlsTrustAnchors, brelk::Error> parse_tls_trust_anchors(std::string_view value);
std::expected<vesk_eib::TlsTrustAnchors, brelk::Error> tls_trust_anchors_from_env();

class EibRuntimeState {
 public:
  EibRuntimeState(Uuid bound, vesk_eib::EibStateStore store, vesk_eib::StateKey key, EibState loaded,
                  DestinationBindingMode mode, vesk_eib::EndpointAllowlist allowlist,
                  vesk_eib::TlsTrustAnchors anchors);

  // Constant time over all sixteen bytes.
  bool is_bound_auth_uuid(const Uuid& u) const;
  const Uuid& bound_auth_uuid() const { return bound_; }
  DestinationBindingMode binding_mode() const { return mode_; }
  const vesk_eib::EndpointAllowlist& endpoint_allowlist() const { return allowlist_; }
  const vesk_eib::TlsTrustAnchors& tls_trust_anchors() const { return anchors_; }
  const vesk_eib::EibStateStore& store() const { return store_; }

  boost::asio::awaitable<std::optional<OAuthGrant>> lookup_grant(const Uuid& u, const std::string& provider) const;
  using Saved = std::expected<void, vesk_eib::PersistError>;
  boost::asio::awaitable<Saved> upsert_grant_and_save(const Uuid& u, const std::string& provider, OAuthGrant grant);
  boost::asio::awaitable<Saved> delete_grant_and_save(const Uuid& u, const std::string& provider);
  boost::asio::awaitable<void> register_provider_config(const Uuid& u, const std::string& provider, ProviderConfig c);
  boost::asio::awaitable<std::optional<ProviderConfig>> provider_config(const Uuid& u, const std::string& provider) const;
  boost::asio::awaitable<EibState> snapshot_grants() const;
  boost::asio::awaitable<Saved> save();
  boost::asio::awaitable<Saved> revoke();

  std::atomic<bool> suspended{false};
  std::atomic<bool> revoked{false};

 private:
  using Key = std::pair<std::string, std::string>;  // (uuid text, provider)

  Uuid bound_;
  vesk_eib::EibStateStore store_;
  vesk_eib::StateKey key_;
  DestinationBindingMode mode_;
  vesk_eib::EndpointAllowlist allowlist_;
  vesk_eib::TlsTrustAnchors anchors_;
  mutable brelk::async::RwLock grants_lock_;
  EibState grants_;
  mutable brelk::async::RwLock configs_lock_;
  std::map<Key, ProviderConfig> configs_;
};

}  // namespace vesk_eib_bin::state
