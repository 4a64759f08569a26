/*
 * Mints one token for a named audience in a single pass. The request is checked and any staged
 * identity binding parsed first, then a new partial token is made from the session material and
 * finalized at once against a synthetic proxy request. Each finalize outcome other than a minted
 * token becomes a MintFailure, whose code separates a refused request from a daemon that could not
 * mint. A separate encoder for error answers counts those that cannot be encoded.
 */
#include "tqs_precompute_bin/mint_proxy.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/endian.hpp"
#include "common/sha256.hpp"
#include "ipc/framing.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "tqs_common/finalize.hpp"
#include "tqs_common/precompute.hpp"

namespace vesk_tqs_precompute_bin::runtime {

std::atomic<std::uint64_t> DROPPED_MINT_ERR_FRAMES{0};

}  // namespace vesk_tqs_precompute_bin::runtime

namespace vesk_tqs_precompute_bin::mint_proxy {

namespace fin = vesk_tqs_common::finalize;
namespace pt = vesk_tqs_common::partial_token;
using vesk_core::idp_binding::IdpBinding;
using vesk_core::idp_binding::IdpBindingRequirement;

namespace {

std::unexpected<MintFailure> refused(std::string message, std::uint16_t code) {
  return std::unexpected(MintFailure{std::move(message), code});
}

// The largest token a MintTokenForAudienceOk can carry in one frame: what
// the frame leaves after the answer's fixed fields.
std::size_t max_answer_token_len() {
  // Measured by encoding an answer with an empty token, so the limit follows the message layout if
  // its fixed fields change.
  const std::size_t fixed = vesk_ipc::messages::auth_tqs::MintTokenForAudienceOk{}.encode().size();
  return vesk_ipc::framing::kMaxPayloadLen - fixed;
}

// {"audience":…,"actions":[…]}, ["*"] for an empty list.
std::string proxy_scope(const MintTokenForAudience& request) {
  vesk_json::Writer w;
  w.begin_object();
  w.key("audience");
  w.string(request.audience);
  w.key("actions");
  w.begin_array();
  if (request.scope.empty()) w.string("*");
  for (const auto& action : request.scope) w.string(action);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

}  // namespace

// The request's own fields are checked before key material is used, so a malformed request costs
// no token production. The caller passes the cached intent of the session in the material, and the
// partial token is made here rather than taken from the main loop's buffer.
std::expected<AudienceToken, MintFailure> mint_token_for_audience(
    const MintTokenForAudience& request, const vesk_tqs_common::session::TqsSessionMaterial& material,
    const std::optional<vesk_tqs_common::session::CachedIntent>& cached_intent, bool opt_out,
    qk_crypto_signcrypt::random::RandomSource& rng) {
  if (request.audience.empty()) return refused("audience must be non-empty", kCodeRefused);
  if (request.agent_instance_id.empty()) return refused("agent_instance_id must be non-empty", kCodeRefused);
  if (request.ttl_seconds == 0) return refused("ttl_seconds must be > 0", kCodeRefused);
  // Too long a ttl is shortened, not refused: 7200 becomes 3600, while 600 stays 600.
  const std::uint32_t ttl = std::min(request.ttl_seconds, kMaxTtlSecs);

  std::optional<IdpBinding> binding;
  if (request.idp_binding) {
    const std::string_view staged(reinterpret_cast<const char*>(request.idp_binding->data()),
                                  request.idp_binding->size());
    auto value = vesk_json::parse_generic(staged);
    if (!value) return refused("staged idp_binding is not valid JSON: " + value.error().message(), kCodeRefused);
    auto parsed = IdpBinding::from_value(*value);
    if (!parsed)
      return refused("staged idp_binding rejected by strict parser: " + parsed.error().message(), kCodeRefused);
    // A staged binding is passed on together with the requirement; whether the two fit each other
    // is not checked here. Only a requirement with no binding at all is refused in this function.
    binding = std::move(*parsed);
  } else if (request.idp_binding_requirement != IdpBindingRequirement::None) {
    return refused("agent_class requires an idp_binding (" +
                       std::string(vesk_core::idp_binding::debug_name(request.idp_binding_requirement)) +
                       ") but none was staged — refusing to mint a no-binding token (CS §48.7 / §48.4)",
                   kCodeRefused);
  }

  auto partial = vesk_tqs_common::precompute::precompute_partial_token(material, rng);
  if (!partial) return refused("precompute_partial_token: " + partial.error().message(), kCodeCannotMint);

  fin::FinalizeRequest req;
  req.requested_scope = proxy_scope(request);
  req.target_rs_url = "vesk-proxy://" + request.audience;
  req.method = "POST";
  if (request.claimed_intent_hash) req.claimed_intent_hash = brelk::codec::hex_encode(*request.claimed_intent_hash);
  req.idp_binding = std::move(binding);
  req.aud_hash = brelk::sha256(request.audience);
  req.idp_binding_requirement = request.idp_binding_requirement;
  // Gives finalize the frame's limit, so an oversized token comes back as a rejection of this one
  // request instead of an answer that does not fit its frame.
  req.max_token_len = max_answer_token_len();

  brelk::Secret<32> response_key;
  rng.fill(response_key.span());

  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Checked before the cast to unsigned, where a time before 1970 would wrap to a huge number and
  // push the expiry far into the future.
  if (since.count() < 0)
    return refused("clock before unix epoch: the system clock reads " +
                       std::to_string(-std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
                       " s before 1970-01-01",
                   kCodeCannotMint);
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());

  const fin::IntentEnforcement intent{cached_intent, opt_out};
  auto outcome = fin::finalize_token(std::move(*partial), req, material, response_key.span(), intent, rng);
  if (auto* minted = std::get_if<pt::Minted>(&outcome)) {
    // The token itself dies with its partial token's window (at most 300 s):
    // the answer must not promise the up to 3600 s the caller asked for.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Compares by subtraction so that the sum cannot overflow, and caps at the signed maximum so
    // that the later cast to int64 keeps its value.
    const std::uint64_t asked = now > kMax - ttl ? kMax : now + ttl;
    // The token's header holds its expiry as a big-endian number in bytes 32 to 39, so the token
    // must have at least 40 bytes. It is read before the return below moves the token away. With
    // now = 1000, ttl = 3600 and a header expiry of 1300, the answer says 1300, not 4600.
    const std::uint64_t in_header =
        brelk::endian::load_be<std::uint64_t>(std::span<const std::uint8_t, 8>(minted->token.data() + 32, 8));
    return AudienceToken{std::move(minted->token), material.session_id,
                         static_cast<std::int64_t>(std::min(asked, in_header)), minted->expected_intent_hash};
  }
  // The start of the reason text picks the code: an intent or size rejection is the request's
  // fault (2), anything else the daemon's (4). Rewording those reasons in finalize would change
  // the code sent.
  if (auto* pre = std::get_if<pt::RejectedPreCrypto>(&outcome)) {
    // The handed-back partial token is dropped here (and so wiped).
    if (pre->reason.starts_with("Intent")) return refused("intent mint-gate: " + pre->reason, kCodeRefused);
    // The request asked for more than one answer can carry: its content is
    // refused, and the link it came on goes on.
    if (pre->reason.starts_with(fin::kTokenTooLarge))
      return refused("finalize rejected (pre-crypto): " + pre->reason, kCodeRefused);
    return refused("finalize rejected (pre-crypto): " + pre->reason, kCodeCannotMint);
  }
  if (auto* post = std::get_if<pt::RejectedPostCrypto>(&outcome))
    return refused("finalize rejected (post-crypto): " + post->reason, kCodeCannotMint);
  // The last alternative left after the three checks above. An AudienceToken cannot express a held
  // request, so this ends as a failure.
  const auto& pending = std::get<pt::Pending>(outcome);
  return refused("VESK_INVARIANT: finalize returned Pending on the §35.6.4 proxy path (pending_id=" +
                     pending.pending_id + ") — CIBA does not apply here",
                 kCodeCannotMint);
}

std::expected<vesk_ipc::messages::Body, brelk::Error> encode_mint_err_counted(const MintTokenForAudienceErr& err) {
  auto body = err.encode();
  if (!body) {
    // Counts only encoding failures. The runtime's writer returns at once on such a failure and
    // counts failed writes itself, so one lost answer is not counted twice.
    runtime::DROPPED_MINT_ERR_FRAMES.fetch_add(1);
    return std::unexpected(brelk::Error("encode MintTokenForAudienceErr: " + body.error().message()));
  }
  return std::move(*body);
}

}  // namespace vesk_tqs_precompute_bin::mint_proxy
