// The scope document a tool call asks its JIT to mint for, and the reason
// the agent is given when the JIT declines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/messages/tool_call.hpp"

namespace vesk_assembler {

// The compact document, members in this order: tool, action, resource,
// constraints, user_principal_id (acting_for_user trimmed of Unicode white
// space, when given), brelk_per_rs {v, class, ask {action, resource,
// constraints}, policy_epoch}, then org_id when `org_id` is not empty.
// Nothing when acting_for_user is given but blank.
std::optional<std::string> build_scope_json(const vesk_ipc::messages::assembler::ToolCallRequest& request,
                                            std::optional<std::uint64_t> policy_epoch, std::string_view org_id);

// "slack", "sql", "shell" or "http", from the provider and tool names.
std::string_view resource_class(const vesk_ipc::messages::assembler::ToolCallRequest& request);

// The canonical reject reason for the JIT's reason text: 0x004B
// "IntentGateDenied: …" for reasons beginning "Intent", else 0x002B
// "TBACScopeOAuthMismatch: …" (the fixed scope-violation text when empty).
std::string jit_rejection_reason(std::string_view jit_reason);

}  // namespace vesk_assembler
