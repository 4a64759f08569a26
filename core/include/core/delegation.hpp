// A grantable scope (tool, actions, resource pattern, constraints, trust
// level) and the containment test of a requested scope within a ceiling.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tbac.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace vesk_core::delegation {

struct ScopeTemplate {
  std::string tool;
  std::vector<std::string> action;
  std::string resource;  // absent reads as "", unlike the classifier's "*"
  tbac::Constraints constraints;
  std::optional<std::uint8_t> trust_level;

  friend bool operator==(const ScopeTemplate&, const ScopeTemplate&) = default;
};

// Reads a scope template from JSON text or from a parsed value (a mandate's
// "scope_ceiling"); the same rules on both paths, no position on the second.
std::expected<ScopeTemplate, vesk_json::ReadError> read_scope_template(std::string_view json);
std::expected<ScopeTemplate, vesk_json::ReadError> read_scope_template_value(const vesk_json::Value& value);

// True when every part of `requested` is admitted by `ceiling`; wildcards
// count on the ceiling's side only.
bool scope_ceiling_subset(const ScopeTemplate& requested, const ScopeTemplate& ceiling);

}  // namespace vesk_core::delegation

namespace vesk_core::tbac {

// True when the requested resource lies within the ceiling's pattern ("*" one
// segment, "**" the rest). A requested "." or ".." segment is admitted only by
// an equal ceiling segment, so a wildcard never lets a path climb out.
bool is_resource_subset(std::string_view requested, std::string_view ceiling);

// True when the requested constraints are at least as tight as the ceiling's.
bool constraints_tighter_or_equal(const Constraints& requested, const Constraints& ceiling);

}  // namespace vesk_core::tbac
