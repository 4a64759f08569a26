/*
 * Turns JSON into the entities, records and values that policies are evaluated over, and answers
 * which entities lie above which. The three readers at the end run inside guarded; beneath it
 * read_value and read_members call each other, pass a depth along and throw EntityFail at the
 * first thing they cannot represent, so a caller gets a whole result or one error. read_entities
 * also gathers each entity's parents and looks for cycles once the whole list is read. parse_ip
 * and parse_decimal serve both these readers and the evaluator's ip() and decimal(), so the text
 * forms agree.
 */
#include "cedar/entities.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <algorithm>
#include <unordered_set>

#include "text.hpp"
#include "url/url.hpp"

namespace vesk_cedar {

// An entry already there under `uid` is replaced without notice; read_entities looks for one
// first.
void Entities::put(EntityUid uid, Entity entity) { map_[std::move(uid)] = std::move(entity); }

const Entity* Entities::find(const EntityUid& uid) const {
  auto it = map_.find(uid);
  return it == map_.end() ? nullptr : &it->second;
}

// An entity is in itself even when the store does not know it; beyond that an unknown `a` has no
// parents to follow. `b` needs no entry of its own, as being named as a parent is enough.
bool Entities::in(const EntityUid& a, const EntityUid& b) const {
  if (a == b) return true;
  const Entity* start = find(a);
  if (start == nullptr) return false;
  // Breadth-first over the parents; the visited set keeps a cycle in the
  // hierarchy from looping forever.
  std::vector<const EntityUid*> queue;
  std::unordered_set<EntityUid, EntityUidHash> seen{a};
  for (const auto& p : start->parents) queue.push_back(&p);
  // The queue grows while it is walked, hence the index: push_back may move the elements. The
  // pointers in it stay good since they lead into parent lists that do not change here.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const EntityUid& cur = *queue[i];
    if (cur == b) return true;
    if (!seen.insert(cur).second) continue;
    if (const Entity* e = find(cur))
      for (const auto& p : e->parents) queue.push_back(&p);
  }
  return false;
}

// Must agree with `in`: the authorizer looks up `in` policies by this list, and an ancestor left
// out would drop policies from its walk. It holds `uid` first, then each ancestor once, also those
// that are named as parents but have no entity. `out` is result and queue at once.
std::vector<EntityUid> Entities::ancestors(const EntityUid& uid) const {
  std::vector<EntityUid> out{uid};
  if (find(uid) == nullptr) return out;
  std::unordered_set<EntityUid, EntityUidHash> seen{uid};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Entity* e = find(out[i]);
    if (e == nullptr) continue;
    for (const auto& p : e->parents)
      if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  IpAddr ip;
  std::string_view addr = text;
  std::optional<unsigned> prefix;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view p = text.substr(slash + 1);
    // At most three digits and no leading zero: "/0" and "/24" pass, "/024" does not. from_chars
    // takes no sign for an unsigned value, and comparing `ptr` with the end refuses trailing text
    // such as "/2x".
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
    prefix = v;
  }
  // An IPv6 address with an embedded dotted IPv4 part (::ffff:1.2.3.4) is
  // not accepted; write it in hexadecimal groups.
  if (addr.find(':') != std::string_view::npos && addr.find('.') != std::string_view::npos) return std::nullopt;
  // The whole text is the address: a NUL or anything after the literal makes
  // it none.
  auto literal = vesk_url::parse_ip_literal(addr);
  if (!literal) return std::nullopt;
  const auto bytes = vesk_url::address_bytes(*literal);
  std::copy(bytes.begin(), bytes.end(), ip.addr.begin());
  ip.v6 = literal->kind == vesk_url::HostKind::Ipv6;
  const unsigned width = ip.v6 ? 128 : 32;
  // The width depends on the family, so /33 passes this test for IPv6 but not for IPv4. Without a
  // slash the prefix is the full width, which makes a single address a range of one.
  if (prefix && *prefix > width) return std::nullopt;
  ip.prefix = static_cast<std::uint8_t>(prefix.value_or(width));
  return ip;
}

// Yields the value times 10,000 as an integer. For "-1.5" the digits take acc to -1 and -15, and
// three more multiplications by ten, for the missing places, to -15000. Refused are text without a
// point, with no digit on one side of it, with more than four places or with a leading plus.
std::optional<Decimal> parse_decimal(std::string_view text) {
  bool neg = !text.empty() && text[0] == '-';
  std::string_view rest = neg ? text.substr(1) : text;
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view whole = rest.substr(0, dot), frac = rest.substr(dot + 1);
  if (frac.empty() || frac.size() > 4) return std::nullopt;
  for (char c : whole) if (c < '0' || c > '9') return std::nullopt;
  for (char c : frac) if (c < '0' || c > '9') return std::nullopt;
  // Accumulate negatively so that the most negative value still fits.
  std::int64_t acc = 0;
  auto step = [&](char c) {
    return !__builtin_mul_overflow(acc, 10, &acc) && !__builtin_sub_overflow(acc, c - '0', &acc);
  };
  for (char c : whole) if (!step(c)) return std::nullopt;
  for (char c : frac) if (!step(c)) return std::nullopt;
  for (std::size_t i = frac.size(); i < 4; ++i)
    if (__builtin_mul_overflow(acc, 10, &acc)) return std::nullopt;
  if (!neg) {
    // 922337203685477.5808 reaches the minimum, which has no positive counterpart, so only its
    // negative is a decimal; negating it would overflow.
    if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    acc = -acc;
  }
  return Decimal{acc};
}

namespace {

// Thrown by the readers below at the first fault and turned into an EntityReadError by guarded, so
// none leaves the three public functions.
struct EntityFail {
  std::string message;
};


// `A::B::C`: identifiers joined by "::", none of them a reserved word.
bool valid_type_name(std::string_view t) {
  std::size_t i = 0;
  for (;;) {
    std::size_t start = i;
    if (i >= t.size()) return false;
    char c = t[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return false;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
    if (text::is_reserved_word(t.substr(start, i - start))) return false;
    if (i == t.size()) return true;
    if (t.substr(i, 2) != "::") return false;
    i += 2;
  }
}

// The order of the tests matters: operator[] on a const object needs the key to exist, so contains
// comes first.
bool is_uid_object(const nlohmann::ordered_json& j) {
  return j.is_object() && j.contains("type") && j.contains("id") && j["type"].is_string() && j["id"].is_string();
}

// Callers must have tested `obj` with is_uid_object. Only the type is checked; the id may be any
// string, an empty one too.
EntityUid uid_from(const nlohmann::ordered_json& obj, std::string_view what) {
  std::string type = obj["type"].get<std::string>();
  if (!valid_type_name(type)) throw EntityFail{fmt::format("{} has an invalid entity type \"{}\"", what, type)};
  return EntityUid{std::move(type), obj["id"].get<std::string>()};
}

Record read_members(const nlohmann::ordered_json& j, const std::string* attr, int depth);

// {"__expr": "<text>"}: an escape older Cedar versions read as an expression
// and that is refused now, wherever a value may stand.
bool is_expr_escape(const nlohmann::ordered_json& j) {
  return j.is_object() && j.size() == 1 && j.contains("__expr") && j["__expr"].is_string();
}
bool is_entity_escape(const nlohmann::ordered_json& j) {
  return j.is_object() && j.size() == 1 && j.contains("__entity") && is_uid_object(j["__entity"]);
}
// Whether `arg` is a string is left to read_value, which can then name the function in its
// refusal.
bool is_extension_escape(const nlohmann::ordered_json& j) {
  return j.is_object() && j.size() == 1 && j.contains("__extn") && j["__extn"].is_object() &&
         j["__extn"].contains("fn") && j["__extn"]["fn"].is_string() && j["__extn"].contains("arg");
}

[[noreturn]] void refuse_expr_escape(std::string_view where) {
  throw EntityFail{fmt::format("{} uses the `__expr` escape, which is not supported; write an entity as {{\"__entity\": "
                         "{{\"type\", \"id\"}}}}, an extension value as {{\"__extn\": {{\"fn\", \"arg\"}}}} and "
                         "anything else as plain JSON",
                         where)};
}

// A uid written {"type", "id"} or {"__entity": {"type", "id"}}; other
// members beside "type" and "id" are ignored.
EntityUid read_uid(const nlohmann::ordered_json& j, std::string_view what) {
  if (is_expr_escape(j)) refuse_expr_escape(what);
  const nlohmann::ordered_json* obj = &j;
  if (j.is_object() && j.size() == 1 && j.contains("__entity")) obj = &j["__entity"];
  if (!is_uid_object(*obj))
    throw EntityFail{fmt::format("{} must be an object with string members \"type\" and \"id\"", what)};
  return uid_from(*obj, what);
}

// Depth counts from 1 for an attribute's value itself; the check comes first,
// so the recursion never goes more than one level past the bound.
Value read_value(const nlohmann::ordered_json& j, const std::string& attr, int depth) {
  if (depth > kMaxValueDepth)
    throw EntityFail{fmt::format("attribute \"{}\" is nested deeper than {} levels (the bound on attribute value nesting)",
                           attr, kMaxValueDepth)};
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::boolean: return Value{j.get<bool>()};
    case nlohmann::ordered_json::value_t::string: return Value{j.get<std::string>()};
    case nlohmann::ordered_json::value_t::number_integer: return Value{j.get<std::int64_t>()};
    // The JSON library keeps a parsed non-negative integer as unsigned, so ordinary positive
    // numbers come through here: 9223372036854775807 passes, one more is refused instead of
    // wrapping to a negative value.
    case nlohmann::ordered_json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw EntityFail{fmt::format("attribute \"{}\" holds the integer {}, which does not fit in 64 bits", attr, u)};
      return Value{static_cast<std::int64_t>(u)};
    }
    // 1.0 and 1e3 are refused as well, since the library stores them as floating point; the
    // spelling decides and not the value.
    case nlohmann::ordered_json::value_t::number_float:
      throw EntityFail{fmt::format("attribute \"{}\" holds a number with a fraction or exponent; only integers are allowed", attr)};
    case nlohmann::ordered_json::value_t::null:
      throw EntityFail{fmt::format("attribute \"{}\" is null; null is not a Cedar value", attr)};
    case nlohmann::ordered_json::value_t::array: {
      SetBuilder s;
      // Elements sit one level below their array: in [[1]] the outer array has depth 1, the inner
      // 2 and the number 3.
      for (const auto& e : j) s.insert(read_value(e, attr, depth + 1));
      return Value{SetBox{s.take()}};
    }
    case nlohmann::ordered_json::value_t::object: {
      // {"__entity": {"type", "id"}} is an entity and {"__extn": {"fn",
      // "arg"}} an extension value; an object of any other shape, these
      // two names included, is a record.
      if (is_expr_escape(j)) refuse_expr_escape(fmt::format("attribute \"{}\"", attr));
      if (is_entity_escape(j)) return Value{uid_from(j["__entity"], fmt::format("attribute \"{}\"", attr))};
      if (is_extension_escape(j)) {
        const auto& x = j["__extn"];
        auto fn = x["fn"].get<std::string>();
        if (fn != "ip" && fn != "decimal")
          throw EntityFail{fmt::format("attribute \"{}\" calls the unknown extension function \"{}\"", attr, fn)};
        if (!x["arg"].is_string())
          throw EntityFail{fmt::format("attribute \"{}\": the argument of {}() must be a string", attr, fn)};
        auto arg = x["arg"].get<std::string>();
        if (fn == "ip") {
          if (auto ip = parse_ip(arg)) return Value{*ip};
          throw EntityFail{fmt::format("attribute \"{}\": \"{}\" is not an IP address or range", attr, arg)};
        }
        if (auto d = parse_decimal(arg)) return Value{*d};
        throw EntityFail{fmt::format("attribute \"{}\": \"{}\" is not a decimal", attr, arg)};
      }
      // Passing `attr` down makes a refusal deep inside name the attribute it started from, not
      // the inner key.
      return Value{RecordBox{read_members(j, &attr, depth + 1)}};
    }
    default:
      throw EntityFail{fmt::format("attribute \"{}\" has a value that is not a Cedar value", attr)};
  }
}

// The members of an object as a record, each value at `depth`; `attr` names
// the attribute in refusals (nullptr: each member names itself).
Record read_members(const nlohmann::ordered_json& j, const std::string* attr, int depth) {
  Record r;
  r.reserve(j.size());
  for (const auto& [k, v] : j.items()) r.push_back(RecordEntry{k, read_value(v, attr != nullptr ? *attr : k, depth)});
  // ordered_json keeps the order of the text, so sorting makes {"b": 1, "a": 2} and {"a": 2, "b":
  // 1} the same record.
  sort_record(r);
  return r;
}

// Compares as sets: [A, B, A] equals [B, A]. Both directions are needed, since [A] is covered by
// [A, B] but not the other way round.
bool same_parents(const std::vector<EntityUid>& a, const std::vector<EntityUid>& b) {
  auto covered = [](const std::vector<EntityUid>& x, const std::vector<EntityUid>& y) {
    return std::all_of(x.begin(), x.end(), [&](const EntityUid& u) { return std::find(y.begin(), y.end(), u) != y.end(); });
  };
  return covered(a, b) && covered(b, a);
}

std::string show_uid(const EntityUid& u) { return fmt::format("{}::\"{}\"", u.type, u.id); }

// Refuses a parent chain that leads back to where it started (an entity
// among its own ancestors). Iterative, so a long chain needs no stack.
void refuse_cycles(const std::unordered_map<EntityUid, std::vector<EntityUid>, EntityUidHash>& graph) {
  // Open marks an entity on the path being followed, Done one whose ancestors are all checked.
  // Meeting an Open one closes a cycle; meeting a Done one is just a second way to it, as when two
  // parents share a parent.
  enum class Mark : std::uint8_t { Open, Done };
  std::unordered_map<EntityUid, Mark, EntityUidHash> mark;
  std::vector<std::pair<const EntityUid*, std::size_t>> stack;
  for (const auto& [root, _] : graph) {
    if (mark.contains(root)) continue;
    mark[root] = Mark::Open;
    stack.push_back({&root, 0});
    while (!stack.empty()) {
      // `node` and `next` refer into the top of the stack, which push_back and pop_back
      // invalidate. So `next` is advanced before a push, and neither is used after one.
      auto& [node, next] = stack.back();
      const auto& parents = graph.at(*node);
      if (next == parents.size()) {
        mark[*node] = Mark::Done;
        stack.pop_back();
        continue;
      }
      const EntityUid& p = parents[next++];
      auto it = graph.find(p);
      if (it == graph.end()) continue;  // absent parents end the chain
      auto m = mark.find(p);
      if (m == mark.end()) {
        mark[p] = Mark::Open;
        stack.push_back({&it->first, 0});
      } else if (m->second == Mark::Open) {
        throw EntityFail{fmt::format("the entity hierarchy has a cycle through {}", show_uid(p))};
      }
    }
  }
}

// Runs a reader, turning its refusal (or a failure of the JSON library or
// of memory) into an EntityReadError.
template <class F>
auto guarded(F read, const char* what) -> std::expected<decltype(read()), EntityReadError> {
  try {
    return read();
  } catch (const EntityFail& f) {
    return std::unexpected(EntityReadError{f.message});
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(EntityReadError{e.what()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(EntityReadError{fmt::format("out of memory while reading {}", what)});
  }
}

}  // namespace

std::expected<Entities, EntityReadError> read_entities(const nlohmann::ordered_json& list) {
  return guarded(
      [&] {
        if (!list.is_array()) throw EntityFail{"the entity list must be a JSON array"};
        Entities out;
        std::unordered_map<EntityUid, std::vector<EntityUid>, EntityUidHash> graph;
        for (const auto& el : list) {
          if (!el.is_object())
            throw EntityFail{"an entity must be an object with members \"uid\", \"attrs\" and \"parents\""};
          for (const char* member : {"uid", "attrs", "parents"})
            if (!el.contains(member)) throw EntityFail{fmt::format("an entity lacks the member \"{}\"", member)};
          EntityUid uid = read_uid(el["uid"], "entity uid");
          Entity e;
          const auto& attrs = el["attrs"];
          if (!attrs.is_object()) throw EntityFail{fmt::format("\"attrs\" of {} must be an object", show_uid(uid))};
          e.attrs = read_members(attrs, nullptr, 1);
          const auto& parents = el["parents"];
          if (!parents.is_array()) throw EntityFail{fmt::format("\"parents\" of {} must be an array", show_uid(uid))};
          for (const auto& p : parents) {
            e.parents.push_back(read_uid(p, "entity parent"));
            // Actions group into actions only.
            if (text::is_action_type(uid.type) && !text::is_action_type(e.parents.back().type))
              throw EntityFail{fmt::format("action {} has the parent {}, which is not an action", show_uid(uid),
                                     show_uid(e.parents.back()))};
          }
          // Tags are checked like attributes and then dropped: no policy this
          // engine accepts can read them. Other members are ignored.
          if (el.contains("tags")) {
            const auto& tags = el["tags"];
            if (!tags.is_object()) throw EntityFail{fmt::format("\"tags\" of {} must be an object", show_uid(uid))};
            for (const auto& [k, v] : tags.items()) (void)read_value(v, k, 1);
          }
          // The second entry has been read in full by now, so a fault in it is refused even if it
          // repeats the first. Tags take no part in the comparison.
          if (const Entity* prev = out.find(uid)) {
            // The same entity listed twice is harmless; two different ones
            // under one uid are refused.
            if (!record_equal(prev->attrs, e.attrs) || !same_parents(prev->parents, e.parents))
              throw EntityFail{fmt::format("entity {} is listed twice with different contents", show_uid(uid))};
            continue;
          }
          // Copies the uid and the parents before both objects are moved into `out`; swapping the
          // two lines would fill the graph from moved-from objects.
          graph[uid] = e.parents;
          out.put(std::move(uid), std::move(e));
        }
        // Has to wait for the end of the list, as an entity may name a parent that is listed after
        // it.
        refuse_cycles(graph);
        return out;
      },
      "entities");
}

// Reads one entity whose attributes come as a map. It gets no parents, so it is in nothing but
// itself, and there is no cycle to look for.
std::expected<Entities, EntityReadError> read_entity(const EntityUid& uid,
                                                     const std::map<std::string, nlohmann::ordered_json>& attrs) {
  return guarded(
      [&] {
        // This uid comes from the caller and not through uid_from, so its type name has to be
        // checked here.
        if (!valid_type_name(uid.type))
          throw EntityFail{fmt::format("entity uid has an invalid entity type \"{}\"", uid.type)};
        Entity e;
        e.attrs.reserve(attrs.size());
        // The map is sorted by name and holds each once: the record as it comes.
        for (const auto& [k, v] : attrs) e.attrs.push_back(RecordEntry{k, read_value(v, k, 1)});
        Entities out;
        out.put(uid, std::move(e));
        return out;
      },
      "entities");
}

std::expected<Record, EntityReadError> read_context(const nlohmann::ordered_json& context) {
  return guarded(
      [&] {
        if (is_expr_escape(context)) refuse_expr_escape("the context");
        // read_members does not look for escapes at the top, so an entity or extension value would
        // otherwise pass as a record with one attribute.
        if (!context.is_object() || is_entity_escape(context) || is_extension_escape(context))
          throw EntityFail{"the context must be a JSON object of attributes (a record)"};
        return read_members(context, nullptr, 1);
      },
      "the context");
}

}  // namespace vesk_cedar
