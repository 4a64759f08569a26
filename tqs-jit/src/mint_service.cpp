/*
 * Serves the assembler's connection: reads a frame, answers a mint request or a status poll, and
 * goes on to the next. A mint request passes the policy and ceiling checks, takes a partial token
 * from the pool, and then is either minted at once, minted under a cached approval, or parked in
 * the pending table for a person to decide. A refusal is a normal answer and leaves the connection
 * open; failed reads, writes, decodes or encodes end it. Each path must account for the partial
 * token it took: spend it, hold it, return it to the pool or drop it.
 */
#include "tqs_jit/mint_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "crypto_signcrypt/random.hpp"
#include "ipc/framing.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "ipc/messages/tool_call.hpp"
#include "json/reader.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_jit/holds.hpp"

namespace vesk_tqs_jit::mint_service {

namespace log = brelk::log;
namespace as = vesk_ipc::messages::assembler;
namespace pj = vesk_ipc::messages::precompute_jit;
namespace pt = vesk_tqs_common::partial_token;
namespace fin = vesk_tqs_common::finalize;
namespace holds = vesk_tqs_jit::holds;
using vesk_tqs_jit::state::kTarget;
using Result = std::expected<void, TaskEnd>;

// Keeps the step's name in front of the error text and records whether the peer simply hung up, so
// the owner of the task can tell a closed link from another failure.
TaskEnd TaskEnd::link_failed(std::string_view step, const vesk_ipc::IpcError& error) {
  return TaskEnd(std::string(step) + error.message(), vesk_ipc::framing::peer_hung_up(error));
}

namespace {

void tagged_warn(std::string_view tag, std::string_view message, std::vector<log::Field> fields = {}) {
  fields.insert(fields.begin(), log::field("event", tag));
  log::warn(kTarget, message, std::move(fields));
}

// Success means that the refusal was written, not that the request was granted. Callers pass this
// result on, so a refused request does not end the connection; a failed write does.
asio::awaitable<Result> write_rejection(SharedTimedWriter& writer, std::string reason) {
  const auto frame = as::RequestRejected{"", std::move(reason)}.encode();
  auto written = co_await writer.write_frame(frame.type, frame.body.span());
  if (!written) co_return Result(std::unexpect, TaskEnd::link_failed("write: ", written.error()));
  co_return Result{};
}

// For partial tokens that are still whole. One whose crypto step has begun must not come through
// here, or it could be used a second time.
asio::awaitable<void> return_to_pool(JitSharedState& st, pt::PartialToken token) {
  auto guard = co_await st.pool.mutex.lock();
  st.pool.value->push(std::move(token));
}

void random_fill(std::span<std::uint8_t> out) { qk_crypto_signcrypt::random::os_random().fill(out); }

// Holds the request: the token and the request wait in the pending table
// for a person's answer, which the precompute is asked to fetch. Answers
// with the outcome the caller writes, or writes a refusal itself.
asio::awaitable<std::expected<pt::MintOutcome, Result>> create_hold(JitSharedState& st, SharedTimedWriter& writer,
                                                                    as::PrepareInvocation& req, pt::PartialToken partial,
                                                                    std::uint64_t session_id,
                                                                    std::optional<fin::IdpBinding> binding,
                                                                    brelk::Secret<32> response_key) {
  // Whatever can fail about the scope or digest is worked out before the entry is built, while the
  // token is still separate and can go back to the pool.
  auto inputs = holds::extract_ciba_digest_inputs(req.scope_json);
  if (!inputs) {
    tagged_warn("tqs.ciba.gate_unverifiable_scope",
                "CIBA gate fired but the requested scope is outside the single-action approval model (§21.4.1) — "
                "rejecting; partial returned to pool, no hold created.");
    co_await return_to_pool(st, std::move(partial));
    co_return std::unexpected(co_await write_rejection(writer, "CibaGate: unverifiable scope for approval digest"));
  }
  // This digest is both stored in the entry and sent with the approval request. The approval must
  // bring the same value back, which is how the resumption knows that the person saw this request.
  auto digest = vesk_trust::compute_approval_context_digest(req.agent_instance_id, inputs->tool, inputs->action,
                                                            inputs->resource, inputs->constraints, std::nullopt,
                                                            std::nullopt, std::nullopt, std::nullopt);
  if (!digest) {
    tagged_warn("tqs.ciba.gate_digest_error",
                "CIBA approval_context_digest computation failed — rejecting; partial returned to pool, no hold "
                "created.",
                {log::field("error", digest.error().message())});
    co_await return_to_pool(st, std::move(partial));
    co_return std::unexpected(co_await write_rejection(writer, "CibaGate: approval digest computation failed"));
  }
  const auto now = vesk_tqs_common::clock::now_secs();
  // The entry copies everything the resumption needs, because the request and its coroutine are
  // gone by the time a person answers.
  pt::PendingEntry entry;
  entry.pending_id = pt::new_pending_id();
  entry.agent_instance_id = req.agent_instance_id;
  entry.requested_scope = req.scope_json;
  entry.target_rs_url = req.target_rs_url;
  entry.http_method = req.http_method;
  entry.tool_arguments = req.tool_arguments;
  entry.content_type = req.content_type;
  entry.claimed_intent_hash = req.claimed_intent_hash;
  entry.aud_hash = req.aud_hash;
  entry.approval_context_digest = *digest;
  entry.scope_hash = brelk::sha256(std::span<const std::uint8_t>(req.scope_json));
  entry.session_id = session_id;
  entry.created_at = now;
  // The deadline is fixed at creation and handed to the caller; polling does not extend it.
  entry.expires_at = now + pt::kPendingHoldSecs;
  entry.partial = std::move(partial);
  entry.response_key = std::move(response_key);
  entry.idp_binding = std::move(binding);
  // Copied out before the entry is moved into the table, as both values are still needed for the
  // relay and the reply.
  const std::string pending_id = entry.pending_id;
  const std::uint64_t expires_at = entry.expires_at;
  {
    auto guard = co_await st.pending->mutex.lock();
    // Checked under the same lock as the insert, so concurrent requests cannot push the table past
    // its limit. By now the token belongs to the entry, and it is dropped with it instead of going
    // back to the pool.
    if (st.pending->map.size() >= pt::kPendingTableLimit) {
      // Released before the refusal is written, so a slow reader on the other end cannot block
      // approvals, polls and sweeps.
      guard.unlock();
      tagged_warn("tqs.ciba.pending_capacity_exceeded",
                  "CIBA pending table full — rejecting; held partial dropped (zeroized).",
                  {log::field("cap", std::uint64_t{pt::kPendingTableLimit})});
      co_return std::unexpected(co_await write_rejection(writer, "pending capacity exceeded"));
    }
    // The entry must be in the table before the relay is sent; otherwise a quick answer would find
    // an unknown id and be discarded.
    st.pending->map.emplace(pending_id, std::move(entry));
  }
  tagged_warn("tqs.ciba.mint_suspended", "§21.3.4 Step 6 — mint SUSPENDED pending human approval (CIBA hold).",
              {log::field("pending_id", pending_id), log::field("session_id", session_id),
               log::field("action", inputs->action)});
  const auto pid = log::field("pending_id", pending_id);
  // From here on nothing undoes the hold. With no channel, or after a failed encode or write, the
  // caller still gets its pending reply, and the hold lasts until it is answered or expires.
  if (!st.precompute_writer) {
    tagged_warn("tqs.ciba.relay_no_channel",
                "CIBA hold created but no Precompute write-half to relay the CibaRequest (seeded/dev path?).", {pid});
  } else {
    pj::CibaRequestRelay relay;
    relay.pending_id = pending_id;
    relay.agent_instance_id = req.agent_instance_id;
    relay.session_id = session_id;
    relay.tool = inputs->tool;
    relay.action = inputs->action;
    relay.resource = inputs->resource;
    relay.org_id = "";
    relay.approval_context_digest = *digest;
    relay.constraints = inputs->constraints;
    auto encoded = relay.encode();
    if (!encoded) {
      tagged_warn("tqs.ciba.relay_encode_failed",
                  "CibaRequestRelay encode failed: " + encoded.error().message() +
                      " — hold remains; Assembler polls, TTL governs.",
                  {pid});
    } else if (auto sent = co_await st.precompute_writer->write_frame(encoded->type, encoded->body.span()); !sent) {
      vesk_ipc::link_loss::Line line{log::Level::Warn, std::string(kTarget),
                                     "CibaRequestRelay write to Precompute failed: " + sent.error().message() +
                                         " — hold remains; Assembler polls, TTL governs.",
                                     {log::field("event", "tqs.ciba.relay_send_failed"), pid}};
      // A precompute stopped with this daemon is no loss; the hold does not
      // wait for that verdict.
      if (st.link_losses) st.link_losses->report(sent.error(), std::move(line));
      else log::emit(line.level, line.target, line.message, std::move(line.fields));
    }
  }
  // Returned as an ordinary mint outcome, so answer_outcome writes the reply for holds and for
  // direct mints alike.
  co_return pt::MintOutcome{pt::Pending{pending_id, expires_at, "awaiting_ciba"}};
}

}  // namespace

// Gives a stamp if a live approval covers this key and uses up one unit of its budget. A miss, an
// expired entry and a spent budget all give nullopt, and the caller then creates a hold.
asio::awaitable<std::optional<fin::CibaApprovalStamp>> consume_cached_approval(JitSharedState& st,
                                                                               const vesk_trust::CibaApprovalKey& key,
                                                                               std::uint64_t now) {
  // Covers both the lookup and the count, so two requests cannot both take the last unit.
  auto guard = co_await st.approval_cache->mutex.lock();
  auto& map = st.approval_cache->map;
  auto it = map.find(key);
  if (it == map.end()) co_return std::nullopt;
  auto& entry = it->second;
  if (now > entry.expires_at) {
    // Taken before the erase, which leaves entry dangling.
    const std::string short_digest = vesk_tqs_jit::state::to_hex_8(entry.approval_digest);
    map.erase(it);
    guard.unlock();
    log::info(kTarget, "cached CIBA approval expired — evicted; request re-prompts. (digest " + short_digest + ")",
              {log::field("event", "tqs.ciba.cached_approval_expired"), log::field("session_id", key.session_id),
               log::field("agent_instance_id", key.agent_instance_id)});
    co_return std::nullopt;
  }
  // With a cap of 3, counts 0, 1 and 2 each give a stamp and count 3 gives none. The unit is used
  // here, before the mint runs, and is not given back if that mint is refused.
  if (entry.minted < pt::kCachedApprovalMintCap) {
    ++entry.minted;
    // Carries the time the person really confirmed, not the time of this reuse.
    co_return fin::CibaApprovalStamp{key.agent_instance_id, key.action, entry.human_confirmed_at,
                                     entry.approval_digest};
  }
  // Copied because the entry may change once the lock is released. The spent entry stays in the
  // map, so later requests with this key also end here until it expires.
  const std::uint64_t minted = entry.minted;
  guard.unlock();
  log::info(kTarget, "cached CIBA approval token budget exhausted — request re-prompts.",
            {log::field("event", "tqs.ciba.cached_approval_budget_exhausted"), log::field("session_id", key.session_id),
             log::field("agent_instance_id", key.agent_instance_id), log::field("minted", minted),
             log::field("cap", std::uint64_t{pt::kCachedApprovalMintCap})});
  co_return std::nullopt;
}

namespace {

// A step that ends the request early: the result of writing its answer.
using Answered = Result;

// The actions the scope names, parsed once however many steps ask.
class RequestedActions {
 public:
  // Keeps a reference, so the scope must outlive this object. In handle_prepare both live in the
  // same coroutine frame, with the request declared first.
  explicit RequestedActions(const std::vector<std::uint8_t>& scope) : scope_(scope) {}
  const std::vector<std::string>& get() {
    if (!actions_) actions_ = holds::parse_requested_actions(scope_);
    return *actions_;
  }

 private:
  const std::vector<std::uint8_t>& scope_;
  std::optional<std::vector<std::string>> actions_;
};

// A.2: the scope ceiling. The refusal is written with the list still locked,
// so a policy change cannot slip between check and answer. The ceiling's
// snapshot for the token, none without one.
asio::awaitable<std::expected<std::optional<vesk_json::Value>, Answered>> check_ceiling(JitSharedState& st,
                                                                                      SharedTimedWriter& writer,
                                                                                      RequestedActions& requested) {
  // The lock also covers the snapshot at the end, so the ceiling put into the token is the very
  // list the actions were checked against.
  auto guard = co_await st.allowed_actions.mutex.lock();
  const auto& allowed = st.allowed_actions.value;
  // An empty list means no ceiling, not that nothing is allowed; the caller gets nullopt and the
  // token carries no ceiling.
  if (allowed.empty()) co_return std::optional<vesk_json::Value>{};
  const auto& actions = requested.get();
  std::optional<std::string> refusal;
  std::string offending;
  if (actions.empty()) {
    // Under a ceiling a scope must say what it does: one naming no action
    // would otherwise be minted unchecked.
    refusal = "ScopeExceedsCeiling: requested scope names no action";
  } else {
    // The first action outside the list decides: with read allowed, a scope naming read, write and
    // delete is refused with "ScopeExceedsCeiling: write".
    for (const auto& a : actions)
      if (std::ranges::find(allowed, a) == allowed.end()) {
        offending = a;
        refusal = "ScopeExceedsCeiling: " + a;
        break;
      }
  }
  if (refusal) {
    log::warn(kTarget, "PrepareInvocation rejected — action exceeds scope ceiling (ASS-2)",
              {log::field("action", offending)});
    co_return std::unexpected(co_await write_rejection(writer, std::move(*refusal)));
  }
  co_return holds::ceiling_snapshot(allowed);
}

// A.4: one token, never waited for; an empty pool refuses.
asio::awaitable<std::expected<pt::PartialToken, Answered>> take_token(JitSharedState& st, SharedTimedWriter& writer) {
  std::optional<pt::PartialToken> partial;
  {
    // The lock ends with this block, so the refusal for an empty pool is written without blocking
    // others that return or take tokens.
    auto guard = co_await st.pool.mutex.lock();
    partial = st.pool.value->try_pop();
  }
  if (!partial) {
    log::warn(kTarget, "pool empty — rejecting PrepareInvocation");
    co_return std::unexpected(co_await write_rejection(writer, "JIT pool empty"));
  }
  st.note_stock(true);
  co_return std::move(*partial);
}

// A.6: the staged identity binding, if any. One that does not decode refuses
// the mint (the token goes back to the pool); it is never minted as a token
// without one.
asio::awaitable<std::expected<std::optional<fin::IdpBinding>, Answered>> staged_binding(JitSharedState& st,
                                                                                       SharedTimedWriter& writer,
                                                                                       pt::PartialToken& partial) {
  // Copied out so that parsing and a possible refusal happen without the lock.
  std::optional<std::vector<std::uint8_t>> staged;
  {
    auto guard = co_await st.idp_binding.mutex.lock();
    staged = st.idp_binding.value;
  }
  // Nothing staged is a valid state and gives an empty optional, unlike staged bytes that fail to
  // decode.
  if (!staged) co_return std::optional<fin::IdpBinding>{};
  std::optional<fin::IdpBinding> binding;
  auto value = vesk_json::parse_generic(std::string_view(reinterpret_cast<const char*>(staged->data()), staged->size()));
  if (value) {
    if (auto b = fin::IdpBinding::from_value(*value)) binding = std::move(*b);
  }
  if (binding) co_return binding;
  log::warn(kTarget,
            "staged idp_binding failed strict decode — rejecting mint (fail-closed; never minted as a no-binding "
            "token)",
            {log::field("event", "tqs.jit.idp_binding_malformed")});
  // The token is moved out of the caller's variable on this path alone; after a success the caller
  // still owns it.
  co_await return_to_pool(st, std::move(partial));
  co_return std::unexpected(co_await write_rejection(writer, "IdpTokenInvalid: staged idp_binding rejected by strict parser"));
}

// A.9: whether the human-approval gate holds this request.
asio::awaitable<bool> ciba_gate_fires(JitSharedState& st, RequestedActions& requested) {
  // With the approval feature off the gate never fires. The case where policy still demands
  // approval is caught separately in handle_prepare.
  if (!st.ciba_enabled) co_return false;
  // Parsed before the lock is taken, to keep the time under it short.
  const auto& actions = requested.get();
  auto guard = co_await st.ciba_actions.mutex.lock();
  // An empty gated list covers every action. With delete gated, a scope naming read and delete is
  // held, while one naming read alone is not.
  const auto& gated = st.ciba_actions.value;
  if (!st.require_ciba.load()) co_return false;
  // A scope that names no action cannot be shown to be outside the gated
  // set, so it is held like any gated one.
  co_return gated.empty() || actions.empty() ||
      std::ranges::any_of(actions, [&](const std::string& a) { return std::ranges::find(gated, a) != gated.end(); });
}

// A.13: the mint, under the session's cached intent.
asio::awaitable<pt::MintOutcome> mint(JitSharedState& st, pt::PartialToken partial, const fin::FinalizeRequest& request,
                                      const vesk_tqs_common::session::TqsSessionMaterial& material,
                                      const brelk::Secret<32>& response_key) {
  // Stays empty when the session has no cached intent; the enforcement flag then tells the
  // finalize step whether that is acceptable.
  std::optional<vesk_tqs_common::session::CachedIntent> intent;
  {
    auto guard = co_await st.intents.mutex.lock();
    if (auto it = st.intents.value.find(material.session_id); it != st.intents.value.end()) intent = it->second;
  }
  fin::IntentEnforcement enforcement{std::move(intent), !st.require_intent_capture.load()};
  co_return fin::finalize_token(std::move(partial), request, material, response_key.span(), enforcement);
}

// A-out: the outcome to the assembler — the token, a refusal (a token
// refused before its crypto goes back to the pool) or the hold's
// PendingReply.
asio::awaitable<Result> answer_outcome(JitSharedState& st, SharedTimedWriter& writer, pt::MintOutcome outcome,
                                       std::uint64_t session_id, const fin::FinalizeRequest& request) {
  if (auto* minted = std::get_if<pt::Minted>(&outcome)) {
    log::info(kTarget, "token minted", {log::field("token_len", std::uint64_t{minted->token.size()})});
    // Has to use the same request as the mint, because the delivery repeats its nonce, body hash,
    // method and URL.
    auto delivery = holds::make_delivery(session_id, std::move(*minted), request);
    auto encoded = delivery.encode();
    if (!encoded) co_return Result(std::unexpect, "encode TokenDelivery: " + encoded.error().message());
    if (auto w = co_await writer.write_frame(encoded->type, encoded->body.span()); !w)
      co_return Result(std::unexpect, TaskEnd::link_failed("write TokenDelivery: ", w.error()));
    co_return Result{};
  }
  if (auto* pre = std::get_if<pt::RejectedPreCrypto>(&outcome)) {
    log::warn(kTarget, "mint rejected (pre-crypto)", {log::field("reason", pre->reason)});
    // The crypto step had not started, so this partial token is still whole and another request
    // can use it.
    co_await return_to_pool(st, std::move(pre->partial));
    co_return co_await write_rejection(writer, pre->reason);
  }
  // Here the partial token is not put back: the crypto step has already worked on it.
  if (auto* post = std::get_if<pt::RejectedPostCrypto>(&outcome)) {
    log::warn(kTarget, "mint rejected (post-crypto)", {log::field("reason", post->reason)});
    co_return co_await write_rejection(writer, post->reason);
  }
  // The other three outcomes have returned above, so std::get finds the pending one.
  auto& pending = std::get<pt::Pending>(outcome);
  log::info(kTarget, "PendingReply → Assembler (CIBA hold; P5 poll loop resolves it)",
            {log::field("pending_id", pending.pending_id), log::field("expires_at", pending.expires_at),
             log::field("reason", pending.reason)});
  // Tells the assembler which id to poll, how often, and until when the hold can be answered.
  as::PendingReply reply{pending.pending_id, pending.expires_at, kPollIntervalMs, pending.reason};
  auto encoded = reply.encode();
  if (!encoded) co_return Result(std::unexpect, "encode PendingReply: " + encoded.error().message());
  if (auto w = co_await writer.write_frame(encoded->type, encoded->body.span()); !w)
    co_return Result(std::unexpect, TaskEnd::link_failed("write PendingReply: ", w.error()));
  co_return Result{};
}

}  // namespace

// The order keeps refusals cheap: session state, policy and ceiling are tested before a token
// leaves the pool. Once one is taken, each later exit returns it, drops it, holds it or spends it.
// The request is taken by value, so views into it stay valid across the waits.
asio::awaitable<Result> handle_prepare(JitSharedState& st, SharedTimedWriter& writer, as::PrepareInvocation req) {
  // Read before the suspension (see JitSharedState::drains).
  const std::uint64_t drains = st.drains.load();
  // A.1: a suspended session mints nothing.
  if (st.minting_suspended.load()) {
    log::warn(kTarget, "PrepareInvocation rejected — session suspended (§40.7.5)");
    co_return co_await write_rejection(writer, "SessionSuspended");
  }
  // Until its mint policy arrives a JIT knows neither the action ceiling nor
  // the approval gate: minting then would grant every action unapproved.
  if (!st.mint_policy_known.load()) {
    log::warn(kTarget, "PrepareInvocation rejected — no mint policy has arrived for this session");
    co_return co_await write_rejection(writer, std::string(kNoMintPolicy));
  }
  // Shared by the ceiling check and the approval gate, so both judge the same list of actions.
  RequestedActions requested(req.scope_json);
  auto ceiling = co_await check_ceiling(st, writer, requested);
  if (!ceiling) co_return std::move(ceiling.error());
  // A.3: the session as it stands now serves the whole request.
  vesk_tqs_common::session::TqsSessionMaterial material;
  {
    auto guard = co_await st.material.mutex.lock();
    material = st.material.value.clone();
  }
  auto partial = co_await take_token(st, writer);
  if (!partial) co_return std::move(partial.error());
  // A drain while this request waited: the ceiling checked above may be the
  // drained session's, and the token the next one's. The token is dropped
  // (wiped), not put back: it may belong to either session.
  if (st.drains.load() != drains) {
    { const pt::PartialToken dropped = std::move(*partial); }
    log::warn(kTarget, "PrepareInvocation rejected — session suspended (§40.7.5)");
    co_return co_await write_rejection(writer, "SessionSuspended");
  }
  // A.5
  std::array<std::uint8_t, 16> nonce{};
  random_fill(nonce);
  // Passed as an lvalue so that a refusal can return the token to the pool; on success it stays
  // here for the mint or the hold.
  auto binding = co_await staged_binding(st, writer, *partial);
  if (!binding) co_return std::move(binding.error());
  // A.7, A.8
  fin::IdpBindingRequirement requirement;
  {
    auto guard = co_await st.idp_binding_requirement.mutex.lock();
    requirement = st.idp_binding_requirement.value;
  }
  // Views and pointers into req, which base_request copies into a request of its own.
  holds::RequestFields fields{req.scope_json,           req.target_rs_url, req.http_method, &req.claimed_intent_hash,
                              &req.tool_arguments,      &req.content_type, req.aud_hash};
  auto request = holds::base_request(fields, nonce);
  // Copied and not moved, because create_hold may still need the original to store with the hold.
  request.idp_binding = *binding;
  request.idp_binding_requirement = requirement;
  // Used by a direct mint. A hold does not keep it, since the resumption takes a new snapshot.
  request.scope_ceiling = std::move(*ceiling);
  request.ceiling_embed = st.ceiling_embed;
  // A token its TokenDelivery could not carry is refused by the finalize
  // step while the partial token is whole (it goes back to the pool), so the
  // request gets its RequestRejected and the connection goes on.
  request.max_token_len = holds::max_token_len(request, holds::Carrier::Delivery);
  // One key per request. It goes to the mint or, if the request is held, moves into the entry so
  // that the resumed mint uses the same key.
  brelk::Secret<32> response_key;
  random_fill(response_key.span());
  // The gate reports false whenever the feature is off, so the check below must come before fired
  // is acted on; otherwise a policy that demands approval would be passed over.
  const bool fired = co_await ciba_gate_fires(st, requested);
  // A.10
  if (!st.ciba_enabled && st.require_ciba.load()) {
    log::error(kTarget,
               "MintPolicy requires CIBA (require_ciba=true) but VESK_ENABLE_CIBA is off at this JIT — refusing to mint "
               "an unapproved token. Enable CIBA at the JIT runtime or clear require_ciba in policy.",
               {log::field("event", "tqs.ciba.required_but_flag_disabled")});
    co_await return_to_pool(st, std::move(*partial));
    co_return co_await write_rejection(writer, "CibaGate: policy requires CIBA but runtime CIBA is disabled");
  }
  if (fired) {
    // A scope from which no key can be built leaves the stamp empty. It then reaches create_hold,
    // which refuses it for the same reason and returns the token.
    std::optional<fin::CibaApprovalStamp> stamp;
    if (auto key = holds::build_approval_key(material.session_id, req.agent_instance_id, req.scope_json))
      stamp = co_await consume_cached_approval(st, *key, vesk_tqs_common::clock::now_secs());
    if (!stamp) {
      auto held = co_await create_hold(st, writer, req, std::move(*partial), material.session_id, std::move(*binding),
                                       std::move(response_key));
      // The error side means that create_hold has already written a refusal, so no second answer
      // may follow.
      if (!held) co_return std::move(held.error());
      co_return co_await answer_outcome(st, writer, std::move(*held), material.session_id, request);
    }
    log::info(kTarget,
              "§21.3.4 step 6 — request covered by a live cached CIBA approval; minting WITHOUT re-prompt "
              "(human_confirmed_at + approval_digest stamped).",
              {log::field("event", "tqs.ciba.cached_approval_mint"), log::field("session_id", material.session_id)});
    // Must be set before the mint, as the stamp is part of the request the token is made from.
    request.ciba_approval = std::move(stamp);
  }
  auto outcome = co_await mint(st, std::move(*partial), request, material, response_key);
  co_return co_await answer_outcome(st, writer, std::move(outcome), material.session_id, request);
}

// Answers from the table without waiting for a person. A resolved hold gives its status and
// reason; an approved one gives up its token once.
asio::awaitable<as::PollResult> handle_token_status_poll(JitSharedState& st, const std::string& pending_id) {
  // Read and released before the table is locked. The approval path takes the material lock while
  // it holds the table, so nesting them the other way round here could deadlock.
  std::uint64_t current = 0;
  {
    auto guard = co_await st.material.mutex.lock();
    current = st.material.value.session_id;
  }
  as::PollResult result;
  // Shared by the unknown id and the id of another session, so the two answers cannot drift apart
  // and reveal that a hold exists.
  auto unknown = [&] {
    result.status = pt::PendingStatus::Error;
    result.reason = "unknown_pending_id";
  };
  auto guard = co_await st.pending->mutex.lock();
  auto it = st.pending->map.find(pending_id);
  if (it == st.pending->map.end()) {
    unknown();
    co_return result;
  }
  auto& entry = it->second;
  if (entry.session_id != current) {
    log::warn(kTarget,
              "TokenStatus poll for a pending_id owned by a DIFFERENT session — refusing (IDOR guard, LOW-2). Answered "
              "with the same opaque not-found shape as an unknown pending_id; no token, no existence signal.",
              {log::field("event", "tqs.ciba.poll_session_mismatch"), log::field("pending_id", pending_id),
               log::field("entry_session_id", entry.session_id), log::field("poll_session_id", current)});
    unknown();
    co_return result;
  }
  // No resolution means the hold is still waiting. Expiry is not worked out here, so an overdue
  // hold reads as Pending until the sweep or a late approval settles it.
  if (!entry.resolution) {
    result.status = pt::PendingStatus::Pending;
    co_return result;
  }
  auto& res = *entry.resolution;
  result.status = res.status;
  if (res.status == pt::PendingStatus::Approved) {
    // The first poll takes the token; a second one still reads Approved, but with the reason
    // already_delivered and no bundle.
    if (!res.delivered && res.delivery) {
      result.ready_bundle = std::move(res.delivery);
      // Moving from an optional leaves it engaged, so it is cleared explicitly.
      res.delivery.reset();
      // Also lets the next sweep remove the entry without waiting for the keep time to pass.
      res.delivered = true;
      log::info(kTarget, "PollResult(Approved) — delivering resumed token bundle to the Assembler (one-shot).",
                {log::field("pending_id", pending_id)});
    } else {
      result.reason = "already_delivered";
    }
    co_return result;
  }
  // Reached for Denied, Expired and Error, whose reason was stored when the entry was settled.
  result.reason = res.reason;
  co_return result;
}

// Runs until the link fails or an answer cannot be produced. The shared pointers are taken by
// value, so socket, writer and state stay alive for as long as this coroutine does.
asio::awaitable<TaskEnd> handle_assembler_task(std::shared_ptr<Socket> socket, std::shared_ptr<SharedTimedWriter> writer,
                                               std::shared_ptr<JitSharedState> st) {
  // The assembler's link is quiet between calls for as long as it likes, but
  // a frame it begins must arrive whole: a half-sent frame would otherwise
  // hold the connection for ever.
  const vesk_ipc::framing::ReadDeadlines deadlines{std::nullopt, kAssemblerFrameLimit};
  for (;;) {
    // The next frame is read after the current one has been answered, so the answers go out in the
    // order of the requests.
    auto frame = co_await vesk_ipc::framing::read_frame(*socket, deadlines);
    if (!frame) co_return TaskEnd::link_failed("read: ", frame.error());
    if (frame->type == as::type::kPrepareInvocation) {
      auto req = as::PrepareInvocation::decode(frame->payload.span());
      // A known type with a body that does not decode ends the connection, whereas an unknown type
      // is merely logged further down.
      if (!req) co_return "PrepareInvocation decode: " + req.error().message();
      auto served = co_await handle_prepare(*st, *writer, std::move(*req));
      // Refusals do not come this way; an error here means that an answer could not be encoded or
      // written.
      if (!served) co_return std::move(served.error());
    } else if (frame->type == as::type::kTokenStatus) {
      auto poll = as::TokenStatus::decode(frame->payload.span());
      if (!poll) co_return "TokenStatus decode: " + poll.error().message();
      auto result = co_await handle_token_status_poll(*st, poll->pending_id);
      auto encoded = result.encode();
      if (!encoded) co_return "encode TokenStatus: " + encoded.error().message();
      if (auto w = co_await writer->write_frame(encoded->type, encoded->body.span()); !w)
        co_return TaskEnd::link_failed("write PollResult: ", w.error());
    } else {
      // The sender gets no reply, and the loop goes on because the frame was read whole and the
      // stream is still in step.
      log::warn(kTarget, "unexpected message type from Assembler",
                {log::field("msg_type", std::uint64_t{frame->type})});
    }
  }
}

}  // namespace vesk_tqs_jit::mint_service
