// The session renewal exchange with the authorization server (prekey, then
// re-X3DH), its proof of possession and the installation of the renewed
// session. Everything here is one step of a renewal; the loop that drives it
// and the hand-over to the TQS belong to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "crypto/schnorr_sig.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "crypto_signcrypt/scalar.hpp"
#include "http/client.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "json/reader.hpp"
#include "keystore/key_store.hpp"

namespace vesk_auth::renewal_client {

using Key32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;
using Sig64 = std::array<std::uint8_t, 64>;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;

inline constexpr std::string_view kPrekeyPath = "/v1/agent/x3dh/prekey";
inline constexpr std::string_view kRenewalPath = "/v1/agent/x3dh";
using vesk_crypto::schnorr_sig::kRenewalPopContext;
// The total limit of one direct renewal request; a hung server must not stop
// renewal for good.
inline constexpr std::chrono::seconds kRenewalRequestTimeout{30};

class RenewalError {
 public:
  enum class Kind : std::uint8_t { Transport, Status, Wire, SpkTimestamp, EpochWindow };

  static RenewalError transport(std::string t) { return {Kind::Transport, 0, std::move(t)}; }
  static RenewalError status(std::uint16_t s) { return {Kind::Status, s, {}}; }
  static RenewalError wire(std::string t) { return {Kind::Wire, 0, std::move(t)}; }
  static RenewalError spk_timestamp() { return {Kind::SpkTimestamp, 0, {}}; }
  static RenewalError epoch_window() { return {Kind::EpochWindow, 0, {}}; }

  Kind kind() const { return kind_; }
  std::uint16_t http_status() const { return status_; }
  const std::string& text() const { return text_; }
  // "renewal HTTP transport error: …", "agent re-X3DH endpoint returned
  // status 404", "malformed renewal wire field: …", "SPK timestamp outside
  // freshness window", "epoch_id out of window".
  std::string message() const;

  friend bool operator==(const RenewalError&, const RenewalError&) = default;

 private:
  RenewalError(Kind k, std::uint16_t s, std::string t) : kind_(k), status_(s), text_(std::move(t)) {}
  Kind kind_;
  std::uint16_t status_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, RenewalError>;

namespace wire {

// The JSON records as they travel: binary values as hex text.
struct PrekeyReq {
  std::string kid;
  std::string ik_i;
  std::string to_json() const;
};

struct PrekeyResp {
  std::string challenge_id;
  std::uint64_t issued_at = 0;
  std::string ik_sp;
  std::string spk;
  std::string spk_sig;
  std::string opk_pub;
  std::uint64_t current_epoch_id = 0;
};
bool json_read(vesk_json::Reader& r, PrekeyResp& out);

struct RenewalReq {
  bool re_enroll = true;
  std::string kid;
  std::string ik_i;
  std::string ek_c;
  std::string agent_instance_id;
  std::string pop_sig;
  std::string challenge_id;
  std::uint64_t issued_at = 0;
  std::string to_json() const;
};

struct RenewalResp {
  std::string ik_sp;
  std::string spk;
  std::string opk_pub;
  std::string spk_sig;
  std::uint64_t spk_timestamp = 0;
  std::uint64_t current_epoch_id = 0;
  std::uint64_t session_id = 0;
  std::string encrypted_session;
};
bool json_read(vesk_json::Reader& r, RenewalResp& out);

}  // namespace wire

struct AgentPrekeyResponse {
  std::vector<std::uint8_t> challenge;
  std::uint64_t issued_at = 0;
  Key32 ik_sp{};
  Key32 spk{};
  Sig64 spk_sig{};
  Key32 opk_pub{};
  std::uint64_t current_epoch_id = 0;

  static Result<AgentPrekeyResponse> from_wire(const wire::PrekeyResp& w);
};

struct AgentRenewalRequest {
  std::vector<std::uint8_t> challenge;
  Bytes16 kid{};
  Key32 ik_i{};
  Key32 ek_c{};
  Bytes16 agent_instance_id{};
  Sig64 pop_sig{};
  std::uint64_t issued_at = 0;
  bool re_enroll = true;

  // Binary fields as lower-case hex (the challenge re-encoded whatever case
  // it arrived in).
  wire::RenewalReq to_wire() const;
};

struct AgentRenewalResponse {
  std::vector<std::uint8_t> encrypted_session;
  Key32 ik_sp{};
  Key32 spk{};
  Key32 opk_pub{};
  Sig64 spk_sig{};
  std::uint64_t spk_timestamp = 0;
  std::uint64_t current_epoch_id = 0;
  std::uint64_t session_id = 0;

  static Result<AgentRenewalResponse> from_wire(const wire::RenewalResp& w);
};

// Exactly N bytes of hex (either case) or Wire "{field}: {decoder text}" /
// "{field}: expected N bytes, got M".
template <std::size_t N>
Result<std::array<std::uint8_t, N>> hexn(std::string_view field, std::string_view hex);
extern template Result<std::array<std::uint8_t, 32>> hexn<32>(std::string_view, std::string_view);
extern template Result<std::array<std::uint8_t, 64>> hexn<64>(std::string_view, std::string_view);

// The renewal task's HTTP client: verified TLS, plain http:// only to a
// loopback host, 30 s per request in total. `tls` supplies trust roots
// (tests pass the test CA); its time limit is kept only when shorter.
vesk_http::Client make_renewal_http_client(vesk_http::ClientOptions tls = {});

// One request: through the supervisor relay when the settings name its
// socket (`relay_socket`; no fall-back), otherwise a direct POST to the base
// URL without trailing "/" plus path, Content-Type application/json. Returns
// the 2xx answer's body.
boost::asio::awaitable<Result<std::string>> post_renewal_json(const vesk_http::Client& client,
                                                              std::string_view auth_server_url,
                                                              const std::optional<std::string>& relay_socket,
                                                              std::string_view path, std::string json);

boost::asio::awaitable<Result<AgentPrekeyResponse>> fetch_prekey(const vesk_http::Client& client,
                                                                 std::string_view auth_server_url,
                                                                 const std::optional<std::string>& relay_socket,
                                                                 const Bytes16& rex3dh_kid, const Key32& ik_i);

boost::asio::awaitable<Result<AgentRenewalResponse>> complete_renewal(const vesk_http::Client& client,
                                                                      std::string_view auth_server_url,
                                                                      const std::optional<std::string>& relay_socket,
                                                                      const AgentRenewalRequest& request);

// --- Proof of possession, checks and installation --------------------------

// The decrypted session: session_id, scope, mutual_auth, verifier_secret,
// sek_public, policy_epoch.
struct RenewedMaterial {
  std::string session_id;
  std::string scope;
  brelk::Secret<32> mutual_auth;
  brelk::Secret<32> verifier_secret;
  Key32 sek_public{};
  std::uint64_t policy_epoch = 0;
};

struct InstalledSession {
  std::string session_id;
  std::string scope;
  brelk::Secret<32> k_session_root;
  Key32 sek_public{};
  brelk::Secret<32> verifier_secret;
  std::uint64_t policy_epoch = 0;

  InstalledSession clone() const {
    return {session_id, scope, k_session_root.clone(), sek_public, verifier_secret.clone(), policy_epoch};
  }
};

// The hand-over of a session to the TQS (message 16), the same after a
// registration and after a renewal: the session's secrets (taken over),
// sek_id 0, no TQS secret, the scope as audience and `client_id` (the
// agent's key id) as raw bytes.
vesk_ipc::messages::auth_tqs::SetSessionContext session_context(InstalledSession session, std::string_view client_id);

// "brelk-vesk-agent-rex3dh-pop-v1" ‖ u16 L ‖ first ‖ 00 20 ‖ IK_i ‖ 00 20 ‖
// IK_sp ‖ 00 20 ‖ EK_c ‖ 00 10 ‖ instance id ‖ u64 issued_at (160 + L bytes;
// the length field reads 65535 for L of 65,536 or more).
std::vector<std::uint8_t> build_agent_rex3dh_pop_transcript(std::span<const std::uint8_t> first,
                                                            const Key32& ik_i, const Key32& ik_sp,
                                                            const Key32& ek_c, const Bytes16& instance_id,
                                                            std::uint64_t issued_at);

// sign_with_ik under "brelk-vesk-agent-rex3dh-pop-v1", as R ‖ s.
boost::asio::awaitable<std::expected<Sig64, vesk_keystore::KeyStoreError>> sign_agent_rex3dh_pop_ks(
    vesk_keystore::KeyStore& keystore, std::string key_id, std::vector<std::uint8_t> transcript);

// Checks the SPK signature under the pinned IK_sp, then −300 ≤ now − ts ≤ 900
// and epoch ∈ [now/300 − 1, now/300 + 1] (saturating). The identity is
// refused for IK_sp, SPK and OPK ("{name}: not a canonical Ristretto255 point").
Result<void> verify_spk_sig(const Key32& pinned_ik_sp, const Key32& spk, std::uint64_t spk_timestamp,
                            const Key32& opk, std::uint64_t current_epoch_id, const Sig64& spk_sig,
                            std::int64_t now);

// The point, or Wire "{name}: not a canonical Ristretto255 point" (the
// identity included: no key of the server may be the identity).
Result<Point> decompress(const Key32& bytes, std::string_view name);

// The 64-byte all-zero proof marker of the renewal's salt.
std::array<std::uint8_t, 64> renewal_zkp_marker();

Result<RenewedMaterial> decrypt_session(std::span<const std::uint8_t, 32> k_session,
                                        std::span<const std::uint8_t> encrypted_session);

// Echo, SPK checks, four DH values (two through the key store), K_session,
// decryption and session root; nothing is stored or sent.
boost::asio::awaitable<Result<InstalledSession>> install_renewed_session_ks(
    vesk_keystore::KeyStore& keystore, std::string key_id, const Scalar& ek, const Key32& ik_i,
    const Key32& pinned_ik_sp, const Bytes16& agent_instance_id, const AgentRenewalResponse& response,
    std::int64_t now);

}  // namespace vesk_auth::renewal_client
