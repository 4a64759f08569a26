#include "auth/agent_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "as_client/metadata.hpp"
#include "as_client/org_token.hpp"
#include "as_client/registration.hpp"
#include "auth/idp_binding.hpp"
#include "auth/mandate.hpp"
#include "auth/rs_allowlist.hpp"
#include "common/async_lock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/wiping.hpp"
#include "json/writer.hpp"
#include "trust/mint_policy.hpp"

namespace vesk_auth::agent_service {

namespace asio = boost::asio;
namespace log = brelk::log;
using vesk_keystore::KeyPurpose;

namespace {
constexpr std::string_view kTarget = "vesk_auth::agent_service";

template <class T>
using Admin = std::expected<T, AdminError>;

// Record ids a sweep of the record store holds at a time (a few hundred
// KiB). Each page reads the directory again, so a page this size keeps a
// sweep over a store that gathered tens of thousands of records to a few
// reads of it.
constexpr std::size_t kRecordPage = 4096;

// The deletions a sweep could not make: the first few logged at WARN and
// named in the text returned, the rest counted, so a store that refuses
// every deletion makes neither the answer nor the log grow with it.
class DeleteFailures {
 public:
  void add(std::string_view failed, std::string id, std::string error) {
    if (named_.size() < kNamed)
      log::warn(kTarget, failed, {log::field("key_id", id), log::field("error", error)});
    add_unlogged(id + ": " + error);
  }
  void add_unlogged(std::string text) {
    if (named_.size() < kNamed) named_.push_back(std::move(text));
    else ++more_;
  }
  std::optional<std::string> text() const {
    if (named_.empty()) return std::nullopt;
    std::string out = named_.front();
    for (std::size_t i = 1; i < named_.size(); ++i) out += ", " + named_[i];
    if (more_ > 0) out += fmt::format(", and {} more", more_);
    return out;
  }

 private:
  static constexpr std::size_t kNamed = 16;
  std::vector<std::string> named_;
  std::size_t more_ = 0;
};
}  // namespace

struct AgentService::Shared {
  brelk::async::RwLock state_lock;
  AgentState state;
  // One registration at a time: two at once could leave the renewal cell
  // and the record naming different keys.
  brelk::async::Mutex register_lock;
};

AgentService::AgentService(std::shared_ptr<channel::TqsIpc> tqs, std::optional<RegistrationConfig> registration,
                           std::shared_ptr<policy::PolicyEngine> policy_engine)
    : registration_(std::move(registration)),
      tqs_(std::move(tqs)),
      policy_engine_(std::move(policy_engine)),
      cell_(std::make_shared<renewal_loop::RenewalCell>()),
      shared_(std::make_shared<Shared>()) {}

AgentService AgentService::with_idp_authn_config(std::optional<idp_authn::IdpAuthnConfig> config) && {
  idp_authn_ = std::move(config);
  return std::move(*this);
}

AgentService AgentService::with_metadata_store(std::shared_ptr<vesk_keystore::SecureKeyStore> store) && {
  metadata_ = std::move(store);
  return std::move(*this);
}

AgentService AgentService::with_production_mode(bool production) && {
  production_ = production;
  return std::move(*this);
}

AgentService AgentService::with_kept_keys(std::vector<std::string> key_ids) && {
  std::erase_if(key_ids, [](const std::string& id) { return id.empty(); });
  kept_keys_ = std::move(key_ids);
  return std::move(*this);
}

std::shared_ptr<vesk_keystore::SecureKeyStore> AgentService::record_store() const {
  return metadata_ ? metadata_ : (registration_ ? registration_->secure_store : nullptr);
}

asio::awaitable<std::optional<std::string>> AgentService::drop_session_contexts(std::vector<std::string> known,
                                                                                std::optional<std::string> keep,
                                                                                std::string_view failed) {
  namespace mp = vesk_auth::metadata_persistence;
  auto store = record_store();
  if (!store) co_return std::nullopt;
  const std::optional<std::string> kept = keep ? std::optional(mp::session_ctx_key_id(*keep)) : std::nullopt;
  DeleteFailures failures;
  const auto drop = [&](std::string id) -> asio::awaitable<void> {
    auto removed = co_await store->delete_key(id);
    if (removed || removed.error().kind == vesk_keystore::KeyStoreError::Kind::NotFound) co_return;
    failures.add(failed, std::move(id), removed.error().message());
  };
  // The agent's known keys first: their contexts go even where the store
  // cannot be listed.
  for (const std::string& key_id : known) {
    if (key_id.empty()) continue;
    std::string id = mp::session_ctx_key_id(key_id);
    if (id != kept) co_await drop(std::move(id));
  }
  // Then every context the store holds: one stored under a key this process
  // never heard of (an earlier registration, an earlier process) would
  // otherwise outlive the agent's revocation and be resumed by a restart.
  // Found page by page by name, so however many records the store has
  // gathered none is left behind and only a page is held at a time.
  std::string after;
  for (;;) {
    auto page = co_await store->list_ids_after(after, kRecordPage);
    if (!page) {
      log::warn(kTarget,
                "stored session contexts could not be listed; only those of the agent's known keys are deleted",
                {log::field("error", page.error().message())});
      failures.add_unlogged("listing the stored session contexts: " + page.error().message());
      break;
    }
    if (page->empty()) break;
    after = page->back();
    for (std::string& id : *page) {
      const auto of = mp::record_of(id);
      if (of && of->kind == mp::RecordKind::SessionContext && id != kept) co_await drop(std::move(id));
    }
  }
  co_return failures.text();
}

asio::awaitable<AgentStatus> AgentService::status() const {
  auto guard = co_await shared_->state_lock.read();
  co_return AgentStatus{shared_->state};
}

asio::awaitable<HeldStatus> AgentService::status_held() const {
  auto guard = co_await shared_->state_lock.read();
  AgentStatus status{shared_->state};
  co_return HeldStatus{std::move(status), std::move(guard)};
}

asio::awaitable<void> AgentService::set_state(AgentState state) {
  auto guard = co_await shared_->state_lock.write();
  shared_->state = std::move(state);
}

asio::awaitable<void> AgentService::drop_replaced_keys(const RegistrationConfig& cfg, std::string current,
                                                      std::vector<std::string> replaced) {
  namespace mp = vesk_auth::metadata_persistence;
  auto store = record_store();
  // Each failure is logged with `failed`; the key goes on being cleared.
  const auto drop_record = [&store](std::string id, std::string_view failed) -> asio::awaitable<void> {
    if (!store) co_return;
    auto removed = co_await store->delete_key(id);
    if (removed || removed.error().kind == vesk_keystore::KeyStoreError::Kind::NotFound) co_return;
    log::warn(kTarget, failed, {log::field("key_id", id), log::field("error", removed.error().message())});
  };
  constexpr std::string_view kRecordLeft = "replaced key's record not deleted";
  const auto drop_key = [&](std::string key) -> asio::awaitable<void> {
    // Its session first: a restart must never resume the replaced session.
    co_await drop_record(mp::session_ctx_key_id(key),
                         "replaced session context not deleted; a restart would resume the replaced session");
    if (std::ranges::find(kept_keys_, key) == kept_keys_.end() && cfg.keystore) {
      auto removed = co_await cfg.keystore->delete_key(key);
      if (!removed && removed.error().kind != vesk_keystore::KeyStoreError::Kind::KeyNotFound &&
          removed.error().kind != vesk_keystore::KeyStoreError::Kind::NotFound) {
        // Its records stay, so the next registration finds the key again.
        log::warn(kTarget, "replaced identity key not deleted; a later registration tries again",
                  {log::field("key_id", key), log::field("error", removed.error().message())});
        co_return;
      }
    }
    co_await drop_record(mp::identity_key_id(key), kRecordLeft);
    co_await drop_record(mp::policy_key_id(key), kRecordLeft);
  };
  const auto drop_keys = [&](std::vector<std::string> keys) -> asio::awaitable<void> {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::string& key : keys)
      if (!key.empty() && key != current) co_await drop_key(std::move(key));
  };

  co_await drop_keys(std::move(replaced));
  if (!store) co_return;
  // Then every key the store keeps a record of, found by the records' ids:
  // a key replaced in an earlier process is found as well as the one this
  // registration replaced. Page by page by name, deleting as it goes, so a
  // store that gathered records past any listing's bound is cleared too,
  // holding one page at a time.
  std::string after;
  for (;;) {
    auto page = co_await store->list_ids_after(after, kRecordPage);
    if (!page) {
      log::warn(kTarget, "stored records could not be listed; only the replaced keys' are deleted",
                {log::field("error", page.error().message())});
      co_return;
    }
    if (page->empty()) co_return;
    after = page->back();
    std::vector<std::string> keys;
    for (const std::string& id : *page)
      if (const auto of = mp::record_of(id)) keys.emplace_back(of->key_id);
    co_await drop_keys(std::move(keys));
  }
}

asio::awaitable<RevokeOutcome> AgentService::revoke(std::string reason) {
  std::optional<Suspension> none;
  co_return co_await revoke(std::move(reason), std::move(none));
}

asio::awaitable<RevokeOutcome> AgentService::revoke(std::string reason, std::optional<Suspension> suspend) {
  // A renewal or registration handing its session over now finishes first;
  // none begun before this revoke commits after it.
  auto commits = co_await cell_->hold_commits();
  std::vector<std::string> key_ids;
  {
    auto guard = co_await shared_->state_lock.write();
    // A revoked agent stays revoked with its first reason; a second revoke
    // must not report a fresh success to the operator.
    if (shared_->state.kind == AgentState::Kind::Unregistered || shared_->state.kind == AgentState::Kind::Revoked)
      co_return RevokeOutcome{};
    shared_->state = AgentState::revoked(shared_->state.record, std::move(reason));
    key_ids.push_back(shared_->state.record.client_id);
  }
  // The key the loop renews is the record's, unless another was published
  // since: that one's context goes too.
  if (auto renewing = co_await cell_->get(); renewing && *renewing != key_ids.front()) key_ids.push_back(*renewing);
  co_await cell_->revoke(commits);
  RevokeOutcome outcome{true, std::nullopt, std::nullopt};
  // Told while commits are still held off: a registration or renewal begun
  // after this revoke hands its session over only after the suspend, so the
  // TQS never ends up suspended under an agent answered Enrolled since.
  if (suspend && suspend->tqs) {
    auto suspended = co_await suspend->tqs->suspend_session(suspend->agent_instance_id);
    outcome.suspended = std::move(suspended);
  }
  // Without a session context a restart neither hands a session over again
  // nor renews it: the revocation outlives the process, whichever key the
  // agent was ever registered under.
  std::optional<std::string> keep_none;
  outcome.not_durable = co_await drop_session_contexts(
      std::move(key_ids), std::move(keep_none),
      "revoked agent's session context not deleted; a restart would resume its session");
  co_return outcome;
}

asio::awaitable<Admin<vesk_trust::PolicyDecision>> AgentService::reevaluate_policy(std::string agent_class,
                                                                                   std::string subject_user_id) {
  vesk_trust::PolicyDecision decision;
  if (stub_refused()) co_return std::unexpected(AdminError::backend(std::string(kNoStubInProduction)));
  if (policy_engine_) {
    auto evaluated = co_await policy_engine_->evaluate(agent_class, subject_user_id);
    if (!evaluated) co_return std::unexpected(AdminError::backend("policy evaluation failed: " + evaluated.error().message()));
    decision = std::move(*evaluated);
    if (decision.result == vesk_trust::PolicyResult::Deny)
      co_return std::unexpected(AdminError::invalid_request("registration denied by policy for class=" + agent_class +
                                                            " user=" + subject_user_id));
    if (decision.trust_level == vesk_trust::TrustLevel::HumanConfirmed)
      co_return std::unexpected(AdminError::invalid_request(std::string(vesk_trust::kHumanConfirmedUnsupported)));
  } else {
    log::warn(kTarget,
              "check_registration: no policy engine configured — DEV STUB ACTIVE. All registrations permitted with "
              "default TrustLevel::Enrolled.");
    decision = vesk_trust::default_policy_decision();
  }
  // A limit the ceiling states in a form its readers take for none would
  // register the agent without it: no identity binding, no action ceiling.
  if (auto fits = policy::check_scope_ceiling(decision.scope_ceiling); !fits)
    co_return std::unexpected(AdminError::invalid_request(fits.error().message()));
  auto ceiling = vesk_json::write_value(decision.scope_ceiling);
  log::info(kTarget, "registration policy check passed",
            {log::field("trust_level", vesk_trust::trust_level_name(decision.trust_level)),
             log::field("scope_ceiling", ceiling ? *ceiling : std::string("<unprintable>"))});
  co_return decision;
}

namespace {

RegisterAgentResult enrolled(const AgentRecord& r) {
  return RegisterAgentResult{vesk_ipc::messages::v070::Enrolled{r.agent_instance_id, r.client_id, r.ik_fingerprint, r.session_id}};
}

RegisterAgentResult degraded(const AgentRecord& r, std::string reason) {
  return RegisterAgentResult{
      vesk_ipc::messages::v070::Degraded{r.agent_instance_id, r.client_id, r.ik_fingerprint, r.session_id, std::move(reason)}};
}

asio::awaitable<Admin<void>> store_blob(vesk_keystore::SecureKeyStore& store, std::string id, KeyPurpose purpose,
                                        std::expected<brelk::SecretBytes, vesk_keystore::KeyStoreError> blob,
                                        std::string_view what, const std::string& agent_id) {
  if (blob) {
    auto stored = co_await store.store_key(std::move(id), purpose, std::move(*blob));
    if (stored) co_return Admin<void>{};
    blob = std::unexpected(stored.error());
  }
  co_return std::unexpected(
      AdminError::backend(fmt::format("{} persistence failed for {}: {}", what, agent_id, blob.error().message())));
}

std::expected<brelk::SecretBytes, vesk_keystore::KeyStoreError> storage_error(std::string text) {
  return std::unexpected(vesk_keystore::KeyStoreError::of(vesk_keystore::KeyStoreError::Kind::Storage, std::move(text)));
}

}  // namespace

asio::awaitable<Admin<RegisterAgentResult>> AgentService::register_agent(RegisterAgentRequest request,
                                                                         std::optional<std::string> provided_org_token) {
  // The provided org token is key material: wiped however this ends.
  struct WipeProvided {
    std::optional<std::string>& token;
    ~WipeProvided() {
      if (token) brelk::wipe_string(*token);
    }
  } wipe_provided{provided_org_token};
  // A revoke answered from here on wins over this registration.
  const renewal_loop::RenewalCell::Epoch began = cell_->epoch();
  auto serial = co_await shared_->register_lock.lock();
  // The keys this registration may replace, should the record store not
  // list them: the record's and the one being renewed.
  std::vector<std::string> earlier_keys;
  {
    auto st = co_await status();
    if (st.state.kind != AgentState::Kind::Unregistered) earlier_keys.push_back(st.state.record.client_id);
    if (auto renewing = co_await cell_->get()) earlier_keys.push_back(std::move(*renewing));
  }
  const std::string agent_class = request.agent_class;
  const std::string subject_user_id = request.subject_user_id;
  const std::string agent_instance_id = request.agent_instance_id();

  auto decision = co_await reevaluate_policy(agent_class, subject_user_id);
  if (!decision) co_return std::unexpected(decision.error());
  if (!registration_) co_return std::unexpected(AdminError::backend("registration requires v6.3.0 RegistrationConfig"));
  const RegistrationConfig& cfg = *registration_;

  // The destination policy is decided with the other checks, before an org
  // token is fetched or the authorization server is asked: an unusable
  // verified allowlist must leave no registered agent, no session at the
  // TQS and no stored records behind, never an agent the TQS mints for
  // without the destinations it was meant to be held to.
  auto allowlist = effective_rs_allowlist(cfg.rs_allowlist, cfg.rs_allowlist_verified, cfg.rs_allowlist_origins);
  if (!allowlist) {
    log::error(kTarget, "verified RS allowlist unparseable — refusing to register",
               {log::field("agent_instance_id", agent_instance_id), log::field("reason", allowlist.error().message())});
    co_return std::unexpected(AdminError::backend(allowlist.error().message()));
  }

  // The checks on the identity come before an org token is decoded or
  // fetched and before the authorization server is asked: a refused
  // identity spends no admin-issued token and leaves no live session, no TQS
  // session and no renewed key behind.
  if (agent_instance_id.size() > vesk_ipc::messages::v070::kMaxAgentInstanceIdBytes)
    co_return std::unexpected(
        AdminError::invalid_request("agent_instance_id exceeds 200 character limit (named pipe constraint)"));
  auto user_uuid = parse_uuid_hex_to_bytes(subject_user_id);
  if (!user_uuid)
    co_return std::unexpected(AdminError::invalid_request("invalid subject_user_id UUID: " + user_uuid.error().message()));

  vesk_auth::org_token_client::OrgToken org_token;
  if (provided_org_token && !brelk::env::trim_whitespace(*provided_org_token).empty()) {
    auto decoded = decode_provided_org_token(*provided_org_token);
    if (!decoded) co_return std::unexpected(decoded.error());
    org_token = std::move(*decoded);
  } else {
    // Named arguments: g++ 12 frees a braced temporary passed straight into
    // a coroutine call twice.
    vesk_auth::org_token_client::OrgTokenRequest token_request{subject_user_id, agent_class, 0};
    std::string admin_url = cfg.admin_auth_url;
    vesk_http::ClientOptions admin_tls = cfg.admin_tls;
    auto fetched = co_await vesk_auth::org_token_client::fetch_org_token(std::move(admin_url), std::move(token_request),
                                                                         std::move(admin_tls));
    if (!fetched) co_return std::unexpected(AdminError::backend("org_token fetch failed: " + fetched.error().message()));
    org_token = std::move(*fetched);
  }

  const auto idp_policy = idp_authn::mandate_idp_policy(decision->scope_ceiling);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    co_return std::unexpected(AdminError::backend("clock before unix epoch: the system clock reads before 1970"));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  auto binding = co_await idp_authn::produce_session_idp_binding(idp_authn_, subject_user_id, idp_policy, now);
  if (!binding) co_return std::unexpected(binding.error());

  vesk_auth::v6_3_registration::RegistrationInputs inputs;
  inputs.org_token = std::move(org_token);
  inputs.as_client = cfg.as_client;
  inputs.as_url = cfg.as_url;
  inputs.relay_socket = cfg.as_relay_socket;
  std::shared_ptr<channel::TqsIpc> tqs = cfg.tqs;
  // The hand-over opens the registration's commit, held to its end (the
  // renewal cell, the stored records, both policies and the state): a
  // revoke landed before it ends the registration with nothing handed over,
  // and a revoke landing after it waits and then revokes this agent.
  std::optional<brelk::async::LockGuard> commit;
  bool revoked_meanwhile = false;
  inputs.tqs = [tqs, cell = cell_, began, &commit, &revoked_meanwhile](
                   const vesk_ipc::messages::auth_tqs::SetSessionContext& ctx)
      -> asio::awaitable<std::expected<void, brelk::Error>> {
    commit = co_await cell->open_commit(began);
    if (!commit) {
      revoked_meanwhile = true;
      co_return std::expected<void, brelk::Error>(std::unexpect, "the agent was revoked");
    }
    auto sent = co_await tqs->send_session_context(ctx);
    // Built in place: g++ 12 loses an unexpected converted in this
    // co_return, and the hand-over then reads as done.
    if (!sent) co_return std::expected<void, brelk::Error>(std::unexpect, sent.error().message());
    co_return std::expected<void, brelk::Error>{};
  };
  inputs.keystore = cfg.keystore;
  inputs.pinned_ik_sp = cfg.pinned_ik_sp;
  inputs.agent_class = agent_class;
  inputs.subject_user_id = *user_uuid;
  inputs.prepared_agent_id = request.prepared_agent_id;
  inputs.request_flags = 0;
  auto outcome = co_await vesk_auth::v6_3_registration::perform_agent_registration(std::move(inputs));
  if (revoked_meanwhile) {
    log::info(kTarget, "registration refused: the agent was revoked while it was under way",
              {log::field("agent_instance_id", agent_instance_id)});
    co_return std::unexpected(AdminError::invalid_request(
        "registration refused: the agent was revoked while this registration was under way; its session was neither "
        "handed to the TQS nor stored. Register again to resume the agent"));
  }
  if (!outcome) co_return std::unexpected(AdminError::backend("v6.3.0 registration failed: " + outcome.error().message()));

  co_await cell_->set(outcome->agent_id);
  log::info(kTarget, "§7.6.1: published registered IK_i key_id to the renewal loop",
            {log::field("auth_uuid", outcome->agent_id)});

  std::optional<vesk_json::Value> binding_value;
  if (*binding) binding_value = (*binding)->to_value();
  auto mint_policy = vesk_trust::mint_policy_from_decision(agent_instance_id, *decision, std::move(binding_value));
  AgentRecord record{agent_instance_id,    outcome->agent_id,       outcome->ik_fingerprint,
                     decision->trust_level, decision->scope_ceiling, outcome->session_id};

  if (cfg.secure_store) {
    namespace mp = vesk_auth::metadata_persistence;
    auto& store = *cfg.secure_store;
    const std::string& id = outcome->agent_id;
    // Each blob is built into a named value before the store is awaited.
    std::expected<brelk::SecretBytes, vesk_keystore::KeyStoreError> ctx_blob = storage_error("");
    if (auto body = outcome->session_context.encode()) ctx_blob = std::move(*body);
    else ctx_blob = storage_error("encode session context: " + body.error().message());
    auto stored = co_await store_blob(store, mp::session_ctx_key_id(id), KeyPurpose::SessionContext,
                                      std::move(ctx_blob), "session context", id);
    if (stored) {
      std::expected<brelk::SecretBytes, vesk_keystore::KeyStoreError> identity_blob =
          brelk::SecretBytes::from_string(mp::IdentityMetadata{agent_class, subject_user_id}.to_json());
      stored = co_await store_blob(store, mp::identity_key_id(id), KeyPurpose::IdentityMetadata,
                                   std::move(identity_blob), "identity metadata", id);
    }
    if (stored) {
      std::expected<brelk::SecretBytes, vesk_keystore::KeyStoreError> policy_blob = storage_error("");
      if (auto json = vesk_trust::write_policy_decision(*decision)) policy_blob = brelk::SecretBytes::from_string(*json);
      else policy_blob = storage_error("policy serialization failed: " + json.error().message);
      stored = co_await store_blob(store, mp::policy_key_id(id), KeyPurpose::PolicyMetadata, std::move(policy_blob),
                                   "policy metadata", id);
    }
    if (!stored) {
      AdminError failure = stored.error();
      AdminError answered = co_await withdraw_registration(cfg, std::move(record), std::move(failure));
      co_return std::unexpected(std::move(answered));
    }
  }

  // From here on this registration is the agent's only one: the session it
  // replaced at the TQS is never handed over again by a restart, and the
  // keys it replaced are kept no longer.
  std::string registered_key = outcome->agent_id;
  auto settled = co_await settle_registration(cfg, std::move(record), std::move(*allowlist), std::move(mint_policy));
  co_await drop_replaced_keys(cfg, std::move(registered_key), std::move(earlier_keys));
  co_return settled;
}

asio::awaitable<RegisterAgentResult> AgentService::settle_registration(const RegistrationConfig& cfg,
                                                                        AgentRecord record,
                                                                        std::vector<RsAllowlistEntry> allowlist,
                                                                        vesk_trust::MintPolicy mint_policy) {
  const std::string agent_instance_id = record.agent_instance_id;
  const std::size_t entries = allowlist.size();
  auto pushed_dest = co_await cfg.tqs->send_destination_policy(std::move(allowlist));
  if (!pushed_dest) {
    std::string reason = "TQS destination-policy push failed: " + pushed_dest.error().message();
    log::warn(kTarget, "SetDestinationPolicy push failed — agent in Degraded state",
              {log::field("agent_instance_id", agent_instance_id), log::field("reason", reason)});
    co_await set_state(AgentState::degraded(record, reason));
    co_return degraded(record, std::move(reason));
  }
  log::info(kTarget, "SetDestinationPolicy emitted",
            {log::field("agent_instance_id", agent_instance_id),
             log::field("rs_allowlist_entries", static_cast<std::uint64_t>(entries))});

  auto pushed_policy = co_await cfg.tqs->set_mint_policy(std::move(mint_policy));
  if (!pushed_policy) {
    std::string reason = "TQS policy push failed: " + pushed_policy.error().message();
    log::warn(kTarget, "MintPolicy push failed — agent in Degraded state",
              {log::field("agent_instance_id", agent_instance_id), log::field("reason", reason)});
    co_await set_state(AgentState::degraded(record, reason));
    co_return degraded(record, std::move(reason));
  }
  log::info(kTarget, "MintPolicy pushed to TQS — cascade enforcement active",
            {log::field("agent_instance_id", agent_instance_id),
             log::field("trust_level", vesk_trust::trust_level_name(record.trust_level))});
  co_await set_state(AgentState::registered(record));
  co_return enrolled(record);
}

asio::awaitable<AdminError> AgentService::withdraw_registration(const RegistrationConfig& cfg, AgentRecord record,
                                                                AdminError failure) {
  // The session is at the TQS and its key in the renewal cell, but nothing
  // the agent's state records would let a revoke end them: taken back here,
  // and the agent left in a state a revoke accepts for whatever could not be.
  co_await cell_->set(std::nullopt);
  auto suspended = co_await cfg.tqs->suspend_session(record.agent_instance_id);
  std::vector<std::string> known{record.client_id};
  std::optional<std::string> keep_none;
  auto kept = co_await drop_session_contexts(
      std::move(known), std::move(keep_none),
      "withdrawn registration's session context not deleted; a restart would resume its session");
  std::string reason = "registration failed after its session was handed to the TQS (" + failure.text() + ")";
  if (suspended) {
    reason += "; the session was withdrawn (suspended at the TQS, no longer renewed)";
  } else {
    reason += "; withdrawing the session from the TQS failed (" + suspended.error().message() +
              ") and it is no longer renewed";
  }
  if (kept) reason += "; stored session context not deleted (" + *kept + ")";
  reason += ": register the agent again, or revoke it";
  log::warn(kTarget, "registration failed after the session hand-over — session withdrawn, agent in Degraded state",
            {log::field("agent_instance_id", record.agent_instance_id), log::field("reason", reason)});
  co_await set_state(AgentState::degraded(std::move(record), std::move(reason)));
  co_return failure;
}

asio::awaitable<Admin<RetryOutcome>> AgentService::retry_mint_policy_push(std::string agent_instance_id) {
  // A registration's or a revoke's commit under way finishes first, and
  // none starts until this retry is done: the record read below stays the
  // agent's current one until its policy is pushed and its state set.
  auto commits = co_await cell_->hold_commits();
  auto guard = co_await shared_->state_lock.write();
  const AgentState& st = shared_->state;
  const bool same = st.kind != AgentState::Kind::Unregistered && st.record.agent_instance_id == agent_instance_id;
  if (same && st.kind == AgentState::Kind::Registered)
    co_return RetryOutcome{RetryOutcome::Kind::NotDegraded, agent_instance_id, {}};
  if (same && st.kind == AgentState::Kind::Revoked)
    co_return std::unexpected(AdminError::invalid_state(agent_instance_id, "Revoked"));
  if (!same) co_return std::unexpected(AdminError::not_found(agent_instance_id));

  // The retry pushes the mint policy alone: with no usable destination
  // policy it must not make the agent Registered, or the TQS would mint for
  // it unbounded by the verified allowlist.
  if (registration_) {
    auto allowlist = effective_rs_allowlist(registration_->rs_allowlist, registration_->rs_allowlist_verified,
                                            registration_->rs_allowlist_origins);
    if (!allowlist) {
      std::string reason = allowlist.error().message();
      log::warn(kTarget, "retry_mint_policy_push failed — agent remains Degraded",
                {log::field("agent_instance_id", agent_instance_id), log::field("reason", reason)});
      co_return RetryOutcome{RetryOutcome::Kind::StillDegraded, agent_instance_id, std::move(reason)};
    }
  }

  std::optional<vesk_trust::PolicyDecision> decision;
  if (registration_ && registration_->secure_store) {
    // Load and parse failures read like a missing decision: the persisted
    // decision is the only authority this path trusts.
    auto blob = co_await registration_->secure_store->load_key(
        vesk_auth::metadata_persistence::policy_key_id(st.record.client_id), KeyPurpose::PolicyMetadata);
    if (blob) {
      auto parsed = vesk_trust::read_policy_decision(blob->view());
      blob->clear();
      if (parsed) decision = std::move(*parsed);
    }
  }
  if (!decision) {
    log::warn(kTarget, "retry_mint_policy_push rejected — no persisted policy metadata",
              {log::field("agent_instance_id", agent_instance_id)});
    co_return RetryOutcome{RetryOutcome::Kind::StillDegraded, agent_instance_id,
                           "authoritative policy metadata not found — cannot recover without re-registration or "
                           "Cedar re-evaluation"};
  }
  // The same refusal as recovery's: a stored ceiling whose limit its readers
  // would take for none is never pushed, whichever path tries.
  if (auto fits = policy::check_scope_ceiling(decision->scope_ceiling); !fits) {
    std::string reason =
        "recovered policy decision refused: " + fits.error().message() + "; re-registration required";
    log::warn(kTarget, "retry_mint_policy_push rejected — agent remains Degraded",
              {log::field("agent_instance_id", agent_instance_id), log::field("reason", reason)});
    co_return RetryOutcome{RetryOutcome::Kind::StillDegraded, agent_instance_id, std::move(reason)};
  }
  // A mint policy alone cannot bring back a session nothing renews (a
  // registration withdrawn after its hand-over, a recovery that found no
  // session context): the agent would read registered while nothing mints.
  if (auto renewing = co_await cell_->get(); !renewing) {
    std::string reason =
        "no session of this agent is being renewed (its registration was withdrawn, or recovery found no session "
        "context) — a mint-policy push cannot restore it; re-registration required";
    log::warn(kTarget, "retry_mint_policy_push rejected — agent remains Degraded",
              {log::field("agent_instance_id", agent_instance_id), log::field("reason", reason)});
    co_return RetryOutcome{RetryOutcome::Kind::StillDegraded, agent_instance_id, std::move(reason)};
  }
  auto pushed = co_await tqs_->set_mint_policy(
      vesk_trust::mint_policy_from_decision(st.record.agent_instance_id, *decision, std::nullopt));
  if (!pushed) {
    std::string reason = "TQS policy push failed: " + pushed.error().message();
    log::warn(kTarget, "retry_mint_policy_push failed — agent remains Degraded",
              {log::field("agent_instance_id", agent_instance_id), log::field("reason", reason)});
    co_return RetryOutcome{RetryOutcome::Kind::StillDegraded, agent_instance_id, std::move(reason)};
  }
  log::info(kTarget, "retry_mint_policy_push succeeded — Degraded → Registered",
            {log::field("agent_instance_id", agent_instance_id)});
  shared_->state = AgentState::registered(st.record);
  co_return RetryOutcome{RetryOutcome::Kind::Pushed, agent_instance_id, {}};
}

std::expected<std::string, brelk::Error> AgentStatus::to_json() const {
  static constexpr const char* kNames[] = {"unregistered", "registered", "degraded", "revoked"};
  std::string out = "{\"status\":\"";
  out += kNames[static_cast<int>(state.kind)];
  out += '"';
  if (state.kind != AgentState::Kind::Unregistered) {
    auto record = state.record.to_json();
    if (!record) return std::unexpected(record.error());
    out += ",\"record\":" + *record;
    if (state.kind != AgentState::Kind::Registered) {
      out += ",\"reason\":";
      vesk_json::write_escaped_string(out, state.reason);
    }
  }
  return out + "}";
}

}  // namespace vesk_auth::agent_service

namespace vesk_auth::sdk_enroll {

struct SdkService::Shared {
  brelk::async::RwLock lock;
  SdkEnrollmentState state;
};

SdkService::SdkService(std::shared_ptr<vesk_keystore::KeyStore> keystore)
    : keystore_(std::move(keystore)), shared_(std::make_shared<Shared>()) {}

boost::asio::awaitable<SdkEnrollmentState> SdkService::sdk_status() const {
  auto guard = co_await shared_->lock.read();
  co_return shared_->state;
}

}  // namespace vesk_auth::sdk_enroll
