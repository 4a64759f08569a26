// Cedar: the first byte picks policy text or an entity list. Policy text
// goes the engine's way (the nesting guard, the parser, the principal
// attribute scan, the JSON form) and is then evaluated against a fixed
// entity set for a few requests; an entity list goes through the entity
// reader.
#include <nlohmann/json.hpp>

#include "cedar/authorizer.hpp"
#include "cedar/entities.hpp"
#include "cedar/parser.hpp"
#include "cedar/policy_guard.hpp"
#include "cedar/policy_json.hpp"
#include "fuzz.hpp"

namespace cedar_fuzz {

using namespace vesk_cedar;

const bool kQuiet = brelk_fuzz::quiet();

constexpr const char* kEntities = R"([
  {"uid":{"type":"User","id":"alice"},
   "attrs":{"age":30,"name":"alice","tags":["a","b"],"addr":{"__extn":{"fn":"ip","arg":"10.1.2.3"}},
            "limit":{"__extn":{"fn":"decimal","arg":"1.5"}},"rec":{"x":1,"nested":{"y":true}}},
   "parents":[{"type":"Group","id":"staff"}]},
  {"uid":{"type":"Group","id":"staff"},"attrs":{},"parents":[]},
  {"uid":{"type":"AgentClass","id":"reader"},"attrs":{"max_ttl":300,"scopes":["read"]},"parents":[]},
  {"uid":{"type":"Action","id":"view"},"attrs":{},"parents":[]},
  {"uid":{"type":"Doc","id":"d1"},"attrs":{"owner":{"__entity":{"type":"User","id":"alice"}}},"parents":[]}
])";

const Entities& entities() {
  static const Entities e = *read_entities(nlohmann::ordered_json::parse(kEntities));
  return e;
}

// An entity list read as the bundle loader reads JSON: values nested past
// the guard's depth are dropped while parsing, never built.
std::optional<nlohmann::ordered_json> parse_bounded(std::string_view text) {
  auto bounded = [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
    return depth <= 64;
  };
  auto j = nlohmann::ordered_json::parse(text, bounded, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace cedar_fuzz

BRELK_FUZZ_ENTRY(cedar)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  auto [which, rest] = brelk_fuzz::select({data, size});
  const std::string_view text = brelk_fuzz::text(rest);
  if (which % 2 == 1) {
    if (auto j = parse_bounded(text)) (void)read_entities(*j);
    return 0;
  }
  if (!guard_policy_source(text)) return 0;
  auto set = parse_policy_set(text);
  if (!set) return 0;
  (void)guard_policy_set(*set);
  for (const auto& p : set->policies) (void)policy_to_json(p).dump();
  const Request requests[] = {
      {{"User", "alice"}, {"Action", "view"}, {"Doc", "d1"}, {}},
      {{"AgentClass", "reader"}, {"Action", "view"}, {"User", "bob"}, {}},
  };
  for (const auto& r : requests) (void)is_authorized(r, *set, entities());
  return 0;
}
