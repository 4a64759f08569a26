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
// VESK_EIB_DESTINATION_BINDING, trimmed; unset: the default; set to a
// value that is not UTF-8: refused.
std::expected<DestinationBindingMode, brelk::Error> binding_mode_from_env();

struct AllowlistSetting {
  vesk_eib::EndpointAllowlist allowlist;
  std::vector<vesk_eib::AllowlistEntryAudit> audits;
};
// The comma-separated origins of VESK_EIB_ENDPOINT_ALLOWLIST (blank pieces
// skipped); the first bad entry refuses the whole setting. Unset: no
// allowlist; set to a value that is not UTF-8: refused.
std::expected<AllowlistSetting, brelk::Error> parse_endpoint_allowlist(std::string_view value);
std::expected<AllowlistSetting, brelk::Error> endpoint_allowlist_from_env();

// The PEM bundle at the path VESK_EIB_TLS_TRUST_ANCHORS names.
std::expected<vesk_eib::TlsTrustAnchors, brelk::Error> parse_tls_trust_anchors(std::string_view value);
std::expected<vesk_eib::TlsTrustAnchors, brelk::Error> tls_trust_anchors_from_env();

// What identifies the grant stored under a key at the moment it was read:
// the number its last store drew (every store under a key draws a new one,
// never reused) and how many revocations had happened. In memory only: the
// sealed file does not carry it.
struct GrantStamp {
  std::uint64_t generation = 0;
  std::uint64_t revocations = 0;
};

struct StampedGrant {
  OAuthGrant grant;
  GrantStamp stamp;
};

// The condition under which a store made after a wait on the provider
// still lands.
enum class StoreIf : std::uint8_t {
  // The grant stored under the key is still the one that was read: no
  // store, delete or revocation came in between.
  Unchanged,
  // No revocation came in between (a later store of the key is replaced).
  NotRevoked,
};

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

  // lookup_grant with the grant's stamp.
  boost::asio::awaitable<std::optional<StampedGrant>> lookup_stamped(const Uuid& u, const std::string& provider) const;
  // The result of an operation that began with a stamped read: whether its
  // change was made (and saved), or dropped because `StoreIf` no longer held
  // (nothing changed, nothing saved).
  enum class Landed : std::uint8_t { Stored, Superseded };
  using Conditional = std::expected<Landed, vesk_eib::PersistError>;
  boost::asio::awaitable<Conditional> upsert_grant_if_and_save(const Uuid& u, const std::string& provider,
                                                               const GrantStamp& read, StoreIf condition,
                                                               OAuthGrant grant);
  // Deletes only while the grant read is still the one stored.
  boost::asio::awaitable<Conditional> delete_grant_if_unchanged_and_save(const Uuid& u, const std::string& provider,
                                                                         const GrantStamp& read);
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
  // Stamped under `grants_lock_`: the holding, the generation drawn by each
  // key's last store (a key loaded from the file and never stored since has
  // none, read as 0) and the revocations so far.
  mutable brelk::async::RwLock grants_lock_;
  EibState grants_;
  std::map<Key, std::uint64_t> generations_;
  std::uint64_t last_generation_ = 0;
  std::uint64_t revocations_ = 0;
  bool holds(const GrantStamp& read, const Uuid& u, const std::string& provider, StoreIf condition) const;
  void put(const Uuid& u, const std::string& provider, OAuthGrant grant);
  mutable brelk::async::RwLock configs_lock_;
  std::map<Key, ProviderConfig> configs_;
};

}  // namespace vesk_eib_bin::state
