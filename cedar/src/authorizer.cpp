// The evaluator. Its recursion follows the expression tree, whose height the
// parser bounds, so it needs no depth check of its own.
#include "cedar/authorizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "cedar/parser.hpp"

namespace vesk_cedar {
namespace {

// Carries a failed evaluation out of any recursion depth in one step. Both places that run an
// Evaluator catch it: evaluate turns it into a returned error, decide_one into an entry in the
// response's errors.
struct EvalFail {
  std::string message;
};

std::string show(const EntityUid& u) { return fmt::format("{}::\"{}\"", u.type, u.id); }

[[noreturn]] void type_error(const char* expected, const Value& got) {
  throw EvalFail{fmt::format("type error: expected {}, got {}", expected, type_name(got))};
}

bool as_bool(const Value& v) {
  if (!v.is_bool()) type_error("bool", v);
  return std::get<bool>(v.v);
}
std::int64_t as_long(const Value& v) {
  if (!v.is_long()) type_error("long", v);
  return std::get<std::int64_t>(v.v);
}
// Returns a reference into `v`, as do as_ip, as_decimal and as_entity, so the operand has to
// outlive the result. That is why the evaluator keeps such operands in named locals and does not
// pass a temporary.
const Set& as_set(const Value& v) {
  if (!v.is_set()) type_error("set", v);
  return std::get<SetBox>(v.v).items;
}
const IpAddr& as_ip(const Value& v) {
  if (!v.is_ip()) type_error("ipaddr", v);
  return std::get<IpAddr>(v.v);
}
const Decimal& as_decimal(const Value& v) {
  if (!v.is_decimal()) type_error("decimal", v);
  return std::get<Decimal>(v.v);
}
const EntityUid& as_entity(const Value& v) {
  if (!v.is_entity()) type_error("entity", v);
  return std::get<EntityUid>(v.v);
}

// Decodes UTF-8 so that one pattern element matches one character and not one byte. The lead byte
// gives the length and the first bits, each following byte adds six: C3 A9 has 0xC3 >> 5 == 6, so
// length 2, and (0x03 << 6) | 0x29 gives 0xE9.
std::u32string code_points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Wildcard match without backtracking blow-up: remember the last star and
// retry from one character further on a mismatch.
bool like(const std::u32string& s, const std::vector<PatternElem>& p) {
  // `star` is the pattern index of the last wildcard met, npos before there is one, and `mark` the
  // text index from which the rest of the pattern is being tried. For "aab" against *, a, b: the
  // first a matches, the second fails against b, so mark moves to 1 and the pattern restarts after
  // the star; a and b then match.
  std::size_t si = 0, pi = 0, star = std::string::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && !p[pi].wildcard && p[pi].ch == s[si]) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi].wildcard) {
      star = pi++;
      mark = si;
    } else if (star != std::string::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].wildcard) ++pi;
  return pi == p.size();
}

// Whether the range `a` lies inside the range `b`.
bool in_range(const IpAddr& a, const IpAddr& b) {
  if (a.v6 != b.v6 || b.prefix > a.prefix) return false;
  for (unsigned bit = 0; bit < b.prefix; ++bit) {
    unsigned byte = bit / 8, mask = 0x80u >> (bit % 8);
    if ((a.addr[byte] & mask) != (b.addr[byte] & mask)) return false;
  }
  return true;
}

bool ip_predicate(const std::string& name, const IpAddr& ip) {
  if (name == "isIpv4") return !ip.v6;
  if (name == "isIpv6") return ip.v6;
  if (name == "isLoopback") {
    IpAddr range = ip;
    if (ip.v6) {
      range.addr = {};
      range.addr[15] = 1;
      range.prefix = 128;
    } else {
      range.addr = {127};
      range.prefix = 8;
    }
    return in_range(ip, range);
  }
  // isMulticast
  IpAddr range = ip;
  range.addr = {};
  range.addr[0] = ip.v6 ? 0xff : 0xe0;
  range.prefix = ip.v6 ? 8 : 4;
  return in_range(ip, range);
}

// Walks an expression tree and returns its value, throwing EvalFail on the first error. It holds
// only references, so the request and the entities must outlive it, and evaluation changes
// neither; one instance can therefore run all conditions of a policy.
class Evaluator {
 public:
  Evaluator(const Request& r, const Entities& e) : req_(r), ents_(e) {}

  Value eval(const Expr& e) {
    switch (e.op) {
      case Op::Lit: return e.lit;
      case Op::Var:
        switch (e.var) {
          case Var::Principal: return Value{req_.principal};
          case Var::Action: return Value{req_.action};
          case Var::Resource: return Value{req_.resource};
          case Var::Context: return Value{RecordBox{req_.context}};
        }
        break;
      case Op::Not: return Value{!as_bool(eval(*e.kids[0]))};
      case Op::Neg: {
        std::int64_t v = as_long(eval(*e.kids[0])), r = 0;
        // Only the most negative long fails here: its positive counterpart is one above the
        // largest value.
        if (__builtin_sub_overflow(std::int64_t{0}, v, &r)) throw EvalFail{fmt::format("integer overflow: -({})", v)};
        return Value{r};
      }
      // Operands left to right, stopping at the first that decides the
      // result; each one evaluated must be a bool.
      case Op::And:
        // An operand after the deciding one is not evaluated, so its errors do not surface. This
        // lets `x has a && x.a == 1` yield false, not an error, when the attribute is missing.
        for (const auto& k : e.kids)
          if (!as_bool(eval(*k))) return Value{false};
        return Value{true};
      case Op::Or:
        for (const auto& k : e.kids)
          if (as_bool(eval(*k))) return Value{true};
        return Value{false};
      case Op::If: return as_bool(eval(*e.kids[0])) ? eval(*e.kids[1]) : eval(*e.kids[2]);
      case Op::Eq: return Value{value_equal(eval(*e.kids[0]), eval(*e.kids[1]))};
      case Op::Ne: return Value{!value_equal(eval(*e.kids[0]), eval(*e.kids[1]))};
      case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge: {
        std::int64_t a = as_long(eval(*e.kids[0]));
        std::int64_t b = as_long(eval(*e.kids[1]));
        bool r = e.op == Op::Lt ? a < b : e.op == Op::Le ? a <= b : e.op == Op::Gt ? a > b : a >= b;
        return Value{r};
      }
      // Operands left to right, each checked to be a long as it comes, and
      // the running result checked for overflow at every step.
      case Op::Add: case Op::Sub: case Op::Mul: {
        std::int64_t a = as_long(eval(*e.kids[0]));
        for (std::size_t i = 1; i < e.kids.size(); ++i) {
          // steps[i - 1] is the operator between kids[i - 1] and kids[i]; an empty `steps` means
          // e.op joins them all. For 10 - 3 + 2 the steps are Sub and Add, and `a` goes 10, 7, 9.
          // A filled `steps` must hold an entry for each operand after the first.
          const Op op = e.steps.empty() ? e.op : e.steps[i - 1];
          std::int64_t b = as_long(eval(*e.kids[i]));
          std::int64_t r = 0;
          bool over = op == Op::Add ? __builtin_add_overflow(a, b, &r)
                      : op == Op::Sub ? __builtin_sub_overflow(a, b, &r)
                                      : __builtin_mul_overflow(a, b, &r);
          if (over) {
            const char* sym = op == Op::Add ? "+" : op == Op::Sub ? "-" : "*";
            throw EvalFail{fmt::format("integer overflow: {} {} {}", a, sym, b)};
          }
          a = r;
        }
        return Value{a};
      }
      case Op::In: {
        Value l = eval(*e.kids[0]);
        Value r = eval(*e.kids[1]);
        return Value{in(as_entity(l), r)};
      }
      case Op::Has: {
        Value l = eval(*e.kids[0]);
        if (l.is_record()) return Value{record_get(std::get<RecordBox>(l.v).items, e.name) != nullptr};
        if (l.is_entity()) {
          const Entity* ent = ents_.find(std::get<EntityUid>(l.v));
          // An entity that is not in the store simply has no attributes here, whereas reading an
          // attribute of it through attr is an error.
          return Value{ent != nullptr && record_get(ent->attrs, e.name) != nullptr};
        }
        type_error("entity or record", l);
      }
      case Op::GetAttr: {
        Value v = eval(*e.kids[0]);
        // A chain such as `a.b.c` is one node with several keys. attr returns a copy, so `v` can
        // be overwritten although the result came out of it.
        for (const auto& name : e.keys) v = attr(v, name);
        return v;
      }
      case Op::Like: {
        Value l = eval(*e.kids[0]);
        if (!l.is_string()) type_error("string", l);
        return Value{like(code_points(std::get<std::string>(l.v)), e.pattern)};
      }
      case Op::Is: {
        Value l = eval(*e.kids[0]);
        const EntityUid& uid = as_entity(l);
        if (uid.type != e.name) return Value{false};
        if (!e.is_in) return Value{true};
        return Value{in(uid, eval(*e.kids[1]))};
      }
      case Op::Contains: {
        Value s = eval(*e.kids[0]);
        Value x = eval(*e.kids[1]);
        return Value{set_contains(as_set(s), x)};
      }
      case Op::ContainsAll: case Op::ContainsAny: {
        Value a = eval(*e.kids[0]);
        Value b = eval(*e.kids[1]);
        const Set& sa = as_set(a);
        const Set& sb = as_set(b);
        return Value{e.op == Op::ContainsAll ? set_contains_all(sa, sb) : set_contains_any(sa, sb)};
      }
      case Op::SetLit: {
        SetBuilder s;
        for (const auto& k : e.kids) s.insert(eval(*k));
        return Value{SetBox{s.take()}};
      }
      case Op::RecordLit: {
        // Keys are unique (the parser refuses a repeated one): one sort.
        RecordBox r;
        r.items.reserve(e.kids.size());
        for (std::size_t i = 0; i < e.kids.size(); ++i) r.items.push_back(RecordEntry{e.keys[i], eval(*e.kids[i])});
        sort_record(r.items);
        return Value{std::move(r)};
      }
      case Op::ExtCall: {
        std::vector<Value> args = eval_all(e, 0);
        if (args.size() != 1)
          throw EvalFail{fmt::format("function `{}` takes 1 argument, got {}", e.name, args.size())};
        const Value& a = args[0];
        if (!a.is_string()) type_error("string", a);
        const auto& s = std::get<std::string>(a.v);
        if (e.name == "ip") {
          if (auto ip = parse_ip(s)) return Value{*ip};
          throw EvalFail{fmt::format("\"{}\" is not an IP address or range", s)};
        }
        // Every name other than `ip` is read as a decimal here, so a further extension function
        // needs its own branch above.
        if (auto d = parse_decimal(s)) return Value{*d};
        throw EvalFail{fmt::format("\"{}\" is not a decimal (digits, a point and one to four digits)", s)};
      }
      case Op::Method: {
        // Receiver and arguments are all evaluated before the count is
        // checked, as for any call.
        std::vector<Value> args = eval_all(e, 0);
        // `want` leaves out the receiver, which is args[0]: isLoopback wants 0 and gets one value
        // in `args`, lessThan wants 1 and gets two. The prefix `is` also picks the IP methods
        // below, so a new method named that way would be treated as one.
        const bool unary_method = e.name.starts_with("is") && e.name != "isInRange";
        const std::size_t want = unary_method ? 0 : 1;
        if (args.size() != want + 1)
          throw EvalFail{fmt::format("method `{}` takes {} argument(s), got {}", e.name, want, args.size() - 1)};
        if (e.name.starts_with("is")) {
          const IpAddr& ip = as_ip(args[0]);
          if (e.name == "isInRange") return Value{in_range(ip, as_ip(args[1]))};
          return Value{ip_predicate(e.name, ip)};
        }
        // Decimals compare as integers scaled by 10,000, so 1.5 and 1.50 are both 15000 and no
        // rounding comes in. The last return serves any name not tested before it.
        std::int64_t a = as_decimal(args[0]).scaled;
        std::int64_t b = as_decimal(args[1]).scaled;
        if (e.name == "lessThan") return Value{a < b};
        if (e.name == "lessThanOrEqual") return Value{a <= b};
        if (e.name == "greaterThan") return Value{a > b};
        return Value{a >= b};
      }
    }
    throw EvalFail{"unsupported expression"};
  }

 private:
  const Request& req_;
  const Entities& ents_;

  std::vector<Value> eval_all(const Expr& e, std::size_t from) {
    std::vector<Value> out;
    for (std::size_t i = from; i < e.kids.size(); ++i) out.push_back(eval(*e.kids[i]));
    return out;
  }

  Value attr(const Value& l, const std::string& name) {
    if (l.is_record()) {
      const Value* v = record_get(std::get<RecordBox>(l.v).items, name);
      if (v == nullptr) throw EvalFail{fmt::format("record does not have the attribute `{}`", name)};
      return *v;
    }
    if (l.is_entity()) {
      const EntityUid& uid = std::get<EntityUid>(l.v);
      const Entity* ent = ents_.find(uid);
      if (ent == nullptr) throw EvalFail{fmt::format("entity `{}` does not exist", show(uid))};
      const Value* v = record_get(ent->attrs, name);
      if (v == nullptr) throw EvalFail{fmt::format("`{}` does not have the attribute `{}`", show(uid), name)};
      return *v;
    }
    type_error("entity or record", l);
  }

  bool in(const EntityUid& l, const Value& r) {
    if (r.is_entity()) return ents_.in(l, std::get<EntityUid>(r.v));
    if (r.is_set()) {
      bool found = false;
      // ents_.in stands left of `||` so that each element passes through as_entity even after a
      // match. [E, 1] is therefore an error wherever the 1 stands, and does not depend on the
      // set's order. An empty set gives false.
      for (const auto& x : std::get<SetBox>(r.v).items) found = ents_.in(l, as_entity(x)) || found;
      return found;
    }
    type_error("entity or set of entities", r);
  }
};

// Tests one slot of a policy's scope. It throws no EvalFail, which is why decide_one can call it
// outside its try block. An entity is `in` itself, and an empty list matches nothing.
bool scope_matches(const ScopeConstraint& s, const EntityUid& uid, const Entities& ents) {
  using K = ScopeConstraint::Kind;
  switch (s.kind) {
    case K::Any: return true;
    case K::Eq: return uid == s.entity;
    case K::In: return ents.in(uid, s.entity);
    case K::InList:
      return std::any_of(s.entities.begin(), s.entities.end(), [&](const EntityUid& e) { return ents.in(uid, e); });
    case K::Is: return uid.type == s.entity_type;
    case K::IsIn: return uid.type == s.entity_type && ents.in(uid, s.entity);
  }
  return false;
}

}  // namespace

std::string EvaluationError::display() const {
  return fmt::format("error while evaluating policy `{}`: {}", policy_id, message);
}

std::expected<Value, brelk::Error> evaluate(const Expr& expr, const Request& request, const Entities& entities) {
  try {
    Evaluator ev(request, entities);
    return ev.eval(expr);
  } catch (const EvalFail& f) {
    return std::unexpected(brelk::Error(f.message));
  }
}

namespace {

// Scope and conditions of one policy; a satisfied policy's id joins the
// permits or the forbids, an errored one's the errors.
void decide_one(const Policy& p, const Request& request, const Entities& entities, Response& resp,
                std::vector<std::string>& permits, std::vector<std::string>& forbids) {
  if (!scope_matches(p.principal, request.principal, entities) || !scope_matches(p.action, request.action, entities) ||
      !scope_matches(p.resource, request.resource, entities))
    return;
  bool satisfied = true;
  try {
    Evaluator ev(request, entities);
    for (const Condition& c : p.conditions) {
      Value v = ev.eval(*c.body);
      if (!v.is_bool()) type_error("bool", v);
      // `when` needs true and `unless` needs false, so a value that differs from is_when ends the
      // policy. Later conditions are not evaluated, and their errors are not recorded.
      if (std::get<bool>(v.v) != c.is_when) {
        satisfied = false;
        break;
      }
    }
  } catch (const EvalFail& f) {
    // The policy joins neither list, even if earlier conditions held, so an errored permit grants
    // nothing and an errored forbid blocks nothing; the caller has to look at `errors` to notice.
    resp.errors.push_back({p.id, f.message});
    return;
  }
  if (satisfied) (p.effect == Effect::Permit ? permits : forbids).push_back(p.id);
}

// One satisfied forbid outweighs any number of permits, and only the ids of the winning side are
// reported. With both lists empty the response keeps the decision it was constructed with.
void conclude(Response& resp, std::vector<std::string>& permits, std::vector<std::string>& forbids) {
  if (!forbids.empty()) {
    resp.decision = Decision::Deny;
    resp.determining = std::move(forbids);
  } else if (!permits.empty()) {
    resp.decision = Decision::Allow;
    resp.determining = std::move(permits);
  }
}

}  // namespace

Response is_authorized(const Request& request, const PolicySet& policies, const Entities& entities) {
  Response resp;
  std::vector<std::string> permits, forbids;
  for (const Policy& p : policies.policies) decide_one(p, request, entities, resp, permits, forbids);
  conclude(resp, permits, forbids);
  return resp;
}

// The policies of one scope slot by what the slot names. Each list holds
// policy positions in ascending order.
struct Authorizer::SlotIndex {
  using List = std::vector<std::uint32_t>;
  List any;                                                  // unconstrained
  std::unordered_map<EntityUid, List, EntityUidHash> equal;  // `== E`
  std::unordered_map<EntityUid, List, EntityUidHash> under;  // `in E`, `is T in E`, `in [E, ...]`
  std::unordered_map<std::string, List> type;                // `is T`

  void add(const ScopeConstraint& s, std::uint32_t pos) {
    using K = ScopeConstraint::Kind;
    switch (s.kind) {
      case K::Any: any.push_back(pos); break;
      case K::Eq: equal[s.entity].push_back(pos); break;
      // `is T in E` is filed by E only; a wrong type is sorted out later by scope_matches.
      case K::In: case K::IsIn: under[s.entity].push_back(pos); break;
      case K::Is: type[s.entity_type].push_back(pos); break;
      case K::InList:
        for (const auto& e : s.entities) {
          List& l = under[e];
          // A list naming E twice would add the position twice. As positions only rise, a repeat
          // can only be the last element.
          if (l.empty() || l.back() != pos) l.push_back(pos);
        }
        break;
    }
  }

  // The lists that hold every policy whose slot can match `uid`, whose
  // ancestors (itself included) are `up`.
  void lists_for(const EntityUid& uid, const std::vector<EntityUid>& up, std::vector<const List*>& out) const {
    out.clear();
    if (!any.empty()) out.push_back(&any);
    if (auto it = equal.find(uid); it != equal.end()) out.push_back(&it->second);
    if (auto it = type.find(uid.type); it != type.end()) out.push_back(&it->second);
    // `up` includes `uid` itself, so `in E` is found for E too. A policy with `in [A, B]` shows up
    // in two lists when both are ancestors, so the lists may overlap.
    if (!under.empty())
      for (const auto& a : up)
        if (auto it = under.find(a); it != under.end()) out.push_back(&it->second);
  }
};

// The index stores positions in set_.policies and not pointers, so it survives a move of the
// authorizer, but set_ must not be reordered or resized afterwards.
Authorizer::Authorizer(PolicySet set)
    : set_(std::move(set)),
      principal_(std::make_unique<SlotIndex>()),
      action_(std::make_unique<SlotIndex>()),
      resource_(std::make_unique<SlotIndex>()) {
  for (std::uint32_t i = 0; i < set_.policies.size(); ++i) {
    const Policy& p = set_.policies[i];
    principal_->add(p.principal, i);
    action_->add(p.action, i);
    resource_->add(p.resource, i);
  }
}

// These are defined here because SlotIndex is complete only in this file, and unique_ptr needs the
// complete type to delete it.
Authorizer::Authorizer(Authorizer&&) noexcept = default;
Authorizer& Authorizer::operator=(Authorizer&&) noexcept = default;
Authorizer::~Authorizer() = default;

Response Authorizer::is_authorized(const Request& request, const Entities& entities) const {
  // Each slot yields a superset of the policies that slot lets through; the
  // smallest of the three is walked, and every policy on it is checked in
  // full (all three scopes, then the conditions).
  using List = SlotIndex::List;
  std::vector<const List*> best, lists;
  // Starting from the largest value lets the first slot win even when it has no lists. Ties keep
  // the earlier slot.
  std::size_t best_size = SIZE_MAX;
  const std::pair<const SlotIndex*, const EntityUid*> slots[] = {
      {resource_.get(), &request.resource}, {principal_.get(), &request.principal}, {action_.get(), &request.action}};
  for (auto [slot, uid] : slots) {
    const std::vector<EntityUid> up = slot->under.empty() ? std::vector<EntityUid>{} : entities.ancestors(*uid);
    slot->lists_for(*uid, up, lists);
    std::size_t size = 0;
    // A policy in two lists is counted twice, so this is an upper bound on the policies to walk.
    for (const List* l : lists) size += l->size();
    if (size < best_size) {
      best_size = size;
      best.swap(lists);
    }
    if (best_size <= 1) break;  // nothing walks fewer
  }
  // One list is already in order; several are merged.
  std::vector<std::uint32_t> merged;
  // No lists at all means no policy can match in that slot, and the empty `merged` then leaves
  // nothing to walk.
  const List* order = best.empty() ? &merged : best.front();
  if (best.size() > 1) {
    merged.reserve(best_size);
    for (const List* l : best) merged.insert(merged.end(), l->begin(), l->end());
    // Sorting restores the policy order, so ids and errors come out as in the plain walk over the
    // set; unique keeps a policy found through two lists from being decided twice.
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    order = &merged;
  }
  Response resp;
  std::vector<std::string> permits, forbids;
  for (std::uint32_t i : *order) decide_one(set_.policies[i], request, entities, resp, permits, forbids);
  conclude(resp, permits, forbids);
  return resp;
}

}  // namespace vesk_cedar
