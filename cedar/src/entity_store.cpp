/*
 * Keeps agent classes and principal records in two in-memory maps, each behind its own read/write
 * lock, so work on one map does not hold up the other. Lookups copy the entry out under the read
 * lock and report a missing key as an empty optional, not an error. Classes are inserted or
 * overwritten one at a time, while principals are replaced as a whole set, after their attribute
 * values have been cut to a bounded depth.
 */
#include "cedar/entity_store.hpp"
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "cedar/entities.hpp"

namespace vesk_cedar {

static_assert(kStoredValueDepth >= kMaxValueDepth + 2, "the store must keep what the entity reader looks at");

namespace {

// Empties every array or object at kStoredValueDepth (the attribute's value
// being level 1), walking with a stack of its own. Emptying destroys the cut
// part, which the JSON library also does without recursion.
void cut_deep_parts(vesk_json::Value& value) {
  std::vector<std::pair<vesk_json::Value*, int>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    // Children of a cut value are never pushed, so no pointer left on the stack refers to what is
    // destroyed here.
    if (depth >= kStoredValueDepth) {
      *v = v->is_array() ? vesk_json::Value::array() : vesk_json::Value::object();
      continue;
    }
    for (auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<AgentClassEntity>, brelk::Error>>
MemoryEntityStore::get_agent_class(std::string name) {
  auto guard = co_await classes_lock_.read();
  auto it = classes_.find(name);
  if (it == classes_.end()) co_return std::optional<AgentClassEntity>{};
  co_return std::optional<AgentClassEntity>{it->second};
}

boost::asio::awaitable<std::expected<std::optional<PrincipalRecord>, brelk::Error>> MemoryEntityStore::get_principal(
    std::string user) {
  auto guard = co_await principals_lock_.read();
  auto it = principals_.find(user);
  if (it == principals_.end()) co_return std::optional<PrincipalRecord>{};
  co_return std::optional<PrincipalRecord>{it->second};
}

boost::asio::awaitable<void> MemoryEntityStore::insert_agent_class(std::string name, AgentClassEntity entity) {
  auto guard = co_await classes_lock_.write();
  classes_.insert_or_assign(std::move(name), std::move(entity));
}

boost::asio::awaitable<void> MemoryEntityStore::replace_principals(
    std::unordered_map<std::string, PrincipalRecord> principals) {
  // Cutting works on the by-value argument before the lock is taken, so readers wait only for the
  // move.
  for (auto& [user, record] : principals)
    for (auto& [name, value] : record) cut_deep_parts(value);
  auto guard = co_await principals_lock_.write();
  principals_ = std::move(principals);
}

}  // namespace vesk_cedar
