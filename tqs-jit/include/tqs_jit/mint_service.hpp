// The JIT's service to its assembler: each PrepareInvocation gets one token
// bound to that request, a refusal, or a hold for a person's approval; each
// TokenStatus poll gets the state of its hold, and an approved token once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ipc/error.hpp"
#include "ipc/messages/assembler.hpp"
#include "tqs_common/finalize.hpp"
#include "tqs_jit/shared_state.hpp"
#include "trust/approval.hpp"

namespace vesk_tqs_jit::mint_service {

namespace asio = boost::asio;

using vesk_tqs_jit::state::JitSharedState;
using vesk_ipc::timed_write::SharedTimedWriter;
using vesk_tqs_jit::state::Socket;

inline constexpr std::uint64_t kPollIntervalMs = 1000;
// The refusal of a mint before the session's mint policy has arrived.
inline constexpr std::string_view kNoMintPolicy =
    "MintPolicyMissing: no mint policy has reached this JIT for the session yet; nothing is minted until the "
    "authenticator's mint-policy push succeeds";
// How long one frame from the assembler may take from its first byte to its
// last; between frames the link may stay quiet without limit.
inline constexpr std::chrono::seconds kAssemblerFrameLimit{10};

// How serving a connection ended: the text the connection task logs
// ("read: …", "write TokenDelivery: …", …), and whether the assembler had
// hung up, seen on a read (the end of its stream) or on a write (a broken
// pipe, a reset), which a stop of this daemon under way explains.
struct TaskEnd {
  TaskEnd(std::string text, bool peer_hung_up = false) : text(std::move(text)), peer_hung_up(peer_hung_up) {}
  // "{step}{error}", hung up when the link's error says the peer went away.
  static TaskEnd link_failed(std::string_view step, const vesk_ipc::IpcError& error);
  const std::string& message() const { return text; }

  std::string text;
  bool peer_hung_up = false;
};

// The stamp of a live cached approval of `key` at `now`, counting the cover;
// nothing when there is none, it expired (evicted) or its budget is spent.
asio::awaitable<std::optional<vesk_tqs_common::finalize::CibaApprovalStamp>> consume_cached_approval(
    JitSharedState& st, const vesk_trust::CibaApprovalKey& key, std::uint64_t now);

// Serves one PrepareInvocation and writes its answer on `writer`. An error
// ends the connection ("write: …", "encode TokenDelivery: …", …).
asio::awaitable<std::expected<void, TaskEnd>> handle_prepare(JitSharedState& st, SharedTimedWriter& writer,
                                                             vesk_ipc::messages::assembler::PrepareInvocation req);

// The answer to a poll for `pending_id`.
asio::awaitable<vesk_ipc::messages::assembler::PollResult> handle_token_status_poll(JitSharedState& st,
                                                                                   const std::string& pending_id);

// Serves one assembler connection until a read, decode, encode or write
// fails; how it ended.
asio::awaitable<TaskEnd> handle_assembler_task(std::shared_ptr<Socket> socket, std::shared_ptr<SharedTimedWriter> writer,
                                               std::shared_ptr<JitSharedState> st);

}  // namespace vesk_tqs_jit::mint_service
