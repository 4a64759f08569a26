/*
 * Turns a tool call into the JSON scope document its JIT is asked for, and turns a declined JIT's
 * reason into the text an agent sees. The document builder takes the call's resource class from
 * the classifier here and nests it beside a second copy of the ask. The functions keep no state,
 * so they may be called in any order.
 */
#include "assembler/scope.hpp"

#include "common/env.hpp"
#include "core/mint_error.hpp"
#include "core/tbac.hpp"
#include "json/writer.hpp"

namespace vesk_assembler {

using vesk_ipc::messages::assembler::ToolCallRequest;

// The order of the tests decides: run_shell_db holds both "db" and "shell" and comes out as "sql".
// "database" needs its own test because it does not contain "db".
std::string_view resource_class(const ToolCallRequest& request) {
  if (request.provider && brelk::env::ascii_lower(*request.provider).find("slack") != std::string::npos) return "slack";
  const std::string tool = brelk::env::ascii_lower(request.tool);
  auto has = [&](std::string_view s) { return tool.find(s) != std::string::npos; };
  if (has("slack")) return "slack";
  if (has("sql") || has("db") || has("database")) return "sql";
  if (has("shell")) return "shell";
  return "http";
}

std::optional<std::string> build_scope_json(const ToolCallRequest& request, std::optional<std::uint64_t> policy_epoch,
                                            std::string_view org_id) {
  std::optional<std::string_view> user;
  if (request.acting_for_user) {
    user = brelk::env::trim_whitespace(*request.acting_for_user);
    // A user that is present but blank yields no document at all, while an absent user merely
    // leaves the member out.
    if (user->empty()) return std::nullopt;
  }
  vesk_json::Writer w;
  // Written at the top level and again under "ask"; sharing one writer keeps the two copies
  // identical.
  auto ask = [&] {
    w.key("action");
    w.begin_array();
    for (const auto& a : request.action) w.string(a);
    w.end_array();
    w.key("resource");
    w.string(request.resource);
    w.key("constraints");
    vesk_core::tbac::write_constraints(w, request.constraints);
  };
  w.begin_object();
  w.key("tool");
  w.string(request.tool);
  ask();
  if (user) {
    w.key("user_principal_id");
    w.string(*user);
  }
  w.key("brelk_per_rs");
  w.begin_object();
  w.key("v");
  w.unsigned_int(1);
  w.key("class");
  w.string(resource_class(request));
  w.key("ask");
  w.begin_object();
  ask();
  w.end_object();
  w.key("policy_epoch");
  // An absent epoch is written as 0, the same as a real epoch 0.
  w.unsigned_int(policy_epoch.value_or(0));
  w.end_object();
  if (!org_id.empty()) {
    w.key("org_id");
    w.string(org_id);
  }
  w.end_object();
  return std::move(w).take();
}

std::string jit_rejection_reason(std::string_view jit_reason) {
  using vesk_core::error::CascadeRejectReason;
  if (jit_reason.empty())
    return vesk_core::error::wire_code_hex(CascadeRejectReason::TbacScopeOAuthMismatch) +
           " TBACScopeOAuthMismatch: scope violation (TQS declined to mint)";
  // The prefix is case sensitive, so "intent" falls through to the scope mismatch code below.
  if (jit_reason.starts_with("Intent"))
    return vesk_core::error::wire_code_hex(CascadeRejectReason::IntentGateDenied) + " IntentGateDenied: " +
           std::string(jit_reason);
  return vesk_core::error::wire_code_hex(CascadeRejectReason::TbacScopeOAuthMismatch) +
         " TBACScopeOAuthMismatch: " + std::string(jit_reason);
}

}  // namespace vesk_assembler
