/*
 * Carries a request that needs a person's approval from its entry in a shared pending table to a
 * token, a refusal or an expiry. An approval is checked against the stored entry, the token is
 * minted from the partial token held there, and the result goes back into the table for a later
 * poll; a denial or the periodic sweep settles the entry without a token. The scope and request
 * helpers also serve the direct mint path, so both paths read scopes and build requests alike.
 * Entries change under the table's mutex, which is taken before the session and cache locks.
 */
#include "tqs_jit/holds.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/async_select.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/sha256.hpp"
#include "crypto_signcrypt/random.hpp"
#include "ipc/framing.hpp"
#include "json/reader.hpp"
#include "tqs_common/clock.hpp"

namespace vesk_tqs_jit::holds {

namespace log = brelk::log;
namespace pt = vesk_tqs_common::partial_token;
namespace fin = vesk_tqs_common::finalize;
namespace as = vesk_ipc::messages::assembler;
using pt::PendingStatus;
using vesk_tqs_common::session::CachedIntent;

namespace {

// Bytes that do not parse give nullopt, which callers treat like a scope that names nothing. A
// parsed value need not be an object, so callers test is_object() before they call find().
std::optional<vesk_json::Value> parse_scope(Bytes scope) {
  auto v = vesk_json::parse_generic(std::string_view(reinterpret_cast<const char*>(scope.data()), scope.size()));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Sets the entry to a terminal status with a reason, dropping any earlier
// resolution.
void settle(PendingEntry& e, PendingStatus status, std::string reason) {
  // The status is written twice because it is read in two places: the approval, denial and sweep
  // code tests the entry's status, while a poll answers from the resolution's. The two must agree.
  e.resolution.reset();
  e.status = status;
  e.resolution = pt::PendingResolution{std::nullopt, std::move(reason), false, status};
}

// The event tag is put in front of the caller's fields, so records of either level start with the
// same key.
void audit(bool warn_level, std::string_view tag, std::string_view message, std::vector<log::Field> fields) {
  fields.insert(fields.begin(), log::field("event", tag));
  if (warn_level) log::warn(log::kAuditTarget, message, std::move(fields));
  else log::info(log::kAuditTarget, message, std::move(fields));
}

void audit_error(std::string_view tag, std::string_view message, std::vector<log::Field> fields) {
  fields.insert(fields.begin(), log::field("event", tag));
  log::error(log::kAuditTarget, message, std::move(fields));
}

std::string status_text(PendingStatus s) { return std::string(vesk_trust::pending_status_name(s)); }

}  // namespace

// Collects names from both members in a fixed order: {"action":"read","actions":["write",3]} gives
// read, write, and the number is skipped. Duplicates are kept. A scope that does not parse or is
// not an object gives an empty list, which the ceiling check refuses and the approval gate holds.
std::vector<std::string> parse_requested_actions(Bytes scope) {
  std::vector<std::string> out;
  auto doc = parse_scope(scope);
  if (!doc || !doc->is_object()) return out;
  for (const char* name : {"action", "actions"}) {
    auto it = doc->find(name);
    if (it == doc->end()) continue;
    if (it->is_string()) {
      out.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& el : *it)
        if (el.is_string()) out.push_back(el.get<std::string>());
    }
  }
  return out;
}

// Reduces a scope to the one tool, action and resource an approval covers, or gives nullopt. A
// one-element action list counts as a plain string: ["read"] gives read, while ["read","write"] is
// refused. Hold creation, key building and resumption all go through here, so they agree on what
// was approved.
std::optional<DigestInputs> extract_ciba_digest_inputs(Bytes scope) {
  auto doc = parse_scope(scope);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto tool = doc->find("tool");
  auto action = doc->find("action");
  auto resource = doc->find("resource");
  if (tool == doc->end() || !tool->is_string()) return std::nullopt;
  if (resource == doc->end() || !resource->is_string()) return std::nullopt;
  if (action == doc->end()) return std::nullopt;
  std::string action_text;
  if (action->is_string()) action_text = action->get<std::string>();
  else if (action->is_array() && action->size() == 1 && (*action)[0].is_string())
    action_text = (*action)[0].get<std::string>();
  else return std::nullopt;
  // The person approves exactly one action: a scope that names any other
  // (an "actions" member beside it) is outside the model.
  const auto named = parse_requested_actions(scope);
  // With {"action":"read","actions":["write"]} two names come back and the scope is refused,
  // though its action member alone would pass. Naming read in both members also counts as two.
  if (named.size() != 1 || named[0] != action_text) return std::nullopt;
  DigestInputs in{tool->get<std::string>(), std::move(action_text), resource->get<std::string>(), std::nullopt};
  // An absent member stays nullopt, distinct from an empty object, and create_hold passes that
  // difference on to the digest computation.
  if (auto c = doc->find("constraints"); c != doc->end()) in.constraints = *c;
  return in;
}

// Ties a cached approval to one session, one agent instance and one tool, action, resource and
// constraints hash; a request that differs in one of these misses the cache and prompts again. The
// key is built here both when an approval is stored and when it is looked up, and the two must
// stay identical.
std::optional<vesk_trust::CibaApprovalKey> build_approval_key(std::uint64_t session_id,
                                                              std::string_view agent_instance_id, Bytes scope) {
  auto in = extract_ciba_digest_inputs(scope);
  if (!in) return std::nullopt;
  // A missing constraints member is hashed as an empty object, so a scope without it and a scope
  // with {} share one key.
  auto hash = vesk_trust::compute_constraints_hash(in->constraints ? *in->constraints : vesk_json::Value::object());
  if (!hash) return std::nullopt;
  vesk_trust::CibaApprovalKey key;
  key.session_id = session_id;
  key.agent_instance_id = std::string(agent_instance_id);
  key.tool = std::move(in->tool);
  key.action = std::move(in->action);
  key.resource = std::move(in->resource);
  key.constraints_hash = *hash;
  return key;
}

// The decoder's error detail is dropped; the approval path turns nullopt into a denial with the
// reason digest_decode_error.
std::optional<std::array<std::uint8_t, 32>> decode_stored_digest(std::string_view text) {
  auto r = vesk_ipc::messages::auth_tqs::decode_lowercase_hex_32(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      "approval_context_digest");
  if (!r) return std::nullopt;
  return *r;
}

// Without a claimed hash the result depends on intent_optional alone, whatever is cached. With
// one, the hash must parse, an intent must be cached for the session, and the two must be equal.
std::expected<void, brelk::Error> revalidate_intent(const std::optional<std::string>& claimed,
                                                   const std::optional<CachedIntent>& cached, bool intent_optional) {
  if (!claimed) {
    if (intent_optional) return {};
    return std::unexpected(brelk::Error("IntentCaptureRequired"));
  }
  // A claim that is present gets the full check even when intent is optional: the option excuses a
  // missing claim, not a wrong one.
  auto parsed = CachedIntent::parse_intent_hash(*claimed);
  if (!parsed) return std::unexpected(brelk::Error("IntentHashMalformed: " + parsed.error().message()));
  if (!cached) return std::unexpected(brelk::Error("IntentClaimedButNotCached"));
  if (*parsed != cached->intent_hash) return std::unexpected(brelk::Error("IntentHashMismatch"));
  // Reached once both hashes are equal, so this catches a cached hash of 32 zero bytes. That value
  // marks an unbound token, and accepting it would make a bound request look unbound.
  if (std::ranges::all_of(*parsed, [](std::uint8_t b) { return b == 0; }))
    return std::unexpected(brelk::Error("IntentHashSentinelCollision: intent hash equals the unbound sentinel"));
  return {};
}

// An absent body is hashed as the empty string, so absent and empty bodies give the same hash and
// the request has a body hash in either case.
std::array<std::uint8_t, 32> request_body_hash(const std::optional<std::vector<std::uint8_t>>& body) {
  if (!body) return brelk::sha256(std::string_view());
  return brelk::sha256(std::span<const std::uint8_t>(*body));
}

// Changes the ASCII letters a to z and nothing else, independent of locale: "pAtch" becomes
// "PATCH", and other bytes stay as they are.
std::string method_upper(std::string_view method) {
  std::string out(method);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The list read, write becomes {"actions":["read","write"]}. An empty list means that no ceiling
// applies, so it gives nullopt and not an object with an empty array, which would read as a
// ceiling that allows nothing.
std::optional<vesk_json::Value> ceiling_snapshot(const std::vector<std::string>& allowed_actions) {
  if (allowed_actions.empty()) return std::nullopt;
  vesk_json::Value actions = vesk_json::Value::array();
  for (const auto& a : allowed_actions) actions.push_back(a);
  vesk_json::Value snap = vesk_json::Value::object();
  snap["actions"] = std::move(actions);
  return snap;
}

// Copies the views and pointers of the fields into a request that owns its data, so their source
// need not outlive this call. A null pointer leaves the member at its default. Ceiling, identity
// binding, approval stamp and token limit are left for the callers to set.
fin::FinalizeRequest base_request(const RequestFields& f, const std::array<std::uint8_t, 16>& nonce) {
  fin::FinalizeRequest r;
  r.requested_scope.assign(reinterpret_cast<const char*>(f.requested_scope.data()), f.requested_scope.size());
  r.target_rs_url = std::string(f.target_rs_url);
  r.method = std::string(f.http_method);
  if (f.claimed_intent_hash) r.claimed_intent_hash = *f.claimed_intent_hash;
  if (f.tool_arguments) r.tool_arguments = *f.tool_arguments;
  if (f.content_type) r.content_type = *f.content_type;
  r.aud_hash = f.aud_hash;
  r.request_nonce = nonce;
  // Must come after tool_arguments is copied, since the hash is taken from the request's own copy.
  r.body_hash = request_body_hash(r.tool_arguments);
  return r;
}

// Moves the token and its response key out of the minted result, then builds the envelope from the
// request. It has to be the same request the token was minted with, because its nonce and body
// hash go out beside the token.
as::TokenDelivery make_delivery(std::uint64_t session_id, pt::Minted minted, const fin::FinalizeRequest& request) {
  as::TokenDelivery d;
  d.session_id = session_id;
  d.token_bytes = std::move(minted.token);
  d.response_key = std::move(minted.response_key);
  d.expected_intent_hash = minted.expected_intent_hash;
  d.pop_proof.assign(minted.pop_proof.begin(), minted.pop_proof.end());
  as::PopV2Envelope env;
  env.request_nonce = request.request_nonce;
  env.body_hash = request.body_hash;
  // Absent and empty arguments both leave tool_args_hash at its default, unlike body_hash, which
  // is filled in either case.
  if (request.tool_arguments && !request.tool_arguments->empty())
    env.tool_args_hash = brelk::sha256(std::span<const std::uint8_t>(*request.tool_arguments));
  env.method_upper = method_upper(request.method);
  env.canonical_url = request.target_rs_url;
  d.pop_envelope = std::move(env);
  return d;
}

// The limit is the payload maximum less the size of everything else in the answer: with a maximum
// of 1000 bytes and an empty answer of 240, 760 remain for the token. The carrier matters because
// a poll result wraps the delivery in fields of its own. URL, method and arguments must be set on
// the request beforehand, as they are part of what is measured.
std::size_t max_token_len(const fin::FinalizeRequest& request, Carrier carrier) {
  // The answer's own fields, measured by its encoder around an empty token.
  auto empty = make_delivery(0, pt::Minted{}, request);
  std::optional<std::size_t> fixed;
  if (carrier == Carrier::Delivery) {
    if (auto encoded = empty.encode()) fixed = encoded->body.size();
  } else {
    as::PollResult carried;
    carried.status = PendingStatus::Approved;
    carried.ready_bundle = std::move(empty);
    if (auto encoded = carried.encode()) fixed = encoded->body.size();
  }
  // An answer that fails to encode, or is too large even without a token, leaves room for zero
  // bytes. The test also keeps the unsigned subtraction below from wrapping.
  if (!fixed || *fixed > vesk_ipc::framing::kMaxPayloadLen) return 0;
  return vesk_ipc::framing::kMaxPayloadLen - *fixed;
}

// Stores an approval so that later requests with the same key can mint without a prompt. A scope
// for which no key can be built is audited and skipped; the token already minted is not affected.
asio::awaitable<void> cache_approval(JitSharedState& st, const PendingEntry& entry,
                                     const vesk_ipc::messages::auth_tqs::CibaApproval& approval) {
  auto key = build_approval_key(entry.session_id, entry.agent_instance_id, entry.requested_scope);
  if (!key) {
    audit(true, "tqs.ciba.cache_key_unbuildable", "could not build approval cache key — approval not cached (re-prompts).",
          {log::field("pending_id", entry.pending_id)});
    co_return;
  }
  auto guard = co_await st.approval_cache->mutex.lock();
  auto& map = st.approval_cache->map;
  auto it = map.find(*key);
  if (it == map.end()) {
    map.emplace(std::move(*key),
                ApprovalCacheEntry::from_approval(approval.approved_digest, approval.approved_at, approval.expires_at));
    co_return;
  }
  // A repeated approval can move the expiry later but never earlier. Digest, confirmation time and
  // mint count stay those of the first approval.
  auto& cached = it->second;
  if (approval.expires_at > cached.expires_at) {
    // However often it is extended, the entry ends at most kCachedApprovalSecs after the first
    // confirmation. If confirmed at 1000 with a window of 300, an approval that runs to 1500 is
    // cut to 1300. The sum is pinned to the largest value when it would overflow, since a wrapped
    // cap would lie in the past.
    const std::uint64_t cap = cached.human_confirmed_at > std::numeric_limits<std::uint64_t>::max() - pt::kCachedApprovalSecs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : cached.human_confirmed_at + pt::kCachedApprovalSecs;
    cached.expires_at = std::min(cap, approval.expires_at);
  }
}

// Runs the checks from cheapest to most final, then mints. An unknown id, a settled hold or a
// wrong agent leaves the table as it was; an expired hold, a digest mismatch or a failed intent
// check settles the entry. Past those, the entry leaves the table and comes back with the outcome,
// unless the session has changed or the scope cannot be read.
asio::awaitable<void> resolve_ciba_approval(JitSharedState& st,
                                            const vesk_ipc::messages::auth_tqs::CibaApproval& approval,
                                            bool require_intent_capture, std::uint64_t now) {
  const auto pid = log::field("pending_id", approval.pending_id);
  // Held until the function returns, across the mint as well. Polls, denials, sweeps and second
  // approvals wait, so they see the hold either before or after its resolution and one partial
  // token cannot be spent twice.
  auto table_guard = co_await st.pending->mutex.lock();
  auto& map = st.pending->map;
  auto it = map.find(approval.pending_id);
  if (it == map.end()) {
    audit(true, "tqs.ciba.approval_unknown_pending",
          "CibaApproval for an UNKNOWN pending_id — discarding (expired, already resolved, or a probe). No token minted.",
          {pid});
    co_return;
  }
  auto& entry = it->second;
  // A settled hold ignores further answers. The reason session_replaced changes only which audit
  // record is written.
  if (entry.status != PendingStatus::Pending) {
    if (entry.resolution && entry.resolution->reason == "session_replaced")
      audit(true, "pending_late_resolution_session_replaced",
            "§3313 — late CibaApproval for a hold invalidated by session replacement; discarded. No token minted.", {pid});
    else
      audit(true, "tqs.ciba.approval_duplicate",
            "duplicate/out-of-order CibaApproval for an already-resolved hold — ignored (no double-mint, no reset).",
            {pid, log::field("status", status_text(entry.status))});
    co_return;
  }
  // The hold stays pending, so an answer from the right agent can still resolve it. Settling it
  // here would let a misrouted message cancel someone else's request.
  if (approval.agent_instance_id != entry.agent_instance_id) {
    audit(true, "tqs.ciba.approval_agent_mismatch",
          "CibaApproval agent_instance_id does not match the pending entry — rejecting (misrouted or forged). Hold "
          "unchanged.",
          {pid, log::field("entry_agent_instance_id", entry.agent_instance_id),
           log::field("callback_agent_instance_id", approval.agent_instance_id)});
    co_return;
  }
  // The hold is still good in the second equal to expires_at and expires in the next one. The
  // sweep uses the same boundary, so it does not matter which of them gets there first.
  if (now > entry.expires_at) {
    settle(entry, PendingStatus::Expired, "expired");
    audit(true, "tqs.ciba.late_approval",
          "ciba_late_approval — CibaApproval arrived after the pending entry expired; discarding the approval, entry → "
          "Expired. No token minted.",
          {pid, log::field("expires_at", entry.expires_at), log::field("now", now)});
    co_return;
  }
  auto stored = decode_stored_digest(entry.approval_context_digest);
  if (!stored) {
    settle(entry, PendingStatus::Denied, "digest_decode_error");
    audit_error("tqs.ciba.stored_digest_undecodable",
                "stored approval_context_digest is not 64-hex — failing closed (entry → Denied). This is a JIT "
                "invariant break, not an attack.",
                {pid});
    co_return;
  }
  // Unlike a wrong agent, a wrong digest ends the hold: what was approved is not what is being
  // held, and a later correct approval will find the entry settled.
  if (!brelk::ct_equal(approval.approved_digest, *stored)) {
    settle(entry, PendingStatus::Denied, "approval_digest_mismatch");
    audit(true, "tqs.ciba.approval_digest_mismatch",
          "CibaApproval approved_digest does NOT match the stored approval_context_digest — SECURITY EVENT. Entry → "
          "Denied, NO token minted (anti-substitution gate, §21.3.4).",
          {pid, log::field("agent_instance_id", approval.agent_instance_id)});
    co_return;
  }
  // The intent is copied out so that its lock is released before the check runs.
  std::optional<CachedIntent> intent;
  {
    auto g = co_await st.intents.mutex.lock();
    if (auto found = st.intents.value.find(entry.session_id); found != st.intents.value.end()) intent = found->second;
  }
  if (auto ok = revalidate_intent(entry.claimed_intent_hash, intent, !require_intent_capture); !ok) {
    settle(entry, PendingStatus::Denied, "intent_revalidation_failed");
    audit(true, "tqs.ciba.intent_revalidation_failed",
          "M-2 — held request's claimed_intent_hash no longer validates at resumption (the §39.4 intent check the "
          "normal path runs); entry → Denied, NO token minted.",
          {pid, log::field("reason", ok.error().message())});
    co_return;
  }
  // After the erase, entry and it are dangling and held is the sole owner of the partial token. An
  // early return from here on drops the hold, and later polls for it get unknown_pending_id.
  PendingEntry held = std::move(entry);
  map.erase(it);

  // A clone keeps the material lock short and gives the rest of the resumption one consistent
  // session, even if the shared one is replaced meanwhile.
  vesk_tqs_common::session::TqsSessionMaterial material;
  {
    auto g = co_await st.material.mutex.lock();
    material = st.material.value.clone();
  }
  if (material.session_id != held.session_id) {
    audit(true, "tqs.ciba.session_rotated_before_resume",
          "session rotated between suspend and resume — refusing to mint under a different session. Entry dropped "
          "(partial zeroized).",
          {pid, log::field("entry_session_id", held.session_id), log::field("current_session_id", material.session_id)});
    co_return;
  }
  // The ceiling is the one in force now, not the one from when the request was held, so a policy
  // change made during the wait reaches the token.
  std::optional<vesk_json::Value> ceiling;
  {
    auto g = co_await st.allowed_actions.mutex.lock();
    ceiling = ceiling_snapshot(st.allowed_actions.value);
  }
  // Needed again because the entry keeps the raw scope and not its parts; the action found here
  // goes into the approval stamp.
  auto inputs = extract_ciba_digest_inputs(held.requested_scope);
  if (!inputs) {
    audit_error("tqs.ciba.resume_scope_unverifiable",
                "resumption scope is outside the single-action model at resume — refusing to mint. Entry dropped.",
                {pid});
    co_return;
  }
  // The entry stores no nonce, so the resumed request gets a fresh one. The response key, in
  // contrast, is the one kept with the hold.
  std::array<std::uint8_t, 16> nonce{};
  qk_crypto_signcrypt::random::os_random().fill(nonce);
  // These are views and pointers into held, which must stay in place until base_request has copied
  // them.
  RequestFields fields{held.requested_scope, held.target_rs_url, held.http_method, &held.claimed_intent_hash,
                       &held.tool_arguments, &held.content_type, held.aud_hash};
  auto request = base_request(fields, nonce);
  request.scope_ceiling = std::move(ceiling);
  request.ceiling_embed = st.ceiling_embed;
  {
    auto g = co_await st.idp_binding_requirement.mutex.lock();
    request.idp_binding_requirement = st.idp_binding_requirement.value;
  }
  // The binding the request was held with goes with it, so a class that
  // requires one can be approved at all.
  request.idp_binding = held.idp_binding;
  // Records the time and digest from the approval itself; the digest has just been matched against
  // the stored one.
  request.ciba_approval = fin::CibaApprovalStamp{held.agent_instance_id, inputs->action, approval.approved_at,
                                                 approval.approved_digest};
  // The token goes out inside the poll's answer: one that answer cannot
  // carry is refused before the held partial token is spent.
  request.max_token_len = max_token_len(request, Carrier::PollResult);
  // Looked up a second time because the intent lock was released after the first check; the mint
  // step gets whatever is cached now.
  std::optional<CachedIntent> current_intent;
  {
    auto g = co_await st.intents.mutex.lock();
    if (auto found = st.intents.value.find(material.session_id); found != st.intents.value.end())
      current_intent = found->second;
  }
  fin::IntentEnforcement enforcement{std::move(current_intent), !require_intent_capture};
  auto outcome = fin::finalize_token(std::move(held.partial), request, material, held.response_key.span(), enforcement);
  material.zeroize();
  // Copied so that the map key does not refer into the entry that is moved into the map by the
  // same call.
  const std::string id = held.pending_id;
  if (auto* minted = std::get_if<pt::Minted>(&outcome)) {
    auto delivery = make_delivery(material.session_id, std::move(*minted), request);
    // Has to run before held is moved into the map, since the key is built from its session, agent
    // and scope.
    co_await cache_approval(st, held, approval);
    held.status = PendingStatus::Approved;
    held.resolution = pt::PendingResolution{std::move(delivery), std::nullopt, false, PendingStatus::Approved};
    map.insert_or_assign(id, std::move(held));
    audit(false, "tqs.ciba.resumption_minted",
          "§21.3.4 — resumption mint SUCCEEDED; token minted with human_confirmed_at + approval_digest. Awaiting "
          "Assembler poll.",
          {pid, log::field("session_id", material.session_id), log::field("human_confirmed_at", approval.approved_at)});
  } else if (std::holds_alternative<pt::Pending>(outcome)) {
    // The request already carries an approval stamp, so a demand for another hold is treated as an
    // error and not as a new wait.
    settle(held, PendingStatus::Error, "unexpected_pending");
    map.insert_or_assign(id, std::move(held));
    audit_error("tqs.ciba.resumption_unexpected_pending",
                "finalize_token returned Pending on the resumption path — invariant break; entry → Error.", {pid});
  } else {
    // A partial token handed back is wiped with the outcome, never pooled.
    std::string reason = std::holds_alternative<pt::RejectedPreCrypto>(outcome)
                             ? std::get<pt::RejectedPreCrypto>(outcome).reason
                             : std::get<pt::RejectedPostCrypto>(outcome).reason;
    // The poller sees the general reason mint_failed; the detailed one goes to the audit record
    // alone.
    settle(held, PendingStatus::Denied, "mint_failed");
    map.insert_or_assign(id, std::move(held));
    audit(true, "tqs.ciba.resumption_mint_failed", "resumption mint FAILED at finalize_token — entry → Denied, no token.",
          {pid, log::field("reason", reason)});
  }
}

// Follows the same order as an approval: unknown id, settled hold, wrong agent, then the change of
// status. The first three leave the table untouched.
asio::awaitable<void> resolve_ciba_denial(JitSharedState& st, const vesk_ipc::messages::auth_tqs::CibaDenied& denied) {
  const auto pid = log::field("pending_id", denied.pending_id);
  // "timeout" and "user_rejected" pass through unchanged and anything else becomes "policy". A
  // reason that already is "policy" compares equal below and logs no warning.
  std::string normalized =
      denied.reason == "user_rejected" || denied.reason == "timeout" ? denied.reason : std::string("policy");
  if (normalized != denied.reason)
    audit(true, "tqs.ciba.denial_reason_unknown",
          "CibaDenied carried a reason outside the closed set user_rejected/timeout/policy — normalised to `policy` "
          "(L-1).",
          {pid, log::field("raw_reason", denied.reason), log::field("normalized", normalized)});
  auto guard = co_await st.pending->mutex.lock();
  auto it = st.pending->map.find(denied.pending_id);
  if (it == st.pending->map.end()) {
    audit(true, "tqs.ciba.denied_unknown_pending", "CibaDenied for an UNKNOWN pending_id — discarding.", {pid});
    co_return;
  }
  auto& entry = it->second;
  if (entry.status != PendingStatus::Pending) {
    if (entry.resolution && entry.resolution->reason == "session_replaced")
      audit(true, "pending_late_resolution_session_replaced",
            "§3313 — late CibaDenied for a hold invalidated by session replacement; discarded.", {pid});
    else
      audit(true, "tqs.ciba.denied_duplicate",
            "duplicate/out-of-order CibaDenied for an already-resolved hold — ignored.",
            {pid, log::field("status", status_text(entry.status))});
    co_return;
  }
  if (denied.agent_instance_id != entry.agent_instance_id) {
    audit(true, "tqs.ciba.denied_agent_mismatch",
          "CibaDenied agent_instance_id does not match the pending entry — rejecting (misrouted or forged). Hold "
          "unchanged.",
          {pid, log::field("entry_agent_instance_id", entry.agent_instance_id),
           log::field("callback_agent_instance_id", denied.agent_instance_id)});
    co_return;
  }
  // Expiry is not tested here: a denial that arrives late but before the sweep still records
  // Denied, and neither status yields a token.
  settle(entry, PendingStatus::Denied, normalized);
  audit(false, "tqs.ciba.denied", "§21.3.4 — CIBA hold DENIED; entry → Denied, no token, partial zeroized.",
        {pid, log::field("reason", normalized)});
}

// Makes two passes under one lock: overdue pending entries become Expired, then finished entries
// are removed. The result counts those that newly expired, not those removed.
asio::awaitable<std::size_t> sweep_once(const PendingEntries& pending, std::uint64_t now) {
  std::size_t swept = 0;
  {
    auto guard = co_await pending->mutex.lock();
    for (auto& [id, entry] : pending->map) {
      if (entry.status == PendingStatus::Pending && entry.expires_at < now) {
        settle(entry, PendingStatus::Expired, "expired");
        ++swept;
      }
    }
    // Clamped to zero so the unsigned subtraction cannot wrap when the clock value is small; a
    // wrapped horizon would make every resolved entry look old.
    const std::uint64_t horizon = now >= kResolvedKeepSecs ? now - kResolvedKeepSecs : 0;
    // Unresolved entries stay whatever their age. Resolved ones go once delivered or once old, and
    // age runs from creation, not from resolution: with a keep time of 600 and now at 1000, an
    // entry created at 399 goes and one created at 400 stays.
    std::erase_if(pending->map, [&](const auto& kv) {
      const auto& e = kv.second;
      return e.resolution && (e.resolution->delivered || e.created_at < horizon);
    });
  }
  if (swept > 0)
    log::info(log::kAuditTarget, "§3322 — swept expired CIBA pending entries → Expired.",
              {log::field("event", "tqs.ciba.expiry_sweep"), log::field("swept", std::uint64_t{swept})});
  co_return swept;
}

// The table handle is taken by value because a coroutine outlives the call that starts it, and a
// reference could dangle across its waits.
asio::awaitable<void> sweep_expired_pending(PendingEntries pending, brelk::async::ShutdownFlag flag) {
  auto ex = co_await asio::this_coro::executor;
  // The first deadline is now, so the first sweep runs at once and not one interval later.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    asio::steady_timer timer(ex, due);
    auto picked = co_await brelk::async::select(flag.wait(), timer.async_wait(asio::use_awaitable));
    if (picked.first == 0) co_return;
    // The deadline advances from the previous deadline and not from the current time, so a slow
    // sweep does not shift the schedule. If one overruns the interval, the next timer has already
    // expired and fires at once.
    due += std::chrono::seconds(kSweepIntervalSecs);
    co_await sweep_once(pending, vesk_tqs_common::clock::now_secs());
  }
}

}  // namespace vesk_tqs_jit::holds
