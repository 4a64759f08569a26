#include "ipc/messages/render.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/quote.hpp"
#include "messages_json.hpp"

namespace vesk_ipc::messages {

namespace {

using vesk_core::idp_binding::IdpBindingRequirement;

// Texts in the quoted form of refusal texts: a control character (C1
// included) is escaped, so a rendering stays one line.
void quoted(std::string& out, std::string_view s) { out += brelk::quoted(s); }

void byte_list(std::string& out, Bytes b) {
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", b[i]);
  }
  out += ']';
}

// Writes "Name { a: 1, b: 2 }", or the bare name for a record without members.
class Record {
 public:
  Record(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  ~Record() {
    if (!first_) out_ += " }";
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  Record& text(std::string_view name, std::string_view v) {
    key(name);
    quoted(out_, v);
    return *this;
  }
  Record& num(std::string_view name, std::uint64_t v) {
    key(name);
    out_ += fmt::format("{}", v);
    return *this;
  }
  Record& flag(std::string_view name, bool v) {
    key(name);
    out_ += v ? "true" : "false";
    return *this;
  }
  Record& bytes(std::string_view name, Bytes v) {
    key(name);
    byte_list(out_, v);
    return *this;
  }
  // Key material and token bytes: only their length is shown.
  Record& secret(std::string_view name, std::size_t len) {
    key(name);
    out_ += fmt::format("<redacted: {} bytes>", len);
    return *this;
  }
  Record& opt_bytes(std::string_view name, const Bytes* v) {
    key(name);
    if (!v) {
      out_ += "None";
    } else {
      out_ += "Some(";
      byte_list(out_, *v);
      out_ += ')';
    }
    return *this;
  }
  Record& opt_text(std::string_view name, const std::optional<std::string>& v) {
    key(name);
    if (!v) {
      out_ += "None";
    } else {
      out_ += "Some(";
      quoted(out_, *v);
      out_ += ')';
    }
    return *this;
  }
  Record& texts(std::string_view name, const std::vector<std::string>& v) {
    key(name);
    out_ += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ", ";
      quoted(out_, v[i]);
    }
    out_ += ']';
    return *this;
  }
  Record& json(std::string_view name, const std::optional<vesk_json::Value>& v) {
    key(name);
    if (!v) out_ += "None";
    else out_ += "Some(" + detail::render_json_value(*v) + ")";
    return *this;
  }
  // A value already rendered (a nested record, an enum's name).
  Record& text_raw(std::string_view name, std::string_view v) {
    key(name);
    out_ += v;
    return *this;
  }
  Record& requirement(std::string_view name, IdpBindingRequirement r) {
    key(name);
    out_ += vesk_core::idp_binding::debug_name(r);
    return *this;
  }

 private:
  void key(std::string_view name) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
  }
  std::string& out_;
  bool first_ = true;
};

// An optional fixed array or byte string as a pointer to its bytes.
struct OptBytes {
  Bytes span;
  const Bytes* get() const { return present ? &span : nullptr; }
  bool present = false;
};
template <typename T>
OptBytes opt(const std::optional<T>& v) {
  if (!v) return {};
  return {Bytes(v->data(), v->size()), true};
}

// "Alternative(" + record + ")".
template <typename R>
void wrapped(std::string& out, std::string_view alternative, const R& record) {
  out += alternative;
  out += '(';
  render_to(out, record);
  out += ')';
}

}  // namespace

// ---- authenticator–TQS records ----

void render_to(std::string& out, const auth_tqs::SetSessionContext& m) {
  Record(out, "SetSessionContext")
      .text("session_id", m.session_id)
      .secret("k_session_root", m.k_session_root.size())
      .bytes("sek_public", m.sek_public)
      .num("sek_id", m.sek_id)
      .secret("verifier_secret", m.verifier_secret.size())
      .secret("tqs_secret", m.tqs_secret.size())
      .num("policy_epoch", m.policy_epoch)
      .bytes("audience", m.audience)
      .bytes("client_id", m.client_id);
}

void render_to(std::string& out, const auth_tqs::EpochRotation& m) {
  Record(out, "EpochRotation")
      .num("new_policy_epoch", m.new_policy_epoch)
      .secret("new_k_priv", m.new_k_priv.size());
}

void render_to(std::string& out, const auth_tqs::SetMintPolicy& m) {
  Record(out, "SetMintPolicy").num("policy_seq", m.policy_seq).bytes("policy_json", m.policy_json);
}

void render_to(std::string& out, const auth_tqs::SuspendSession& m) {
  Record(out, "SuspendSession").text("agent_instance_id", m.agent_instance_id).text("reason", m.reason);
}

void render_to(std::string& out, const auth_tqs::ResumeSession& m) {
  Record(out, "ResumeSession").text("agent_instance_id", m.agent_instance_id);
}

void render_to(std::string& out, const auth_tqs::SetIntent& m) {
  const OptBytes txn = opt(m.txn_id);
  Record(out, "SetIntent")
      .num("session_id", m.session_id)
      .opt_bytes("txn_id", txn.get())
      .text("user_raw_intent", m.user_raw_intent)
      .text("intent_hash", m.intent_hash)
      .num("issued_at", m.issued_at)
      .num("policy_epoch", m.policy_epoch)
      .num("policy_seq", m.policy_seq);
}

void render_to(std::string& out, const auth_tqs::ClearIntent& m) {
  const OptBytes txn = opt(m.txn_id);
  Record(out, "ClearIntent")
      .num("session_id", m.session_id)
      .opt_bytes("txn_id", txn.get())
      .num("policy_epoch", m.policy_epoch)
      .num("policy_seq", m.policy_seq)
      .num("cleared_at", m.cleared_at);
}

void render_to(std::string& out, const auth_tqs::CibaApproval& m) {
  Record(out, "CibaApproval")
      .text("pending_id", m.pending_id)
      .text("agent_instance_id", m.agent_instance_id)
      .bytes("approved_digest", m.approved_digest)
      .num("approved_at", m.approved_at)
      .num("expires_at", m.expires_at);
}

void render_to(std::string& out, const auth_tqs::CibaDenied& m) {
  Record(out, "CibaDenied")
      .text("pending_id", m.pending_id)
      .text("agent_instance_id", m.agent_instance_id)
      .text("reason", m.reason)
      .num("denied_at", m.denied_at);
}

void render_to(std::string& out, const auth_tqs::MintTokenForAudience& m) {
  const OptBytes binding = opt(m.idp_binding);
  const OptBytes claimed = opt(m.claimed_intent_hash);
  Record(out, "MintTokenForAudience")
      .text("audience", m.audience)
      .text("agent_instance_id", m.agent_instance_id)
      .num("ttl_seconds", m.ttl_seconds)
      .texts("scope", m.scope)
      .opt_bytes("idp_binding", binding.get())
      .requirement("idp_binding_requirement", m.idp_binding_requirement)
      .opt_bytes("claimed_intent_hash", claimed.get());
}

void render_to(std::string& out, const auth_tqs::MintTokenForAudienceOk& m) {
  Record(out, "MintTokenForAudienceOk")
      .num("session_id", m.session_id)
      .num("expires_at", m.expires_at)
      .secret("token_bytes", m.token_bytes.size());
}

void render_to(std::string& out, const auth_tqs::MintTokenForAudienceErr& m) {
  Record(out, "MintTokenForAudienceErr").num("code", m.code).text("message", m.message);
}

// ---- precompute–JIT records ----

void render_to(std::string& out, const precompute_jit::SessionInitMessage& m) {
  Record(out, "SessionInitMessage")
      .num("session_id", m.session_id)
      .num("policy_epoch", m.policy_epoch)
      .secret("k_priv", m.k_priv.size())
      .secret("verifier_secret", m.verifier_secret.size())
      .bytes("sek_public_bytes", m.sek_public_bytes)
      .secret("pop_priv", m.pop_priv.size())
      .bytes("audience", m.audience)
      .bytes("client_id", m.client_id)
      .opt_text("session_id_text", m.session_id_text);
}

void render_to(std::string& out, const precompute_jit::PartialTokenPushMessage& m) {
  Record(out, "PartialTokenPushMessage")
      .secret("k_tok", m.k_tok.size())
      .secret("tqs_sk_bytes", m.tqs_sk_bytes.size())
      .bytes("tqs_pk_bytes", m.tqs_pk_bytes)
      .bytes("r_tok_bytes", m.r_tok_bytes)
      .secret("r_tok_scalar_bytes", m.r_tok_scalar_bytes.size())
      .bytes("token_iv", m.token_iv)
      .bytes("jti", m.jti)
      .num("session_id", m.session_id)
      .num("policy_epoch", m.policy_epoch)
      .num("issued_at", m.issued_at)
      .num("expires_at", m.expires_at);
}

void render_to(std::string& out, const precompute_jit::KPrivUpdateMessage& m) {
  Record(out, "KPrivUpdateMessage")
      .num("new_policy_epoch", m.new_policy_epoch)
      .secret("new_k_priv", m.new_k_priv.size());
}

void render_to(std::string& out, const precompute_jit::DrainPoolMessage& m) {
  Record(out, "DrainPoolMessage").num("session_id", m.session_id);
}

void render_to(std::string& out, const precompute_jit::ResumePoolMessage& m) {
  Record(out, "ResumePoolMessage").num("session_id", m.session_id);
}

void render_to(std::string& out, const precompute_jit::PolicyUpdateMessage& m) {
  const OptBytes binding = opt(m.idp_binding);
  Record(out, "PolicyUpdateMessage")
      .num("session_id", m.session_id)
      .flag("require_intent_capture", m.require_intent_capture)
      .num("policy_seq", m.policy_seq)
      .texts("allowed_actions", m.allowed_actions)
      .flag("require_ciba", m.require_ciba)
      .texts("ciba_actions", m.ciba_actions)
      .opt_bytes("idp_binding", binding.get())
      .requirement("idp_binding_requirement", m.idp_binding_requirement);
}

void render_to(std::string& out, const precompute_jit::IntentUpdateMessage& m) {
  const OptBytes txn = opt(m.txn_id);
  Record(out, "IntentUpdateMessage")
      .num("session_id", m.session_id)
      .opt_bytes("txn_id", txn.get())
      .bytes("intent_hash", m.intent_hash)
      .num("issued_at", m.issued_at);
}

void render_to(std::string& out, const precompute_jit::IntentClearMessage& m) {
  const OptBytes txn = opt(m.txn_id);
  Record(out, "IntentClearMessage").num("session_id", m.session_id).opt_bytes("txn_id", txn.get());
}

void render_to(std::string& out, const precompute_jit::CreditReturnMessage& m) {
  Record(out, "CreditReturnMessage").num("jit_index", m.jit_index).num("count", m.count);
}

void render_to(std::string& out, const precompute_jit::PoolStateMessage& m) {
  Record(out, "PoolStateMessage")
      .num("jit_index", m.jit_index)
      .num("available", m.available)
      .num("capacity", m.capacity);
}

void render_to(std::string& out, const precompute_jit::DrainAcknowledgedMessage& m) {
  Record(out, "DrainAcknowledgedMessage").num("jit_index", m.jit_index).num("drained_count", m.drained_count);
}

void render_to(std::string& out, const precompute_jit::CibaRequestRelay& m) {
  Record(out, "CibaRequestRelay")
      .text("pending_id", m.pending_id)
      .text("agent_instance_id", m.agent_instance_id)
      .num("session_id", m.session_id)
      .text("tool", m.tool)
      .text("action", m.action)
      .text("resource", m.resource)
      .text("org_id", m.org_id)
      .text("approval_context_digest", m.approval_context_digest)
      .json("constraints", m.constraints)
      .opt_text("purpose", m.purpose)
      .opt_text("txn_id", m.txn_id)
      .opt_text("intent_hash", m.intent_hash);
}

// ---- assembler channel records ----

void render_to(std::string& out, const assembler::TokenDelivery& m) {
  Record r(out, "TokenDelivery");
  r.num("session_id", m.session_id)
      .secret("token_bytes", m.token_bytes.size())
      .secret("response_key", m.response_key.size())
      .bytes("expected_intent_hash", m.expected_intent_hash)
      .secret("pop_proof", m.pop_proof.size());
  if (!m.pop_envelope) {
    r.text_raw("pop_envelope", "None");
    return;
  }
  std::string env = "Some(";
  Record(env, "PopV2Envelope")
      .bytes("request_nonce", m.pop_envelope->request_nonce)
      .bytes("body_hash", m.pop_envelope->body_hash)
      .bytes("tool_args_hash", m.pop_envelope->tool_args_hash)
      .text("method_upper", m.pop_envelope->method_upper)
      .text("canonical_url", m.pop_envelope->canonical_url);
  r.text_raw("pop_envelope", env + ")");
}

void render_to(std::string& out, const assembler::PendingReply& m) {
  Record(out, "PendingReply")
      .text("pending_id", m.pending_id)
      .num("expires_at", m.expires_at)
      .num("poll_interval_ms", m.poll_interval_ms)
      .text("reason", m.reason);
}

void render_to(std::string& out, const assembler::PollResult& m) {
  std::string bundle = "None";
  if (m.ready_bundle) {
    bundle = "Some(";
    render_to(bundle, *m.ready_bundle);
    bundle += ")";
  }
  Record(out, "PollResult")
      .text_raw("status", vesk_trust::pending_status_name(m.status))
      .text_raw("ready_bundle", bundle)
      .opt_text("reason", m.reason);
}

// ---- channel messages ----

std::string render(const auth_tqs::AuthTqsRequest& m) {
  using namespace auth_tqs;
  std::string out;
  struct Visitor {
    std::string& out;
    void operator()(const SetSessionContext& r) const { wrapped(out, "SetSessionContext", r); }
    void operator()(const EpochRotation& r) const { wrapped(out, "EpochRotation", r); }
    void operator()(const SetMintPolicy& r) const { wrapped(out, "SetMintPolicy", r); }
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
    void operator()(const SetSessionContextAck&) const { out += "SetSessionContextAck"; }
    void operator()(const SetMintPolicyAck&) const { out += "SetMintPolicyAck"; }
    void operator()(const SetIntentAck&) const { out += "SetIntentAck"; }
    void operator()(const ClearIntentAck&) const { out += "ClearIntentAck"; }
    void operator()(const SessionError& e) const {
      Record(out, "SessionError").num("code", e.code).text("message", e.message);
    }
    void operator()(const MintTokenForAudienceOk& r) const { wrapped(out, "MintTokenForAudienceOk", r); }
    void operator()(const MintTokenForAudienceErr& r) const { wrapped(out, "MintTokenForAudienceErr", r); }
  };
  std::visit(Visitor{out}, m.value);
  return out;
}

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
      const auto i = static_cast<std::size_t>(r.mode);
      out += fmt::format("ModeSignal(ModeSignal {{ mode: {} }})", i < 3 ? kModes[i] : std::string_view("Unknown"));
    }
    void operator()(const DestinationPolicyForward& r) const {
      out += "DestinationPolicyForward(DestinationPolicyForward { rs_allowlist: [";
      for (std::size_t i = 0; i < r.rs_allowlist.size(); ++i) {
        const auto& e = r.rs_allowlist[i];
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
