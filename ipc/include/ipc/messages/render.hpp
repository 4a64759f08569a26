// One-line diagnostic text of the authenticator–TQS and precompute–JIT
// messages, for error texts and trace logs: the record's name, then each
// member with its value ("CibaDenied { pending_id: \"p\", ... }"). Members
// that hold key material or token bytes show only their length
// ("<redacted: 32 bytes>"), so a misrouted message never puts a secret into
// an error text or a log line.
#pragma once

#include <string>

#include "ipc/messages/assembler.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/precompute_jit.hpp"

namespace vesk_ipc::messages {

std::string render(const auth_tqs::AuthTqsMessage& m);
std::string render(const auth_tqs::AuthTqsRequest& m);
std::string render(const auth_tqs::AuthTqsResponse& m);
std::string render(const precompute_jit::PrecomputeToJitMessage& m);
std::string render(const precompute_jit::JitToPrecomputeMessage& m);
// What the assembler reads from its JIT: token bytes, response key and proof
// are shown by length only.
std::string render(const assembler::TqsToAssemblerMessage& m);

// Appends the rendering of one record to `out`.
void render_to(std::string& out, const auth_tqs::SetSessionContext& m);
void render_to(std::string& out, const auth_tqs::EpochRotation& m);
void render_to(std::string& out, const auth_tqs::SetMintPolicy& m);
void render_to(std::string& out, const auth_tqs::SuspendSession& m);
void render_to(std::string& out, const auth_tqs::ResumeSession& m);
void render_to(std::string& out, const auth_tqs::SetIntent& m);
void render_to(std::string& out, const auth_tqs::ClearIntent& m);
void render_to(std::string& out, const auth_tqs::CibaApproval& m);
void render_to(std::string& out, const auth_tqs::CibaDenied& m);
void render_to(std::string& out, const auth_tqs::MintTokenForAudience& m);
void render_to(std::string& out, const auth_tqs::MintTokenForAudienceOk& m);
void render_to(std::string& out, const auth_tqs::MintTokenForAudienceErr& m);
void render_to(std::string& out, const auth_tqs::SessionError& m);
void render_to(std::string& out, const precompute_jit::SessionInitMessage& m);
void render_to(std::string& out, const precompute_jit::PartialTokenPushMessage& m);
void render_to(std::string& out, const precompute_jit::KPrivUpdateMessage& m);
void render_to(std::string& out, const precompute_jit::DrainPoolMessage& m);
void render_to(std::string& out, const precompute_jit::ResumePoolMessage& m);
void render_to(std::string& out, const precompute_jit::PolicyUpdateMessage& m);
void render_to(std::string& out, const precompute_jit::IntentUpdateMessage& m);
void render_to(std::string& out, const precompute_jit::IntentClearMessage& m);
void render_to(std::string& out, const precompute_jit::CreditReturnMessage& m);
void render_to(std::string& out, const precompute_jit::PoolStateMessage& m);
void render_to(std::string& out, const precompute_jit::DrainAcknowledgedMessage& m);
void render_to(std::string& out, const precompute_jit::CibaRequestRelay& m);
void render_to(std::string& out, const assembler::TokenDelivery& m);
void render_to(std::string& out, const assembler::PendingReply& m);
void render_to(std::string& out, const assembler::PollResult& m);

}  // namespace vesk_ipc::messages
