// The Cedar language subset this engine understands: values, expressions,
// policies and policy sets. Trees are bounded in height by the parser, so
// every walk over them (evaluation, JSON conversion, destruction) has a fixed
// worst-case stack depth. A run of one operator level (`&&`, `||`, `+`/`-`,
// `*`) or of attribute steps is one node however long, so such runs add a
// single level.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk_cedar {

// The greatest expression-tree height the parser builds. Anything taller is a
// parse error, so that no walk over a tree can exhaust the stack.
inline constexpr std::uint32_t kMaxExprHeight = 200;
// The greatest number of nested brackets, `if`s and calls the parser descends.
inline constexpr std::uint32_t kMaxParseNesting = 100;

struct EntityUid {
  std::string type;  // "A::B"
  std::string id;
  friend bool operator==(const EntityUid&, const EntityUid&) = default;
};

struct EntityUidHash {
  std::size_t operator()(const EntityUid& u) const noexcept;
};

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};  // v4 uses the first four bytes
  std::uint8_t prefix = 0;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct Decimal {
  std::int64_t scaled = 0;  // value times 10^4
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

struct Value;
using Set = std::vector<Value>;                           // duplicates removed
using Record = std::vector<std::pair<std::string, Value>>;  // sorted by key, unique

struct SetBox {
  Set items;
};
struct RecordBox {
  Record items;
};

struct Value {
  std::variant<bool, std::int64_t, std::string, EntityUid, SetBox, RecordBox, IpAddr, Decimal> v;

  bool is_bool() const { return v.index() == 0; }
  bool is_long() const { return v.index() == 1; }
  bool is_string() const { return v.index() == 2; }
  bool is_entity() const { return v.index() == 3; }
  bool is_set() const { return v.index() == 4; }
  bool is_record() const { return v.index() == 5; }
  bool is_ip() const { return v.index() == 6; }
  bool is_decimal() const { return v.index() == 7; }
};

// Cedar equality: values of different types are unequal; sets compare as sets.
bool value_equal(const Value& a, const Value& b);
// The type name used in error texts ("bool", "long", "string", "entity", ...).
const char* type_name(const Value& v);
// Adds to a set unless an equal element is already there.
void set_insert(Set& set, Value v);
// Looks a key up in a record; nullptr when absent.
const Value* record_get(const Record& r, std::string_view key);
// Inserts or replaces a key, keeping the record sorted.
void record_put(Record& r, std::string key, Value v);

enum class Op : std::uint8_t {
  Lit, Var, Not, Neg,
  And, Or,  // two or more operands in text order, grouped to the left
  If,
  Eq, Ne, Lt, Le, Gt, Ge, In,
  Add,  // two or more operands grouped to the left; steps: Add or Sub each
  Sub,  // only ever a step of an Add run
  Mul,  // two or more operands grouped to the left
  Has,
  GetAttr,  // kids[0] = base; keys = one or more attribute steps in order
  Like, Is,
  Contains, ContainsAll, ContainsAny,
  SetLit, RecordLit,
  ExtCall,  // name = "ip" | "decimal"; kids = arguments
  Method,   // name = extension method; kids[0] = receiver, rest = arguments
};

enum class Var : std::uint8_t { Principal, Action, Resource, Context };

struct PatternElem {
  bool wildcard = false;
  char32_t ch = 0;
};

struct Expr {
  Op op = Op::Lit;
  Var var = Var::Principal;
  Value lit;                       // Lit
  std::string name;                // attribute, entity type, function or method
  std::vector<PatternElem> pattern;  // Like
  std::vector<std::string> keys;     // RecordLit, one per kid; GetAttr steps
  std::vector<Op> steps;             // Add: the operator before each kid but the first
  std::vector<std::unique_ptr<Expr>> kids;
  std::uint32_t height = 1;
  bool is_in = false;  // Is: with an `in` operand as kids[1]
};
using ExprPtr = std::unique_ptr<Expr>;

enum class Effect : std::uint8_t { Permit, Forbid };

struct ScopeConstraint {
  enum class Kind : std::uint8_t { Any, Eq, In, InList, Is, IsIn } kind = Kind::Any;
  std::string entity_type;           // Is, IsIn
  EntityUid entity;                  // Eq, In, IsIn
  std::vector<EntityUid> entities;   // InList (action only)
};

struct Condition {
  bool is_when = true;
  ExprPtr body;
};

struct Annotation {
  std::string key;
  std::string value;
  bool has_value = false;
};

struct Policy {
  std::string id;  // "policy0", "policy1", ... in text order
  Effect effect = Effect::Permit;
  std::vector<Annotation> annotations;
  ScopeConstraint principal, action, resource;
  std::vector<Condition> conditions;
};

struct PolicySet {
  std::vector<Policy> policies;
  // The policy with this id, or nullptr.
  const Policy* find(std::string_view id) const;
};

}  // namespace vesk_cedar
