/*
 * Registers an agent with the authentication server and turns the answer into a working session.
 * perform_agent_registration drives it all: it obtains an identity key, sends the request over the
 * relay or directly, checks the answer against the pinned server keys, derives a session key from
 * four Diffie-Hellman products, opens the sealed session with it and hands the resulting context
 * to the in.tqs callback. The order matters, since each step relies on what the earlier ones have
 * checked. Secrets are wiped right after their last use, mostly ahead of the error check that
 * follows, so that failures clear them too.
 */
#include "as_client/registration.hpp"

#include <sodium.h>

#include <chrono>

#include <fmt/format.h>

#include "as_client/relay.hpp"
#include "as_client/renewal.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "common/utf8.hpp"
#include "core/mint_error.hpp"
#include "core/session_root.hpp"
#include "crypto/zkp.hpp"
#include "crypto_signcrypt/random.hpp"
#include "session_crypto.hpp"

namespace vesk_auth::v6_3_registration {

namespace asio = boost::asio;
namespace reg = vesk_ipc::network::register_agent;
namespace d = vesk_as_client::detail;
using qk_crypto_signcrypt::ristretto::Keypair;
using vesk_as_client::ASClientError;

namespace {

constexpr std::string_view kLogTarget = "vesk_auth::v6_3_registration";

RegistrationError client_error(ASClientError e) { return RegistrationError::as_client(std::move(e)); }

// Server bodies end up in error texts, so bytes that are not valid UTF-8 are replaced instead of
// causing a second failure.
std::string body_text(std::span<const std::uint8_t> body) {
  return brelk::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

using Exchange = std::expected<reg::RegisterAgentResponse, RegistrationError>;

// The relayed exchange: status ≥ 500 internal, 400..499 a rejection (or
// internal when it does not decode), below 400 the response.
asio::awaitable<Exchange> relayed_exchange(const std::optional<std::string>& socket,
                                          std::span<const std::uint8_t> body) {
  brelk::log::info(kLogTarget,
                   "registration: using the supervisor AS relay (this process is confined and cannot open TCP; the "
                   "supervisor dials its own pinned origin)");
  auto reply = co_await vesk_auth::as_relay_client::relay_post(socket, kRegisterPath, body);
  // Each relay failure, an unset socket included, comes out as a network error; only the text
  // tells them apart.
  if (!reply) co_return std::unexpected(client_error(ASClientError::network(reply.error().message())));
  const unsigned status = reply->status;
  if (status >= 500) {
    co_return std::unexpected(
        client_error(ASClientError::internal(fmt::format("AS returned HTTP {}: {}", status, body_text(reply->body)))));
  }
  if (status >= 400) {
    auto rejection = reg::RegisterAgentRejection::decode(reply->body);
    if (rejection) co_return std::unexpected(client_error(ASClientError::rejected(rejection->reason, rejection->message)));
    co_return std::unexpected(client_error(ASClientError::internal(fmt::format("AS returned HTTP {}", status))));
  }
  auto response = reg::RegisterAgentResponse::decode(reply->body);
  if (!response) {
    co_return std::unexpected(
        client_error(ASClientError::response_parse("response decode: " + response.error().message())));
  }
  co_return std::move(*response);
}

// Sorts answers differently from relayed_exchange: 500 to 599 is internal, 200 to 299 is the
// response, and every other status is tried as a rejection. A 404 with an unreadable body is
// therefore a parse error here, but an internal error over the relay.
asio::awaitable<Exchange> direct_exchange(const vesk_as_client::ASClient& client, const std::string& as_url,
                                          std::span<const std::uint8_t> body) {
  using vesk_http::HttpErrorKind;
  vesk_http::Request request;
  request.method = "POST";
  request.url = as_url + std::string(kRegisterPath);
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.body.assign(reinterpret_cast<const char*>(body.data()), body.size());
  brelk::log::debug(kLogTarget, "sending RegisterAgentRequest_v3",
                    {brelk::log::field("url", request.url), brelk::log::field("body_len", body.size())});
  auto reply = co_await client.http().send(std::move(request));
  if (!reply) {
    const auto& e = reply.error();
    // Whatever its status, an answer whose body could not be read (cut
    // short, past the cap, the deadline while reading it) fails as a read.
    if (e.answered_status()) co_return std::unexpected(client_error(ASClientError::network("read body: " + e.message)));
    // Both branches give a network error. The four named kinds keep the client's own text, the
    // rest get a "request failed: " prefix.
    switch (e.kind) {
      case HttpErrorKind::Resolve:
      case HttpErrorKind::Connect:
      case HttpErrorKind::Tls:
      case HttpErrorKind::Timeout:
        co_return std::unexpected(client_error(ASClientError::network(e.message)));
      default:
        co_return std::unexpected(client_error(ASClientError::network("request failed: " + e.message)));
    }
  }
  const unsigned status = reply->status;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size());
  if (status >= 500 && status <= 599) {
    co_return std::unexpected(client_error(ASClientError::internal(
        fmt::format("HTTP {}: {}", vesk_as_client::status_with_reason(status), body_text(bytes)))));
  }
  if (status >= 200 && status <= 299) {
    auto response = reg::RegisterAgentResponse::decode(bytes);
    if (!response) {
      co_return std::unexpected(
          client_error(ASClientError::response_parse("response decode: " + response.error().message())));
    }
    co_return std::move(*response);
  }
  auto rejection = reg::RegisterAgentRejection::decode(bytes);
  if (rejection) co_return std::unexpected(client_error(ASClientError::rejected(rejection->reason, rejection->message)));
  co_return std::unexpected(client_error(ASClientError::response_parse(
      fmt::format("HTTP {}: could not parse rejection body", vesk_as_client::status_with_reason(status)))));
}

// The identity key of this registration: a prepared key in the store (the
// secret stays there) or a fresh pair in memory.
struct IkAccess {
  // Exactly one of prepared_id and ephemeral is set. Later steps test prepared_id and dereference
  // ephemeral without a check when it is empty.
  std::optional<std::string> prepared_id;
  std::optional<Keypair> ephemeral;
  // Set in both cases. The request, the key derivation info and the fingerprint must all use this
  // same value.
  Key32 public_key{};
};

// SHA-256 over the compressed public key, so the text is 64 hex digits long.
std::string fingerprint_hex(const Key32& ik) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), ik.data(), ik.size());
  return brelk::codec::hex_encode(digest);
}


}  // namespace

// The name only goes into the error, to tell which of the keys did not decode.
std::expected<Point, RegistrationError> decompress_point(const Key32& bytes, std::string_view name) {
  auto p = d::decode_key(bytes);
  if (!p) return std::unexpected(RegistrationError::invalid_public_key(std::string(name)));
  return *p;
}

// The signature is checked first, because the timestamp and the epoch mean nothing until they are
// known to come from the holder of the pinned key. Malformed and invalid signatures give the same
// SpkSignature error. The value of now is in Unix seconds.
std::expected<void, RegistrationError> verify_spk_sig(const Key32& pinned_ik_sp, const Key32& spk,
                                                      std::uint64_t spk_timestamp, const Key32& opk,
                                                      std::uint64_t current_epoch_id,
                                                      const std::array<std::uint8_t, 64>& spk_sig, std::int64_t now) {
  auto ik_sp = decompress_point(pinned_ik_sp, "IK_sp");
  if (!ik_sp) return std::unexpected(ik_sp.error());
  if (d::check_spk_signature(*ik_sp, spk, spk_timestamp, opk, current_epoch_id, spk_sig) != d::SpkCheck::Ok) {
    return std::unexpected(RegistrationError::simple(RegistrationError::Kind::SpkSignature));
  }
  if (!d::spk_fresh(now, spk_timestamp)) return std::unexpected(RegistrationError::simple(RegistrationError::Kind::SpkTimestamp));
  if (!d::epoch_in_window(now, current_epoch_id)) {
    return std::unexpected(RegistrationError::simple(RegistrationError::Kind::EpochWindow));
  }
  return {};
}

// The reason from open_session is dropped: callers see one SessionDecrypt kind, whatever went
// wrong.
std::expected<SessionMaterial, RegistrationError> decrypt_session(std::span<const std::uint8_t, 32> k_session,
                                                                  std::span<const std::uint8_t> encrypted_session) {
  auto m = d::open_session(k_session, encrypted_session);
  if (!m) return std::unexpected(RegistrationError::simple(RegistrationError::Kind::SessionDecrypt));
  return std::move(*m);
}

asio::awaitable<std::expected<RegistrationResult, RegistrationError>> perform_agent_registration(
    RegistrationInputs in) {
  using Kind = RegistrationError::Kind;
  // Precondition: in.keystore must be set, as it is dereferenced before anything else happens.
  auto& keystore = *in.keystore;

  // 1–2: the identity key.
  IkAccess ik;
  if (in.prepared_agent_id) {
    const std::string& id = *in.prepared_agent_id;
    // Probing first separates "this id has no key" from "the key could not be loaded": the first
    // is reported as prepared_unavailable, the second as a persistence error.
    auto has = co_await keystore.has_key(id);
    if (!has) co_return std::unexpected(RegistrationError::prepared_unavailable(id, "has_key probe failed: " + has.error().message()));
    if (!*has) co_return std::unexpected(RegistrationError::prepared_unavailable(id, "no IK_i persisted under this id"));
    auto pub = co_await keystore.load_ik_public(id);
    if (!pub) co_return std::unexpected(RegistrationError::persistence(fmt::format("load_ik_public({}): {}", id, pub.error().message())));
    brelk::log::info(kLogTarget, "v7.1.1: reusing prepared IK_i from KeyStore", {brelk::log::field("agent_id", id)});
    ik.prepared_id = id;
    ik.public_key = pub->compress();
  } else {
    ik.ephemeral = Keypair::generate();
    ik.public_key = ik.ephemeral->public_point().compress();
  }

  // 3: per-call values.
  Keypair e = Keypair::generate();
  // This pair is new on every call and separate from ik.ephemeral, so a registration without a
  // prepared key works with two fresh pairs.
  const Key32 ek_pub = e.public_point().compress();
  // Goes into the request and again into the derivation info below. Both must be the same bytes,
  // or the two sides derive different keys.
  const auto registration_uuid = brelk::uuid_v4_bytes();
  // Has three uses: it is sent in the request, compared with the echo inside the opened session,
  // and mixed into the session root. It therefore has to live until the root is derived.
  brelk::Secret<32> nonce;
  qk_crypto_signcrypt::random::os_random().fill(nonce.span());
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative time would turn into a huge number in the unsigned casts of issued_at and of the
  // epoch, so it is refused before either is made.
  if (since_epoch.count() < 0) {
    co_return std::unexpected(client_error(ASClientError::request_encode("the system clock is before the Unix epoch")));
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  // 4: the request.
  reg::RegisterAgentRequest request;
  request.org_token = in.org_token;
  request.ik_i_pub = ik.public_key;
  request.ek_pub = ek_pub;
  std::copy(nonce.data(), nonce.data() + 32, request.mutual_auth_nonce.begin());
  request.subject_user_id = in.subject_user_id;
  request.registration_uuid = registration_uuid;
  request.agent_class = in.agent_class;
  request.request_flags = in.request_flags;
  request.issued_at = static_cast<std::uint64_t>(now);
  auto encoded = request.encode();
  // The request's copy of the org token is needed no more than the nonce.
  request.org_token.wipe();
  brelk::secure_wipe(request.mutual_auth_nonce.data(), request.mutual_auth_nonce.size());
  // Looked at only after the two wipes, so a failed encoding does not leave the token or the nonce
  // behind in the request.
  if (!encoded) co_return std::unexpected(client_error(ASClientError::request_encode(encoded.error().message())));
  // The encoded bytes contain the token and the nonce as well. They are copied into SecretBytes
  // and the plain vector is wiped at once.
  brelk::SecretBytes body(*encoded);
  brelk::secure_wipe(encoded->data(), encoded->size());

  // 5–7: the exchange.
  // Two statements: g++ 12 destroys the result of a co_await inside a
  // conditional expression too early.
  std::optional<Exchange> exchanged;
  // A configured relay is the only route tried: when it fails, the registration fails, with no
  // fallback to a direct connection.
  if (in.relay_socket) {
    exchanged = co_await relayed_exchange(in.relay_socket, body);
  } else {
    exchanged = co_await direct_exchange(in.as_client, in.as_url, body);
  }
  // Cleared ahead of the result check, so a failed exchange drops the request body too.
  body.clear();
  if (!*exchanged) co_return std::unexpected(std::move(exchanged->error()));
  // Refers into exchanged, which must stay in place until decrypt_session has read
  // encrypted_session.
  const reg::RegisterAgentResponse& resp = **exchanged;

  // 8: the pin.
  std::optional<std::size_t> pin_index;
  // Several pins may be configured, and the first equal one wins. An empty list matches nothing
  // and ends in IkSpEchoMismatch.
  for (std::size_t i = 0; i < in.pinned_ik_sp.size(); ++i) {
    if (in.pinned_ik_sp[i] == resp.ik_sp) {
      pin_index = i;
      break;
    }
  }
  if (!pin_index) co_return std::unexpected(RegistrationError::simple(Kind::IkSpEchoMismatch));
  const Key32& pin = in.pinned_ik_sp[*pin_index];

  // 9–11: the server's keys.
  auto checked = verify_spk_sig(pin, resp.spk, resp.spk_timestamp, resp.opk_pub, resp.current_epoch_id, resp.spk_sig, now);
  if (!checked) co_return std::unexpected(checked.error());
  // Logged only after verify_spk_sig has passed, so a server that merely repeats a pinned key is
  // not reported as a match. Index 0 is the current key; any later index still works but warns
  // that the configuration should be refreshed.
  if (*pin_index == 0) {
    brelk::log::info(kLogTarget, "IK_sp pin matched (current)", {brelk::log::field("pin_index", std::uint64_t{0})});
  } else {
    brelk::log::warn(kLogTarget,
                     "IK_sp pin matched at non-zero index — refresh supervisor.yaml at the next deployment opportunity",
                     {brelk::log::field("pin_index", static_cast<std::uint64_t>(*pin_index))});
  }
  // All three server points are decoded before a private key is used with them, so a bad encoding
  // ends the call before any product is computed.
  auto spk = decompress_point(resp.spk, "SPK");
  if (!spk) co_return std::unexpected(spk.error());
  auto opk = decompress_point(resp.opk_pub, "OPK");
  if (!opk) co_return std::unexpected(opk.error());
  auto ik_sp = decompress_point(resp.ik_sp, "IK_sp");
  if (!ik_sp) co_return std::unexpected(ik_sp.error());

  // 12: the four products.
  std::array<brelk::Secret<32>, 4> dh;
  // The products are, in order, identity key with IK_sp, identity key with SPK, ephemeral key with
  // IK_sp, and ephemeral key with OPK. Their positions in the array are part of the key
  // derivation, so the server must use the same order. For a prepared key the store computes the
  // first two, as its secret is not available here.
  if (ik.prepared_id) {
    auto dh1 = co_await keystore.dh_with_ik(*ik.prepared_id, *ik_sp);
    if (!dh1) co_return std::unexpected(RegistrationError::k_session("dh_with_ik(IK_sp): " + dh1.error().message()));
    dh[0] = std::move(*dh1);
    auto dh2 = co_await keystore.dh_with_ik(*ik.prepared_id, *spk);
    if (!dh2) co_return std::unexpected(RegistrationError::k_session("dh_with_ik(SPK): " + dh2.error().message()));
    dh[1] = std::move(*dh2);
  } else {
    dh[0] = d::dh_product(*ik_sp, ik.ephemeral->secret());
    dh[1] = d::dh_product(*spk, ik.ephemeral->secret());
  }
  dh[2] = d::dh_product(*ik_sp, e.secret());
  dh[3] = d::dh_product(*opk, e.secret());
  // Last use of the ephemeral secret. The one in ik.ephemeral has to survive until it is imported
  // into the store.
  e.zeroize();

  // 13–15: the session key.
  std::array<std::uint8_t, 64> proof_bytes{};
  // The proof is laid out as zkp_r from offset 0 and zkp_s from offset 32, the 64-byte form that
  // ZkpProof::from_bytes takes.
  std::copy(in.org_token.zkp_r.begin(), in.org_token.zkp_r.end(), proof_bytes.begin());
  std::copy(in.org_token.zkp_s.begin(), in.org_token.zkp_s.end(), proof_bytes.begin() + 32);
  auto proof = vesk_crypto::zkp::ZkpProof::from_bytes(std::span<const std::uint8_t, 64>(proof_bytes));
  // The proof's bytes and the salt made from the token live in this
  // coroutine's frame, which is freed as it is: wiped once used.
  brelk::secure_wipe(proof_bytes.data(), proof_bytes.size());
  if (!proof) co_return std::unexpected(RegistrationError::k_session("invalid ZKP proof bytes"));
  // The salt ties the session key to this org token, and the info below ties it to the identity
  // key, the pinned server key and this registration's uuid. A difference in any of them gives
  // another key, and the sealed session does not open.
  auto salt = vesk_crypto::zkp::compute_v3_salt(in.org_token.salt_key, *proof, in.org_token.salt_context);
  brelk::secure_wipe(proof->commitment.data(), proof->commitment.size());
  proof->response.wipe();
  auto info = vesk_crypto::zkp::compute_v3_info(ik.public_key, pin, registration_uuid);
  auto k_session = d::derive_k_session(salt, dh, info);
  brelk::secure_wipe(salt.data(), salt.size());
  for (auto& v : dh) v.wipe();
  // Checked after the salt and the products are wiped, so a failed derivation leaves neither
  // behind.
  if (!k_session) co_return std::unexpected(RegistrationError::k_session("HKDF expand failed"));

  // 16–18: the session.
  auto session = decrypt_session(k_session->span(), resp.encrypted_session);
  if (!session) co_return std::unexpected(session.error());
  // The echoed nonce shows that the session was made for this request and is not an earlier answer
  // sent again. The comparison takes constant time because the nonce is secret.
  if (!brelk::ct_equal(session->mutual_auth.span(), nonce.span())) {
    co_return std::unexpected(RegistrationError::simple(Kind::MutualAuthEchoMismatch));
  }
  // Epochs last 300 seconds. With now = 1000 the epoch is 3, so 3 and 4 pass while 2 and 5 are
  // refused. The next epoch has to pass because now was read before the exchange: a request made
  // at 899 (epoch 2) may be answered at 901 (epoch 3).
  const std::uint64_t epoch = static_cast<std::uint64_t>(now) / 300;
  if (session->policy_epoch != epoch && session->policy_epoch != epoch + 1) {
    co_return std::unexpected(RegistrationError::simple(Kind::EpochWindow));
  }

  // 19: the agent id (a fresh key is stored only now, after every check).
  std::string agent_id;
  // A prepared key keeps its id. A fresh key gets a random UUID, which becomes both the agent id
  // and the key's id in the store.
  if (ik.prepared_id) {
    agent_id = *ik.prepared_id;
  } else {
    agent_id = brelk::uuid_v4().to_string();
    brelk::Secret<32> secret(ik.ephemeral->secret().bytes());
    auto imported = co_await keystore.import_ik(agent_id, std::move(secret));
    // The import got its own copy of the secret, so this one is wiped whether or not the import
    // succeeded.
    ik.ephemeral->zeroize();
    if (!imported) co_return std::unexpected(RegistrationError::persistence("IK_i seal: " + imported.error().message()));
  }

  // 20–22: fingerprint, session root, the context for the TQS.
  std::string fingerprint = fingerprint_hex(ik.public_key);
  // Must run before the context is built, which moves verifier_secret out of the session. It is
  // also the last use of the session key and the nonce, hence the wipes ahead of the error check.
  auto root = vesk_core::session_root::derive_k_session_root(k_session->span(), nonce.span(),
                                                             session->verifier_secret.span());
  k_session->wipe();
  nonce.wipe();
  if (!root) {
    co_return std::unexpected(
        RegistrationError::k_session(fmt::format("K_session_root: {}", vesk_core::error::name(root.error()))));
  }
  // The braces fill InstalledSession by position, so their order must follow its fields. The
  // session id is copied because the log and the result still need it; the root and
  // verifier_secret are moved and must not be read from their sources afterwards.
  SetSessionContext ctx = vesk_auth::renewal_client::session_context(
      {session->session_id, session->scope, std::move(*root), session->sek_public, std::move(session->verifier_secret),
       session->policy_epoch},
      agent_id);

  // 23: the hand-over.
  if (!in.tqs) co_return std::unexpected(RegistrationError::ipc("ipc unavailable"));
  // Registration counts as complete only once the callback has accepted the context. It is passed
  // without a move because the result carries it to the caller as well.
  auto handed = co_await in.tqs(ctx);
  if (!handed) co_return std::unexpected(RegistrationError::ipc(handed.error().message()));

  brelk::log::info(kLogTarget, "agent registration complete",
                   {brelk::log::field("session_id", session->session_id), brelk::log::field("ik_fingerprint", fingerprint),
                    brelk::log::field("auth_uuid", agent_id), brelk::log::field("epoch_id", session->policy_epoch)});
  RegistrationResult result;
  result.agent_id = std::move(agent_id);
  result.ik_fingerprint = std::move(fingerprint);
  result.session_id = session->session_id;
  result.session_context = std::move(ctx);
  co_return result;
}

}  // namespace vesk_auth::v6_3_registration
