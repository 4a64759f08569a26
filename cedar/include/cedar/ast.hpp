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

// Value is recursive through sets and records. The containers below only
// name it (and RecordEntry) while they are incomplete, which the standard
// allows for std::vector; no other standard template sees an incomplete type.
struct Value;
struct RecordEntry;
using Set = std::vector<Value>;           // duplicates removed, first occurrence order
using Record = std::vector<RecordEntry>;  // sorted by key, unique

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

// One attribute of a record.
struct RecordEntry {
  std::string first;  // the name
  Value second;       // the value
};

// Cedar equality: values of different types are unequal; sets compare as sets.
bool value_equal(const Value& a, const Value& b);
// Records compare member by member (both are sorted by key).
bool record_equal(const Record& a, const Record& b);
// A hash that agrees with value_equal: equal values hash alike (a set's hash
// does not depend on its order).
std::size_t value_hash(const Value& v);
// The type name used in error texts ("bool", "long", "string", "entity", ...).
const char* type_name(const Value& v);
// Builds a set in first-occurrence order without duplicates, in time linear
// in the elements (expected), by hashing each element once.
class SetBuilder {
 public:
  SetBuilder();
  ~SetBuilder();
  SetBuilder(const SetBuilder&) = delete;
  SetBuilder& operator=(const SetBuilder&) = delete;
  // Adds `v` unless an equal element is already there.
  void insert(Value v);
  Set take();

 private:
  struct Table;
  Set items_;
  std::unique_ptr<Table> table_;
};
// Whether `set` holds an element equal to `v`.
bool set_contains(const Set& set, const Value& v);
// Whether every element of `sub` is in `set`; whether any is. Both take time
// linear in the two sizes (expected), not their product.
bool set_contains_all(const Set& set, const Set& sub);
bool set_contains_any(const Set& set, const Set& other);
// Looks a key up in a record; nullptr when absent.
const Value* record_get(const Record& r, std::string_view key);
// Inserts or replaces a key, keeping the record sorted.
void record_put(Record& r, std::string key, Value v);
// Sorts entries given in any order by key; of entries with one key the last
// given is kept, as record_put one by one would. O(n log n).
void sort_record(Record& r);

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
