// The facts the engine needs besides the policy text: per agent class the
// attributes a Permit grants, per user the attributes policies may test.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>  // records below hold values

#include "common/async_lock.hpp"
#include "common/error.hpp"
#include "json/value.hpp"
#include "trust/trust_level.hpp"

namespace vesk_cedar {

struct AgentClassEntity {
  vesk_trust::TrustLevel trust_level = vesk_trust::TrustLevel::PolicyBound;
  std::string scope_ceiling_json = "{}";  // parsed at each Permit
  bool require_ciba = false;
  std::vector<std::string> ciba_actions;
  std::optional<std::uint32_t> max_calls;
  bool purpose_required = false;
  friend bool operator==(const AgentClassEntity&, const AgentClassEntity&) = default;
};

// A user's attributes, ordered by name.
using PrincipalRecord = std::map<std::string, vesk_json::Value>;

class EntityStore {
 public:
  virtual ~EntityStore() = default;
  // A copy of the class, nothing when unknown, or the failure.
  virtual boost::asio::awaitable<std::expected<std::optional<AgentClassEntity>, brelk::Error>> get_agent_class(
      std::string name) = 0;
  // A copy of the user's record, nothing when unknown, or the failure.
  virtual boost::asio::awaitable<std::expected<std::optional<PrincipalRecord>, brelk::Error>> get_principal(
      std::string user) = 0;
};

// How deep a stored principal attribute value is kept: two levels past what
// the engine reads (kMaxValueDepth in entities.hpp), as deep as the entity
// reader ever looks. Deeper parts are cut when the table is replaced, so
// that no lookup copies (recursively) a value nested without bound; the
// engine refuses such a value at evaluation either way, with the same text.
inline constexpr int kStoredValueDepth = 66;

// Two tables, each behind its own reader-writer lock; lookups copy the value
// out before the lock is released and never fail.
class MemoryEntityStore : public EntityStore {
 public:
  boost::asio::awaitable<std::expected<std::optional<AgentClassEntity>, brelk::Error>> get_agent_class(
      std::string name) override;
  boost::asio::awaitable<std::expected<std::optional<PrincipalRecord>, brelk::Error>> get_principal(
      std::string user) override;

  // Stores the class, replacing one of the same name.
  boost::asio::awaitable<void> insert_agent_class(std::string name, AgentClassEntity entity);
  // The new map takes the place of the whole principal table; attribute
  // values are first cut to kStoredValueDepth levels, without recursion.
  boost::asio::awaitable<void> replace_principals(std::unordered_map<std::string, PrincipalRecord> principals);

 private:
  brelk::async::RwLock classes_lock_;
  std::unordered_map<std::string, AgentClassEntity> classes_;
  brelk::async::RwLock principals_lock_;
  std::unordered_map<std::string, PrincipalRecord> principals_;
};

}  // namespace vesk_cedar
