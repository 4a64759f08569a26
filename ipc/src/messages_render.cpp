/*
 * Builds readable text for channel messages. Each variant overload starts with an empty string and
 * visits the message; the visitor appends the alternative's name and, mostly through wrapped and
 * render_to, the record inside it. A message that holds a whole request or response calls render
 * again for it. The visitors have an overload for each alternative, so a new one that none of them
 * accepts stops the build at std::visit.
 */
#include "ipc/messages/render.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "messages_record.hpp"

namespace vesk_ipc::messages {

namespace {

using detail::opt;
using detail::OptBytes;
using detail::Record;

// "Alternative(" + record + ")".
template <typename R>
void wrapped(std::string& out, std::string_view alternative, const R& record) {
  out += alternative;
  out += '(';
  // The unqualified call depends on R, so the record's type picks the render_to overload when the
  // template is instantiated.
  render_to(out, record);
  out += ')';
}

}  // namespace

// ---- channel messages ----

std::string render(const auth_tqs::AuthTqsRequest& m) {
  using namespace auth_tqs;
  std::string out;
  struct Visitor {
    // The operators are const, yet they can append: constness covers the reference, not the string
    // it refers to.
    std::string& out;
    void operator()(const SetSessionContext& r) const { wrapped(out, "SetSessionContext", r); }
    void operator()(const EpochRotation& r) const { wrapped(out, "EpochRotation", r); }
    void operator()(const SetMintPolicy& r) const { wrapped(out, "SetMintPolicy", r); }
    // Only the inner policy is rendered, under the outer name, so the text shows no separate layer
    // for the update record itself.
    void operator()(const UpdateMintPolicy& r) const { wrapped(out, "UpdateMintPolicy", r.policy); }
    void operator()(const SuspendSession& r) const { wrapped(out, "SuspendSession", r); }
    void operator()(const ResumeSession& r) const { wrapped(out, "ResumeSession", r); }
    void operator()(const SetIntent& r) const { wrapped(out, "SetIntent", r); }
    void operator()(const ClearIntent& r) const { wrapped(out, "ClearIntent", r); }
    void operator()(const CibaApproval& r) const { wrapped(out, "CibaApproval", r); }
    void operator()(const CibaDenied& r) const { wrapped(out, "CibaDenied", r); }
    void operator()(const MintTokenForAudience& r) const { wrapped(out, "MintTokenForAudience", r); }
  };
  std::visit(Visitor{out}, m.value);
  return out;
}

std::string render(const auth_tqs::AuthTqsResponse& m) {
  using namespace auth_tqs;
  std::string out;
  struct Visitor {
    std::string& out;
    // An acknowledgement gives its name alone, without parentheses; its record is not read.
    void operator()(const SetSessionContextAck&) const { out += "SetSessionContextAck"; }
    void operator()(const SetMintPolicyAck&) const { out += "SetMintPolicyAck"; }
    void operator()(const SetIntentAck&) const { out += "SetIntentAck"; }
    void operator()(const ClearIntentAck&) const { out += "ClearIntentAck"; }
    // Unlike the other alternatives, the error goes in bare: what render_to yields is the whole
    // text, with no alternative name around it.
    void operator()(const SessionError& e) const { render_to(out, e); }
    void operator()(const MintTokenForAudienceOk& r) const { wrapped(out, "MintTokenForAudienceOk", r); }
    void operator()(const MintTokenForAudienceErr& r) const { wrapped(out, "MintTokenForAudienceErr", r); }
  };
  std::visit(Visitor{out}, m.value);
  return out;
}

// Adds the direction around the inner text, so a SetIntentAck reads Response(SetIntentAck).
// Whatever is not a request must be a response, or std::get throws.
std::string render(const auth_tqs::AuthTqsMessage& m) {
  if (const auto* req = std::get_if<auth_tqs::AuthTqsRequest>(&m.value)) return "Request(" + render(*req) + ")";
  return "Response(" + render(std::get<auth_tqs::AuthTqsResponse>(m.value)) + ")";
}

std::string render(const precompute_jit::PrecomputeToJitMessage& m) {
  using namespace precompute_jit;
  std::string out;
  struct Visitor {
    std::string& out;
    void operator()(const SessionInitMessage& r) const { wrapped(out, "SessionInit", r); }
    void operator()(const PartialTokenPushMessage& r) const { wrapped(out, "PartialTokenPush", r); }
    void operator()(const KPrivUpdateMessage& r) const { wrapped(out, "KPrivUpdate", r); }
    void operator()(const DrainPoolMessage& r) const { wrapped(out, "DrainPool", r); }
    void operator()(const ResumePoolMessage& r) const { wrapped(out, "ResumePool", r); }
    void operator()(const PolicyUpdateMessage& r) const { wrapped(out, "PolicyUpdate", r); }
    void operator()(const IntentUpdateMessage& r) const { wrapped(out, "IntentUpdate", r); }
    void operator()(const IntentClearMessage& r) const { wrapped(out, "IntentClear", r); }
    // This relay and the next show the record they carry: the outer name is the relay's, the
    // fields are those of approval or denied.
    void operator()(const CibaApprovalRelay& r) const { wrapped(out, "CibaApprovalRelay", r.approval); }
    void operator()(const CibaDeniedRelay& r) const { wrapped(out, "CibaDeniedRelay", r.denied); }
  };
  std::visit(Visitor{out}, m.value);
  return out;
}

std::string render(const precompute_jit::JitToPrecomputeMessage& m) {
  using namespace precompute_jit;
  std::string out;
  struct Visitor {
    std::string& out;
    void operator()(const CreditReturnMessage& r) const { wrapped(out, "CreditReturn", r); }
    void operator()(const PoolStateMessage& r) const { wrapped(out, "PoolState", r); }
    void operator()(const DrainAcknowledgedMessage& r) const { wrapped(out, "DrainAcknowledged", r); }
    void operator()(const CibaRequestRelay& r) const { wrapped(out, "CibaRequestRelay", r); }
  };
  std::visit(Visitor{out}, m.value);
  return out;
}

std::string render(const assembler::TqsToAssemblerMessage& m) {
  using namespace assembler;
  std::string out;
  struct Visitor {
    std::string& out;
    void operator()(const TokenDelivery& r) const { wrapped(out, "TokenDelivery", r); }
    void operator()(const ModeSignal& r) const {
      static constexpr std::string_view kModes[] = {"Idle", "Active", "Draining"};
      // The enum value indexes kModes, so the names must stay in the enum's numeric order. The i <
      // 3 test keeps the index inside the table: value 1 reads Active, value 3 reads Unknown.
      // Doubled braces in the format string come out single.
      const auto i = static_cast<std::size_t>(r.mode);
      out += fmt::format("ModeSignal(ModeSignal {{ mode: {} }})", i < 3 ? kModes[i] : std::string_view("Unknown"));
    }
    void operator()(const DestinationPolicyForward& r) const {
      // These pieces are appended, not formatted, so their braces are single. An empty allowlist
      // ends as rs_allowlist: [] }).
      out += "DestinationPolicyForward(DestinationPolicyForward { rs_allowlist: [";
      for (std::size_t i = 0; i < r.rs_allowlist.size(); ++i) {
        const auto& e = r.rs_allowlist[i];
        // The separator comes before each entry but the first, so none trails the last.
        if (i) out += ", ";
        Record(out, "RsAllowlistEntry")
            .text("canonical_service_id", e.canonical_service_id)
            .text("aud_hash", e.aud_hash)
            .opt_text("tls_trust_anchor", e.tls_trust_anchor)
            .texts("endpoint_urls", e.endpoint_urls);
      }
      out += "] })";
    }
    void operator()(const RequestRejected& r) const {
      out += "RequestRejected(";
      // The name shows twice, once for the alternative and once for the record. The Record
      // temporary ends with this statement, before the closing parenthesis is added.
      Record(out, "RequestRejected").text("request_id", r.request_id).text("reason", r.reason);
      out += ")";
    }
    void operator()(const PendingReply& r) const { wrapped(out, "PendingReply", r); }
    void operator()(const PollResult& r) const { wrapped(out, "PollResult", r); }
  };
  std::visit(Visitor{out}, m.value);
  return out;
}

}  // namespace vesk_ipc::messages
