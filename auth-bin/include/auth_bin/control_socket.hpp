// The authenticator's control socket: the local endpoint on which the
// control plane prepares and registers the agent, reads its status, revokes
// it, retries a failed mint-policy push and asks for audience tokens. Every connection is gated on the peer's
// uid before a byte is read; each then carries typed frames with JSON bodies,
// one reply (request type + 1) per handled request, in order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "auth/agent_service.hpp"
#include "auth/channel.hpp"
#include "common/async_task_group.hpp"
#include "common/async_lock.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "keystore/key_store.hpp"

namespace vesk_auth_bin::control_socket {

inline constexpr std::uint8_t MSG_STATUS_REQ = 1;
inline constexpr std::uint8_t MSG_REVOKE_REQ = 3;
inline constexpr std::uint8_t MSG_RETRY_MINT_POLICY_REQ = 5;
inline constexpr std::uint8_t MSG_REGISTER_REQ = 7;
inline constexpr std::uint8_t MSG_GET_TOKEN = 10;
inline constexpr std::uint8_t MSG_REGISTER_PREPARE_REQ = 12;
inline constexpr std::uint8_t MSG_CIBA_POLL_REQ = 14;
inline constexpr std::uint8_t MSG_CIBA_RESPOND_REQ = 16;

// The optional org token a register request may carry beside the
// RegisterAgentRequest members; key material, held in wiping storage.
struct ProvidedOrgToken {
  std::optional<brelk::SecretBytes> org_token;
  static std::expected<ProvidedOrgToken, vesk_json::ReadError> from_json(std::string_view text);
};

struct PrepareEnrollPop {
  std::string id_token_hash_hex;
  std::string agent_class;
  std::string hostname;
  std::string org_id;
};

struct PrepareReq {
  std::string agent_id;
  std::string agent_class;
  std::string subject_user_id;
  std::uint32_t trust_level = 0;
  std::optional<PrepareEnrollPop> enroll_pop;
  static std::expected<PrepareReq, vesk_json::ReadError> from_json(std::string_view text);
};

struct GetTokenRequest {
  std::string audience;
  std::vector<std::string> scope;
  std::optional<std::uint64_t> ttl_seconds;
  vesk_json::Value subject_attributes;
  std::optional<std::string> claimed_intent_hash;
  static std::expected<GetTokenRequest, vesk_json::ReadError> from_json(std::string_view text);
};

bool json_read(vesk_json::Reader& r, PrepareEnrollPop& out);
bool json_read(vesk_json::Reader& r, PrepareReq& out);
bool json_read(vesk_json::Reader& r, GetTokenRequest& out);
bool json_read(vesk_json::Reader& r, ProvidedOrgToken& out);

struct CibaRespondRequest {
  std::string pending_id;
  bool approve = false;
  std::string reason;
  static std::expected<CibaRespondRequest, vesk_json::ReadError> from_json(std::string_view text);
};
bool json_read(vesk_json::Reader& r, CibaRespondRequest& out);

// The held CIBA request as a control-socket client sees it: the seven
// members in order.
std::string ciba_pending_wire(const vesk_auth::channel::CibaRequestReceived& held);

// The one CIBA request waiting for a person's decision (the last one
// received wins), shared by the relay task and the control socket. The lock
// is held only to copy, replace or take the request.
struct PendingCibaSlot {
  brelk::async::Mutex lock;
  std::optional<vesk_auth::channel::CibaRequestReceived> held;
};

struct CibaRelayHandle {
  std::shared_ptr<PendingCibaSlot> slot;
  std::shared_ptr<vesk_auth::channel::TqsIpc> tqs;
};

// The approval of a request: its digest decoded (either case), approved now,
// expiring 120 s later. Nothing when the digest is not 32 bytes of hex.
std::optional<vesk_auth::channel::msg::CibaApproval> approval_for(const vesk_auth::channel::CibaRequestReceived& req);
// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now();

// The bytes the enrollment proof of possession signs: the 32-byte identity
// token hash, then agent class, host name and org id, each behind its
// big-endian u16 length.
std::vector<std::uint8_t> enroll_pop_transcript(std::span<const std::uint8_t, 32> id_token_hash,
                                                std::string_view agent_class, std::string_view hostname,
                                                std::string_view org_id);

// The control socket's limits: connections open at once (one more is closed
// at once, unread), how long a client may stay silent between requests, and
// how long one frame may take to arrive or to be written.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr std::chrono::seconds kFrameLimit{10};

struct ControlContext {
  std::string socket_path;
  std::uint32_t expected_peer_uid = 0;
  std::string agent_instance_id;
  std::shared_ptr<vesk_auth::channel::TqsIpc> tqs;
  std::shared_ptr<vesk_auth::agent_service::AgentService> service;
  // The registration key store, where register-prepare mints IK_i.
  std::shared_ptr<vesk_keystore::KeyStore> keystore;
  // Held by a register-prepare from its key check to its answer, so two
  // first prepares for one id cannot both mint.
  std::shared_ptr<brelk::async::Mutex> prepare_lock = std::make_shared<brelk::async::Mutex>();
  // Present only while the manual CIBA relay is on.
  std::optional<CibaRelayHandle> ciba;
};

// The reply body of one request; nothing for a type that is not served.
boost::asio::awaitable<std::optional<std::string>> dispatch(const ControlContext& ctx, std::uint8_t type,
                                                            std::string_view body);

// Binds the socket (a stale socket file is replaced, any other file is left
// alone and the bind fails), then accepts until the listener fails or the
// group is cancelled; the socket file is removed when it ends. Connection
// tasks run in `group`. A failed bind is logged and the daemon goes on
// without a control socket. Running out of descriptors pauses the accepts.
boost::asio::awaitable<void> run_control_socket(std::shared_ptr<const ControlContext> ctx,
                                                brelk::async::TaskGroup& group);

}  // namespace vesk_auth_bin::control_socket
