#include "auth_bin/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>

#include "as_client/metadata.hpp"
#include "as_client/relay.hpp"
#include "auth/agent_service.hpp"
#include "auth/channel.hpp"
#include "auth/mandate.hpp"
#include "auth/rs_allowlist.hpp"
#include "auth/settings.hpp"
#include "auth_bin/control_socket.hpp"
#include "auth_bin/eib_handoff.hpp"
#include "cedar/engine.hpp"
#include "cedar/entity_store.hpp"
#include "common/async_daemon.hpp"
#include "common/async_flag.hpp"
#include "common/async_runtime.hpp"
#include "common/async_select.hpp"
#include "common/async_sleep.hpp"
#include "common/async_task_group.hpp"
#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/env_snapshot.hpp"
#include "common/hex_text.hpp"
#include "common/log.hpp"
#include "common/parse_int.hpp"
#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "ipc/supervisor_link.hpp"
#include "policy_caa/bundle.hpp"
#include "proc_hardening/env.hpp"
#include "proc_hardening/harden.hpp"
#include "proc_hardening/socket.hpp"
#include "trust/mint_policy.hpp"
#include "trust/policy_decision.hpp"

namespace vesk_auth_bin::runtime {

namespace asio = boost::asio;
namespace log = brelk::log;
namespace sup = vesk_ipc::messages::supervisor;
namespace mp = vesk_auth::metadata_persistence;
using vesk_auth::agent_service::AgentService;
using vesk_auth::agent_service::AgentState;
using vesk_auth::channel::AgentRecord;
using vesk_keystore::KeyPurpose;
using vesk_keystore::KeyStoreError;
using vesk_ipc::supervisor_link::LinkEnd;
using vesk_ipc::supervisor_link::SupervisorLink;

namespace {

constexpr std::string_view kTarget = "vesk_auth_bin::runtime";
constexpr std::uint8_t kRefused = 1;

std::string env_text(std::string_view name) { return brelk::env::read_utf8(name).value_or(std::string()); }

std::uint8_t refuse(std::string_view message, std::vector<log::Field> fields = {}) {
  log::error(kTarget, message, std::move(fields));
  return kRefused;
}
std::uint8_t refuse_audit(std::string_view message) {
  log::error(log::kAuditTarget, message);
  return kRefused;
}

}  // namespace

asio::awaitable<EngineChoice> choose_policy_engine(bool registration, bool production) {
  const auto bundle_path = brelk::env::read_raw(brelk::vars::VESK_POLICY_BUNDLE_PATH);
  auto dev_switch = [](EngineChoice& out) -> std::optional<bool> {
    auto on = vesk_proc_hardening::dev_opt_out(brelk::vars::VESK_DEV_NO_POLICY);
    if (!on) {
      log::error(log::kAuditTarget, on.error().message());
      out.refusal = on.error().message();
      return std::nullopt;
    }
    return *on;
  };
  EngineChoice out;
  if (!bundle_path) {
    // Read before registration is looked at: the switch set under production
    // mode refuses start-up even where it would change nothing.
    auto dev = dev_switch(out);
    if (!dev) co_return out;
    if (!registration) co_return out;
    if (*dev) {
      log::warn(kTarget, "VESK_DEV_NO_POLICY=1: stub policy mode ACTIVE (NOT FOR PRODUCTION). All registrations will "
                         "be permitted with default TrustLevel::Enrolled.");
      co_return out;
    }
    out.refusal = "VESK_POLICY_BUNDLE_PATH is not set. Registration-enabled authenticators require a signed policy "
                  "bundle in production. To start in dev mode without a bundle, set VESK_DEV_NO_POLICY=1.";
    log::error(kTarget, *out.refusal);
    co_return out;
  }
  const std::filesystem::path path(*bundle_path);
  const std::string key_hex = brelk::env::read_raw(brelk::vars::VESK_POLICY_VERIFY_KEY_HEX).value_or(std::string());
  namespace pb = vesk_policy_caa::bundle;
  std::optional<std::expected<pb::PolicyBundle, pb::BundleError>> loaded;
  if (key_hex.empty()) {
    if (!registration && production) {
      // Production takes no decision from a bundle nobody signed, even one
      // only recovery would consult.
      out.refusal = "VESK_POLICY_VERIFY_KEY_HEX is required in production (VESK_PRODUCTION_MODE=1): unsigned policy "
                    "bundles are not allowed in production. Sign the bundle (policy-bundle --signing-key-file) and set "
                    "VESK_POLICY_VERIFY_KEY_HEX to its verify key.";
      log::error(kTarget, *out.refusal);
      co_return out;
    }
    if (!registration) {
      log::warn(kTarget, "loading UNSIGNED policy bundle (no VESK_POLICY_VERIFY_KEY_HEX set)",
                {log::field("path", path.string())});
    } else {
      auto dev = dev_switch(out);
      if (!dev) co_return out;
      if (!*dev) {
        out.refusal = "VESK_POLICY_VERIFY_KEY_HEX is required when registration is enabled (VESK_AS_URL is set). "
                      "Unsigned policy bundles are not allowed in production. Set VESK_DEV_NO_POLICY=1 to override "
                      "for development.";
        log::error(kTarget, *out.refusal);
        co_return out;
      }
      log::warn(kTarget, "VESK_DEV_NO_POLICY=1: loading UNSIGNED policy bundle (NOT FOR PRODUCTION)",
                {log::field("path", path.string())});
    }
    loaded = pb::load_unsigned_bundle(path);
  } else {
    std::array<std::uint8_t, 32> raw{};
    if (!brelk::hex_text_decode_into(key_hex, raw)) {
      out.refusal = "VESK_POLICY_VERIFY_KEY_HEX must be 64 hex chars (32 bytes)";
      log::error(kTarget, *out.refusal);
      co_return out;
    }
    // The identity decodes as a point, but no signature verifies under it:
    // every signed bundle would fail later with a misleading text.
    auto key = qk_crypto_signcrypt::ristretto::Point::decode(raw);
    if (!key || key->is_identity()) {
      out.refusal = "VESK_POLICY_VERIFY_KEY_HEX is not a valid Ristretto255 point";
      log::error(kTarget, *out.refusal);
      co_return out;
    }
    log::info(kTarget, "loading SIGNED policy bundle", {log::field("path", path.string())});
    loaded = pb::load_signed_bundle(path, *key);
  }
  auto& bundle = *loaded;
  if (!bundle) {
    out.refusal = fmt::format("policy bundle load failed: {}", bundle.error().message());
    log::error(kTarget, *out.refusal);
    co_return out;
  }
  auto store = std::make_shared<vesk_cedar::MemoryEntityStore>();
  for (auto& [name, entity] : bundle->agent_classes) co_await store->insert_agent_class(name, entity);
  const std::size_t classes = bundle->agent_classes.size();
  const std::size_t principals = bundle->principals.size();
  co_await store->replace_principals(std::move(bundle->principals));
  auto engine = vesk_cedar::CedarPolicyEngine::create(bundle->policy_text, store);
  if (!engine) {
    out.refusal = fmt::format("Cedar policy engine construction failed: {}", engine.error().debug());
    log::error(kTarget, *out.refusal);
    co_return out;
  }
  log::info(kTarget, "policy bundle loaded, Cedar engine ACTIVE",
            {log::field("files", static_cast<std::uint64_t>(bundle->manifest.files.size())),
             log::field("source_len", static_cast<std::uint64_t>(bundle->policy_text.size())),
             log::field("classes", static_cast<std::uint64_t>(classes)),
             log::field("principals", static_cast<std::uint64_t>(principals))});
  out.engine = *engine;
  co_return out;
}

namespace {

// What recovery needs from start-up.
struct RecoveryInputs {
  std::string auth_uuid;
  std::string agent_instance_id;
  std::shared_ptr<vesk_keystore::KeyStore> keys;
  std::shared_ptr<vesk_keystore::SecureKeyStore> metadata;
  std::shared_ptr<vesk_auth::channel::TqsIpc> tqs;
  AgentService* service = nullptr;
  // VESK_AGENT_REX3DH_SEED_KEY_ID, trimmed; empty when unset. Registration
  // keys its records by the registered key id, which need not be the UUID.
  std::string seeded_key_id;
  // VESK_RS_ALLOWLIST_VERIFIED and VESK_RS_ALLOWLIST as read at start-up.
  std::optional<std::string> rs_allowlist_verified;
  std::optional<std::string> rs_allowlist_origins;
};

log::Field uuid_field(const RecoveryInputs& in) { return log::field("auth_uuid", in.auth_uuid); }

// The key id of the identity key to resume: the UUID's, else the seeded key
// id's; none (logged) for a fresh agent or a key store that cannot tell.
asio::awaitable<std::optional<std::string>> find_recovered_key(const RecoveryInputs& in) {
  std::string id = in.auth_uuid;
  auto has = co_await in.keys->has_key(id);
  if (!has) {
    log::warn(kTarget, fmt::format("startup recovery: keystore check failed: {}", has.error().message()),
              {uuid_field(in)});
    co_return std::nullopt;
  }
  if (!*has && !in.seeded_key_id.empty() && in.seeded_key_id != id) {
    auto seeded = co_await in.keys->has_key(in.seeded_key_id);
    if (seeded && *seeded) {
      id = in.seeded_key_id;
      log::info(kTarget, "startup recovery: IK_i found under the seeded key id",
                {uuid_field(in), log::field("key_id", id)});
    }
    has = seeded;
  }
  if (!has || !*has) {
    log::info(kTarget, "no persisted IK_i — fresh agent", {uuid_field(in)});
    co_return std::nullopt;
  }
  co_return id;
}

// What recovery found of the agent's policy decision.
struct RecoveredDecision {
  std::optional<vesk_trust::PolicyDecision> decision;
  // None because re-evaluating it would have needed the development stub,
  // which production mode refuses.
  bool stub_refused = false;
};

// The policy decision the agent had: the persisted one, else the policy
// engine's answer for the persisted identity (persisted in its turn); none,
// logged, when neither can be had.
asio::awaitable<RecoveredDecision> recover_policy_decision(const RecoveryInputs& in, const std::string& id) {
  RecoveredDecision out;
  std::optional<vesk_trust::PolicyDecision>& decision = out.decision;
  auto policy_blob = co_await in.metadata->load_key(mp::policy_key_id(id), KeyPurpose::PolicyMetadata);
  if (policy_blob) {
    auto parsed = vesk_trust::read_policy_decision(policy_blob->view());
    policy_blob->clear();
    if (parsed) {
      decision = std::move(*parsed);
      log::info(kTarget, "startup recovery: policy metadata loaded",
                {uuid_field(in), log::field("trust_level", vesk_trust::trust_level_name(decision->trust_level))});
    } else {
      log::warn(kTarget,
                fmt::format("startup recovery: policy metadata load failed: policy deserialization failed: {}",
                            parsed.error().message()),
                {uuid_field(in)});
    }
  } else if (policy_blob.error().kind != KeyStoreError::Kind::NotFound) {
    log::warn(kTarget,
              fmt::format("startup recovery: policy metadata load failed: policy load failed: {}",
                          policy_blob.error().message()),
              {uuid_field(in)});
  } else {
    log::warn(kTarget, "startup recovery: no persisted policy metadata, attempting Cedar re-evaluation", {uuid_field(in)});
    auto identity_blob = co_await in.metadata->load_key(mp::identity_key_id(id), KeyPurpose::IdentityMetadata);
    if (!identity_blob && identity_blob.error().kind == KeyStoreError::Kind::NotFound) {
      log::warn(kTarget, "startup recovery: no identity metadata; no recovery path", {uuid_field(in)});
    } else if (!identity_blob) {
      log::warn(kTarget,
                fmt::format("startup recovery: identity metadata load failed: identity load failed: {}",
                            identity_blob.error().message()),
                {uuid_field(in)});
    } else {
      auto identity = mp::IdentityMetadata::from_json(identity_blob->view());
      identity_blob->clear();
      if (!identity) {
        log::warn(kTarget,
                  fmt::format("startup recovery: identity metadata load failed: identity deserialization failed: {}",
                              identity.error().message()),
                  {uuid_field(in)});
      } else {
        log::info(kTarget, "startup recovery: identity metadata found, re-evaluating Cedar",
                  {uuid_field(in), log::field("agent_class", identity->agent_class)});
        if (in.service->stub_refused()) out.stub_refused = true;
        auto evaluated = co_await in.service->reevaluate_policy(identity->agent_class, identity->subject_user_id);
        if (evaluated) {
          log::info(kTarget, "startup recovery: Cedar re-evaluation succeeded",
                    {uuid_field(in), log::field("trust_level", vesk_trust::trust_level_name(evaluated->trust_level))});
          if (auto json = vesk_trust::write_policy_decision(*evaluated))
            (void)co_await in.metadata->store_key(mp::policy_key_id(id), KeyPurpose::PolicyMetadata,
                                                  brelk::SecretBytes::from_string(*json));
          decision = std::move(*evaluated);
        } else {
          log::warn(kTarget, "startup recovery: Cedar re-evaluation failed",
                    {uuid_field(in), log::field("error", evaluated.error().message())});
        }
      }
    }
  }
  co_return out;
}

// What handing the persisted session context to the TQS again gave: the
// session id, or the reason the agent is left degraded.
struct Rebind {
  std::optional<std::string> reason;
  std::string session_id;
};

asio::awaitable<Rebind> rebind_session(const RecoveryInputs& in, const std::string& id) {
  Rebind out;
  auto ctx_blob = co_await in.metadata->load_key(mp::session_ctx_key_id(id), KeyPurpose::SessionContext);
  if (!ctx_blob && ctx_blob.error().kind == KeyStoreError::Kind::NotFound) {
    log::warn(kTarget, "startup recovery: IK_i found but no session context persisted", {uuid_field(in)});
    out.reason = "no persisted session context";
  } else {
    std::optional<std::string> inner;
    std::optional<vesk_ipc::messages::auth_tqs::SetSessionContext> ctx;
    if (!ctx_blob) {
      inner = "load session context: " + ctx_blob.error().message();
    } else {
      auto decoded = vesk_ipc::messages::auth_tqs::SetSessionContext::decode(ctx_blob->span());
      ctx_blob->clear();
      if (decoded) ctx = std::move(*decoded);
      else inner = "decode session context: " + decoded.error().message();
    }
    if (inner) {
      log::warn(kTarget, fmt::format("startup recovery: session context load failed: {}", *inner), {uuid_field(in)});
      out.reason = "session context load: " + *inner;
    } else {
      // Only an agent whose session context is on disk is renewed: revoke
      // deletes it, so a revoked agent stays unrenewed after a restart.
      co_await in.service->registered_key_id()->set(id);
      if (id == in.seeded_key_id)
        log::info(kTarget, "§7.6.1: seeded renewal cell from VESK_AGENT_REX3DH_SEED_KEY_ID (autonomous post-restart "
                           "renewal of the enrolled IK_i)",
                  {log::field("key_id", id)});
      log::info(kTarget, "startup recovery: session context loaded, rebinding to TQS",
                {uuid_field(in), log::field("session_id", ctx->session_id)});
      auto sent = co_await in.tqs->send_session_context(*ctx);
      if (sent) {
        log::info(kTarget, "startup recovery: session context re-sent to TQS",
                  {uuid_field(in), log::field("session_id", ctx->session_id)});
        out.session_id = ctx->session_id;
      } else {
        log::warn(kTarget, fmt::format("startup recovery: session context rebind failed: {}", sent.error().message()),
                  {uuid_field(in)});
        out.reason = "TQS rebind failed: " + sent.error().message();
      }
    }
  }
  co_return out;
}

// The state recovery leaves the agent in: Degraded with the reason, or,
// with a policy decision, Registered once the destination policy and then
// the mint policy reach the TQS.
asio::awaitable<void> settle_recovered_state(const RecoveryInputs& in, AgentRecord record,
                                             const RecoveredDecision& recovered, Rebind rebind,
                                             const std::string& fingerprint) {
  const std::optional<vesk_trust::PolicyDecision>& decision = recovered.decision;
  if (rebind.reason) {
    log::info(kTarget, "startup recovery: AgentState→Degraded",
              {uuid_field(in), log::field("ik_fingerprint", fingerprint), log::field("reason", *rebind.reason)});
    co_await in.service->set_state(AgentState::degraded(std::move(record), std::move(*rebind.reason)));
  } else if (auto refused = decision ? vesk_auth::policy::check_scope_ceiling(decision->scope_ceiling)
                                     : std::expected<void, brelk::Error>();
             decision && !refused) {
    // A decision stored before its ceiling's form was checked: pushed as it
    // stands, a limit its readers take for none would be no limit at all.
    std::string why = "recovered policy decision refused: " + refused.error().message() +
                      "; re-registration required";
    log::warn(kTarget, "startup recovery: AgentState→Degraded (policy metadata refused)",
              {uuid_field(in), log::field("reason", why)});
    co_await in.service->set_state(AgentState::degraded(std::move(record), std::move(why)));
  } else if (decision) {
    record.session_id = rebind.session_id;
    // The destination policy goes before the mint policy, as at
    // registration: the TQS must not mint for destinations it was not told.
    auto allowlist = vesk_auth::agent_service::effective_rs_allowlist({}, in.rs_allowlist_verified,
                                                                      in.rs_allowlist_origins);
    std::optional<std::string> dest_failure;
    if (!allowlist) {
      dest_failure = allowlist.error().message();
    } else if (auto sent = co_await in.tqs->send_destination_policy(std::move(*allowlist)); !sent) {
      dest_failure = "TQS destination-policy push failed: " + sent.error().message();
    }
    if (dest_failure) {
      log::warn(kTarget, "startup recovery: AgentState→Degraded (destination-policy push failed)",
                {uuid_field(in), log::field("reason", *dest_failure)});
      co_await in.service->set_state(AgentState::degraded(std::move(record), std::move(*dest_failure)));
      co_return;
    }
    auto pushed = co_await in.tqs->set_mint_policy(
        vesk_trust::mint_policy_from_decision(in.agent_instance_id, *decision, std::nullopt));
    if (pushed) {
      log::info(kTarget, "startup recovery: MintPolicy pushed, AgentState→Registered",
                {uuid_field(in), log::field("ik_fingerprint", fingerprint)});
      co_await in.service->set_state(AgentState::registered(std::move(record)));
    } else {
      std::string why = "recovery MintPolicy push failed: " + pushed.error().message();
      log::warn(kTarget, "startup recovery: AgentState→Degraded (MintPolicy push failed)",
                {uuid_field(in), log::field("reason", why)});
      co_await in.service->set_state(AgentState::degraded(std::move(record), std::move(why)));
    }
  } else if (recovered.stub_refused) {
    // Without an engine the decision would be the development stub's
    // (permit, no ceiling, no approval), which production never uses.
    std::string why = "policy metadata missing at recovery, and no policy engine is configured to re-evaluate it: "
                      "production mode (VESK_PRODUCTION_MODE) never takes a decision from the development stub; "
                      "re-registration required";
    log::warn(kTarget, "startup recovery: AgentState→Degraded (no policy metadata)",
              {uuid_field(in), log::field("ik_fingerprint", fingerprint), log::field("reason", why)});
    co_await in.service->set_state(AgentState::degraded(std::move(record), std::move(why)));
  } else {
    log::warn(kTarget, "startup recovery: AgentState→Degraded (no policy metadata)",
              {uuid_field(in), log::field("ik_fingerprint", fingerprint)});
    co_await in.service->set_state(
        AgentState::degraded(std::move(record), "policy metadata missing at recovery; re-registration required"));
  }
}

// Resumes the agent served before a restart; never refuses start-up.
asio::awaitable<void> recover(const RecoveryInputs& in) {
  auto found = co_await find_recovered_key(in);
  if (!found) co_return;
  const std::string id = std::move(*found);
  auto ik = co_await in.keys->load_ik_public(id);
  if (!ik) {
    log::warn(kTarget,
              fmt::format("startup recovery: IK_i load failed (will require re-registration): {}", ik.error().message()),
              {uuid_field(in)});
    co_return;
  }
  const auto digest = brelk::sha256(std::span<const std::uint8_t>(ik->compress()));
  const std::string fingerprint = brelk::codec::hex_encode(std::span<const std::uint8_t>(digest));

  const auto recovered = co_await recover_policy_decision(in, id);

  AgentRecord record;
  record.agent_instance_id = in.agent_instance_id;
  record.client_id = id;
  record.ik_fingerprint = fingerprint;
  if (recovered.decision) {
    record.trust_level = recovered.decision->trust_level;
    record.scope_ceiling = recovered.decision->scope_ceiling;
  }

  auto rebind = co_await rebind_session(in, id);
  co_await settle_recovered_state(in, std::move(record), recovered, std::move(rebind), fingerprint);
}

std::optional<sup::SupervisorResponse> handle_supervisor_request(const sup::SupervisorRequest& request,
                                                                 std::chrono::steady_clock::time_point start) {
  return std::visit(
      [&](const auto& r) -> std::optional<sup::SupervisorResponse> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, sup::StatusQuery>) {
          return vesk_ipc::supervisor_link::status_report(start);
        } else if constexpr (std::is_same_v<T, sup::Shutdown>) {
          log::info(kTarget, "shutdown requested", {log::field("grace_period_ms", r.grace_period_ms)});
          return sup::SupervisorResponse{sup::Acknowledged{}};
        } else if constexpr (std::is_same_v<T, sup::Restart>) {
          log::info(kTarget, "restart requested (treating as shutdown)");
          return sup::SupervisorResponse{sup::Acknowledged{}};
        } else if constexpr (std::is_same_v<T, sup::BeginAuth>) {
          log::warn(kTarget, "BeginAuth received — this transport is obsolete. Use the control socket RegisterAgent "
                             "request instead.");
          return sup::SupervisorResponse{sup::ErrorReply{"BeginAuth is obsolete; use control socket RegisterAgent"}};
        } else {
          log::debug(kTarget, "ignoring operational command not relevant to auth binary");
          return std::nullopt;
        }
      },
      request.value);
}

// A development stand-in for a person: every well-formed request is
// approved at once.
asio::awaitable<void> run_ciba_autoapprove_loop(std::shared_ptr<vesk_auth::channel::TqsIpc> tqs) {
  for (;;) {
    auto req = co_await tqs->recv_ciba_request();
    if (!req) {
      log::debug(kTarget, "CIBA receive error (will retry): " + req.error().message());
      co_await brelk::async::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    auto approval = vesk_auth_bin::control_socket::approval_for(*req);
    if (!approval) {
      log::warn(log::kAuditTarget,
                "CibaRequest carried a non-32-byte-hex approval_context_digest — not approving (no malformed approval "
                "emitted).",
                {log::field("event", "auth.ciba.autoapprove_bad_digest"), log::field("pending_id", req->pending_id)});
      continue;
    }
    auto sent = co_await tqs->send_ciba_approval(std::move(*approval));
    if (sent)
      log::warn(log::kAuditTarget, "CIBA request AUTO-APPROVED (P4 stub) — CibaApproval sent.",
                {log::field("event", "auth.ciba.autoapproved"), log::field("pending_id", req->pending_id),
                 log::field("agent_instance_id", req->agent_instance_id), log::field("action", req->action)});
    else
      log::warn(log::kAuditTarget, "CibaApproval send failed: " + sent.error().message(),
                {log::field("event", "auth.ciba.autoapprove_send_failed"), log::field("pending_id", req->pending_id)});
  }
}

// Parks the latest request for a person's decision over the control socket.
asio::awaitable<void> run_ciba_manual_relay_loop(vesk_auth_bin::control_socket::CibaRelayHandle relay) {
  for (;;) {
    auto req = co_await relay.tqs->recv_ciba_request();
    if (!req) {
      log::debug(kTarget, "CIBA receive error (will retry): " + req.error().message());
      co_await brelk::async::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    auto guard = co_await relay.slot->lock.lock();
    if (relay.slot->held)
      log::warn(log::kAuditTarget,
                "a new CIBA request arrived while a previous one was still awaiting a human decision — replacing "
                "(last-request-wins); the previous hold ages out at the JIT's own TTL.",
                {log::field("event", "auth.ciba.manual_pending_replaced"),
                 log::field("previous_pending_id", relay.slot->held->pending_id),
                 log::field("new_pending_id", req->pending_id)});
    log::warn(log::kAuditTarget, "CIBA request awaiting a human decision via the Manager (VESK_CIBA_MANUAL_RELAY).",
              {log::field("event", "auth.ciba.manual_pending"), log::field("pending_id", req->pending_id),
               log::field("agent_instance_id", req->agent_instance_id), log::field("action", req->action),
               log::field("resource", req->resource)});
    relay.slot->held = std::move(*req);
  }
}

// Who this authenticator serves, from the supervisor's settings.
struct AgentIdentity {
  std::string agent_class;
  std::string org_id;
  std::string agent_instance_id;
  std::string auth_uuid;
};

// The four identity settings, all required; none (refused) when one is
// missing.
std::optional<AgentIdentity> read_identity() {
  AgentIdentity id{env_text(brelk::vars::VESK_AGENT_CLASS), env_text(brelk::vars::VESK_ORG_ID), env_text(brelk::vars::VESK_AGENT_INSTANCE_ID),
                   env_text(brelk::vars::VESK_AUTH_UUID)};
  if (id.agent_class.empty() || id.org_id.empty() || id.agent_instance_id.empty() || id.auth_uuid.empty()) {
    refuse("missing required identity env vars — per-agent Authenticator requires VESK_AGENT_CLASS, "
           "VESK_ORG_ID, VESK_AGENT_INSTANCE_ID, VESK_AUTH_UUID",
           {log::field("agent_class_set", !id.agent_class.empty()), log::field("org_id_set", !id.org_id.empty()),
            log::field("agent_instance_id_set", !id.agent_instance_id.empty()),
            log::field("auth_uuid_set", !id.auth_uuid.empty())});
    return std::nullopt;
  }
  log::info(kTarget, "per-agent identity loaded",
            {log::field("agent_class", id.agent_class), log::field("org_id", id.org_id),
             log::field("agent_instance_id", id.agent_instance_id), log::field("auth_uuid", id.auth_uuid)});
  return id;
}

// The IK_sp pins: required with registration, else the zeroed sentinel when
// unset; none (refused) for a malformed list or a missing required one.
std::optional<std::vector<Pin>> read_pins(bool registration_enabled) {
  auto pins_read = parse_pinned_ik_sp_env(brelk::vars::VESK_PINNED_IK_SP_HEX);
  if (!pins_read) {
    refuse(fmt::format("VESK_PINNED_IK_SP_HEX: {}", pins_read.error().message()));
    return std::nullopt;
  }
  std::vector<Pin> pins;
  if (*pins_read) {
    pins = std::move(**pins_read);
    log::info(kTarget,
              "IK_sp pin set loaded (current expected pin at index 0; trailing entries are previous pins per "
              "Open-5-followup-B)",
              {log::field("pin_count", static_cast<std::uint64_t>(pins.size()))});
  } else if (registration_enabled) {
    refuse("VESK_PINNED_IK_SP_HEX is required when registration is enabled (VESK_AS_URL is set)");
    return std::nullopt;
  } else {
    log::info(kTarget, "VESK_PINNED_IK_SP_HEX not set; using zeroed sentinel (non-registration mode — SPK_sig "
                       "verification path is unreachable)");
    pins.push_back(Pin{});
  }
  return pins;
}

// The key store the settings ask for: its mode, its directory and whether
// the non-durable development mode holds (never in production).
struct KeyStoreChoice {
  std::string mode;
  std::optional<std::filesystem::path> dir;
  bool dev_mode = false;
};

// None (refused) for a memory store under registration without the
// development opt-in: the identity key would not survive a restart.
std::optional<KeyStoreChoice> choose_key_store(bool production, bool registration_enabled) {
  KeyStoreChoice c;
  c.mode = brelk::env::read_utf8(brelk::vars::VESK_KEYSTORE_MODE).value_or(std::string("memory"));
  if (auto raw = brelk::env::read_raw(brelk::vars::VESK_KEYSTORE_DIR)) c.dir = std::filesystem::path(*raw);
  c.dev_mode = keystore_dev_mode_requested();
  if (c.dev_mode && production) {
    log::warn(kTarget, "VESK_KEYSTORE_DEV_MODE=true IGNORED: VESK_PRODUCTION_MODE forbids non-durable keystore "
                       "overrides (B2). Durable file mode with a persistent UAK is required.");
    c.dev_mode = false;
  }
  if (c.mode == "memory" && registration_enabled) {
    if (!c.dev_mode) {
      refuse("Registration is enabled (VESK_AS_URL is set) but VESK_KEYSTORE_MODE=memory. Memory keystore is "
             "non-durable — IK_i will not survive restart. Set VESK_KEYSTORE_MODE=file for production. For "
             "test/dev, set VESK_KEYSTORE_DEV_MODE=true to opt into non-durable mode.");
      return std::nullopt;
    }
    log::warn(kTarget, "VESK_KEYSTORE_DEV_MODE=true: using non-durable memory keystore with registration enabled. "
                       "IK_i will NOT survive restart. This is acceptable for testing only.");
  }
  return c;
}

// VESK_AGENT_REX3DH_SEED_KEY_ID, trimmed (empty when unset); a key id the
// key store does not hold is kept, with a warning.
asio::awaitable<std::string> read_seeded_key_id(vesk_keystore::KeyStore& keys) {
  std::string seeded_key_id;
  if (auto seed = brelk::env::read_utf8(brelk::vars::VESK_AGENT_REX3DH_SEED_KEY_ID)) {
    seeded_key_id = std::string(brelk::env::trim_whitespace(*seed));
    if (!seeded_key_id.empty()) {
      auto has = co_await keys.has_key(seeded_key_id);
      if (!has || !*has)
        log::warn(kTarget, "VESK_AGENT_REX3DH_SEED_KEY_ID set but no such key in the keystore; ignoring",
                  {log::field("key_id", seeded_key_id)});
    }
  }
  co_return seeded_key_id;
}

// The daemon's views of its key store, each opened on its own: the SDK
// enrollment service's, the registration's keys and the metadata blobs.
struct KeyStores {
  RuntimeKeyStore sdk;
  std::shared_ptr<vesk_auth::sdk_enroll::SdkService> sdk_service;
  RuntimeKeyStore registration;
  RuntimeKeyStore metadata;
};

// Opens the views in that order (none, refused, when one fails), logging the
// SDK enrollment service's state once its view is open.
asio::awaitable<std::optional<KeyStores>> open_key_stores(const KeyStoreChoice& choice, const std::string& auth_uuid,
                                                          const vesk_auth::config::AuthConfig& config) {
  const auto mode_field = [&] { return log::field("mode", choice.mode); };
  KeyStores out;
  auto sdk_store = initialize_keystore(choice.mode, auth_uuid, choice.dev_mode, choice.dir);
  if (!sdk_store) {
    refuse(fmt::format("failed to initialize keystore: {}", sdk_store.error().message()), {mode_field()});
    co_return std::nullopt;
  }
  log::info(kTarget, "keystore initialized", {mode_field()});
  out.sdk = std::move(*sdk_store);
  out.sdk_service = std::make_shared<vesk_auth::sdk_enroll::SdkService>(out.sdk.keys);
  {
    auto st = co_await out.sdk_service->sdk_status();
    log::info(kTarget, "sdk enrollment service initialized",
              {log::field("enrolled", st.enrolled.has_value()), log::field("channel_healthy", st.channel_healthy),
               log::field("tqs_socket", config.tqs_socket), log::field("admin_bind", config.admin_bind),
               log::field("bootstrap_audience", config.default_audience.value_or(std::string()))});
  }
  auto reg_store = initialize_keystore(choice.mode, auth_uuid, choice.dev_mode, choice.dir);
  if (!reg_store) {
    refuse(fmt::format("registration keystore init failed: {}", reg_store.error().message()), {mode_field()});
    co_return std::nullopt;
  }
  out.registration = std::move(*reg_store);
  auto meta_store = initialize_keystore(choice.mode, auth_uuid, choice.dev_mode, choice.dir);
  if (!meta_store) {
    refuse(fmt::format("metadata store init failed: {}", meta_store.error().message()), {mode_field()});
    co_return std::nullopt;
  }
  out.metadata = std::move(*meta_store);
  co_return out;
}

// The control socket, served in `tasks` with the connections it accepts.
void spawn_control_socket(brelk::async::TaskGroup& tasks,
                          std::shared_ptr<const vesk_auth_bin::control_socket::ControlContext> control) {
  tasks.spawn([](std::shared_ptr<const vesk_auth_bin::control_socket::ControlContext> ctx,
                 brelk::async::TaskGroup& group) -> asio::awaitable<void> {
    co_await vesk_auth_bin::control_socket::run_control_socket(std::move(ctx), group);
  }(std::move(control), tasks));
}

// The CIBA stand-in the settings ask for: every request approved at once
// (VESK_CIBA_AUTOAPPROVE), or held for a person's decision relayed through
// the control socket (VESK_CIBA_MANUAL_RELAY); neither without the master
// gate. False when neither runs, so nothing will ever receive an event.
bool start_ciba_loop(brelk::async::TaskGroup& tasks, const std::shared_ptr<vesk_auth::channel::TqsIpc>& tqs,
                     bool autoapprove, const std::optional<vesk_auth_bin::control_socket::CibaRelayHandle>& relay) {
  if (ciba_master_gate_on() && autoapprove) {
    log::warn(log::kAuditTarget,
              "VESK_CIBA_AUTOAPPROVE set — CIBA requests will be AUTO-APPROVED (P4 stub; dev/test only, NOT a human "
              "approval).",
              {log::field("event", "auth.ciba.autoapprove_enabled")});
    tasks.spawn(run_ciba_autoapprove_loop(tqs));
    return true;
  }
  if (relay) {
    log::warn(log::kAuditTarget,
              "VESK_CIBA_MANUAL_RELAY set — CIBA requests will be held for a human decision relayed through the "
              "Manager's control socket.",
              {log::field("event", "auth.ciba.manual_relay_enabled")});
    tasks.spawn(run_ciba_manual_relay_loop(*relay));
    return true;
  }
  return false;
}

// The EIB's state key, handed over when VESK_AUTH_EIB_SOCK names the EIB
// and a master key source is set; skipped with a warning otherwise.
void start_eib_handoff(brelk::async::TaskGroup& tasks, const std::string& auth_uuid) {
  const std::string eib_sock = brelk::env::read_utf8(brelk::vars::VESK_AUTH_EIB_SOCK).value_or(std::string());
  if (eib_sock.empty()) {
    log::debug(kTarget, "VESK_AUTH_EIB_SOCK not set — EIB integration OFF; Authenticator boots as pre-§45");
    return;
  }
  auto master = local_eib_master_key();
  auto uuid = brelk::Uuid::parse(auth_uuid);
  if (!master) {
    log::warn(kTarget,
              "VESK_AUTH_EIB_SOCK set but no master_key source — set VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX (local/demo) "
              "or run the unseal-orchestrator bridge (orchestrator mode). EIB state-key handoff skipped; the EIB "
              "will time out.",
              {log::field("eib_sock", eib_sock)});
  } else if (!uuid) {
    log::error(kTarget, "VESK_AUTH_EIB_SOCK set but VESK_AUTH_UUID is not a valid UUID (" + uuid.error().message() +
                            "); EIB state-key handoff skipped");
  } else {
    tasks.spawn(vesk_auth_bin::eib_handoff::run_handoff(eib_sock, uuid->bytes, std::move(*master)));
  }
}

// The kit's grace for work begun with an outside party at a stop.
constexpr auto kRenewalFinishGrace = brelk::async::ShutdownFlag::kStopFinishGrace;

// At the stop, after the loop has been cancelled: a renewal the server had
// already answered is awaited until it is stored and handed over, for at
// most kRenewalFinishGrace; one that takes longer (a TQS that does not
// answer) is cut off, its session stored already.
asio::awaitable<void> finish_answered_renewal(brelk::async::TaskGroup& finishing) {
  if (finishing.size() == 0) co_return;
  log::info(kTarget, "a renewal the authorization server has answered finishes before the stop");
  // Converted outside the co_await: g++ 12 mishandles a converted temporary
  // in an awaited call.
  constexpr std::chrono::steady_clock::duration grace = kRenewalFinishGrace;
  const bool finished = co_await finishing.finish_within(grace);
  if (finished) co_return;
  log::warn(kTarget, "the answered renewal did not finish within the stop's grace; stopping without its hand-over",
            {log::field("grace_ms", static_cast<std::uint64_t>(kRenewalFinishGrace.count()))});
}

// The §7.6.1 renewal loop, when VESK_AGENT_REX3DH_KID names the key id it
// renews under; a setting it cannot use leaves renewal off for this run.
void start_renewal_loop(brelk::async::TaskGroup& tasks, brelk::async::TaskGroup& finishing, RenewalInputs in) {
  in.rex3dh_kid = brelk::env::read_utf8(brelk::vars::VESK_AGENT_REX3DH_KID).value_or(std::string());
  if (brelk::env::trim_whitespace(in.rex3dh_kid).empty()) {
    log::info(kTarget, "VESK_AGENT_REX3DH_KID not set — §7.6.1 autonomous renewal loop OFF (dev-safe)");
    return;
  }
  auto renewal = build_renewal_loop_config(std::move(in));
  if (!renewal) {
    log::warn(kTarget,
              fmt::format("§7.6.1 renewal loop NOT started: {}; renewal disabled this run", renewal.error().message()));
    return;
  }
  renewal->finishing = &finishing;
  vesk_auth::renewal_loop::spawn_renewal_loop(tasks, std::move(*renewal));
  log::info(kTarget, "§7.6.1 renewal loop spawned (VESK_AGENT_REX3DH_KID + VESK_AS_URL set)");
}

// Answers the supervisor until the link ends or shutdown is asked for, then
// logs why it ended at the level its cause deserves.
asio::awaitable<void> serve_supervisor(SupervisorLink& link, const brelk::async::ShutdownFlag& shutdown,
                                       std::chrono::steady_clock::time_point start) {
  vesk_ipc::supervisor_link::LinkHooks hooks;
  hooks.invalid = [](const vesk_ipc::supervisor_link::Invalid& bad) {
    log::warn(kTarget, fmt::format("invalid supervisor message: {}", bad.error.message()));
  };
  hooks.unexpected_response = [] { log::warn(kTarget, "unexpected response on supervisor channel"); };
  const LinkEnd end = co_await link.run(
      [start](const sup::SupervisorRequest& r) { return handle_supervisor_request(r, start); }, shutdown, hooks);
  switch (end.reason) {
    case LinkEnd::Reason::Closed: log::info(kTarget, "supervisor connection closed"); break;
    case LinkEnd::Reason::ReadError:
      log::error(kTarget, fmt::format("supervisor read error: {}", end.error ? end.error->message() : std::string()));
      break;
    case LinkEnd::Reason::WriteError:
      log::error(kTarget, fmt::format("failed to send response: {}", end.error ? end.error->message() : std::string()));
      break;
    case LinkEnd::Reason::Shutdown:
      log::info(kTarget, "shutdown signal received; initiating graceful shutdown");
      break;
    case LinkEnd::Reason::Acknowledged: break;
  }
}

asio::awaitable<std::uint8_t> run_inner(std::vector<std::string>) {
  // The libraries' settings come from this one reading of the environment,
  // dropped (and wiped) once they are built.
  auto settings = brelk::env::Snapshot::capture();
  log::init(log::Output::Stdout, settings.raw(log::kFilterVariable), "info");
  log::info(kTarget, "vesk-auth starting (version 0.10.49)");
  const auto as_relay_socket = vesk_auth::as_relay_client::relay_socket(settings);

  const auto identity = read_identity();
  if (!identity) co_return kRefused;
  const std::string& org_id = identity->org_id;
  const std::string& agent_instance_id = identity->agent_instance_id;
  const std::string& auth_uuid = identity->auth_uuid;
  const auto start = std::chrono::steady_clock::now();

  auto production = vesk_proc_hardening::production_mode_from_env();
  if (!production) co_return refuse(production.error().message());
  log::info(kTarget, "VESK_PRODUCTION_MODE parsed (strict)", {log::field("production_mode", *production)});
  auto enforced = vesk_proc_hardening::hardening_enforced();
  if (!enforced) co_return refuse(enforced.error().message());
  if (auto hardened = vesk_proc_hardening::harden_startup("authenticator", *enforced); !hardened)
    co_return refuse_audit(fmt::format("startup hardening failed: {}", hardened.error().message()));

  const std::string as_url = brelk::env::read_utf8(brelk::vars::VESK_AS_URL).value_or(std::string());
  const bool registration_enabled = !as_url.empty();
  if (registration_enabled) {
    if (auto ok = validate_as_url_transport(as_url, *production); !ok)
      co_return refuse(fmt::format("VESK_AS_URL transport rejected: {}", ok.error().message()));
    log::info(kTarget, "AS endpoint configured — auto-initiation available", {log::field("auth_server_url", as_url)});
  }
  vesk_as_client::ASClient as_client;

  auto pins_read = read_pins(registration_enabled);
  if (!pins_read) co_return kRefused;
  const std::vector<Pin> pins = std::move(*pins_read);

  const std::string admin_url = brelk::env::read_utf8(brelk::vars::VESK_AUTH_ADMIN_AUTH_URL).value_or(std::string());
  if (registration_enabled && admin_url.empty())
    co_return refuse("VESK_AS_URL is set but VESK_AUTH_ADMIN_AUTH_URL is not. Production registrations require an "
                     "admin Authenticator for org_token issuance.");
  if (!admin_url.empty())
    log::info(kTarget, "admin Authenticator configured for org_token issuance",
              {log::field("admin_authenticator_url", admin_url)});

  auto config = vesk_auth::config::AuthConfig::from(settings);
  if (!config) co_return refuse(config.error().message());
  // Set but not UTF-8 is refused: read as unset, the signed allowlist
  // would give way to the unsigned VESK_RS_ALLOWLIST origins.
  auto rs_allowlist_verified = settings.utf8_or_refuse(brelk::vars::VESK_RS_ALLOWLIST_VERIFIED);
  if (!rs_allowlist_verified) co_return refuse(rs_allowlist_verified.error().message());

  auto supervisor_sock = brelk::env::read_utf8(brelk::vars::VESK_AUTH_SUPERVISOR_SOCK);
  if (!supervisor_sock) co_return refuse("VESK_AUTH_SUPERVISOR_SOCK not set");
  auto link = co_await SupervisorLink::open(*supervisor_sock, vesk_ipc::handshake::IpcRole::Authenticator);
  if (!link) {
    if (link.error().step == SupervisorLink::Step::Connect)
      co_return refuse(fmt::format("failed to connect to supervisor socket: {}", link.error().text));
    co_return refuse(fmt::format("supervisor handshake failed: {}", link.error().text));
  }
  log::info(kTarget, "supervisor handshake complete");

  const auto store_choice = choose_key_store(*production, registration_enabled);
  if (!store_choice) co_return kRefused;
  auto stores = co_await open_key_stores(*store_choice, auth_uuid, *config);
  if (!stores) co_return kRefused;
  const RuntimeKeyStore& reg_store = stores->registration;
  const RuntimeKeyStore& meta_store = stores->metadata;
  // One channel serves every task of the process (registration, recovery,
  // the control socket, the renewal loop): a session handed over on it is
  // the one every later push and mint travels on.
  auto tqs = vesk_auth::channel::UnixTqsIpc::create(config->tqs_socket);

  std::optional<vesk_auth::agent_service::RegistrationConfig> registration;
  if (registration_enabled) {
    vesk_auth::agent_service::RegistrationConfig cfg;
    cfg.as_url = as_url;
    cfg.as_relay_socket = as_relay_socket;
    cfg.rs_allowlist_verified = *rs_allowlist_verified;
    cfg.rs_allowlist_origins = settings.utf8(brelk::vars::VESK_RS_ALLOWLIST);
    cfg.pinned_ik_sp = pins;
    cfg.admin_auth_url = admin_url;
    cfg.as_client = as_client;
    cfg.tqs = tqs;
    cfg.keystore = reg_store.keys;
    cfg.secure_store = meta_store.blobs;
    registration = std::move(cfg);
  }

  auto engine = co_await choose_policy_engine(registration_enabled, *production);
  if (engine.refusal) co_return kRefused;

  auto idp = vesk_auth::idp_authn::IdpAuthnConfig::from(settings);
  if (!idp) co_return refuse(fmt::format("VESK_IDP_* configuration invalid: {}", idp.error().message()));
  if (*idp)
    log::info(log::kAuditTarget, "§48.4 Pattern-X idp_binding producer ENABLED (VESK_IDP_* configured)",
              {log::field("event", "auth.idp_authn.enabled")});

  // The seeded key id only tells recovery where else to look; like the
  // UUID's, its renewal cell is written by recovery alone, once it finds a
  // session context, so an agent revoked under the seeded id stays
  // unrenewed after a restart.
  const std::string seeded_key_id = co_await read_seeded_key_id(*reg_store.keys);

  // The keys recovery looks for outlive the registrations that replace
  // them; every other replaced key goes.
  std::vector<std::string> kept_keys{auth_uuid, seeded_key_id};
  auto service = std::make_shared<AgentService>(AgentService(tqs, std::move(registration), engine.engine)
                                                    .with_idp_authn_config(std::move(*idp))
                                                    .with_metadata_store(meta_store.blobs)
                                                    .with_production_mode(*production)
                                                    .with_kept_keys(std::move(kept_keys)));

  // Named: g++ 12 frees a braced temporary passed straight into a coroutine
  // call twice.
  RecoveryInputs recovery{auth_uuid,   agent_instance_id, reg_store.keys, meta_store.blobs,
                          tqs,         service.get(),     seeded_key_id,
                          *rs_allowlist_verified, settings.utf8(brelk::vars::VESK_RS_ALLOWLIST)};
  settings = brelk::env::Snapshot{};
  co_await recover(recovery);

  auto peer_uid = vesk_proc_hardening::require_peer_uid(brelk::vars::VESK_AUTH_CONTROL_PEER_UID, *enforced);
  if (!peer_uid)
    co_return refuse_audit(fmt::format("control-socket peer-UID resolve failed: {}", peer_uid.error().message()));

  auto autoapprove = vesk_proc_hardening::dev_opt_out(brelk::vars::VESK_CIBA_AUTOAPPROVE);
  if (!autoapprove) co_return refuse_audit(autoapprove.error().message());
  std::optional<vesk_auth_bin::control_socket::CibaRelayHandle> relay;
  if (ciba_master_gate_on() && ciba_manual_relay_on())
    relay = vesk_auth_bin::control_socket::CibaRelayHandle{
        std::make_shared<vesk_auth_bin::control_socket::PendingCibaSlot>(), tqs};

  // Every task the daemon starts (the control socket with its connections,
  // the renewal loop) runs in this group, which shutdown cancels before the
  // key stores go.
  auto ex = co_await asio::this_coro::executor;
  brelk::async::TaskGroup tasks(ex);
  // A renewal the authorization server has answered: the server has
  // superseded the previous session, so the stop lets it finish (stored,
  // handed over) within its grace rather than cut it off with the loop.
  brelk::async::TaskGroup finishing(ex);
  // SIGTERM is caught from before the first task starts: once the control
  // socket listens, a SIGTERM always ends the daemon in order.
  brelk::async::ShutdownFlag shutdown;
  auto signals = brelk::async::signal_task(ex, shutdown.writer(), {SIGTERM});
  if (!signals) throw std::runtime_error(signals.error().chain());
  tasks.spawn(std::move(*signals));
  tqs->set_stop_flag(shutdown);

  auto control = std::make_shared<vesk_auth_bin::control_socket::ControlContext>();
  control->socket_path = config->control_socket;
  control->expected_peer_uid = *peer_uid;
  control->agent_instance_id = agent_instance_id;
  control->tqs = tqs;
  control->service = service;
  control->keystore = reg_store.keys;
  control->ciba = relay;
  spawn_control_socket(tasks, std::move(control));

  // Approval requests nobody will receive would otherwise pile up ahead of
  // the replies to mints and renewals.
  if (!start_ciba_loop(tasks, tqs, *autoapprove, relay)) tqs->discard_events();
  start_eib_handoff(tasks, auth_uuid);
  if (registration_enabled) {
    log::info(kTarget, "AS endpoint configured — registrations will be initiated by the local supervisor");
    start_renewal_loop(tasks, finishing,
                       RenewalInputs{as_url, {}, org_id, agent_instance_id, pins, service->registered_key_id(),
                                     reg_store.keys, tqs, meta_store.blobs, as_relay_socket});
  }

  co_await serve_supervisor(*link, shutdown, start);

  log::info(kTarget, "vesk-auth shutting down — zeroizing key material");
  tasks.cancel_all();
  co_await tasks.wait();
  co_await finish_answered_renewal(finishing);
  // The key stores, the agent service and the channel are released as this
  // frame unwinds; each store wipes its key material when dropped.
  co_return 0;
}

}  // namespace

std::expected<vesk_auth::renewal_loop::RenewalLoopConfig, brelk::Error> build_renewal_loop_config(RenewalInputs in) {
  vesk_auth::renewal_loop::RenewalLoopConfig cfg;
  auto kid = brelk::hex_text_decode(brelk::env::trim_whitespace(in.rex3dh_kid));
  if (!kid)
    return std::unexpected(brelk::Error(fmt::format("VESK_AGENT_REX3DH_KID is not valid hex: {}", kid.error().message())));
  if (kid->size() != 16)
    return std::unexpected(brelk::Error(fmt::format("VESK_AGENT_REX3DH_KID must be 16 bytes, got {}", kid->size())));
  std::copy(kid->begin(), kid->end(), cfg.rex3dh_kid.begin());
  auto org = brelk::Uuid::parse(brelk::env::trim_whitespace(in.org_id));
  if (!org) return std::unexpected(brelk::Error(fmt::format("VESK_ORG_ID is not a valid UUID: {}", org.error().message())));
  cfg.org_id = org->bytes;
  const std::string_view provided = brelk::env::trim_whitespace(in.agent_instance_id);
  if (auto instance = brelk::Uuid::parse(provided)) {
    cfg.agent_instance_id = instance->bytes;
  } else {
    const auto minted = brelk::uuid_v4();
    cfg.agent_instance_id = minted.bytes;
    log::info(kTarget,
              "VESK_AGENT_INSTANCE_ID is not a UUID (supervisor passes the agent dir name); minted a fresh UUIDv4 for "
              "the §7.6.1 renewal agent_instance_id (spec-correct: the AS folds the request's value into the renewed "
              "K_session)",
              {log::field("provided", provided), log::field("minted", minted.to_string())});
  }
  if (in.pins.empty()) return std::unexpected(brelk::Error("VESK_PINNED_IK_SP_HEX yielded no pins"));
  cfg.pinned_ik_sp = in.pins.front();
  if (auto raw = brelk::env::read_utf8(brelk::vars::VESK_RENEWAL_INTERVAL_SECS)) {
    const std::string_view text = brelk::env::trim_whitespace(*raw);
    if (!text.empty()) {
      auto secs = brelk::parse_int<std::uint64_t>(text);
      if (!secs)
        return std::unexpected(brelk::Error(fmt::format("VESK_RENEWAL_INTERVAL_SECS is not a u64: {}", secs.error().message())));
      if (*secs == 0) return std::unexpected(brelk::Error("VESK_RENEWAL_INTERVAL_SECS must be > 0"));
      cfg.interval = std::chrono::duration<std::uint64_t>(*secs);
    }
  }
  cfg.auth_server_url = std::move(in.auth_server_url);
  cfg.relay_socket = std::move(in.relay_socket);
  cfg.keystore = std::move(in.keystore);
  cfg.renewal_cell = std::move(in.cell);
  cfg.tqs = std::move(in.tqs);
  cfg.metadata = std::move(in.metadata);
  return cfg;
}

std::expected<std::uint8_t, brelk::Error> run_authenticator(std::vector<std::string> args) {
  // One event-loop thread: the daemon's sockets, its HTTP exchanges and the
  // TQS channel all wait asynchronously, and its locks are never held across
  // a wait, so a second thread would only pass the work between threads.
  return brelk::async::run_daemon({.threads = 1, .one_strand = false}, [&] { return run_inner(std::move(args)); });
}

}  // namespace vesk_auth_bin::runtime
