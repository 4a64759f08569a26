// The authenticator's one channel to its TQS precompute (auth-tqs.sock).
//
// Every authenticator task that needs the TQS (registration, renewal,
// recovery, the mint-policy retry, the control socket, the CIBA tasks) goes
// through one shared UnixTqsIpc. The connection is opened by the first
// session hand-over. After the hello exchange one reader task owns the read
// side: typed replies (17, 18, 34, 35) go to the oldest request still waiting
// for one, stray acknowledgements (a frame of the lone type byte 21, 30 or
// 32) are discarded, and everything else is a JSON event for
// recv_ciba_request. So a quiet TQS never holds up a mint, and an event is
// never taken for a reply.
//
// Events wait for recv_ciba_request in the order read. Once `event_queue`
// events wait unreceived the reader takes no more frames, so the next ones
// wait in the socket and the TQS's writes slow down; only while a request
// waits for its reply does it read on, up to `event_backlog` events. A mint
// or a renewal holds the write lock only for its request, so a receive task
// that answers each event (an approval is a write) keeps taking them while
// the reply waits behind them. Where no task receives events at all, start-up
// calls discard_events: each event is then logged and dropped as read, and
// nothing piles up ahead of a reply.
//
// A request too large for one frame (a policy or an intent past 64 KiB) is
// refused before anything is written or awaited: that request alone fails,
// with the codec's "message too large" in its write text, and the link and
// the other requests go on.
//
// When the link ends (end of stream, a read or write failure, a framing
// error, a write that takes too long) the connection is dropped; the events
// already read off it are still received, in order, and then one receive
// reports the end ("read CibaRequest: " and why). The next
// send_session_context connects again and, after its acknowledgement,
// re-sends the last destination policy and mint policy, so a restarted TQS
// never runs without them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async_flag.hpp"
#include "common/error.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/destination_policy.hpp"
#include "json/value.hpp"
#include "trust/mint_policy.hpp"
#include "trust/trust_level.hpp"

namespace vesk_auth::channel {

// The channel's own error (not the local-IPC error of the frame codec).
struct ChannelError {
  enum class Kind : std::uint8_t { Unavailable, Protocol };
  Kind kind = Kind::Protocol;
  std::string text;

  static ChannelError unavailable() { return {Kind::Unavailable, {}}; }
  static ChannelError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  // "ipc unavailable" or "ipc protocol error: {text}".
  std::string message() const;
  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

// A CIBA request from the TQS, as the authenticator keeps it.
struct CibaRequestReceived {
  std::string pending_id;
  std::string agent_instance_id;
  std::uint64_t session_id = 0;
  std::string tool;
  std::string action;
  std::string resource;
  std::string purpose;
  std::string org_id;
  std::string approval_context_digest;
  // Whole seconds since the Unix epoch when the event was read (0 before it).
  std::uint64_t requested_at_unix = 0;
};

struct MintedTokenForAudience {
  std::vector<std::uint8_t> token_bytes;
  std::uint64_t session_id = 0;
  std::uint64_t expires_at = 0;
};

// The TQS refused the mint: an answer, not a channel failure.
struct MintTokenError {
  std::uint16_t code = 0;
  std::string message;
};

using MintOutcome = std::variant<MintedTokenForAudience, MintTokenError>;

// The registered agent as the agent service keeps and reports it.
struct AgentRecord {
  std::string agent_instance_id;
  std::string client_id;
  std::string ik_fingerprint;
  vesk_trust::TrustLevel trust_level = vesk_trust::TrustLevel::Enrolled;
  vesk_json::Value scope_ceiling;
  std::string session_id;

  // Compact JSON, the six members in this order, trust_level as its name.
  // Fails only for a ceiling built in memory that has no JSON text.
  std::expected<std::string, brelk::Error> to_json() const;
  friend bool operator==(const AgentRecord&, const AgentRecord&) = default;
};

template <class T>
using Result = std::expected<T, ChannelError>;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

namespace msg = vesk_ipc::messages::auth_tqs;
using vesk_ipc::messages::assembler::RsAllowlistEntry;

// Shared by every task of the authenticator; safe to call from several at
// once. Every operation but send_session_context needs the connection that a
// session hand-over opened and fails with "auth-tqs connection not
// established (call send_session_context first)" without it.
class TqsIpc {
 public:
  virtual ~TqsIpc() = default;
  // SetMintPolicy (20) with the next policy sequence number.
  virtual Task<void> set_mint_policy(vesk_trust::MintPolicy policy) = 0;
  // UpdateMintPolicy (22), same layout and counter.
  virtual Task<void> update_mint_policy(vesk_trust::MintPolicy policy) = 0;
  // SetDestinationPolicy (87); an empty list is sent too.
  virtual Task<void> send_destination_policy(std::vector<RsAllowlistEntry> entries) = 0;
  // SuspendSession (23) with the reason "suspended-by-authenticator".
  virtual Task<void> suspend_session(const std::string& agent_instance_id) = 0;
  virtual Task<void> set_intent(msg::SetIntent intent) = 0;
  virtual Task<void> clear_intent(msg::ClearIntent intent) = 0;
  // SetSessionContext (16); success once the TQS acknowledged it (17). Opens
  // the connection when none is held.
  virtual Task<void> send_session_context(const msg::SetSessionContext& ctx) = 0;
  // MintTokenForAudience (33); the minted token (34) or the refusal (35).
  virtual Task<MintOutcome> mint_token_for_audience(msg::MintTokenForAudience request) = 0;
  // The next CIBA request event. Takes no lock: sends, hand-overs and mints
  // go on while a receive waits. The events of a link that ended come first,
  // then its end as an error, then those of the next link.
  virtual Task<CibaRequestReceived> recv_ciba_request() = 0;
  virtual Task<void> send_ciba_approval(msg::CibaApproval approval) = 0;
  virtual Task<void> send_ciba_denied(msg::CibaDenied denied) = 0;
};

// Time limits of the channel.
struct ChannelLimits {
  // Connecting plus the hello exchange.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);
  // One frame write; on expiry the link ends (a half-written frame cannot be
  // resumed).
  std::chrono::steady_clock::duration write = std::chrono::seconds(5);
  // The reply to a hand-over (16) or a mint (33).
  std::chrono::steady_clock::duration reply = std::chrono::seconds(15);
  // Events held for recv_ciba_request before the reader stops taking frames
  // off the socket (they then wait there, none is dropped).
  std::size_t event_queue = 64;
  // While a request waits for its reply the reader reads on past
  // `event_queue`, up to this many held events (each frame at most 64 KiB);
  // beyond that the reply waits too, and its request ends at its deadline
  // unless a receive makes room first (or events are discarded).
  std::size_t event_backlog = 256;
};

class UnixTqsIpc final : public TqsIpc {
 public:
  // Nothing is opened. The TQS must run under this process's effective uid
  // (checked through SO_PEERCRED) unless `peer_uid` names another.
  explicit UnixTqsIpc(std::string socket_path, ChannelLimits limits = {},
                      std::optional<std::uint32_t> peer_uid = std::nullopt);
  // Closes the connection, ending its reader.
  ~UnixTqsIpc() override;
  UnixTqsIpc(const UnixTqsIpc&) = delete;
  UnixTqsIpc& operator=(const UnixTqsIpc&) = delete;

  static std::shared_ptr<UnixTqsIpc> create(std::string socket_path, ChannelLimits limits = {},
                                            std::optional<std::uint32_t> peer_uid = std::nullopt) {
    return std::make_shared<UnixTqsIpc>(std::move(socket_path), limits, peer_uid);
  }

  Task<void> set_mint_policy(vesk_trust::MintPolicy policy) override;
  Task<void> update_mint_policy(vesk_trust::MintPolicy policy) override;
  Task<void> send_destination_policy(std::vector<RsAllowlistEntry> entries) override;
  Task<void> suspend_session(const std::string& agent_instance_id) override;
  Task<void> set_intent(msg::SetIntent intent) override;
  Task<void> clear_intent(msg::ClearIntent intent) override;
  Task<void> send_session_context(const msg::SetSessionContext& ctx) override;
  Task<MintOutcome> mint_token_for_audience(msg::MintTokenForAudience request) override;
  Task<CibaRequestReceived> recv_ciba_request() override;
  Task<void> send_ciba_approval(msg::CibaApproval approval) override;
  Task<void> send_ciba_denied(msg::CibaDenied denied) override;

  // For a process in which no task will ever call recv_ciba_request: every
  // event held now and every one read from now on is logged at WARN (a CIBA
  // request with its pending_id; its hold ages out at the JIT's own TTL) and
  // dropped, so unreceived events never hold up a reply. Cannot be undone.
  void discard_events();
  // This daemon's shutdown flag: a TQS that hangs up as the daemon's own
  // stop follows (a host's stop signals the TQS just before the
  // authenticator) is part of that stop, and its link's end is not warned
  // of. Without it every end of a link is.
  void set_stop_flag(brelk::async::ShutdownFlag stopping);
  // Whether a connection is held now (for diagnostics and tests).
  bool connected() const;
  // The next policy sequence number (for diagnostics and tests).
  std::uint64_t next_policy_seq() const;

  struct State;

 private:
  Task<void> push_policy(std::uint8_t type, vesk_trust::MintPolicy policy);
  std::shared_ptr<State> state_;
};

}  // namespace vesk_auth::channel
