/*
 * Renews an agent's session using the identity key held in the key store. fetch_prekey obtains a
 * challenge and the server's keys, the transcript builder and sign_agent_rex3dh_pop_ks produce the
 * proof of possession, complete_renewal sends it, and install_renewed_session_ks checks the answer
 * and derives the new session. session_context then packs that session into the message for the
 * TQS. Both network calls go through post_renewal_json, and their JSON answers pass through
 * from_wire, which turns hex texts into byte arrays of checked length.
 */
#include "as_client/renewal.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "as_client/relay.hpp"
#include "common/codec.hpp"
#include "common/hex_text.hpp"
#include "common/log.hpp"
#include "core/mint_error.hpp"
#include "core/session_root.hpp"
#include "crypto/zkp.hpp"
#include "json/writer.hpp"
#include "session_crypto.hpp"

namespace vesk_auth::renewal_client {

namespace asio = boost::asio;
using brelk::codec::hex_encode;

namespace {
constexpr std::string_view kLogTarget = "vesk_auth::renewal_client";
}

// --- Wire records --------------------------------------------------------------

namespace wire {

namespace {
using vesk_json::member;
using vesk_json::Presence;

// Byte values arrive as hex texts and are only read as texts here. Their digits and lengths are
// checked later by from_wire, so a record that parses may still be refused.
const vesk_json::Field kPrekeyRespFields[] = {
    {"challenge_id", {}, Presence::Required, member<&PrekeyResp::challenge_id>},
    {"issued_at", {}, Presence::Required, member<&PrekeyResp::issued_at>},
    {"ik_sp", {}, Presence::Required, member<&PrekeyResp::ik_sp>},
    {"spk", {}, Presence::Required, member<&PrekeyResp::spk>},
    {"spk_sig", {}, Presence::Required, member<&PrekeyResp::spk_sig>},
    {"opk_pub", {}, Presence::Required, member<&PrekeyResp::opk_pub>},
    {"current_epoch_id", {}, Presence::Required, member<&PrekeyResp::current_epoch_id>},
};
constexpr vesk_json::RecordSpec kPrekeyResp{"struct PrekeyResp", kPrekeyRespFields};

const vesk_json::Field kRenewalRespFields[] = {
    {"ik_sp", {}, Presence::Required, member<&RenewalResp::ik_sp>},
    {"spk", {}, Presence::Required, member<&RenewalResp::spk>},
    {"opk_pub", {}, Presence::Required, member<&RenewalResp::opk_pub>},
    {"spk_sig", {}, Presence::Required, member<&RenewalResp::spk_sig>},
    {"spk_timestamp", {}, Presence::Required, member<&RenewalResp::spk_timestamp>},
    {"current_epoch_id", {}, Presence::Required, member<&RenewalResp::current_epoch_id>},
    {"session_id", {}, Presence::Required, member<&RenewalResp::session_id>},
    {"encrypted_session", {}, Presence::Required, member<&RenewalResp::encrypted_session>},
};
constexpr vesk_json::RecordSpec kRenewalResp{"struct RenewalResp", kRenewalRespFields};
}  // namespace

bool json_read(vesk_json::Reader& r, PrekeyResp& out) { return vesk_json::read_record(r, out, kPrekeyResp); }
bool json_read(vesk_json::Reader& r, RenewalResp& out) { return vesk_json::read_record(r, out, kRenewalResp); }

std::string PrekeyReq::to_json() const {
  vesk_json::Writer w;
  w.begin_object();
  w.key("kid");
  w.string(kid);
  w.key("ik_i");
  w.string(ik_i);
  w.end_object();
  return std::move(w).take();
}

// The byte values are already hex when they get here, encoded by AgentRenewalRequest::to_wire;
// issued_at is the one member written as a number.
std::string RenewalReq::to_json() const {
  vesk_json::Writer w;
  w.begin_object();
  w.key("re_enroll");
  w.boolean(re_enroll);
  w.key("kid");
  w.string(kid);
  w.key("ik_i");
  w.string(ik_i);
  w.key("ek_c");
  w.string(ek_c);
  w.key("agent_instance_id");
  w.string(agent_instance_id);
  w.key("pop_sig");
  w.string(pop_sig);
  w.key("challenge_id");
  w.string(challenge_id);
  w.key("issued_at");
  w.unsigned_int(issued_at);
  w.end_object();
  return std::move(w).take();
}

}  // namespace wire

// --- Decoded forms -----------------------------------------------------------

template <std::size_t N>
Result<std::array<std::uint8_t, N>> hexn(std::string_view field, std::string_view hex) {
  // Odd length and stray characters are refused before the length is.
  auto bytes = brelk::hex_text_decode(hex);
  if (!bytes) return std::unexpected(RenewalError::wire(fmt::format("{}: {}", field, bytes.error().message())));
  // The size is counted in bytes, not digits: for N = 32 the text needs 64 digits, and 62 digits
  // fail with "expected 32 bytes, got 31".
  if (bytes->size() != N) {
    return std::unexpected(RenewalError::wire(fmt::format("{}: expected {} bytes, got {}", field, N, bytes->size())));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}
// The template's body is in this source file, so other files can link only against the sizes
// instantiated here. A new size needs its own line.
template Result<std::array<std::uint8_t, 32>> hexn<32>(std::string_view, std::string_view);
template Result<std::array<std::uint8_t, 64>> hexn<64>(std::string_view, std::string_view);

namespace {
// For the two values without a fixed length, the challenge and the sealed session. The field name
// goes into the error, as in hexn.
Result<std::vector<std::uint8_t>> hex_any(std::string_view field, std::string_view hex) {
  auto bytes = brelk::hex_text_decode(hex);
  if (!bytes) return std::unexpected(RenewalError::wire(fmt::format("{}: {}", field, bytes.error().message())));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}
}  // namespace

// Fields are decoded one by one, and the first bad one ends the call with its name in the error,
// so a half-filled response is not returned.
Result<AgentPrekeyResponse> AgentPrekeyResponse::from_wire(const wire::PrekeyResp& w) {
  AgentPrekeyResponse out;
  auto challenge = hex_any("challenge_id", w.challenge_id);
  if (!challenge) return std::unexpected(challenge.error());
  out.challenge = std::move(*challenge);
  auto ik_sp = hexn<32>("ik_sp", w.ik_sp);
  if (!ik_sp) return std::unexpected(ik_sp.error());
  auto spk = hexn<32>("spk", w.spk);
  if (!spk) return std::unexpected(spk.error());
  auto sig = hexn<64>("spk_sig", w.spk_sig);
  if (!sig) return std::unexpected(sig.error());
  auto opk = hexn<32>("opk_pub", w.opk_pub);
  if (!opk) return std::unexpected(opk.error());
  out.ik_sp = *ik_sp;
  out.spk = *spk;
  out.spk_sig = *sig;
  out.opk_pub = *opk;
  out.issued_at = w.issued_at;
  out.current_epoch_id = w.current_epoch_id;
  return out;
}

// The sealed session is only decoded from hex here; opening it needs the session key, which
// install_renewed_session_ks derives. session_id is plain text and is taken as it is.
Result<AgentRenewalResponse> AgentRenewalResponse::from_wire(const wire::RenewalResp& w) {
  AgentRenewalResponse out;
  auto ik_sp = hexn<32>("ik_sp", w.ik_sp);
  if (!ik_sp) return std::unexpected(ik_sp.error());
  auto spk = hexn<32>("spk", w.spk);
  if (!spk) return std::unexpected(spk.error());
  auto opk = hexn<32>("opk_pub", w.opk_pub);
  if (!opk) return std::unexpected(opk.error());
  auto sig = hexn<64>("spk_sig", w.spk_sig);
  if (!sig) return std::unexpected(sig.error());
  auto sealed = hex_any("encrypted_session", w.encrypted_session);
  if (!sealed) return std::unexpected(sealed.error());
  out.ik_sp = *ik_sp;
  out.spk = *spk;
  out.opk_pub = *opk;
  out.spk_sig = *sig;
  out.encrypted_session = std::move(*sealed);
  out.spk_timestamp = w.spk_timestamp;
  out.current_epoch_id = w.current_epoch_id;
  out.session_id = w.session_id;
  return out;
}

// The challenge travels as challenge_id, the same member name under which
// AgentPrekeyResponse::from_wire receives it.
wire::RenewalReq AgentRenewalRequest::to_wire() const {
  wire::RenewalReq w;
  w.re_enroll = re_enroll;
  w.kid = hex_encode(kid);
  w.ik_i = hex_encode(ik_i);
  w.ek_c = hex_encode(ek_c);
  w.agent_instance_id = hex_encode(agent_instance_id);
  w.pop_sig = hex_encode(pop_sig);
  w.challenge_id = hex_encode(challenge);
  w.issued_at = issued_at;
  return w;
}

// --- Transport -----------------------------------------------------------------

vesk_http::Client make_renewal_http_client(vesk_http::ClientOptions tls) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRenewalRequestTimeout);
  // A zero or negative timeout counts as not set and becomes the limit, a longer one is cut down
  // to it, and a shorter one is kept.
  if (tls.total_timeout <= std::chrono::milliseconds::zero() || tls.total_timeout > limit) tls.total_timeout = limit;
  tls.allow_plain_loopback = true;
  // Redirects are not followed, so a renewal request is not sent on to an address the caller did
  // not name.
  tls.max_redirects = 0;
  return vesk_http::Client(std::move(tls));
}

// The URL, the path and the client are held by view or reference across the awaits, so the caller
// must keep them alive until the coroutine ends. The JSON is taken by value and lives in the
// coroutine itself.
asio::awaitable<Result<std::string>> post_renewal_json(const vesk_http::Client& client,
                                                       std::string_view auth_server_url,
                                                       const std::optional<std::string>& relay_socket,
                                                       std::string_view path, std::string json) {
  unsigned status = 0;
  std::string body;
  if (relay_socket) {
    brelk::log::debug(kLogTarget, "renewal: using the supervisor AS relay", {brelk::log::field("path", path)});
    // A view into json, which must therefore stay unchanged until the relay has answered.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    auto reply = co_await vesk_auth::as_relay_client::relay_post(relay_socket, path, bytes);
    if (!reply) co_return std::unexpected(RenewalError::transport(reply.error().message()));
    status = reply->status;
    body.assign(reply->body.begin(), reply->body.end());
  } else {
    // All trailing slashes of the base are dropped, since the path brings its own: "a//" with "/p"
    // gives "a/p".
    std::string_view base = auth_server_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    vesk_http::Request request;
    request.method = "POST";
    request.url = std::string(base) + std::string(path);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(json);
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return std::unexpected(RenewalError::transport(reply.error().message));
    status = reply->status;
    body = std::move(reply->body);
  }
  // The one status check for both routes. The body of a refusal is dropped, so callers learn only
  // the code.
  if (status < 200 || status > 299) co_return std::unexpected(RenewalError::status(static_cast<std::uint16_t>(status)));
  co_return body;
}

asio::awaitable<Result<AgentPrekeyResponse>> fetch_prekey(const vesk_http::Client& client,
                                                          std::string_view auth_server_url,
                                                          const std::optional<std::string>& relay_socket,
                                                          const Bytes16& rex3dh_kid, const Key32& ik_i) {
  // The positions follow the fields of PrekeyReq: kid first, then ik_i. Both are hex texts, so
  // swapping them would still compile.
  wire::PrekeyReq req{hex_encode(rex3dh_kid), hex_encode(ik_i)};
  auto body = co_await post_renewal_json(client, auth_server_url, relay_socket, kPrekeyPath, req.to_json());
  if (!body) co_return std::unexpected(body.error());
  auto record = vesk_json::read_text<wire::PrekeyResp>(*body);
  // A body that is not the expected JSON is reported as a transport error, like a failed send. A
  // member with bad hex or a wrong length comes out of from_wire as a wire error.
  if (!record) co_return std::unexpected(RenewalError::transport(record.error().message()));
  co_return AgentPrekeyResponse::from_wire(*record);
}

asio::awaitable<Result<AgentRenewalResponse>> complete_renewal(const vesk_http::Client& client,
                                                               std::string_view auth_server_url,
                                                               const std::optional<std::string>& relay_socket,
                                                               const AgentRenewalRequest& request) {
  // The request must already carry its signature: nothing is signed or checked on the way out.
  auto body = co_await post_renewal_json(client, auth_server_url, relay_socket, kRenewalPath, request.to_wire().to_json());
  if (!body) co_return std::unexpected(body.error());
  auto record = vesk_json::read_text<wire::RenewalResp>(*body);
  if (!record) co_return std::unexpected(RenewalError::transport(record.error().message()));
  co_return AgentRenewalResponse::from_wire(*record);
}

// --- Proof of possession and installation ------------------------------------

std::vector<std::uint8_t> build_agent_rex3dh_pop_transcript(std::span<const std::uint8_t> first, const Key32& ik_i,
                                                            const Key32& ik_sp, const Key32& ek_c,
                                                            const Bytes16& instance_id, std::uint64_t issued_at) {
  // Builds the exact bytes that are signed: the context, then the variable part, three keys and
  // the instance id, each with a two-byte length in front, and last the time. Everything except
  // the context and the variable part takes 130 bytes (2 + 3 × 34 + 18 + 8), so the 160 reserved
  // leave 30 for the context. A longer context merely costs a reallocation.
  std::vector<std::uint8_t> t;
  t.reserve(160 + first.size());
  // Lengths are written high byte first: 32 becomes 00 20.
  auto u16 = [&t](std::size_t n) {
    auto v = static_cast<std::uint16_t>(n > 0xFFFF ? 0xFFFF : n);
    t.push_back(static_cast<std::uint8_t>(v >> 8));
    t.push_back(static_cast<std::uint8_t>(v & 0xFF));
  };
  t.insert(t.end(), kRenewalPopContext.begin(), kRenewalPopContext.end());
  u16(first.size());
  t.insert(t.end(), first.begin(), first.end());
  // The order of the keys is part of the signed bytes. The verifier has to rebuild the same
  // sequence, so reordering them here makes every signature fail.
  for (const Key32* k : {&ik_i, &ik_sp, &ek_c}) {
    u16(32);
    t.insert(t.end(), k->begin(), k->end());
  }
  u16(16);
  t.insert(t.end(), instance_id.begin(), instance_id.end());
  // Eight bytes, highest first, so 1 becomes seven 00 bytes and then 01. The width is fixed and
  // nothing follows, so no length is needed.
  for (int shift = 56; shift >= 0; shift -= 8) t.push_back(static_cast<std::uint8_t>(issued_at >> shift));
  return t;
}

// The key store does the signing, so the identity secret does not pass through here. The key id
// and the transcript are taken by value because they must outlast the await.
asio::awaitable<std::expected<Sig64, vesk_keystore::KeyStoreError>> sign_agent_rex3dh_pop_ks(
    vesk_keystore::KeyStore& keystore, std::string key_id, std::vector<std::uint8_t> transcript) {
  // The same context also opens the transcript. The two must stay equal, which is why both come
  // from kRenewalPopContext.
  std::vector<std::uint8_t> context(kRenewalPopContext.begin(), kRenewalPopContext.end());
  auto sig = co_await keystore.sign_with_ik(std::move(key_id), std::move(transcript), std::move(context));
  if (!sig) co_return std::unexpected(sig.error());
  co_return sig->to_bytes();
}

// The name appears in the error only, so that the log tells which key was refused.
Result<Point> decompress(const Key32& bytes, std::string_view name) {
  auto p = vesk_as_client::detail::decode_key(bytes);
  if (!p) return std::unexpected(RenewalError::wire(fmt::format("{}: not a canonical Ristretto255 point", name)));
  return *p;
}

// The signature comes before the clock checks, because the timestamp and the epoch can be believed
// only once the pinned key is known to have signed them. Unlike its namesake for registration,
// this one reports malformed and invalid signatures with different texts.
Result<void> verify_spk_sig(const Key32& pinned_ik_sp, const Key32& spk, std::uint64_t spk_timestamp,
                            const Key32& opk, std::uint64_t current_epoch_id, const Sig64& spk_sig,
                            std::int64_t now) {
  namespace d = vesk_as_client::detail;
  auto ik_sp = decompress(pinned_ik_sp, "IK_sp");
  if (!ik_sp) return std::unexpected(ik_sp.error());
  switch (d::check_spk_signature(*ik_sp, spk, spk_timestamp, opk, current_epoch_id, spk_sig)) {
    case d::SpkCheck::Malformed: return std::unexpected(RenewalError::wire("SPK_sig malformed"));
    case d::SpkCheck::Invalid: return std::unexpected(RenewalError::wire("SPK_sig invalid under pinned IK_sp"));
    case d::SpkCheck::Ok: break;
  }
  if (!d::spk_fresh(now, spk_timestamp)) return std::unexpected(RenewalError::spk_timestamp());
  if (!d::epoch_in_window(now, current_epoch_id)) return std::unexpected(RenewalError::epoch_window());
  return {};
}

// Fills the proof slot of the salt in install_renewed_session_ks, where registration uses the org
// token's proof. The server has to use the same bytes, or the derived keys differ.
std::array<std::uint8_t, 64> renewal_zkp_marker() { return {}; }

// Keeps the text from open_session in the wire error, where registration reduces it to a kind.
Result<RenewedMaterial> decrypt_session(std::span<const std::uint8_t, 32> k_session,
                                        std::span<const std::uint8_t> encrypted_session) {
  auto m = vesk_as_client::detail::open_session(k_session, encrypted_session);
  if (!m) return std::unexpected(RenewalError::wire(std::move(m.error())));
  return std::move(*m);
}

// The inputs must match the request that was sent: ek is the secret behind ek_c, ik_i the public
// half of the key under key_id, and agent_instance_id the same 16 bytes. A mismatch is not
// detected as such; it gives a different session key, and the sealed session then fails to open.
// The reference parameters must outlive the coroutine, and ek stays the caller's to wipe.
asio::awaitable<Result<InstalledSession>> install_renewed_session_ks(
    vesk_keystore::KeyStore& keystore, std::string key_id, const Scalar& ek, const Key32& ik_i,
    const Key32& pinned_ik_sp, const Bytes16& agent_instance_id, const AgentRenewalResponse& response,
    std::int64_t now) {
  namespace d = vesk_as_client::detail;
  // Once this passes, the echoed key and the pinned key are the same bytes, so the steps below may
  // use either.
  if (!brelk::ct_equal(response.ik_sp, pinned_ik_sp)) {
    co_return std::unexpected(RenewalError::wire("IK_sp echo does not match pinned value"));
  }
  auto checked = verify_spk_sig(pinned_ik_sp, response.spk, response.spk_timestamp, response.opk_pub,
                                response.current_epoch_id, response.spk_sig, now);
  if (!checked) co_return std::unexpected(checked.error());
  auto ik_sp = decompress(response.ik_sp, "ik_sp");
  if (!ik_sp) co_return std::unexpected(ik_sp.error());
  auto spk = decompress(response.spk, "spk");
  if (!spk) co_return std::unexpected(spk.error());
  auto opk = decompress(response.opk_pub, "opk_pub");
  if (!opk) co_return std::unexpected(opk.error());

  std::array<brelk::Secret<32>, 4> dh;
  // The key id is passed without a move because the second product needs it again. Both products
  // with the identity key are computed in the store; the two with ek are computed here. The order
  // in dh is the one registration uses: identity with IK_sp, identity with SPK, ephemeral with
  // IK_sp, ephemeral with OPK.
  auto dh1 = co_await keystore.dh_with_ik(key_id, *ik_sp);
  if (!dh1) co_return std::unexpected(RenewalError::wire("dh_with_ik(IK_sp): " + dh1.error().message()));
  dh[0] = std::move(*dh1);
  auto dh2 = co_await keystore.dh_with_ik(key_id, *spk);
  if (!dh2) co_return std::unexpected(RenewalError::wire("dh_with_ik(SPK): " + dh2.error().message()));
  dh[1] = std::move(*dh2);
  dh[2] = d::dh_product(*ik_sp, ek);
  dh[3] = d::dh_product(*opk, ek);

  auto marker = renewal_zkp_marker();
  auto proof = vesk_crypto::zkp::ZkpProof::from_bytes(std::span<const std::uint8_t, 64>(marker));
  if (!proof) co_return std::unexpected(RenewalError::wire("HKDF expand failed"));
  const Key32 zero{};
  // The epoch id was covered by the signature check above. Mixing it into the salt ties the
  // session key to that epoch, in the place where registration puts the token's salt_context.
  auto salt = vesk_crypto::zkp::compute_v3_salt(zero, *proof, response.current_epoch_id);
  auto info = vesk_crypto::zkp::compute_v3_info(ik_i, pinned_ik_sp, agent_instance_id);
  auto k_session = d::derive_k_session(salt, dh, info);
  // Wiped before the result is looked at, so a failed derivation clears the products as well.
  for (auto& v : dh) v.wipe();
  if (!k_session) co_return std::unexpected(RenewalError::wire("HKDF expand failed"));

  auto material = decrypt_session(k_session->span(), response.encrypted_session);
  if (!material) co_return std::unexpected(material.error());
  // The renewal request carries no nonce, so the mutual_auth value inside the opened session goes
  // into the root, where registration uses the nonce it sent. This has to come before
  // verifier_secret is moved out below.
  auto root = vesk_core::session_root::derive_k_session_root(k_session->span(), material->mutual_auth.span(),
                                                             material->verifier_secret.span());
  k_session->wipe();
  if (!root) {
    co_return std::unexpected(
        RenewalError::wire(fmt::format("K_session_root: {}", vesk_core::error::name(root.error()))));
  }
  InstalledSession out;
  // Taken from the opened session, not from the unsealed session_id that stands beside it in the
  // response.
  out.session_id = std::move(material->session_id);
  out.scope = std::move(material->scope);
  out.k_session_root = std::move(*root);
  out.sek_public = material->sek_public;
  out.verifier_secret = std::move(material->verifier_secret);
  out.policy_epoch = material->policy_epoch;
  co_return out;
}

// Registration builds its context here too, so both paths hand over the same form. The session is
// taken by value: callers move it in, and its root and verifier_secret are moved on into the
// message.
vesk_ipc::messages::auth_tqs::SetSessionContext session_context(InstalledSession session, std::string_view client_id) {
  vesk_ipc::messages::auth_tqs::SetSessionContext ctx;
  ctx.session_id = std::move(session.session_id);
  ctx.k_session_root = std::move(session.k_session_root);
  ctx.sek_public = session.sek_public;
  ctx.sek_id = 0;
  ctx.verifier_secret = std::move(session.verifier_secret);
  ctx.policy_epoch = session.policy_epoch;
  // The scope granted in the session is sent as the audience, and the caller's id as client_id;
  // registration passes the agent id there.
  ctx.audience.assign(session.scope.begin(), session.scope.end());
  ctx.client_id.assign(client_id.begin(), client_id.end());
  return ctx;
}

}  // namespace vesk_auth::renewal_client
