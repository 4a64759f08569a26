/*
 * Reads scope templates from JSON and decides whether a requested scope stays within a ceiling.
 * Both readers share one field table, so text and parsed values follow the same member rules.
 * scope_ceiling_subset joins the separate tests for tool, actions, resource, constraints and trust
 * level, and the first one that fails refuses the request. The resource and constraint tests live
 * in the tbac namespace and can be called on their own; they keep no state.
 */
#include "core/delegation.hpp"

#include <algorithm>
#include <utility>
#include <nlohmann/json.hpp>

namespace vesk_core::delegation {

namespace {

using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;

const Field kScopeFields[] = {
    {"tool", {}, Presence::Default, vesk_json::member<&ScopeTemplate::tool>},
    {"action", {}, Presence::Default, vesk_json::member<&ScopeTemplate::action>},
    {"resource", {}, Presence::Default, vesk_json::member<&ScopeTemplate::resource>},
    {"constraints", {}, Presence::Default, vesk_json::member<&ScopeTemplate::constraints>},
    {"trust_level", {}, Presence::Default, vesk_json::member<&ScopeTemplate::trust_level>},
};
constexpr vesk_json::RecordSpec kScope{"struct ScopeTemplate", kScopeFields};

bool read_scope(Reader& r, ScopeTemplate& out) { return vesk_json::read_record(r, out, kScope); }

// An empty ceiling grants nothing, so only an empty request fits it. Against ["read","write"], a
// request for ["read"] passes and ["read","delete"] fails.
bool actions_within(const std::vector<std::string>& requested, const std::vector<std::string>& ceiling) {
  if (ceiling.empty()) return requested.empty();
  if (std::ranges::find(ceiling, "*") != ceiling.end()) return true;
  // A requested "*" has no power of its own: it must be granted by a "*".
  return std::ranges::all_of(requested, [&](const std::string& a) {
    return a != "*" && std::ranges::find(ceiling, a) != ceiling.end();
  });
}

}  // namespace

// The template is filled in place while parsing; on an error the half-filled record is dropped and
// only the error is returned.
std::expected<ScopeTemplate, vesk_json::ReadError> read_scope_template(std::string_view json) {
  ScopeTemplate out;
  auto done = vesk_json::parse_text(json, [&out](Reader& r) { return read_scope(r, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<ScopeTemplate, vesk_json::ReadError> read_scope_template_value(const vesk_json::Value& value) {
  ScopeTemplate out;
  auto done = vesk_json::parse_value(value, [&out](Reader& r) { return read_scope(r, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

bool scope_ceiling_subset(const ScopeTemplate& requested, const ScopeTemplate& ceiling) {
  // A ceiling without a tool grants nothing, not even to a request whose tool is empty too. A
  // requested "*" passes only under a "*" ceiling, since otherwise the names must be equal.
  if (ceiling.tool.empty()) return false;
  if (ceiling.tool != "*" && requested.tool != ceiling.tool) return false;
  if (!actions_within(requested.action, ceiling.action)) return false;
  if (!tbac::is_resource_subset(requested.resource, ceiling.resource)) return false;
  if (!tbac::constraints_tighter_or_equal(requested.constraints, ceiling.constraints)) return false;
  if (requested.trust_level && ceiling.trust_level && *requested.trust_level > *ceiling.trust_level) {
    return false;
  }
  return true;
}

}  // namespace vesk_core::delegation

namespace vesk_core::tbac {

namespace {

// Empty segments are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty
// segment. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

}  // namespace

bool is_resource_subset(std::string_view requested, std::string_view ceiling) {
  const auto req = segments(requested);
  const auto ceil = segments(ceiling);
  std::size_t i = 0;
  for (; i < req.size() && i < ceil.size(); ++i) {
    const auto c = ceil[i];
    const auto r = req[i];
    if (c == "**") {
      // A wildcard never admits "." or "..": "a/**" must not reach "a/../etc".
      return std::none_of(req.begin() + static_cast<std::ptrdiff_t>(i), req.end(), is_dot_segment);
    }
    // This must come before the test for a ceiling "*", which would otherwise admit "..". A dot
    // segment passes only against the identical one.
    if (is_dot_segment(r)) {
      if (r != c) return false;
      continue;
    }
    if (r == "*") {
      if (c == "*") continue;
      return false;
    }
    // A requested "**" spans many segments, so a ceiling "*", which covers one, cannot contain it.
    if (r == "**") return false;
    if (c == "*") continue;
    if (r != c) return false;
  }
  if (i < req.size()) return false;
  return std::all_of(ceil.begin() + static_cast<std::ptrdiff_t>(i), ceil.end(),
                     [](std::string_view c) { return c == "**"; });
}

bool constraints_tighter_or_equal(const Constraints& requested, const Constraints& ceiling) {
  if (ceiling.max_requests) {
    // A missing bound means unlimited and is thus wider than any ceiling: with a ceiling of 10, a
    // request of 10 passes, while 11 or none is refused.
    if (!requested.max_requests || *requested.max_requests > *ceiling.max_requests) return false;
  }
  if (ceiling.time_window_start && ceiling.time_window_end) {
    if (!requested.time_window_start || !requested.time_window_end) return false;
    // Compared as bytes (unsigned), the shorter prefix first; never parsed.
    if (std::string_view(*requested.time_window_start) < std::string_view(*ceiling.time_window_start)) {
      return false;
    }
    if (std::string_view(*requested.time_window_end) > std::string_view(*ceiling.time_window_end)) {
      return false;
    }
  }
  // Relies on the enumerators rising with sensitivity; reordering them would change which requests
  // pass.
  if (ceiling.max_data_classification) {
    if (!requested.max_data_classification ||
        static_cast<int>(*requested.max_data_classification) > static_cast<int>(*ceiling.max_data_classification)) {
      return false;
    }
  }
  if (ceiling.require_pop.value_or(false) && !requested.require_pop.value_or(false)) return false;
  return true;
}

}  // namespace vesk_core::tbac
