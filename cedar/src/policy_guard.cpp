/*
 * Two checks on policies, one before parsing and one after. guard_policy_source scans the raw text
 * for bracket depth and refuses it with an error when the limit is passed, so it needs no parsed
 * form. guard_policy_set works on a parsed set: it converts each policy to its JSON form, collects
 * the attributes that conditions take directly from the principal, and logs them by effect without
 * refusing anything. Neither keeps state between calls.
 */
#include "cedar/policy_guard.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cedar/policy_json.hpp"
#include "common/log.hpp"
#include "text.hpp"

namespace vesk_cedar {
namespace policy_guard {

// One counter serves all three bracket kinds and the highest value is returned, so `([{` gives 3
// and `()()` gives 1. Kinds are not matched against each other, and brackets inside double-quoted
// literals do not count.
std::size_t max_nesting_depth(std::string_view text) {
  std::size_t depth = 0, max = 0;
  bool in_literal = false, escape = false;
  for (char c : text) {
    if (in_literal) {
      // The character after a backslash is passed over whatever it is, so `\"` does not end the
      // literal, while the quote in `\\"` does.
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_literal = false;
      continue;
    }
    if (c == '"') {
      in_literal = true;
    } else if (c == '(' || c == '[' || c == '{') {
      if (++depth > max) max = depth;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      // A closing bracket at depth zero is ignored, because the unsigned counter would otherwise
      // wrap to a huge value.
      --depth;
    }
  }
  return max;
}

// Appends to `out` without clearing it, in document order.
void collect_principal_attrs(const nlohmann::ordered_json& value, std::vector<std::string>& out) {
  // A long `&&` or `||` run is as many nested levels in this form, so the
  // walk keeps its own stack instead of recursing. Members are visited in
  // document order, each one before what it contains.
  struct Item {
    const std::string* key;  // the member name, or nullptr
    const nlohmann::ordered_json* value;
  };
  std::vector<Item> stack{{nullptr, &value}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const auto& v = *it.value;
    // A `has` test counts as well as an access. In `principal.team.name` the access to `name` is
    // the outer object and its left side is another access, so only `team` is collected.
    if (it.key != nullptr && (*it.key == "." || *it.key == "has") && v.is_object()) {
      auto left = v.find("left");
      auto attr = v.find("attr");
      if (left != v.end() && left->is_object() && attr != v.end() && attr->is_string()) {
        auto var = left->find("Var");
        if (var != left->end() && var->is_string() && var->get<std::string>() == "principal")
          out.push_back(attr->get<std::string>());
      }
    }
    const std::size_t mark = stack.size();
    if (v.is_array()) {
      for (const auto& e : v) stack.push_back({nullptr, &e});
    } else if (v.is_object()) {
      for (auto m = v.begin(); m != v.end(); ++m) stack.push_back({&m.key(), &m.value()});
    }
    // The stack is popped from the back, so the children just pushed are reversed to bring the
    // first one out next. Entries below `mark` are still waiting from outer levels and must keep
    // their order.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
}

// Looks only at the conditions, not at the scope, and leaves out policies that take no attribute
// from the principal.
std::vector<UnresolvableAttrRead> find_unresolvable_principal_attr_reads(const PolicySet& set) {
  std::vector<UnresolvableAttrRead> out;
  for (const Policy& p : set.policies) {
    nlohmann::ordered_json j = policy_to_json(p);
    auto conds = j.find("conditions");
    if (conds == j.end()) continue;
    std::vector<std::string> attrs;
    collect_principal_attrs(*conds, attrs);
    attrs.erase(std::unique(attrs.begin(), attrs.end()), attrs.end());
    if (attrs.empty()) continue;
    out.push_back({p.id, std::move(attrs), p.effect});
  }
  return out;
}

}  // namespace policy_guard

// A depth equal to the limit still passes.
std::expected<void, vesk_auth::policy::PolicyError> guard_policy_source(std::string_view text) {
  using namespace brelk::log;
  std::size_t depth = policy_guard::max_nesting_depth(text);
  if (depth <= policy_guard::kMaxNestingDepth) return {};
  // The parser's depth is bounded too; this limit keeps the operator's text
  // well inside what any Cedar engine handles.
  error(kAuditTarget,
        "REFUSED policy source: nesting depth exceeds the limit. Cedar's parser recurses unbounded and would "
        "abort the process (SIGABRT), which no error path can recover.",
        {field("event", "policy.load.refused_nesting_depth"), field("depth", std::uint64_t{depth}),
         field("limit", std::uint64_t{policy_guard::kMaxNestingDepth})});
  return std::unexpected(vesk_auth::policy::PolicyError{
      vesk_auth::policy::PolicyError::Kind::PolicySourceTooComplex,
      fmt::format("nesting depth {} exceeds limit {}", depth, policy_guard::kMaxNestingDepth)});
}

// Returns true when any policy reads a principal attribute, whatever its effect. Forbid rules are
// logged in a first pass, ahead of all permit rules.
bool guard_policy_set(const PolicySet& set) {
  using namespace brelk::log;
  auto reads = policy_guard::find_unresolvable_principal_attr_reads(set);
  for (const auto& r : reads)
    if (r.effect == Effect::Forbid)
      warn(kAuditTarget,
           "forbid rule is conditioned on principal attributes. It loads and is enforced; but for any principal "
           "whose record lacks the attribute, or carries it at the wrong type, Cedar cannot evaluate the rule and "
           "the DECISION is refused (ForbidSkipped) rather than returned without it.",
           {field("event", "policy.load.forbid_reads_principal_attrs"), field("policy_id", r.policy_id),
            field("attrs", text::join(r.attrs, "/"))});
  for (const auto& r : reads)
    if (r.effect == Effect::Permit)
      info(kAuditTarget,
           "permit rule is conditioned on principal attributes. These now resolve from the entity store; a user "
           "the store does not know is REFUSED (PrincipalNotFound), not silently treated as failing the condition.",
           {field("event", "policy.load.permit_requires_principal_attrs"), field("policy_id", r.policy_id),
            field("attrs", text::join(r.attrs, "/"))});
  return !reads.empty();
}

}  // namespace vesk_cedar
