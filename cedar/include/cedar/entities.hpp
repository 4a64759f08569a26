// The entity set of a request and its reader for Cedar's JSON entity format
// (no schema): a list of {"uid", "attrs", "parents"} elements.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cedar/ast.hpp"

namespace vesk_cedar {

struct Entity {
  Record attrs;
  std::vector<EntityUid> parents;
};

class Entities {
 public:
  // Adds or replaces an entity.
  void put(EntityUid uid, Entity entity);
  // The entity, or nullptr when the set does not hold it.
  const Entity* find(const EntityUid& uid) const;
  // Whether `a` equals `b` or reaches it through `parents`, transitively, over
  // the entities present. An absent `a` is only equal to itself.
  bool in(const EntityUid& a, const EntityUid& b) const;
  // `uid` and every entity it reaches through `parents`, transitively (an
  // absent parent included, as `in` counts it): exactly the `b` for which
  // in(uid, b) holds. Each once, `uid` first.
  std::vector<EntityUid> ancestors(const EntityUid& uid) const;
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<EntityUid, Entity, EntityUidHash> map_;
};

// The deepest an attribute value may nest: the value itself is level 1, each
// array or object adds one. Deeper values are refused, which bounds the
// reader's recursion and every later walk over the value.
inline constexpr int kMaxValueDepth = 64;

struct EntityReadError {
  std::string message;
};

// Reads an entity list; every element needs "uid", "attrs" and "parents"
// ("tags" are checked and dropped, other members ignored). Refuses the whole
// list on a null, a number with a fraction or exponent, an integer outside
// 64 bits, a malformed uid or extension value, one uid listed twice with
// different contents, an action with a parent that is not an action, or a
// cycle among the parents. `{"__entity": {"type",
// "id"}}` is an entity, `{"__extn": {"fn": "ip"|"decimal", "arg": ...}}` an
// extension value, `{"__expr": "<text>"}` refused, any other object a record.
// Values nested deeper than kMaxValueDepth are refused.
std::expected<Entities, EntityReadError> read_entities(const nlohmann::ordered_json& list);

// The entity set holding one entity without parents, read from its
// attributes by the rules of read_entities: what read_entities gives for the
// one-element list {"uid": uid, "attrs": attrs, "parents": []}, refusals and
// their texts included, without building that list.
std::expected<Entities, EntityReadError> read_entity(const EntityUid& uid,
                                                     const std::map<std::string, nlohmann::ordered_json>& attrs);

// Reads a request's context: an object whose members obey the rules of
// attribute values. An entity or extension value in place of the object, or
// the `__expr` escape, is refused.
std::expected<Record, EntityReadError> read_context(const nlohmann::ordered_json& context);

// Parses the argument of ip() and decimal(); nullopt when it is not one.
std::optional<IpAddr> parse_ip(std::string_view text);
std::optional<Decimal> parse_decimal(std::string_view text);

}  // namespace vesk_cedar
