/*
 * Answers an agent daemon's control requests, sent as typed JSON frames over a Unix socket.
 * run_control_socket binds the socket, admits peers with the expected uid and gives each
 * connection to serve_connection, which reads a frame, has dispatch_held pick the handler by type,
 * and writes the reply under the request's type plus one. Handlers report bad input and failures
 * as JSON bodies, so a refused request does not end its connection. They share the ControlContext:
 * the agent service, the key store behind the prepare lock, the TQS channel and, when enabled, the
 * CIBA slot behind its own lock.
 */
#include "auth_bin/control_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "auth/mandate.hpp"
#include "common/codec.hpp"
#include "common/cut_text.hpp"
#include "common/env.hpp"
#include "common/hex_text.hpp"
#include "common/log.hpp"
#include "common/quote.hpp"
#include "core/idp_binding.hpp"
#include "crypto/schnorr_sig.hpp"
#include "ipc/framing.hpp"
#include "ipc/server.hpp"
#include "ipc/timed_write.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proc_hardening/peer_gate.hpp"
#include "proc_hardening/socket.hpp"

namespace vesk_auth_bin::control_socket {

namespace asio = boost::asio;
namespace log = brelk::log;
namespace srv = vesk_ipc::server;
using vesk_auth::agent_service::RetryOutcome;
using vesk_auth::error::AdminError;
using vesk_ipc::messages::v070::RegisterAgentRequest;

namespace {

constexpr std::string_view kTarget = "vesk_auth_bin::control_socket";
// Upper bound in bytes for each text field of an enrollment proof. It lies far below 0xFFFF, the
// largest length the two-byte prefix in enroll_pop_transcript can state, so every field that
// register_prepare lets through is signed with its true length.
constexpr std::size_t kMaxPopField = 512;

// What a token request reads from the copied record.
struct AgentRecordView {
  // Both members refer into the status copy that get_token keeps as a local. The view is good only
  // while that local lives, which has to include the wait for the mint, because session_id is read
  // again for the reply.
  const vesk_json::Value& ceiling;
  const std::string& session_id;
};

using vesk_json::Presence;

// All four members are required, although enroll_pop itself is optional in kPrepareFields: a
// prepare may ask for no proof, but it may not ask for one with a member missing.
const vesk_json::Field kEnrollPopFields[] = {
    {"id_token_hash_hex", {}, Presence::Required, vesk_json::member<&PrepareEnrollPop::id_token_hash_hex>},
    {"agent_class", {}, Presence::Required, vesk_json::member<&PrepareEnrollPop::agent_class>},
    {"hostname", {}, Presence::Required, vesk_json::member<&PrepareEnrollPop::hostname>},
    {"org_id", {}, Presence::Required, vesk_json::member<&PrepareEnrollPop::org_id>},
};
constexpr vesk_json::RecordSpec kEnrollPop{"struct PrepareEnrollPop", kEnrollPopFields};

}  // namespace

// Stands outside the unnamed namespace, unlike the table it uses: argument-dependent lookup on
// PrepareEnrollPop searches the type's own namespace and does not look into an unnamed one nested
// there.
bool json_read(vesk_json::Reader& r, PrepareEnrollPop& out) { return vesk_json::read_record(r, out, kEnrollPop); }

namespace {

// Only agent_id must be present, and register_prepare still refuses an empty one. Whether
// enroll_pop is present decides if the reply carries a signature beside the public key.
const vesk_json::Field kPrepareFields[] = {
    {"agent_id", {}, Presence::Required, vesk_json::member<&PrepareReq::agent_id>},
    {"agent_class", {}, Presence::Default, vesk_json::member<&PrepareReq::agent_class>},
    {"subject_user_id", {}, Presence::Default, vesk_json::member<&PrepareReq::subject_user_id>},
    {"trust_level", {}, Presence::Default, vesk_json::member<&PrepareReq::trust_level>},
    {"enroll_pop", {}, Presence::Default, vesk_json::member<&PrepareReq::enroll_pop>},
};
constexpr vesk_json::RecordSpec kPrepare{"struct PrepareReq", kPrepareFields};

// The optional members have their fallbacks in get_token: no ttl_seconds means 300 seconds, an
// empty scope means the ceiling's actions, and no claimed_intent_hash leaves the mint request
// without one.
const vesk_json::Field kGetTokenFields[] = {
    {"audience", {}, Presence::Required, vesk_json::member<&GetTokenRequest::audience>},
    {"scope", {}, Presence::Default, vesk_json::member<&GetTokenRequest::scope>},
    {"ttl_seconds", {}, Presence::Default, vesk_json::member<&GetTokenRequest::ttl_seconds>},
    {"subject_attributes", {}, Presence::Default, vesk_json::member<&GetTokenRequest::subject_attributes>},
    {"claimed_intent_hash", {}, Presence::Default, vesk_json::member<&GetTokenRequest::claimed_intent_hash>},
};
constexpr vesk_json::RecordSpec kGetToken{"struct GetTokenRequest", kGetTokenFields};

const vesk_json::Field kCibaRespondFields[] = {
    {"pending_id", {}, Presence::Required, vesk_json::member<&CibaRespondRequest::pending_id>},
    {"approve", {}, Presence::Required, vesk_json::member<&CibaRespondRequest::approve>},
    {"reason", {}, Presence::Default, vesk_json::member<&CibaRespondRequest::reason>},
};
constexpr vesk_json::RecordSpec kCibaRespond{"struct CibaRespondRequest", kCibaRespondFields};

// Read from the same body as the RegisterAgentRequest, in a second pass. The member is optional,
// so a registration without a token still reads and leaves org_token unset.
const vesk_json::Field kOrgTokenFields[] = {
    {"org_token", {}, vesk_json::Presence::Default, vesk_json::member<&ProvidedOrgToken::org_token>},
};
constexpr vesk_json::RecordSpec kOrgToken{"struct ProvidedOrgToken", kOrgTokenFields};

// The refusal shape of the handlers other than get_token, which answers with token_error's coded
// object. The text goes through the writer and not into a literal, because it can quote parser
// messages or a client's own agent_id.
std::string error_object(std::string_view text) {
  vesk_json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return std::move(w).take();
}

// One reply body and, for a status, the state's read lock it was made
// under, held until the reply frame has been written.
struct HeldReply {
  std::string body;
  // Filled for a status only; dispatch_held leaves it empty for the other requests, whose replies
  // promise nothing about the state once they are made.
  brelk::async::LockGuard hold;
};

asio::awaitable<HeldReply> status(const ControlContext& ctx) {
  // Status and guard come from one call, so the JSON describes exactly the state the lock still
  // protects. A status that cannot be written as JSON yields an empty body, and the guard travels
  // with it all the same.
  auto held = co_await ctx.service->status_held();
  auto json = held.status.to_json();
  co_return HeldReply{json ? std::move(*json) : std::string(), std::move(held.guard)};
}

asio::awaitable<std::string> revoke(const ControlContext& ctx) {
  // The suspend travels inside the revoke's commit: sent after it, a
  // registration begun after the revoke could hand its session over first
  // and be left suspended though answered Enrolled.
  std::optional<vesk_auth::agent_service::Suspension> suspend =
      vesk_auth::agent_service::Suspension{ctx.tqs, ctx.agent_instance_id};
  const auto revoked = co_await ctx.service->revoke("admin-revoked-via-control-socket", std::move(suspend));
  if (!revoked.revoked) co_return error_object("agent not in Registered or Degraded state");
  // A revoke that reports no suspend outcome counts as an unavailable TQS. The caller then sees
  // drain_confirmed false and a warning, and does not take silence for a finished drain.
  const vesk_auth::channel::Result<void> suspended =
      revoked.suspended.value_or(std::unexpected(vesk_auth::channel::ChannelError::unavailable()));
  // From here on the agent is already denied locally, so neither failure below turns the answer
  // into an error: "ok" stays true, and the caller has to read drain_confirmed and warning to
  // learn what was left undone.
  std::vector<std::string> warnings;
  if (!suspended) {
    const std::string err = suspended.error().message();
    log::error(kTarget,
               "revoke: agent marked Revoked (denied locally) but TQS suspend/drain fan-out failed; JIT pools drain "
               "lazily until empty",
               {log::field("agent", ctx.agent_instance_id), log::field("error", err)});
    warnings.push_back("agent revoked and denied locally, but drain fan-out to TQS failed: " + err);
  }
  // The caller must know the revocation would not survive a restart, so
  // it can act (remove the stored session itself, or keep the daemon up).
  if (revoked.not_durable)
    warnings.push_back(
        "agent revoked and denied locally, but the revocation is not durable: its stored session context could not "
        "be deleted, so a restart would resume the agent: " +
        *revoked.not_durable);
  vesk_json::Writer w;
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("drain_confirmed");
  w.boolean(suspended.has_value());
  // The member is left out when nothing went wrong. With both failures the two texts share one
  // string, joined by "; ", the fan-out failure first.
  if (!warnings.empty()) {
    std::string text = warnings.front();
    for (std::size_t i = 1; i < warnings.size(); ++i) text += "; " + warnings[i];
    w.key("warning");
    w.string(text);
  }
  w.end_object();
  co_return std::move(w).take();
}

asio::awaitable<std::string> retry(const ControlContext& ctx) {
  // The agent service keys its record by the registered agent's instance
  // id ("{class}-{user}"), not by the supervisor's directory name; asking
  // with the latter would never find a registered agent.
  std::string id = ctx.agent_instance_id;
  {
    // Only an Unregistered state has no record to take the id from; the id from the context then
    // stands and the service decides what to answer. Nothing holds the state between this read and
    // the retry, so the reply is built from the retry's own outcome and not from this status.
    auto st = co_await ctx.service->status();
    if (st.state.kind != vesk_auth::agent_service::AgentState::Kind::Unregistered)
      id = st.state.record.agent_instance_id;
  }
  auto outcome = co_await ctx.service->retry_mint_policy_push(id);
  vesk_json::Writer w;
  w.begin_object();
  w.key("type");
  if (outcome) {
    // Indexed by the numeric value of RetryOutcome::Kind, so the order here must match the order
    // of the enum. A kind added or moved there needs the same change here, or the reply names the
    // wrong outcome or reads past the array.
    static constexpr std::string_view kNames[] = {"Recovered", "AlreadyRegistered", "StillDegraded"};
    w.string(kNames[static_cast<int>(outcome->kind)]);
    w.key("agent_instance_id");
    w.string(outcome->agent_instance_id);
    if (outcome->kind == RetryOutcome::Kind::StillDegraded) {
      w.key("reason");
      w.string(outcome->reason);
    }
  } else if (outcome.error().kind() == AdminError::Kind::NotFound) {
    // NotFound is sent with its type alone; InvalidState adds the state the service named in its
    // error.
    w.string("NotFound");
  } else if (outcome.error().kind() == AdminError::Kind::InvalidState) {
    w.string("InvalidState");
    w.key("current_state");
    w.string(outcome.error().second());
  } else {
    // Every other error is folded into StillDegraded, so a client has five type names to handle
    // and finds the cause in reason. The id sent here is the context's own and not the one looked
    // up above.
    w.string("StillDegraded");
    w.key("agent_instance_id");
    w.string(ctx.agent_instance_id);
    w.key("reason");
    w.string("retry failed: " + outcome.error().message());
  }
  w.end_object();
  co_return std::move(w).take();
}

asio::awaitable<std::string> register_agent(const ControlContext& ctx, std::string_view body) {
  auto request = RegisterAgentRequest::from_json(body);
  if (!request) co_return error_object("invalid RegisterAgent payload: " + request.error().message());
  // The service takes its own copy, which it wipes however it ends.
  std::optional<std::string> org_token;
  // A body whose org_token cannot be read is treated like one without a token: the registration
  // goes on, and the service decides whether it can do without.
  if (auto provided = ProvidedOrgToken::from_json(body); provided && provided->org_token)
    org_token.emplace(provided->org_token->view());
  auto result = co_await ctx.service->register_agent(std::move(*request), std::move(org_token));
  if (!result) co_return error_object(result.error().message());
  auto json = result->to_json();
  // The registration has already been decided by now, so a result that cannot be written as JSON
  // is answered with a bare null and not with an error object that would read as a refusal.
  co_return json ? std::move(*json) : std::string("null");
}

asio::awaitable<std::string> register_prepare(const ControlContext& ctx, std::string_view body) {
  auto req = PrepareReq::from_json(body);
  if (!req) co_return error_object("invalid prepare payload: " + req.error().message());
  const std::string& id = req->agent_id;
  if (id.empty()) co_return error_object("agent_id is required");

  // The proof's inputs are checked before the key store is touched: a
  // malformed request must not mint a key that could then never carry a
  // proof (a reused slot is refused one).
  std::array<std::uint8_t, 32> hash{};
  // Stays all zero when no proof is asked for; it is read again only in the second enroll_pop
  // branch, after this block has filled it.
  if (req->enroll_pop) {
    const auto& pop = *req->enroll_pop;
    // Surrounding whitespace is dropped before decoding, and the size is checked afterwards on the
    // bytes: 64 hex digits give the 32 that fit the array, and the copy below relies on that
    // check.
    auto decoded = brelk::hex_text_decode(brelk::env::trim_whitespace(pop.id_token_hash_hex));
    if (!decoded) co_return error_object("enroll_pop.id_token_hash_hex not valid hex: " + decoded.error().message());
    if (decoded->size() != 32) co_return error_object("enroll_pop.id_token_hash_hex must be 32 bytes");
    std::copy(decoded->begin(), decoded->end(), hash.begin());
    const std::pair<std::string_view, const std::string*> members[] = {
        {"agent_class", &pop.agent_class}, {"hostname", &pop.hostname}, {"org_id", &pop.org_id}};
    for (const auto& [name, value] : members)
      if (value->empty() || value->size() > kMaxPopField)
        co_return error_object(fmt::format("enroll_pop.{} must be 1..={} bytes", name, kMaxPopField));
  }

  // Held until the handler returns, so the look-up, the minting and the signature form one step.
  // Without it two prepares for the same id could both find the slot empty and both generate a
  // key, and one caller would hold a public key that is no longer stored.
  auto serial = co_await ctx.prepare_lock->lock();
  auto has = co_await ctx.keystore->has_key(id);
  if (!has) co_return error_object(fmt::format("has_key({}): {}", id, has.error().message()));
  std::optional<vesk_keystore::Point> pub;
  // A repeated prepare gets the public key it got before, so a caller that lost the first reply
  // can simply ask again, provided it asks for no proof.
  if (*has) {
    auto loaded = co_await ctx.keystore->load_ik_public(id);
    if (!loaded) co_return error_object(fmt::format("load_ik_public({}): {}", id, loaded.error().message()));
    pub = *loaded;
    log::info(kTarget, "prepare reuse: returning existing IK_i public (idempotent on retry)",
              {log::field("agent_id", id)});
  } else {
    auto made = co_await ctx.keystore->generate_ik(id);
    if (!made) co_return error_object(fmt::format("generate_ik({}): {}", id, made.error().message()));
    pub = *made;
    log::info(kTarget, "prepare mint: generated IK_i, persisted under agent_id", {log::field("agent_id", id)});
  }
  const std::string public_hex = brelk::codec::hex_encode(std::span<const std::uint8_t>(pub->compress()));
  vesk_json::Writer w;
  w.begin_object();
  w.key("agent_public_key");
  w.string(public_hex);
  if (req->enroll_pop) {
    const auto& pop = *req->enroll_pop;
    // `has` was read before any key was made, so it tells a key from an earlier call apart from
    // one minted just now. Signing with an older key would let a client of this socket collect
    // signatures of an established identity over fields of its own choosing. The half-built reply
    // is dropped, so the refusal does not carry the public key either.
    if (*has) {
      log::warn(log::kAuditTarget, "enroll_pop REFUSED: slot already holds an IK_i (H-1 signing-oracle guard)",
                {log::field("agent_id", id)});
      co_return error_object(fmt::format("enroll_pop refused: slot {} already holds an IK_i; Door A PoPs are only "
                                         "issued for a freshly-minted key in the same prepare call (H-1)",
                                         id));
    }
    // Built from the decoded hash and the texts exactly as they came; only the hash text was
    // trimmed. A verifier has to rebuild the same bytes from the same four values.
    std::vector<std::uint8_t> transcript = enroll_pop_transcript(hash, pop.agent_class, pop.hostname, pop.org_id);
    // The label goes to the signer as a separate context and not as part of the transcript. It
    // ties the signature to enrollment, so the verifying side must use the same one.
    std::string_view label = vesk_crypto::schnorr_sig::kEnrollPopContext;
    std::vector<std::uint8_t> context(label.begin(), label.end());
    auto sig = co_await ctx.keystore->sign_with_ik(id, std::move(transcript), std::move(context));
    if (!sig) co_return error_object(fmt::format("sign enrollment PoP({}): {}", id, sig.error().message()));
    log::info(log::kAuditTarget,
              "enroll_pop ISSUED: Authenticator-produced Door A enrollment PoP over a freshly-minted IK_i (ADR-0023 "
              "D-23-2)",
              {log::field("agent_id", id), log::field("agent_class", pop.agent_class),
               log::field("hostname", pop.hostname), log::field("org_id", pop.org_id)});
    const auto bytes = sig->to_bytes();
    w.key("pop_signature");
    w.string(brelk::codec::hex_encode(std::span<const std::uint8_t>(bytes)));
  }
  w.end_object();
  co_return std::move(w).take();
}

// Adds the readable name to a code: "0x000B" gives NotEnrolled. A code missing from the table is
// still sent unchanged, but under the name InternalError, so a new code needs an entry here.
std::string token_error(std::string_view code, std::string_view details) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"0x000A", "InvalidRequest"}, {"0x000B", "NotEnrolled"}, {"0x000C", "ScopeExceedsCeiling"},
      {"0x000E", "InternalError"}};
  std::string_view name = "InternalError";
  for (const auto& [c, n] : kNames)
    if (c == code) name = n;
  vesk_json::Writer w;
  w.begin_object();
  w.key("error_code");
  w.string(code);
  w.key("error_message");
  w.string(name);
  w.key("details");
  w.string(details);
  w.end_object();
  return std::move(w).take();
}

// The texts of a list member of a ceiling that passed check_scope_ceiling
// (an array of strings when present); nothing when the member is absent.
std::optional<std::vector<std::string>> ceiling_list(const vesk_json::Value& ceiling, const char* member) {
  // The difference between an absent list and an empty one matters to get_token: without an
  // actions list any scope entry passes, while an empty actions list lets none through.
  auto it = ceiling.find(member);
  if (it == ceiling.end()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The GetTokenResponse, members in their order.
std::string token_response(std::string_view token_b64, const std::string& session_id, const std::string& audience,
                           const std::vector<std::string>& scope, std::int64_t expires_at) {
  // Builds the real answer and also the dummy one that least_token_reply measures, so a member
  // added here enters the size estimate by itself.
  vesk_json::Writer w;
  w.begin_object();
  w.key("token_b64");
  w.string(token_b64);
  w.key("session_id");
  w.string(session_id);
  w.key("audience");
  w.string(audience);
  w.key("scope");
  w.begin_array();
  for (const auto& s : scope) w.string(s);
  w.end_array();
  w.key("expires_at");
  w.signed_int(expires_at);
  w.key("token_kind");
  w.string("signcrypted");
  w.end_object();
  return std::move(w).take();
}

// Length of padded Base64: four characters for each started group of three bytes. For 32 bytes
// that is (32 + 2) / 3 = 11 groups, hence 44 characters.
std::size_t base64_len(std::size_t n) { return (n + 2) / 3 * 4; }

// `lead` ends where the size goes: "the token reply is", say.
std::string reply_too_large(std::string_view lead, std::size_t size) {
  return fmt::format("{} {} bytes, more than one control-socket frame carries ({} bytes); ask for fewer or shorter "
                     "scope entries",
                     lead, size, vesk_ipc::framing::kMaxPayloadLen);
}

// The smallest the answer to this request can be: the token carries its
// scope, which names the audience and every scope entry as JSON strings,
// and the answer carries the token in Base64 beside the same texts. An
// answer that cannot fit even so is refused before a token is minted for
// nothing.
std::size_t least_token_reply(const std::string& session_id, const std::string& audience,
                              const std::vector<std::string>& scope) {
  // Only the length of this text counts, it is never sent. Going through the writer counts the
  // quotes and escapes too: audience "api" with the one scope entry "read" needs at least 5 + 6 =
  // 11 bytes, which base64_len turns into 16 characters of token.
  vesk_json::Writer texts;
  texts.string(audience);
  for (const auto& s : scope) texts.string(s);
  const std::size_t least_token = std::move(texts).take().size();
  return token_response(std::string(base64_len(least_token), 'A'), session_id, audience, scope, 0).size();
}

asio::awaitable<std::string> get_token(const ControlContext& ctx, std::string_view body) {
  // The checks go from the request's form through the agent's state to the ceiling, and the TQS is
  // asked only once all have passed. The codes follow that order: 0x000A for the request, 0x000B
  // for the state, 0x000C for the ceiling, 0x000E for failures on this side or at the TQS.
  auto req = GetTokenRequest::from_json(body);
  if (!req) co_return token_error("0x000A", "payload not GetTokenRequest JSON: " + req.error().message());
  if (req->audience.empty()) co_return token_error("0x000A", "audience must be non-empty");
  // Sizes are in bytes and the limits inclusive, so at most 256 + 64 * 256 = 16640 bytes of text
  // pass. JSON escaping can make them longer, so this does not replace the frame check before the
  // mint.
  bool too_large = req->audience.size() > 256 || req->scope.size() > 64;
  for (const auto& s : req->scope) too_large = too_large || s.size() > 256;
  if (too_large)
    co_return token_error("0x000A", "audience/scope exceeds size limit (audience<=256, scope<=64 entries of <=256B)");
  std::optional<std::array<std::uint8_t, 32>> intent;
  if (req->claimed_intent_hash) {
    const std::string& h = *req->claimed_intent_hash;
    std::array<std::uint8_t, 32> bytes{};
    // Uppercase digits are refused although they would name the same bytes, so a hash has one
    // accepted spelling. Faults other than a bad digit are reported with the length received.
    if (auto ok = brelk::codec::hex_decode_exact(h, bytes, brelk::codec::HexDigits::LowerOnly); !ok) {
      if (ok.error().kind != brelk::codec::HexFault::Kind::BadDigit)
        co_return token_error("0x000A", fmt::format("claimed_intent_hash must be exactly 64 lowercase hex chars, got {}", h.size()));
      co_return token_error("0x000A", "claimed_intent_hash must be lowercase hex (0-9a-f) only");
    }
    intent = bytes;
  }
  auto status = co_await ctx.service->status();
  const auto& st = status.state;
  using Kind = vesk_auth::agent_service::AgentState::Kind;
  // The three states that cannot be served share the code for NotEnrolled; a client that wants to
  // tell them apart finds the state, and the stored reason where there is one, in details.
  if (st.kind == Kind::Unregistered) co_return token_error("0x000B", "agent is Unregistered");
  if (st.kind == Kind::Degraded) co_return token_error("0x000B", "agent is Degraded: " + st.reason);
  if (st.kind == Kind::Revoked) co_return token_error("0x000B", "agent is Revoked: " + st.reason);
  const AgentRecordView record{st.record.scope_ceiling, st.record.session_id};
  // A null ceiling means the policy has not arrived yet. It must not reach the list checks below,
  // where a missing list counts as no limit.
  if (record.ceiling.is_null()) co_return token_error("0x000B", "scope_ceiling not yet propagated by MintPolicy");
  if (!record.ceiling.is_object())
    co_return token_error("0x000E", "scope_ceiling has unexpected shape (expected null or object)");
  // A list the ceiling states in another form would otherwise read as no
  // limit at all.
  if (auto fits = vesk_auth::policy::check_scope_ceiling_form(record.ceiling); !fits)
    co_return token_error("0x000E", fits.error().message());
  // A missing or empty audiences list sets no limit. Otherwise the match is exact, byte for byte:
  // with ["api"] in the ceiling, a request for "API" is refused with 0x000C.
  const auto audiences = ceiling_list(record.ceiling, "audiences");
  if (audiences && !audiences->empty() &&
      std::find(audiences->begin(), audiences->end(), req->audience) == audiences->end())
    co_return token_error("0x000C", fmt::format("audience {} not in ceiling.audiences", brelk::quoted(req->audience)));
  const auto actions = ceiling_list(record.ceiling, "actions");
  // Unlike audiences, an empty list here allows nothing. With ["read"] in the ceiling, a scope of
  // ["read", "write"] is refused as a whole, naming "write"; it is not cut down to what is
  // allowed.
  if (actions) {
    for (const auto& entry : req->scope)
      if (std::find(actions->begin(), actions->end(), entry) == actions->end())
        co_return token_error("0x000C", fmt::format("scope entry {} not in ceiling.actions", brelk::quoted(entry)));
    // Without a scope the token carries the ceiling's actions; a token that
    // names none is minted for every action, which an empty list never
    // allows.
    if (req->scope.empty() && actions->empty())
      co_return token_error("0x000C",
                            "scope is empty and ceiling.actions lists no action; a token naming no action would carry "
                            "every action");
  }

  vesk_ipc::messages::auth_tqs::MintTokenForAudience mint;
  mint.audience = req->audience;
  mint.agent_instance_id = ctx.agent_instance_id;
  // Out-of-range values are adjusted and not refused: 0 becomes 1 and 7200 becomes 3600. The clamp
  // works on 64 bits before the cast below, so a huge request ends at 3600 and cannot wrap round
  // to a small number.
  const std::uint64_t ttl = std::clamp<std::uint64_t>(req->ttl_seconds.value_or(300), 1, 3600);
  mint.ttl_seconds = static_cast<std::uint32_t>(ttl);
  // An empty request takes over all actions of the ceiling. If the ceiling has no actions list
  // either, the scope stays empty, and such a token is minted for every action.
  mint.scope = !req->scope.empty() ? req->scope : actions.value_or(std::vector<std::string>{});
  mint.idp_binding_requirement = vesk_core::idp_binding::from_scope_ceiling(record.ceiling);
  mint.claimed_intent_hash = intent;
  // Copied because `mint` is moved into the call below, while the reply must list the scope that
  // was really asked for, including one filled in from the ceiling.
  std::vector<std::string> scope = mint.scope;
  if (const std::size_t least = least_token_reply(record.session_id, req->audience, scope);
      !vesk_ipc::framing::fits_frame(least))
    co_return token_error("0x000A", reply_too_large("a token reply for this audience and scope would be at least", least));
  auto minted = co_await ctx.tqs->mint_token_for_audience(std::move(mint));
  if (!minted) {
    // These are transport failures, where no verdict came back. A refusal by the TQS itself
    // arrives as a successful result holding a MintTokenError and is handled after this block.
    if (minted.error().kind == vesk_auth::channel::ChannelError::Kind::Unavailable)
      co_return token_error("0x000E",
                            "TQS mint proxy unavailable — the v0 stub-token fallback is compiled out of production "
                            "builds (enable feature `dev-stub-token` for dev harnesses)");
    co_return token_error("0x000E", "tqs ipc failure: " + minted.error().message());
  }
  if (auto* refused = std::get_if<vesk_auth::channel::MintTokenError>(&*minted)) {
    // The refusal's number is mapped to the socket's codes: 1 becomes NotEnrolled, 2 becomes
    // InvalidRequest and anything else InternalError. The message from the TQS is passed on in
    // details.
    const std::string_view code = refused->code == 1 ? "0x000B" : refused->code == 2 ? "0x000A" : "0x000E";
    co_return token_error(code, "tqs mint failed: " + refused->message);
  }
  const auto& token = std::get<vesk_auth::channel::MintedTokenForAudience>(*minted);
  std::string reply = token_response(brelk::codec::base64_encode(token.token_bytes), record.session_id, req->audience,
                                     scope, static_cast<std::int64_t>(token.expires_at));
  if (!vesk_ipc::framing::fits_frame(reply.size())) {
    // The reply already holds a live token in Base64, so its bytes are overwritten before the
    // string is given up for the error.
    brelk::secure_wipe(reply.data(), reply.size());
    co_return token_error("0x000A", reply_too_large("the token reply is", reply.size()));
  }
  co_return reply;
}

asio::awaitable<std::string> ciba_poll(const ControlContext& ctx) {
  std::string pending = "null";
  if (ctx.ciba) {
    // The held request is only copied into text under the lock and stays in the slot, so polling
    // can be repeated and never answers anything. A daemon without the relay gives the same null
    // as an empty slot.
    auto guard = co_await ctx.ciba->slot->lock.lock();
    if (ctx.ciba->slot->held) pending = ciba_pending_wire(*ctx.ciba->slot->held);
  }
  // Plain joining is enough here, because `pending` is either the literal null or an object the
  // writer has already finished.
  co_return "{\"pending\":" + pending + "}";
}

// The operator's reason as the denial carries it: cut (with " [truncated]")
// so that the CibaDenied fits one frame to the TQS beside the held
// request's two ids, its length prefix and the time. A reason that fits is
// sent as it came.
std::string denial_reason(const vesk_auth::channel::CibaRequestReceived& held, std::string_view reason) {
  constexpr std::size_t kStr16 = 0xFFFF;
  // Bytes taken by everything but the reason: a two-byte length and the text for each id, the
  // reason's own two-byte length and eight bytes of time. Two ids of 36 bytes make 2 + 36 + 2 + 36
  // + 2 + 8 = 86.
  const std::size_t fixed = 2 + held.pending_id.size() + 2 + held.agent_instance_id.size() + 2 + 8;
  // The comparison comes first because the sizes are unsigned: ids that already fill a frame would
  // make the subtraction wrap to a huge room. The reason is also held to 0xFFFF, the most its
  // two-byte length can state.
  const std::size_t room =
      fixed < vesk_ipc::framing::kMaxPayloadLen ? std::min(vesk_ipc::framing::kMaxPayloadLen - fixed, kStr16) : 0;
  return brelk::cut_to_fit(reason, room);
}

// A decision that did not reach the TQS leaves its request to be answered
// again, unless a newer request has taken the slot meanwhile (the newest
// one is the one a person is asked about).
asio::awaitable<void> put_back(const CibaRelayHandle& relay, vesk_auth::channel::CibaRequestReceived request) {
  auto guard = co_await relay.slot->lock.lock();
  if (!relay.slot->held) relay.slot->held = std::move(request);
}

asio::awaitable<std::string> ciba_respond(const ControlContext& ctx, std::string_view body) {
  auto req = CibaRespondRequest::from_json(body);
  if (!req) co_return error_object("invalid CibaRespond payload: " + req.error().message());
  if (!ctx.ciba) co_return error_object("manual CIBA relay is not enabled on this Authenticator");
  std::optional<vesk_auth::channel::CibaRequestReceived> taken;
  {
    // The request is taken out of the slot under the lock, and the lock is released before
    // anything is sent. Of two answers to the same request only one finds it, and polls need not
    // wait for the TQS. The id has to match because a newer request may have replaced the one the
    // person was looking at.
    auto guard = co_await ctx.ciba->slot->lock.lock();
    auto& held = ctx.ciba->slot->held;
    if (!held || held->pending_id != req->pending_id)
      co_return error_object("no matching pending CIBA request for that pending_id");
    taken = std::move(held);
    held.reset();
  }
  // Reads `taken` when called, so it may be used only while the request is still there. The
  // failure paths move it into put_back and return without calling this.
  const auto fields = [&](std::string_view event) {
    return std::vector<log::Field>{log::field("event", event), log::field("pending_id", taken->pending_id),
                                   log::field("agent_instance_id", taken->agent_instance_id)};
  };
  if (!req->approve) {
    // The ids are copied, not moved, so that `taken` is still whole if the send fails and the
    // request has to go back. An empty reason is sent as "user_rejected".
    vesk_auth::channel::msg::CibaDenied denied{
        taken->pending_id, taken->agent_instance_id,
        req->reason.empty() ? std::string("user_rejected") : denial_reason(*taken, req->reason), unix_now()};
    auto sent = co_await ctx.ciba->tqs->send_ciba_denied(std::move(denied));
    if (!sent) {
      co_await put_back(*ctx.ciba, std::move(*taken));
      co_return error_object("CibaDenied send failed: " + sent.error().message());
    }
    log::warn(log::kAuditTarget, "CIBA request denied by operator via Manager control socket.",
              fields("auth.ciba.manual_denied"));
    co_return std::string(R"({"ok":true})");
  }
  auto approval = approval_for(*taken);
  // The request is not put back here, unlike after a failed send: its digest would fail to decode
  // every time. The slot is left free for the next one.
  if (!approval) {
    log::warn(log::kAuditTarget,
              "pending CIBA entry carried a non-32-byte-hex approval_context_digest — not approving (no malformed "
              "approval emitted).",
              {log::field("event", "auth.ciba.manual_bad_digest"), log::field("pending_id", taken->pending_id)});
    co_return error_object("pending entry's approval_context_digest was malformed; not approved");
  }
  auto sent = co_await ctx.ciba->tqs->send_ciba_approval(std::move(*approval));
  if (!sent) {
    co_await put_back(*ctx.ciba, std::move(*taken));
    co_return error_object("CibaApproval send failed: " + sent.error().message());
  }
  log::warn(log::kAuditTarget, "CIBA request approved by operator via Manager control socket.",
            fields("auth.ciba.manual_approved"));
  co_return std::string(R"({"ok":true})");
}

asio::awaitable<std::optional<HeldReply>> dispatch_held(const ControlContext& ctx, std::uint8_t type,
                                                        std::string_view body);

// One connection: frames until the peer closes, a framing error, a missed
// deadline or a failed write. Requests are served strictly in order. A
// client that stays silent past the idle limit, stalls inside a frame or
// stops reading its replies is closed, so it cannot keep one of the
// socket's connections (and a descriptor) for ever.
asio::awaitable<void> serve_connection(std::shared_ptr<const ControlContext> ctx, srv::Socket socket) {
  // One writer serves the whole connection. When a write passes kFrameLimit it closes the socket,
  // which ends a connection whose client no longer reads.
  vesk_ipc::timed_write::TimedWriter writer(socket, kFrameLimit, vesk_ipc::timed_write::OnExpiry::Close);
  const vesk_ipc::framing::ReadDeadlines deadlines{kIdleLimit, kFrameLimit};
  for (;;) {
    auto frame = co_await vesk_ipc::framing::read_frame(socket, deadlines);
    if (!frame) {
      // A peer that closes is the normal end of a connection and is not logged; the other errors,
      // missed deadlines among them, leave a warning.
      if (frame.error().kind() != vesk_ipc::IpcError::Kind::ConnectionClosed)
        log::warn(kTarget, fmt::format("control socket connection error: {}", frame.error().message()));
      co_return;
    }
    auto reply = co_await dispatch_held(*ctx, frame->type, frame->payload.view());
    // The payload can carry an organization token, so it is dropped as soon as the handler is done
    // and not kept while the reply is written. Handlers see it as a view and must copy whatever
    // they keep.
    frame->payload.clear();
    if (!reply) {
      // An unknown type gets no reply frame at all, and the connection stays open for the next
      // request.
      log::warn(kTarget, "unknown control message type", {log::field("msg_type", unsigned{frame->type})});
      continue;
    }
    // A reply can hold a minted token. It moves into a SecretBytes for the write, and the plain
    // string it was built in is wiped at once.
    brelk::SecretBytes out = brelk::SecretBytes::from_string(reply->body);
    brelk::secure_wipe(reply->body.data(), reply->body.size());
    // A reply no frame can carry (a record with a very large scope ceiling)
    // is answered with the socket's error object instead: the client learns
    // why, and the connection goes on.
    if (auto fits = vesk_ipc::framing::fits_frame(out.size()); !fits) {
      log::warn(kTarget, "control reply too large for one frame; answered with an error instead",
                {log::field("msg_type", unsigned{frame->type}), log::field("size", std::uint64_t{out.size()})});
      out = brelk::SecretBytes::from_string(error_object("reply too large for the control socket: " +
                                                         fits.error().message()));
    }
    // A status keeps the state's read lock until its reply is out, so a
    // revoke on another connection cannot finish before an older status
    // reaches its client. The write's own deadline bounds how long a
    // client that stops reading can hold it.
    auto written = co_await writer.write_frame(static_cast<std::uint8_t>(frame->type + 1), out.span());
    reply->hold.unlock();
    if (!written) {
      // A failed write may have sent part of a frame, after which the client could no longer tell
      // where the next one begins, so the connection ends instead of going on.
      log::warn(kTarget, fmt::format("control socket connection error: {}", written.error().error.message()));
      co_return;
    }
  }
}

}  // namespace

std::expected<PrepareReq, vesk_json::ReadError> PrepareReq::from_json(std::string_view text) {
  return vesk_json::read_text<PrepareReq>(text);
}
bool json_read(vesk_json::Reader& r, PrepareReq& out) { return vesk_json::read_record(r, out, kPrepare); }

std::expected<GetTokenRequest, vesk_json::ReadError> GetTokenRequest::from_json(std::string_view text) {
  return vesk_json::read_text<GetTokenRequest>(text);
}
bool json_read(vesk_json::Reader& r, GetTokenRequest& out) { return vesk_json::read_record(r, out, kGetToken); }

std::vector<std::uint8_t> enroll_pop_transcript(std::span<const std::uint8_t, 32> id_token_hash,
                                                std::string_view agent_class, std::string_view hostname,
                                                std::string_view org_id) {
  std::vector<std::uint8_t> out(id_token_hash.begin(), id_token_hash.end());
  // 38 is the 32 bytes of the hash plus three length prefixes of two bytes each.
  out.reserve(38 + agent_class.size() + hostname.size() + org_id.size());
  for (std::string_view field : {agent_class, hostname, org_id}) {
    // Each text follows its length, high byte first: "ab" becomes 00 02 61 62, and a length of 300
    // is written 01 2C. The prefixes fix where one field ends, so class "ab" with host "c" cannot
    // give the same bytes as class "a" with host "bc".
    const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(field.size(), 0xFFFF));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

std::expected<CibaRespondRequest, vesk_json::ReadError> CibaRespondRequest::from_json(std::string_view text) {
  return vesk_json::read_text<CibaRespondRequest>(text);
}
bool json_read(vesk_json::Reader& r, CibaRespondRequest& out) { return vesk_json::read_record(r, out, kCibaRespond); }

std::string ciba_pending_wire(const vesk_auth::channel::CibaRequestReceived& held) {
  vesk_json::Writer w;
  w.begin_object();
  // The approval_context_digest is not among the members shown to the client. approval_for reads
  // it from the held request, so a client can only point to a request by its pending_id and cannot
  // supply the digest being approved.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"pending_id", &held.pending_id}, {"agent_instance_id", &held.agent_instance_id}, {"tool", &held.tool},
      {"action", &held.action},         {"resource", &held.resource},                   {"purpose", &held.purpose}};
  for (const auto& [name, value] : texts) {
    w.key(name);
    w.string(*value);
  }
  w.key("requested_at_unix");
  w.unsigned_int(held.requested_at_unix);
  w.end_object();
  return std::move(w).take();
}

std::uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count; it is reported as 0, since the cast would turn
  // it into an enormous time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<vesk_auth::channel::msg::CibaApproval> approval_for(const vesk_auth::channel::CibaRequestReceived& req) {
  vesk_auth::channel::msg::CibaApproval out;
  // The digest has to fill approved_digest exactly. On any fault the half-built approval is
  // discarded and the caller gets nothing to send.
  if (!brelk::hex_text_decode_into(req.approval_context_digest, out.approved_digest)) return std::nullopt;
  out.pending_id = req.pending_id;
  out.agent_instance_id = req.agent_instance_id;
  out.approved_at = unix_now();
  // The approval is good for 120 seconds, counted from the same clock reading as approved_at:
  // approved at 1000, it expires at 1120. Reading the clock a second time could stretch that span.
  out.expires_at = out.approved_at + 120;
  return out;
}

std::expected<ProvidedOrgToken, vesk_json::ReadError> ProvidedOrgToken::from_json(std::string_view text) {
  return vesk_json::read_text<ProvidedOrgToken>(text);
}

bool json_read(vesk_json::Reader& r, ProvidedOrgToken& out) { return vesk_json::read_record(r, out, kOrgToken); }

namespace {

asio::awaitable<std::optional<HeldReply>> dispatch_held(const ControlContext& ctx, std::uint8_t type,
                                                        std::string_view body) {
  std::string reply;
  switch (type) {
    // The only case that returns a lock with its body. The others fill `reply` and are wrapped
    // below with an empty hold.
    case MSG_STATUS_REQ: co_return co_await status(ctx);
    case MSG_REVOKE_REQ: reply = co_await revoke(ctx); break;
    case MSG_RETRY_MINT_POLICY_REQ: reply = co_await retry(ctx); break;
    case MSG_REGISTER_REQ: reply = co_await register_agent(ctx, body); break;
    case MSG_GET_TOKEN: reply = co_await get_token(ctx, body); break;
    case MSG_REGISTER_PREPARE_REQ: reply = co_await register_prepare(ctx, body); break;
    case MSG_CIBA_POLL_REQ: reply = co_await ciba_poll(ctx); break;
    case MSG_CIBA_RESPOND_REQ: reply = co_await ciba_respond(ctx, body); break;
    // Nothing, as opposed to an empty body, marks a type no handler knows; both callers rely on
    // that to tell the two apart.
    default: co_return std::nullopt;
  }
  co_return HeldReply{std::move(reply), {}};
}

}  // namespace

asio::awaitable<std::optional<std::string>> dispatch(const ControlContext& ctx, std::uint8_t type,
                                                     std::string_view body) {
  // Hands out the body alone. A status's read lock ends with this coroutine, so a caller of
  // dispatch does not get the ordering against a revoke that serve_connection keeps by holding the
  // lock through the write.
  auto reply = co_await dispatch_held(ctx, type, body);
  if (!reply) co_return std::nullopt;
  co_return std::move(reply->body);
}

// Runs until the server ends. Failures to set up are logged and end the coroutine without a value,
// so the caller learns of them from the log alone. The umask 0117 takes the execute bits and all
// access for others from 0777, which leaves 0660.
asio::awaitable<void> run_control_socket(std::shared_ptr<const ControlContext> ctx, brelk::async::TaskGroup& group) {
  // Born 0660 under the umask (never wider, not even for an instant); the
  // supervisor hands the file to the control-plane uid afterwards.
  auto listener = vesk_proc_hardening::bind_unix_listener(ctx->socket_path, mode_t{0117},
                                                          vesk_proc_hardening::ExistingSocketFile::ReplaceStale);
  // Returns before RemoveOnExit exists, so a failed bind does not unlink a file at this path that
  // may belong to another process.
  if (!listener) {
    log::error(kTarget, fmt::format("failed to bind control socket: {}", listener.error().message()),
               {log::field("path", ctx->socket_path)});
    co_return;
  }
  ::chmod(ctx->socket_path.c_str(), 0660);  // a failure is harmless: the file was born with this mode
  log::info(kTarget, "control socket listening",
            {log::field("path", ctx->socket_path), log::field("expected_peer_uid", ctx->expected_peer_uid)});

  // The file is ours from here on: removed however the server ends, so a
  // clean stop leaves no socket behind.
  struct RemoveOnExit {
    std::string path;
    // Runs on the early return below as well as at the normal end, and also when the coroutine is
    // destroyed while suspended. The path is the struct's own copy, so it does not depend on the
    // context.
    ~RemoveOnExit() { ::unlink(path.c_str()); }
  } remove_on_exit{ctx->socket_path};
  auto acceptor = vesk_proc_hardening::into_asio_acceptor(co_await asio::this_coro::executor, std::move(*listener));
  if (!acceptor) {
    log::error(kTarget, fmt::format("failed to bind control socket: {}", acceptor.error().message()),
               {log::field("path", ctx->socket_path)});
    co_return;
  }

  // The uid gate is given to the server and not checked in the handler, so the handler sees only
  // peers that have passed it.
  srv::ServerOptions options(srv::PeerGate::uid(ctx->expected_peer_uid));
  options.permit_cap = kMaxConnections;
  auto hooks = srv::logged_hooks({std::string(kTarget), "control socket", "", kMaxConnections});
  const std::uint32_t expected = ctx->expected_peer_uid;
  // Replaces the hook from logged_hooks, so that a rejected peer is recorded under the audit
  // target with an event name.
  hooks.refused = [](const srv::PeerAuthError& e) {
    log::warn(log::kAuditTarget, "control socket connection REJECTED (peer auth failed)",
              {log::field("event", "auth.control_socket.peer_rejected"),
               log::field("reason", e.message(vesk_ipc::peer_auth::Wording::bare("the expected control-plane UID")))});
  };
  // A lambda coroutine reads its captures from the lambda object and not from its own frame, so
  // the object moved into serve has to outlive the connections it started. serve_connection
  // receives its own shared_ptr, which keeps the context alive for as long as that connection
  // runs.
  auto handler = [ctx, expected](srv::Admitted admitted) -> asio::awaitable<void> {
    log::debug(kTarget, "control socket peer authenticated",
               {log::field("peer_uid", admitted.peer.uid), log::field("peer_pid", admitted.peer.pid),
                log::field("expected_uid", expected)});
    co_await serve_connection(ctx, std::move(admitted.socket));
  };
  // Awaited here and not handed off, so that remove_on_exit stays in scope and the socket file
  // remains for as long as connections are being accepted.
  co_await srv::serve(std::move(*acceptor), std::move(options), std::move(hooks), std::move(handler), group);
}

}  // namespace vesk_auth_bin::control_socket
