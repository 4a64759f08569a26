// Every binary encoder computes its final body length up front and reserves
// exactly that once: a body whose storage is larger or smaller than its
// content means the length sum is wrong (and a short one reallocated, which
// leaves an extra copy of key material behind until it is wiped).
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "ipc/messages/assembler.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "ipc/messages/supervisor.hpp"
#include "messages_test_util.hpp"

namespace messages_reserve_test {

using namespace vesk_ipc::messages;
using msgtest::fill;
using msgtest::text;
namespace at = auth_tqs;
namespace pj = precompute_jit;
namespace as = assembler;
namespace sv = supervisor;

// Keeps an encoder's output with the name to report if its storage does not fit.
struct Row {
  std::string name;
  Body body;
};

// A failed encode becomes an empty body, which the emptiness check in the loop then reports.
// Without that check it would pass, as an empty body can have size and capacity both 0. The body
// is moved out so that it keeps the storage the encoder allocated.
Body ok(std::expected<Body, vesk_ipc::IpcError> b) { return b ? std::move(*b) : Body{}; }
// Same for encoders that return the message type next to the body; only the body matters here.
Body ok(std::expected<Encoded, vesk_ipc::IpcError> e) { return e ? std::move(e->body) : Body{}; }

// Built anew for each use, once on its own and once inside a PollResult. The two byte fields and
// the two strings have different lengths, so a term left out or counted twice changes the sum.
as::TokenDelivery delivery() {
  as::TokenDelivery d;
  d.token_bytes = fill(190, 1);
  d.pop_proof = fill(64, 2);
  d.pop_envelope = as::PopV2Envelope{{}, {}, {}, "POST", "https://rs.example/x"};
  return d;
}

TEST(MessageEncoders, ReserveExactlyTheBodyLength) {
  at::SetSessionContext ctx;
  ctx.session_id = "sess";
  ctx.audience = text("aud");
  ctx.client_id = text("client");
  // Sets the first byte to 1 and leaves the other fifteen zero.
  const std::array<std::uint8_t, 16> txn{1};
  pj::SessionInitMessage init;
  init.audience = text("aud");
  init.client_id = text("c");
  pj::CibaRequestRelay relay;
  // The optional fields are set on purpose: a length term that is wrong only when a value is
  // present would not show with the value absent.
  relay.pending_id = "p";
  relay.approval_context_digest = std::string(64, 'a');
  relay.constraints = vesk_json::Value::parse(R"({"max_requests":1})");
  relay.purpose = "why";
  relay.intent_hash = "ih";
  as::PrepareInvocation prep{"agent", 1, text("{}"), "GET", "https://rs/x", {}, "ih", text("[1]"), "text/plain"};

  // Encoders return a Body or an Encoded, either plainly or inside an expected. ok() unwraps the
  // ones that can fail and .body the rest, so that the loop sees one type. A new encoder needs a
  // row here to be covered.
  std::vector<Row> rows;
  rows.push_back({"SetSessionContext", ok(ctx.encode())});
  rows.push_back({"SetMintPolicy", at::SetMintPolicy{1, text("{}")}.encode()});
  rows.push_back({"SuspendSession", ok(at::SuspendSession{"a", "r"}.encode())});
  rows.push_back({"SetIntent", at::SetIntent{1, txn, "book", "h", 2, 3, 4}.encode()});
  rows.push_back({"ClearIntent", at::ClearIntent{1, txn, 2, 3, 4}.encode()});
  rows.push_back({"CibaApproval", ok(at::CibaApproval{"p", "a", {}, 1, 2}.encode())});
  rows.push_back({"CibaDenied", ok(at::CibaDenied{"p", "a", "r", 1}.encode())});
  rows.push_back({"MintTokenForAudience",
                  ok(at::MintTokenForAudience{"aud", "a", 60, {"read", "write"}, text("{}"),
                                              at::IdpBindingRequirement::Both, std::array<std::uint8_t, 32>{}}
                         .encode())});
  rows.push_back({"MintTokenForAudienceOk", at::MintTokenForAudienceOk{1, 2, fill(10)}.encode()});
  rows.push_back({"MintTokenForAudienceErr", ok(at::MintTokenForAudienceErr{1, "no"}.encode())});
  rows.push_back({"PartialTokenPush", pj::PartialTokenPushMessage{}.encode().body});
  rows.push_back({"KPrivUpdate", pj::KPrivUpdateMessage{}.encode().body});
  rows.push_back({"SessionInit", ok(init.encode())});
  rows.push_back({"IntentUpdate", pj::IntentUpdateMessage{1, txn, {}, 2}.encode().body});
  rows.push_back({"IntentClear", pj::IntentClearMessage{1, txn}.encode().body});
  // Two actions of different length in the second list make the sum depend on each string, not
  // just on how many there are.
  rows.push_back({"PolicyUpdate", pj::PolicyUpdateMessage{1, true, 2, {"read"}, true, {"pay", "x"}, text("{}"),
                                                          pj::IdpBindingRequirement::Oidc}
                                      .encode()
                                      .body});
  rows.push_back({"DrainAcknowledged", pj::DrainAcknowledgedMessage{1, 2}.encode().body});
  rows.push_back({"CibaRequestRelay", ok(relay.encode())});
  rows.push_back({"PrepareInvocation", ok(prep.encode())});
  rows.push_back({"TokenDelivery", ok(delivery().encode())});
  rows.push_back({"PendingNotification", ok(as::PendingNotification{"req"}.encode())});
  rows.push_back({"PendingReply", ok(as::PendingReply{"p", 1, 2, "held"}.encode())});
  rows.push_back({"TokenStatus", ok(as::TokenStatus{"p"}.encode())});
  // Holds a whole delivery, so the nested message's length is part of the sum as well.
  rows.push_back(
      {"PollResult", ok(as::PollResult{vesk_trust::PendingStatus::Approved, delivery(), "ok"}.encode())});
  rows.push_back({"StatusReport", sv::SupervisorResponse{sv::StatusReport{1, 2}}.encode().body});
  rows.push_back({"OperationalReply65", sv::SupervisorResponse{sv::OperationalReply65{1, 2, 3, 4}}.encode().body});
  rows.push_back({"ErrorReply", sv::SupervisorResponse{sv::ErrorReply{"obsolete"}}.encode().body});
  // Read by reference, because a copied body would have storage of its own and say nothing about
  // what the encoder reserved.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.body.empty());
    // Larger means too much was reserved; growth past a sum that was too small usually leaves
    // spare room too, so one comparison covers both errors.
    EXPECT_EQ(row.body.capacity(), row.body.size());
  }
}

}  // namespace messages_reserve_test
