/*
 * Turns parsed policies and values into JSON trees, writes such trees as text and compares them.
 * policy_to_json builds the scopes with scope_json and each condition with expr_to_json, which
 * hands literals to value_to_json. A run of operands becomes objects nested as deep as the run is
 * long, so trees are moved into place while they are built, and write_json and json_equal walk
 * them with their own stacks instead of recursing.
 */
#include "cedar/policy_json.hpp"

#include <utility>
#include <vector>

#include "text.hpp"

namespace vesk_cedar {
namespace {

using J = nlohmann::ordered_json;

J uid_json(const EntityUid& u) { return J{{"type", u.type}, {"id", u.id}}; }

// An empty object with room for `n` members. Growing an object's member list
// copies the members already there, and a copy of a member holding a long
// run recurses through all of it; with the room made first, members are only
// ever moved in.
J object_for(std::size_t n) {
  J o = J::object();
  o.get_ref<J::object_t&>().reserve(n);
  return o;
}

// {key: value}, value moved in.
J single(const char* key, J value) {
  J o = object_for(1);
  o[key] = std::move(value);
  return o;
}


// The prefix is written even when it covers the whole address. IPv6 is written as eight groups
// without the `::` short form, so the loopback address comes out as 0:0:0:0:0:0:0:1/128.
std::string ip_text(const IpAddr& ip) {
  std::string out;
  if (!ip.v6) {
    out = std::to_string(ip.addr[0]) + "." + std::to_string(ip.addr[1]) + "." + std::to_string(ip.addr[2]) + "." +
          std::to_string(ip.addr[3]);
  } else {
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 16; i += 2) {
      if (i) out += ':';
      // Two bytes form one group, high byte first: 0x20 and 0x01 give 0x2001.
      unsigned v = (ip.addr[i] << 8) | ip.addr[i + 1];
      std::string g;
      // Digits come out lowest first and are therefore inserted at the front. The body runs at
      // least once, so a zero group is written as "0" and not as nothing.
      do {
        g.insert(g.begin(), hex[v & 15]);
        v >>= 4;
      } while (v);
      out += g;
    }
  }
  return out + "/" + std::to_string(ip.prefix);
}

// The stored number counts ten-thousandths, so -15000 becomes "-1.5000". The sign is taken from
// the stored number and not from the whole part, which keeps it for -5, written "-0.0005".
std::string decimal_text(const Decimal& d) {
  // Subtracting in unsigned arithmetic also gives the right magnitude for the smallest signed
  // value, whose signed negation would overflow.
  std::uint64_t mag = d.scaled < 0 ? 0 - static_cast<std::uint64_t>(d.scaled) : static_cast<std::uint64_t>(d.scaled);
  std::string frac = std::to_string(mag % 10000);
  // The remainder has at most four digits and is padded to exactly four; without the zeros, 5
  // would read as .5 instead of .0005.
  frac.insert(0, 4 - frac.size(), '0');
  return (d.scaled < 0 ? "-" : "") + std::to_string(mag / 10000) + "." + frac;
}

J scope_json(const ScopeConstraint& s) {
  using K = ScopeConstraint::Kind;
  switch (s.kind) {
    case K::Any: return J{{"op", "All"}};
    case K::Eq: return J{{"op", "=="}, {"entity", uid_json(s.entity)}};
    case K::In: return J{{"op", "in"}, {"entity", uid_json(s.entity)}};
    case K::InList: {
      // A one-element list is written as the single entity it names.
      if (s.entities.size() == 1) return J{{"op", "in"}, {"entity", uid_json(s.entities[0])}};
      // Lists of any other length, the empty one included, use the "entities" member.
      J list = J::array();
      for (const auto& e : s.entities) list.push_back(uid_json(e));
      return J{{"op", "in"}, {"entities", std::move(list)}};
    }
    case K::Is: return J{{"op", "is"}, {"entity_type", s.entity_type}};
    case K::IsIn:
      return J{{"op", "is"}, {"entity_type", s.entity_type}, {"in", J{{"entity", uid_json(s.entity)}}}};
  }
  return J{{"op", "All"}};
}

// A null result means the operator is not written as left and right operands. expr_to_json uses
// that as its test, so an operator added here goes to the loop over operands and must have at
// least one kid.
const char* binary_name(Op op) {
  switch (op) {
    case Op::And: return "&&";
    case Op::Or: return "||";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::In: return "in";
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Contains: return "contains";
    case Op::ContainsAll: return "containsAll";
    case Op::ContainsAny: return "containsAny";
    default: return nullptr;
  }
}

}  // namespace

// The case numbers follow the order of the alternatives in the value's variant, as do those in
// value_equal, value_hash and type_name, so a change of that order must reach all of them. Sets
// and records recurse once per level of nesting.
J value_to_json(const Value& v) {
  switch (v.v.index()) {
    case 0: return std::get<bool>(v.v);
    case 1: return std::get<std::int64_t>(v.v);
    case 2: return std::get<std::string>(v.v);
    case 3: return J{{"__entity", uid_json(std::get<EntityUid>(v.v))}};
    case 4: {
      J a = J::array();
      for (const auto& e : std::get<SetBox>(v.v).items) a.push_back(value_to_json(e));
      return a;
    }
    case 5: {
      const Record& r = std::get<RecordBox>(v.v).items;
      J o = object_for(r.size());
      for (const auto& [k, e] : r) o[k] = value_to_json(e);
      return o;
    }
    case 6: return J{{"__extn", {{"fn", "ip"}, {"arg", ip_text(std::get<IpAddr>(v.v))}}}};
    default: return J{{"__extn", {{"fn", "decimal"}, {"arg", decimal_text(std::get<Decimal>(v.v))}}}};
  }
}

// Wraps `left` as {op: {"left": left, second_key: second}}.
J wrap(const char* op, J left, const char* second_key, J second) {
  J pair = object_for(2);
  pair["left"] = std::move(left);
  pair[second_key] = std::move(second);
  return single(op, std::move(pair));
}

// Recursion goes into each operand, not along the run. For `a && b && c` the loop first wraps a
// and b, then puts that pair on the left of a second "&&" with c on the right.
J expr_to_json(const Expr& e) {
  if (binary_name(e.op) != nullptr) {
    // A run of operands (`&&`, `||`, `+`/`-`, `*`) is written as the
    // left-nested pairs its text means, built in a loop rather than by
    // recursion over the run.
    J out = expr_to_json(*e.kids[0]);
    // Mixed runs carry one operator per gap in `steps`, so operand i is joined by steps[i - 1]: in
    // `a + b - c`, b uses the first step and c the second. With no steps, the node's own operator
    // joins all operands.
    for (std::size_t i = 1; i < e.kids.size(); ++i)
      out = wrap(binary_name(e.steps.empty() ? e.op : e.steps[i - 1]), std::move(out), "right",
                 expr_to_json(*e.kids[i]));
    return out;
  }
  if (e.op == Op::GetAttr) {
    // Likewise a run of attribute steps, one nested access per step.
    J out = expr_to_json(*e.kids[0]);
    // The last name ends up outermost. The search for principal attributes in policy_guard relies
    // on this shape, with the variable directly to the left of the first name.
    for (const auto& name : e.keys) out = wrap(".", std::move(out), "attr", J(name));
    return out;
  }
  switch (e.op) {
    case Op::Lit: return J{{"Value", value_to_json(e.lit)}};
    case Op::Var: {
      // Indexed by the enumerator's number, so the order must match the enum.
      static const char* names[] = {"principal", "action", "resource", "context"};
      return J{{"Var", names[static_cast<int>(e.var)]}};
    }
    case Op::Not: return single("!", single("arg", expr_to_json(*e.kids[0])));
    case Op::Neg: return single("neg", single("arg", expr_to_json(*e.kids[0])));
    case Op::If: {
      J body = object_for(3);
      body["if"] = expr_to_json(*e.kids[0]);
      body["then"] = expr_to_json(*e.kids[1]);
      body["else"] = expr_to_json(*e.kids[2]);
      return single("if-then-else", std::move(body));
    }
    case Op::Has: return wrap("has", expr_to_json(*e.kids[0]), "attr", J(e.name));
    case Op::Like: {
      // One element per character: {"Literal": c} or "Wildcard".
      J pat = J::array();
      for (const auto& p : e.pattern) {
        // A wildcard is a bare string and a character is an object, so a literal star in the
        // pattern stays distinct from a wildcard.
        if (p.wildcard) {
          pat.push_back("Wildcard");
          continue;
        }
        std::string ch;
        text::append_utf8(ch, p.ch);
        pat.push_back(J{{"Literal", std::move(ch)}});
      }
      return wrap("like", expr_to_json(*e.kids[0]), "pattern", std::move(pat));
    }
    case Op::Is: {
      J body = object_for(3);
      body["left"] = expr_to_json(*e.kids[0]);
      body["entity_type"] = e.name;
      // The second kid is read only when the `in` part is present.
      if (e.is_in) body["in"] = expr_to_json(*e.kids[1]);
      return single("is", std::move(body));
    }
    // Arrays grow by moving their elements.
    case Op::SetLit: {
      J a = J::array();
      for (const auto& k : e.kids) a.push_back(expr_to_json(*k));
      return single("Set", std::move(a));
    }
    case Op::RecordLit: {
      J o = object_for(e.kids.size());
      // keys[i] names kids[i], so both lists must run in step. A repeated key overwrites the
      // earlier value but keeps its place.
      for (std::size_t i = 0; i < e.kids.size(); ++i) o[e.keys[i]] = expr_to_json(*e.kids[i]);
      return single("Record", std::move(o));
    }
    case Op::ExtCall: case Op::Method: {
      J args = J::array();
      for (const auto& k : e.kids) args.push_back(expr_to_json(*k));
      return single(e.name.c_str(), std::move(args));
    }
    default: break;
  }
  // An operator handled by none of the branches gives JSON null.
  return J{};
}

// The policy's id is not part of the result, so a caller that needs it must take it from the
// policy. "conditions" is present even when empty, while "annotations" is left out.
J policy_to_json(const Policy& p) {
  J out = object_for(6);
  out["effect"] = p.effect == Effect::Permit ? "permit" : "forbid";
  out["principal"] = scope_json(p.principal);
  out["action"] = scope_json(p.action);
  out["resource"] = scope_json(p.resource);
  J conds = J::array();
  for (const auto& c : p.conditions) {
    J cond = object_for(2);
    cond["kind"] = c.is_when ? "when" : "unless";
    cond["body"] = expr_to_json(*c.body);
    conds.push_back(std::move(cond));
  }
  out["conditions"] = std::move(conds);
  if (!p.annotations.empty()) {
    J ann = J::object();
    // An annotation written without a value becomes null, which keeps it apart from one whose
    // value is an empty string.
    for (const auto& a : p.annotations) ann[a.key] = a.has_value ? J(a.value) : J(nullptr);
    out["annotations"] = std::move(ann);
  }
  return out;
}

// Output is compact, and invalid UTF-8 in strings is replaced rather than raising an exception.
std::string write_json(const J& value) {
  std::string out;
  // Scalars, member names included, go through the library's writer, which
  // does not recurse for them; containers are walked with this stack.
  auto scalar = [&out](const J& v) { out += v.dump(-1, ' ', false, J::error_handler_t::replace); };
  struct Frame {
    const J* container;
    J::const_iterator next;
  };
  std::vector<Frame> stack;
  auto enter = [&](const J& v) {
    if (!v.is_structured()) return scalar(v);
    out += v.is_object() ? '{' : '[';
    stack.push_back({&v, v.cbegin()});
  };
  enter(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    // An empty container gets here on its first turn, so its closing bracket directly follows the
    // opening one.
    if (f.next == f.container->cend()) {
      out += f.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (f.next != f.container->cbegin()) out += ',';
    if (f.container->is_object()) {
      scalar(J(f.next.key()));
      out += ':';
    }
    const J& child = *f.next;
    // Moved on before the child is entered, so that this container resumes at the next sibling
    // once the child's frame is popped.
    ++f.next;
    enter(child);  // may grow the stack; `f` is not used after this
  }
  return out;
}

// Object members are matched by name in any order, array elements by position: {"a":1,"b":2}
// equals {"b":2,"a":1}, but [1,2] differs from [2,1].
bool json_equal(const J& a, const J& b) {
  std::vector<std::pair<const J*, const J*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_object() && y->is_object()) {
      if (x->size() != y->size()) return false;
      for (auto it = x->cbegin(); it != x->cend(); ++it) {
        // With equal sizes and no repeated names, finding each name of x in y is enough. The
        // lookup is a linear search in this object type, so wide objects cost quadratic time.
        auto other = y->find(it.key());
        if (other == y->cend()) return false;
        todo.emplace_back(&*it, &*other);
      }
    } else if (x->is_array() && y->is_array()) {
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_structured() || y->is_structured() || *x != *y) {
      return false;  // a container against anything else, or unequal scalars
    }
  }
  return true;
}

}  // namespace vesk_cedar
