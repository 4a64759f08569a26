// The authenticator's registration service: one per process, shared by the
// control socket and the start-up recovery. It holds the registration
// settings, the optional identity-provider settings, the TQS channel, the
// policy engine, the agent's state and the renewal cell that tells the
// renewal loop which identity key to renew.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "as_client/admin_error.hpp"
#include "as_client/as_client.hpp"
#include "auth/channel.hpp"
#include "common/error.hpp"
#include "policy_api/policy.hpp"
#include "auth/renewal_cell.hpp"
#include "auth/settings.hpp"
#include "common/async_lock.hpp"
#include "http/client.hpp"
#include "ipc/messages/v070.hpp"
#include "keystore/key_store.hpp"
#include "trust/mint_policy.hpp"
#include "trust/policy_decision.hpp"

namespace vesk_auth::agent_service {

using channel::AgentRecord;
using error::AdminError;
using vesk_ipc::messages::assembler::RsAllowlistEntry;
using vesk_ipc::messages::v070::RegisterAgentRequest;
using vesk_ipc::messages::v070::RegisterAgentResult;

struct AgentState {
  enum class Kind : std::uint8_t { Unregistered, Registered, Degraded, Revoked };
  Kind kind = Kind::Unregistered;
  AgentRecord record;  // all but Unregistered
  std::string reason;  // Degraded and Revoked

  static AgentState registered(AgentRecord r) { return {Kind::Registered, std::move(r), {}}; }
  static AgentState degraded(AgentRecord r, std::string why) { return {Kind::Degraded, std::move(r), std::move(why)}; }
  static AgentState revoked(AgentRecord r, std::string why) { return {Kind::Revoked, std::move(r), std::move(why)}; }
};

// The copy of the state the status request reports.
struct AgentStatus {
  AgentState state;
  // {"status":"registered","record":…}, {"status":"degraded","record":…,
  // "reason":…}, {"status":"revoked",…}, {"status":"unregistered"}.
  std::expected<std::string, brelk::Error> to_json() const;
};

// A status together with the read lock it was copied under: while the
// guard lives no writer (a revoke, a registration) can change the state, so
// a status delivered before the guard is dropped is never older than a
// change another client has already been told about.
struct HeldStatus {
  AgentStatus status;
  brelk::async::LockGuard guard;
};

struct RegistrationConfig {
  std::string as_url;
  std::vector<std::array<std::uint8_t, 32>> pinned_ik_sp;  // current first
  std::string admin_auth_url;
  std::vector<RsAllowlistEntry> rs_allowlist;  // wins over the two settings below when not empty
  // VESK_RS_ALLOWLIST_VERIFIED and VESK_RS_ALLOWLIST as read at start-up.
  std::optional<std::string> rs_allowlist_verified;
  std::optional<std::string> rs_allowlist_origins;
  // The supervisor's AS relay (VESK_AUTH_SUPERVISOR_SOCK when not blank):
  // registration goes through it instead of direct HTTPS.
  std::optional<std::string> as_relay_socket;
  vesk_as_client::ASClient as_client;
  // The one channel of the process: registration hands the session over on
  // it and pushes both policies on it.
  std::shared_ptr<channel::TqsIpc> tqs;
  std::shared_ptr<vesk_keystore::KeyStore> keystore;
  std::shared_ptr<vesk_keystore::SecureKeyStore> secure_store;  // null: nothing persisted
  // Trust roots for the org-token request (tests add their CA).
  vesk_http::ClientOptions admin_tls;
};

// Where a revoke tells the TQS to stop minting: the channel, and the agent
// instance id its SuspendSession names.
struct Suspension {
  std::shared_ptr<channel::TqsIpc> tqs;
  std::string agent_instance_id;
};

// What a revoke did.
struct RevokeOutcome {
  // False: the agent was Unregistered or already Revoked; nothing changed.
  bool revoked = false;
  // The revocation holds in memory but not across a restart: a stored
  // session context could not be deleted, for this reason ("<record id>:
  // <the store's error text>" for each, joined with ", "; a store that
  // could not be listed as "listing the stored session contexts: <error>").
  std::optional<std::string> not_durable;
  // The SuspendSession's outcome, when one was asked for and the agent was
  // revoked.
  std::optional<channel::Result<void>> suspended;
};

struct RetryOutcome {
  enum class Kind : std::uint8_t { Pushed, NotDegraded, StillDegraded };
  Kind kind = Kind::Pushed;
  std::string agent_instance_id;
  std::string reason;  // StillDegraded only
};

// How the daemon drives the service.
class RetryService {
 public:
  virtual ~RetryService() = default;
  virtual boost::asio::awaitable<std::expected<RetryOutcome, AdminError>> retry_mint_policy_push(
      std::string agent_instance_id) = 0;
  virtual boost::asio::awaitable<std::expected<RegisterAgentResult, AdminError>> register_agent(
      RegisterAgentRequest request, std::optional<std::string> provided_org_token) = 0;
};

class AgentService final : public RetryService {
 public:
  // Unregistered, an empty renewal cell, no identity-provider settings.
  // Nothing is opened. `tqs` is the process's one channel (also the one in
  // the registration settings).
  AgentService(std::shared_ptr<channel::TqsIpc> tqs, std::optional<RegistrationConfig> registration,
               std::shared_ptr<policy::PolicyEngine> policy_engine);
  AgentService(AgentService&&) noexcept = default;
  AgentService& operator=(AgentService&&) noexcept = default;

  // Replaces the identity-provider settings (an absent value removes them).
  AgentService with_idp_authn_config(std::optional<idp_authn::IdpAuthnConfig> config) &&;
  // The store the agent's records are kept in, whether or not this process
  // registers (recovery resumes from it): revoke deletes the session
  // contexts there. Without it, the registration settings' store is used.
  AgentService with_metadata_store(std::shared_ptr<vesk_keystore::SecureKeyStore> store) &&;
  // Production mode: without a policy engine no decision is made at all,
  // never the development stub's.
  AgentService with_production_mode(bool production) &&;
  // Identity keys a registration never removes when it replaces them: the
  // ones start-up recovery looks for (the auth UUID's own key, a seeded key
  // id). Empty ids are ignored.
  AgentService with_kept_keys(std::vector<std::string> key_ids) &&;

  // The refusal of a policy check in production mode without a policy
  // engine.
  static constexpr std::string_view kNoStubInProduction =
      "no policy engine is configured, and production mode (VESK_PRODUCTION_MODE) never takes a decision from the "
      "development stub; configure a signed policy bundle (VESK_POLICY_BUNDLE_PATH) and register the agent again";
  // True when a policy check would need the development stub that
  // production mode refuses.
  bool stub_refused() const { return production_ && !policy_engine_; }

  // Policy check, org token, registration with the authorization server,
  // IdP binding, renewal cell, persistence, destination and mint policy.
  // Registrations run one at a time, so the renewal cell and the record
  // always name the same key. Everything from the hand-over of the session
  // to the TQS to the final state is one commit under the renewal cell's
  // revocation rule: a revoke answered while the registration was under
  // way ends it refused before anything of it reaches the TQS or the
  // store, and a revoke that comes during the commit waits for it and then
  // revokes what it registered. Once it commits, every other key's stored
  // session context is deleted (the session it replaced at the TQS is never
  // resumed by a restart), and so are the replaced keys' other records and
  // identity keys, but for the kept keys' identity keys: the key directory
  // holds the current registration, not every one before it. A registration
  // that fails after
  // its hand-over withdraws the session (the TQS told to suspend it, its key
  // off the renewal loop, every stored context deleted) and leaves the
  // agent Degraded with the reason, so that whatever could not be
  // withdrawn is still ended by a revoke; it answers its error.
  boost::asio::awaitable<std::expected<RegisterAgentResult, AdminError>> register_agent(
      RegisterAgentRequest request, std::optional<std::string> provided_org_token) override;

  // Pushes the persisted mint policy of a Degraded agent again. It commits
  // under the renewal cell's rule, as a registration does: it waits for a
  // registration's or a revoke's commit under way and holds off the next
  // until it is done, so the record it read stays the agent's current one
  // until its policy is pushed and its state set.
  boost::asio::awaitable<std::expected<RetryOutcome, AdminError>> retry_mint_policy_push(
      std::string agent_instance_id) override;

  // The registration's policy check alone (recovery re-evaluates a
  // persisted identity with it); the same texts as registration.
  boost::asio::awaitable<std::expected<vesk_trust::PolicyDecision, AdminError>> reevaluate_policy(
      std::string agent_class, std::string subject_user_id);

  boost::asio::awaitable<AgentStatus> status() const;
  // The same, with the state's read lock still held; the caller drops the
  // guard once the status has gone out.
  boost::asio::awaitable<HeldStatus> status_held() const;
  // Replaces the whole state (recovery).
  boost::asio::awaitable<void> set_state(AgentState state);
  // Revokes the current agent: Revoked with its record and the reason, an
  // empty renewal cell, the revocation epoch moved on and every stored
  // session context of the agent deleted from the record store (whichever
  // key it was registered under, in this process or an earlier one), so a
  // revoked identity is no longer renewed, now or after a restart. Waits
  // for a renewal's or a registration's commit under way; what either
  // began before is then never sent or stored. A failed delete (or listing)
  // is logged at WARN and reported as not durable. An Unregistered or
  // already Revoked agent has nothing to revoke. With `suspend`, the TQS is
  // told to suspend the agent's session inside the revoke's commit, before
  // the contexts are deleted: no registration or renewal that began after
  // the revoke hands its session over ahead of the suspend.
  boost::asio::awaitable<RevokeOutcome> revoke(std::string reason, std::optional<Suspension> suspend);
  // The same without telling the TQS.
  boost::asio::awaitable<RevokeOutcome> revoke(std::string reason);

  // The renewal cell, shared with the renewal loop.
  const std::shared_ptr<renewal_loop::RenewalCell>& registered_key_id() const { return cell_; }
  const std::optional<idp_authn::IdpAuthnConfig>& idp_authn() const { return idp_authn_; }
  const std::optional<RegistrationConfig>& registration() const { return registration_; }

  struct Shared;

 private:
  std::shared_ptr<vesk_keystore::SecureKeyStore> record_store() const;
  // Deletes the stored session contexts of the agent: those of `known` key
  // ids, and every one the record store holds, but `keep`'s. The failures'
  // texts ("<record id>: <error>", joined; the first 16 logged at WARN and
  // named, then how many more), or nothing when all went.
  boost::asio::awaitable<std::optional<std::string>> drop_session_contexts(std::vector<std::string> known,
                                                                           std::optional<std::string> keep,
                                                                           std::string_view failed);
  // Once a registration under `current` committed: every other key the
  // record store holds records of (and the `replaced` ones) loses its
  // records and, unless kept, its identity key. Each failure is logged at
  // WARN; a key whose identity key could not go keeps its other records, so
  // a later registration finds it again.
  boost::asio::awaitable<void> drop_replaced_keys(const RegistrationConfig& cfg, std::string current,
                                                  std::vector<std::string> replaced);
  // The pushes that end a registration and the state they leave.
  boost::asio::awaitable<RegisterAgentResult> settle_registration(const RegistrationConfig& cfg, AgentRecord record,
                                                                  std::vector<RsAllowlistEntry> allowlist,
                                                                  vesk_trust::MintPolicy mint_policy);
  // The tail of a registration that failed after its hand-over (under its
  // commit): the session withdrawn and the agent Degraded. Returns `failure`.
  boost::asio::awaitable<AdminError> withdraw_registration(const RegistrationConfig& cfg, AgentRecord record,
                                                           AdminError failure);

  bool production_ = false;
  std::vector<std::string> kept_keys_;
  std::optional<RegistrationConfig> registration_;
  std::optional<idp_authn::IdpAuthnConfig> idp_authn_;
  std::shared_ptr<channel::TqsIpc> tqs_;
  std::shared_ptr<policy::PolicyEngine> policy_engine_;
  std::shared_ptr<vesk_keystore::SecureKeyStore> metadata_;
  std::shared_ptr<renewal_loop::RenewalCell> cell_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vesk_auth::agent_service

namespace vesk_auth::sdk_enroll {

// The SDK enrollment service's status: an optional enrolled identity and a
// channel-health flag, both empty at start.
struct SdkEnrollmentState {
  std::optional<std::string> enrolled;
  bool channel_healthy = false;
};

class SdkService {
 public:
  explicit SdkService(std::shared_ptr<vesk_keystore::KeyStore> keystore);
  boost::asio::awaitable<SdkEnrollmentState> sdk_status() const;
  const std::shared_ptr<vesk_keystore::KeyStore>& keystore() const { return keystore_; }

  struct Shared;

 private:
  std::shared_ptr<vesk_keystore::KeyStore> keystore_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vesk_auth::sdk_enroll
