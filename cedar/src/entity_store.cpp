#include "cedar/entity_store.hpp"
#include <nlohmann/json.hpp>

namespace vesk_cedar {

boost::asio::awaitable<std::expected<std::optional<AgentClassEntity>, std::string>>
MemoryEntityStore::get_agent_class(std::string name) {
  auto guard = co_await classes_lock_.read();
  auto it = classes_.find(name);
  if (it == classes_.end()) co_return std::optional<AgentClassEntity>{};
  co_return std::optional<AgentClassEntity>{it->second};
}

boost::asio::awaitable<std::expected<std::optional<PrincipalRecord>, std::string>> MemoryEntityStore::get_principal(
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
  auto guard = co_await principals_lock_.write();
  principals_ = std::move(principals);
}

}  // namespace vesk_cedar
