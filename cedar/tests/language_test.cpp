// The language through the real parser: decisions and errored policies for a
// table of policy texts, entity lists and requests; parse refusals; the JSON
// policy form; and hostile nesting on a small stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cedar/authorizer.hpp"
#include "cedar/parser.hpp"
#include "cedar/policy_guard.hpp"
#include "cedar/policy_json.hpp"
#include "small_stack.hpp"

namespace vesk_cedar {
namespace {

// What one call of run() came to. The stages fill it in order and stop at the first failure, so
// `decision` still holds its default Deny after a parse failure, and a test that expects Deny has
// to check `parsed` as well.
struct Outcome {
  bool parsed = false;
  std::string parse_error;
  // Cleared only when the entity list is refused. It stays true when parsing failed and the list
  // was not looked at.
  bool entities_ok = true;
  Decision decision = Decision::Deny;
  std::vector<std::string> errored;
};

// alice reaches Group `all` in two steps, through `staff`, so membership tests must follow parents
// of parents. `big` and `small` are the two ends of the signed 64-bit range, one step from
// overflow. `mgr` refers to bob, whose level of 9 differs from alice's 5. Neither the action
// `view` nor the document `d1` is listed, so they have no attributes and no parents.
const char* kEntities = R"([
  {"uid":{"type":"User","id":"alice"},
   "attrs":{"level":5,"dept":"eng","tags":["a","b"],"mgr":{"__entity":{"type":"User","id":"bob"}},
            "addr":{"__extn":{"fn":"ip","arg":"10.1.2.3"}},"limit":{"__extn":{"fn":"decimal","arg":"1.5"}},
            "rec":{"x":1,"nested":{"y":true}},"big":9223372036854775807,"small":-9223372036854775808},
   "parents":[{"type":"Group","id":"staff"}]},
  {"uid":{"type":"User","id":"bob"},"attrs":{"level":9},"parents":[]},
  {"uid":{"type":"Group","id":"staff"},"attrs":{},"parents":[{"type":"Group","id":"all"}]},
  {"uid":{"type":"Group","id":"all"},"attrs":{},"parents":[]}
])";

// Takes a policy text through parser, entity reader and authorizer, the way most tables here need
// it. The principal is given by id alone and its type is fixed to User; action, resource and the
// empty context are the same for each call.
Outcome run(const std::string& policies, const char* entities = kEntities, const char* principal = "alice") {
  Outcome out;
  auto set = parse_policy_set(policies);
  if (!set) {
    out.parse_error = set.error().message;
    return out;
  }
  out.parsed = true;
  // The JSON library throws on malformed text, so only well-formed lists that the reader itself
  // turns down end in the branch below.
  auto ents = read_entities(nlohmann::ordered_json::parse(entities));
  if (!ents) {
    out.entities_ok = false;
    return out;
  }
  Request req{{"User", principal}, {"Action", "view"}, {"Doc", "d1"}, {}};
  Response r = is_authorized(req, *set, *ents);
  out.decision = r.decision;
  // Ids are kept in the order of the response, which lets tests compare whole lists.
  for (const auto& e : r.errors) out.errored.push_back(e.policy_id);
  return out;
}

// One permit with an open scope, so the condition alone decides between Allow and Deny, and an
// error is reported under the id policy0.
std::string permit_when(const std::string& cond) { return "permit(principal, action, resource) when { " + cond + " };"; }

struct Case {
  const char* cond;
  int want;  // 1 Allow, 0 Deny, -1 the policy errors
};

TEST(Language, ExpressionsDecideOrError) {
  // Some rows turn on a single value. `principal.small - 1` leaves the 64-bit range, and
  // `-principal.small` has no positive counterpart in it. [1, 2] equals [2, 1, 1] because order
  // and repeats do not count in a set. decimal("922337203685477.5808") has four places, so scaled
  // by 10000 it is 9223372036854775808, one past the largest long. decimal("1") errors for want of
  // a fractional part.
  const Case cases[] = {
      // comparison and arithmetic
      {"principal.level >= 5", 1}, {"principal.level > 5", 0}, {"principal.level + 1 == 6", 1},
      {"principal.level * 2 - 10 == 0", 1}, {"-principal.level == -5", 1}, {"--5 == 5", 1},
      {"principal.big + 1 > 0", -1}, {"principal.small - 1 < 0", -1}, {"-principal.small == 0", -1},
      {"principal.big * 2 > 0", -1}, {"-9223372036854775808 < 0", 1},
      {"\"a\" < \"b\"", -1}, {"principal.limit < decimal(\"2.0\")", -1},
      // equality across types is false, never an error
      {"1 == \"1\"", 0}, {"1 != \"1\"", 1}, {"[1, 2] == [2, 1, 1]", 1}, {"{a: 1, b: 2} == {b: 2, a: 1}", 1},
      {"decimal(\"1.50\") == principal.limit", 1}, {"ip(\"10.1.2.3\") == principal.addr", 1},
      {"principal == User::\"alice\"", 1}, {"principal == User::\"bob\"", 0},
      // logic: lazy, boolean only
      {"true || 1", 1}, {"false && 1", 0}, {"false || 1", -1}, {"true && 1", -1}, {"1 || true", -1},
      {"!(principal.level == 5)", 0}, {"!!!!true", 1}, {"if principal.level == 5 then true else 1", 1},
      {"if 1 then true else false", -1}, {"principal.level", -1},
      // attributes, has, missing data
      {"principal has level", 1}, {"principal has \"dept\"", 1}, {"principal has nope", 0},
      {"principal.nope == 1", -1}, {"principal[\"dept\"] == \"eng\"", 1}, {"principal.rec.nested.y", 1},
      {"principal.rec has x && principal.rec.x == 1", 1}, {"principal.rec.zzz == 1", -1},
      {"User::\"ghost\" has level", 0}, {"User::\"ghost\".level == 1", -1}, {"principal.mgr.level == 9", 1},
      {"resource has x", 0}, {"context has x", 0}, {"1 has x", -1}, {"principal.level.x == 1", -1},
      // hierarchy
      {"principal in Group::\"staff\"", 1}, {"principal in Group::\"all\"", 1}, {"principal in User::\"bob\"", 0},
      {"principal in [Group::\"x\", Group::\"all\"]", 1}, {"User::\"ghost\" in User::\"ghost\"", 1},
      {"User::\"ghost\" in Group::\"all\"", 0}, {"principal in [1]", -1}, {"1 in Group::\"all\"", -1},
      // is
      {"principal is User", 1}, {"principal is Group", 0}, {"principal is User in Group::\"all\"", 1},
      {"principal is User in Group::\"nope\"", 0}, {"1 is User", -1},
      // like
      {"principal.dept like \"e*\"", 1}, {"principal.dept like \"*g\"", 1}, {"principal.dept like \"e\"", 0},
      {"\"a*b\" like \"a\\*b\"", 1}, {"\"axb\" like \"a\\*b\"", 0}, {"\"\" like \"*\"", 1},
      {"\"abcabd\" like \"*ab*d\"", 1}, {"1 like \"*\"", -1},
      // strings and escapes
      {"\"\\u{e9}\" == \"\xc3\xa9\"", 1}, {"\"\\x41\\n\\t\\\"\" == \"A\\n\\t\\\"\"", 1},
      // sets
      {"principal.tags.contains(\"a\")", 1}, {"principal.tags.containsAll([\"a\", \"b\"])", 1},
      {"principal.tags.containsAll([\"a\", \"c\"])", 0}, {"principal.tags.containsAny([\"c\", \"b\"])", 1},
      {"[].containsAny([1])", 0}, {"principal.level.contains(1)", -1}, {"[1].containsAll(1)", -1},
      // ip and decimal
      {"ip(\"10.1.2.3\").isIpv4()", 1}, {"ip(\"::1\").isIpv6() && ip(\"::1\").isLoopback()", 1},
      {"ip(\"127.0.0.1\").isLoopback()", 1}, {"ip(\"224.1.1.1\").isMulticast()", 1},
      {"ip(\"10.1.2.3\").isInRange(ip(\"10.0.0.0/8\"))", 1}, {"ip(\"10.0.0.0/8\").isInRange(ip(\"10.1.0.0/16\"))", 0},
      {"ip(\"not-an-ip\").isIpv4()", -1}, {"ip(\"01.2.3.4\").isIpv4()", -1},
      {"principal.limit.lessThan(decimal(\"1.5001\"))", 1}, {"decimal(\"-1.0\").lessThanOrEqual(decimal(\"-1.0\"))", 1},
      {"decimal(\"2.25\").greaterThan(decimal(\"2.2\"))", 1}, {"decimal(\"1\").lessThan(decimal(\"2.0\"))", -1},
      {"decimal(\"922337203685477.5808\").lessThan(decimal(\"1.0\"))", -1}, {"decimal(\"1.0\").lessThan(1)", -1},
  };
  for (const auto& c : cases) {
    Outcome o = run(permit_when(c.cond));
    // A text that does not parse would leave the default Deny and pass for a false condition, so
    // parsing is required first.
    ASSERT_TRUE(o.parsed) << c.cond << ": " << o.parse_error;
    if (c.want == -1) {
      // An errored permit and a false one both end in Deny. Only the list of errored ids tells -1
      // from 0, which is why both branches check it.
      EXPECT_EQ(o.errored, std::vector<std::string>{"policy0"}) << c.cond;
      EXPECT_EQ(o.decision, Decision::Deny) << c.cond;
    } else {
      EXPECT_TRUE(o.errored.empty()) << c.cond;
      EXPECT_EQ(o.decision, c.want == 1 ? Decision::Allow : Decision::Deny) << c.cond;
    }
  }
}

// Whole policy texts in place of single conditions. The ids come from position, so policy1 is the
// second policy in the text whatever its annotations say.
TEST(Language, ScopesAndEffects) {
  struct S {
    const char* text;
    Decision want;
    std::vector<std::string> errored;
  };
  // In the row with `unless { principal.level < 3 }` alice's 5 makes the test false, so the clause
  // holds and the permit stands; `unless { principal.level == 5 }` is true and switches the permit
  // off. An errored forbid leaves an Allow here together with the id policy1. The authorizer only
  // reports it, and turning such a result into a refusal is left to the engine. An empty text is a
  // valid set without policies and denies.
  const S cases[] = {
      {"permit(principal == User::\"alice\", action == Action::\"view\", resource == Doc::\"d1\");", Decision::Allow, {}},
      {"permit(principal == User::\"bob\", action, resource);", Decision::Deny, {}},
      {"permit(principal in Group::\"all\", action in [Action::\"edit\", Action::\"view\"], resource);",
       Decision::Allow, {}},
      {"permit(principal is User in Group::\"staff\", action in Action::\"view\", resource is Doc);", Decision::Allow, {}},
      {"permit(principal is Group, action, resource);", Decision::Deny, {}},
      // a satisfied forbid wins over any permit
      {"permit(principal, action, resource); forbid(principal, action, resource) when { principal.level == 5 };",
       Decision::Deny, {}},
      // an errored forbid is skipped and reported; the permit stands
      {"permit(principal, action, resource); forbid(principal, action, resource) when { principal.nope };",
       Decision::Allow, {"policy1"}},
      // unless, several conditions, all must hold
      {"permit(principal, action, resource) when { true } unless { principal.level < 3 } when { principal has dept };",
       Decision::Allow, {}},
      {"permit(principal, action, resource) when { true } unless { principal.level == 5 };", Decision::Deny, {}},
      // errors reported in policy order; annotations never change ids
      {"@id(\"x\") permit(principal, action, resource) when { 1 }; @a @b(\"c\") permit(principal, action, resource) "
       "when { principal.zz };",
       Decision::Deny, {"policy0", "policy1"}},
      {"// a comment with \"quotes\" and ((((\npermit(principal, action, resource); // trailing", Decision::Allow, {}},
      {"", Decision::Deny, {}},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.text);
    ASSERT_TRUE(o.parsed) << c.text << ": " << o.parse_error;
    EXPECT_EQ(o.decision, c.want) << c.text;
    // Order is part of the comparison: errors have to come in policy order.
    EXPECT_EQ(o.errored, c.errored) << c.text;
  }
}

TEST(Language, AbsentPrincipalIsOnlyItself) {
  // `ghost` is missing from the list, so it has no parents and belongs to no group. That is a
  // plain false, not an error.
  Outcome o = run("permit(principal in Group::\"all\", action, resource);", kEntities, "ghost");
  EXPECT_EQ(o.decision, Decision::Deny);
  // An entity is `in` itself even when it is not listed, and `has` on an unlisted entity is false.
  // Both halves therefore hold and the permit applies.
  o = run("permit(principal in User::\"ghost\", action, resource) when { !(principal has level) };", kEntities, "ghost");
  EXPECT_EQ(o.decision, Decision::Allow);
  EXPECT_TRUE(o.errored.empty());
}

// Covers both ways to get a hierarchy: the reader rejects a loop, while a set filled through put()
// can contain one.
TEST(Language, ParentCycles) {
  // The reader refuses a hierarchy that loops, however long the loop.
  const char* cyc = R"([{"uid":{"type":"G","id":"a"},"attrs":{},"parents":[{"type":"G","id":"b"}]},
                        {"uid":{"type":"G","id":"b"},"attrs":{},"parents":[{"type":"G","id":"c"}]},
                        {"uid":{"type":"G","id":"c"},"attrs":{},"parents":[{"type":"G","id":"a"}]}])";
  EXPECT_FALSE(read_entities(nlohmann::ordered_json::parse(cyc)));
  // A set built by hand may still loop: `in` ends all the same.
  Entities ents;
  // put() takes the entities as they are given, here with a and b as each other's parent.
  ents.put({"G", "a"}, Entity{{}, {{"G", "b"}}});
  ents.put({"G", "b"}, Entity{{}, {{"G", "a"}}});
  EXPECT_TRUE(ents.in({"G", "a"}, {"G", "b"}));
  // The walk goes from a to b and back to a without meeting c. It can only end because entities
  // already visited are not followed again.
  EXPECT_FALSE(ents.in({"G", "a"}, {"G", "c"}));
}

TEST(Language, ParseRefusals) {
  // Several rows sit next to an accepted form. 9223372036854775808 is refused alone but accepted
  // with a minus sign in front, as the lowest long. Four `!` are allowed and five are not. The
  // escape \* belongs to patterns and is refused in an ordinary string. An `if` after `||` has to
  // be put in parentheses.
  const char* bad[] = {
      "permit(principal, action, resource)",                       // no semicolon
      "allow(principal, action, resource);",                       // effect
      "permit(principal in [User::\"a\"], action, resource);",     // list in principal scope
      "permit(principal, action is Action, resource);",            // is in action scope
      "permit(principal, action == User::\"a\", resource);",       // non-action entity in action scope
      "permit(principal, action, resource) when { };",             // empty condition
      "permit(principal, action, resource) when { !!!!!true };",   // five unary operators
      "permit(principal, action, resource) when { 9223372036854775808 == 0 };",
      "permit(principal, action, resource) when { 1 < 2 < 3 };",
      "permit(principal, action, resource) when { principal has a.b };",
      "permit(principal, action, resource) when { principal.isEmpty() };",
      "permit(principal, action, resource) when { foo };",
      "permit(principal, action, resource) when { datetime(\"2024-01-01\") };",
      "permit(principal, action, resource) when { \"\\q\" };",
      "permit(principal, action, resource) when { \"a\\*\" == \"a\" };",
      "permit(principal, action, resource) when { {a: 1, a: 2} == {} };",
      "permit(principal, action, resource) when { [1].contains(1, 2) };",
      "permit(principal, action, resource) when { !-1 == 1 };",
      "permit(principal, action, resource) when { principal.if == 1 };",
      "permit(?principal, action, resource);",
      "@a(\"x\") @a(\"y\") permit(principal, action, resource);",
      "permit(principal, action, resource) when { \"open };",
      "permit(principal, action, resource) when { true || if true then true else false };",
  };
  // EXPECT lets the loop go on, so one run lists every text that was wrongly accepted.
  for (const char* t : bad) EXPECT_FALSE(parse_policy_set(t)) << t;
}

// One bad value is enough to refuse the list; no entity is dropped or read in part.
TEST(Language, EntityReaderRefusesWholeList) {
  // 1e3 is refused although it is a whole number, because the JSON library reads a number with an
  // exponent as floating point. 9223372036854775808 is one past the largest long. The last three
  // rows are fine in their attributes and fail on structure: a repeated uid, an empty type, and a
  // single object where a list is required.
  const char* bad[] = {
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":null}}])",
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":1.5}}])",
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":1e3}}])",
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":9223372036854775808}}])",
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":[1,null]}}])",
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":{"__extn":{"fn":"ip","arg":"300.1.1.1"}}}}])",
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":{"__extn":{"fn":"nope","arg":"1"}}}}])",
      R"([{"uid":{"type":"U","id":"a"}},{"uid":{"type":"U","id":"a"}}])",
      R"([{"uid":{"type":"","id":"a"}}])",
      R"({"uid":{"type":"U","id":"a"}})",
  };
  for (const char* t : bad) EXPECT_FALSE(read_entities(nlohmann::ordered_json::parse(t))) << t;
  // A bare {"type","id"} object is a record, not an entity.
  auto ok = read_entities(nlohmann::ordered_json::parse(
      R"([{"uid":{"__entity":{"type":"U","id":"a"}},"attrs":{"r":{"type":"U","id":"b"},"n":-9223372036854775808},"parents":[]}])"));
  // This list also shows the wrapped `__entity` form of a uid, and the lowest 64-bit number, being
  // accepted.
  ASSERT_TRUE(ok) << ok.error().message;
  const Entity* a = ok->find({"U", "a"});
  ASSERT_NE(a, nullptr);
  // Where a value is expected, a type and an id alone stay data. Only the `__entity` wrapper turns
  // them into a reference.
  EXPECT_TRUE(record_get(a->attrs, "r")->is_record());
}

TEST(Language, JsonForm) {
  // Packs several spellings into one policy to show how they are written out. `principal["x"]`
  // becomes the same step as `.x`, `-3` becomes a single value while `-(1)` stays a negation of 1,
  // and an action list with one entry is written as one entity. Three operands joined by `&&` nest
  // to the left.
  auto set = parse_policy_set(
      "@id(\"p\") permit(principal == U::\"a\", action in [Action::\"x\"], resource is R in G::\"g\") "
      "when { principal.grade_level >= 5 && principal[\"x\"] == -3 && -(1) == 0 } "
      "unless { resource has z || \"ab\" like \"a*\" || (if true then 1 else 2) };");
  ASSERT_TRUE(set) << set.error().message;
  auto j = policy_to_json(set->policies[0]);
  auto want = nlohmann::ordered_json::parse(R"({
    "effect":"permit",
    "principal":{"op":"==","entity":{"type":"U","id":"a"}},
    "action":{"op":"in","entity":{"type":"Action","id":"x"}},
    "resource":{"op":"is","entity_type":"R","in":{"entity":{"type":"G","id":"g"}}},
    "conditions":[
      {"kind":"when","body":{"&&":{"left":{"&&":{
        "left":{">=":{"left":{".":{"left":{"Var":"principal"},"attr":"grade_level"}},"right":{"Value":5}}},
        "right":{"==":{"left":{".":{"left":{"Var":"principal"},"attr":"x"}},"right":{"Value":-3}}}}},
        "right":{"==":{"left":{"neg":{"arg":{"Value":1}}},"right":{"Value":0}}}}}},
      {"kind":"unless","body":{"||":{"left":{"||":{
        "left":{"has":{"left":{"Var":"resource"},"attr":"z"}},
        "right":{"like":{"left":{"Value":"ab"},"pattern":[{"Literal":"a"},"Wildcard"]}}}},
        "right":{"if-then-else":{"if":{"Value":true},"then":{"Value":1},"else":{"Value":2}}}}}}],
    "annotations":{"id":"p"}
  })");
  // The ordered JSON type keeps its members in a sequence, so this equality is sensitive to member
  // order. The expected text has to list members in the order the converter writes them.
  EXPECT_EQ(j, want) << j.dump();
}

using test_support::on_small_stack;

// Joins `n` copies of `s`; zero gives an empty string. The tests use it to write nesting and
// chains far longer than could stand in the source.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Language, HostileNestingNeverCrashes) {
  constexpr int n = 100000;
  // The brackets balance in each text, so depth is what gets them refused, not a syntax error. The
  // last text has a lone quote in a comment. The guard's scan of the raw text does not recognise
  // comments and takes that quote as the start of a literal, which hides brackets from it. The
  // parser therefore needs a bound of its own.
  const std::string texts[] = {
      permit_when(repeat("(", n) + "true" + repeat(")", n)),
      permit_when(repeat("[", n) + repeat("]", n) + " == []"),
      permit_when(repeat("{a: ", n) + "1" + repeat("}", n) + " == {}"),
      permit_when(repeat("!", n) + "true"),
      permit_when(repeat("- ", n) + "1 == 1"),
      permit_when(repeat("if true then ", n) + "true" + repeat(" else false", n)),
      permit_when(repeat("ip(", n) + "\"1.2.3.4\"" + repeat(")", n)),
      "// \"\n" + permit_when(repeat("(", n) + "true" + repeat(")", n)),
  };
  for (const auto& t : texts) {
    // A parser that recursed once per level would run out of stack here long before 100,000, so
    // the bound has to take effect early. gtest's assertions return only from this lambda, and the
    // loop goes on with the next text.
    on_small_stack([&] {
      auto r = parse_policy_set(t);
      // Only the first 60 characters are printed, since the texts are hundreds of thousands of
      // characters long.
      EXPECT_FALSE(r) << t.substr(0, 60);
    });
  }
  // Within the limits the answer is right.
  on_small_stack([&] {
    // 90 brackets stay below the nesting bound of 100. The 150 further operands lengthen the chain
    // without making the brackets deeper.
    Outcome o = run(permit_when(repeat("(", 90) + "true" + repeat(")", 90) + repeat(" && true", 150)));
    EXPECT_TRUE(o.parsed) << o.parse_error;
    EXPECT_EQ(o.decision, Decision::Allow);
  });
}

// A run of `&&` or `||` of any length parses and decides as the left-nested
// pairs it stands for: lazily, each operand evaluated checked to be a bool.
TEST(Language, LongLogicalChainsDecideAsNestedPairs) {
  constexpr int n = 2000;  // far past any limit on the tree's height
  struct C {
    std::string cond;
    int want;  // 1 Allow, 0 Deny, -1 the policy errors
  };
  // The rows pair a long run with an operand that matters at its end. After 2000 times `true &&`,
  // the `false` settles the result and the 1 behind it is not evaluated, so there is no error.
  // With `1 && true` at the end the 1 is reached and is not a bool, so the policy errors. `true ||
  // principal.nope` stops at the first operand and the missing attribute is not read.
  const C cases[] = {
      {"principal.level == 5" + repeat(" && true", n) + " && principal.dept == \"eng\"", 1},
      {"principal.level == 5" + repeat(" && true", n) + " && principal.dept == \"x\"", 0},
      {repeat("false || ", n) + "principal.level == 5", 1},
      {repeat("false || ", n) + "false", 0},
      {repeat("true && ", n) + "false && 1", 0},  // stops before the non-bool
      {repeat("false || ", n) + "true || 1", 1},
      {repeat("true && ", n) + "1 && true", -1},  // a non-bool operand errors
      {repeat("false || ", n) + "\"x\"", -1},     // so does a non-bool last one
      {repeat("true && ", n) + "principal.nope", -1},
      {repeat("true || ", n) + "principal.nope", 1},
      {repeat("(true && false) || ", n) + "true", 1},
      {repeat("false || ", n) + "true && false", 0},  // && binds tighter
  };
  for (const auto& c : cases) {
    Outcome o = run(permit_when(c.cond));
    // The conditions run to thousands of characters and differ mainly at the end, so the last 30
    // serve as the label. Each condition in the table is longer than that.
    const std::string tail = c.cond.substr(c.cond.size() - 30);
    ASSERT_TRUE(o.parsed) << o.parse_error;
    if (c.want < 0) {
      EXPECT_EQ(o.errored, std::vector<std::string>{"policy0"}) << tail;
    } else {
      EXPECT_TRUE(o.errored.empty()) << tail;
      EXPECT_EQ(o.decision, c.want == 1 ? Decision::Allow : Decision::Deny) << tail;
    }
  }
}

// A 100,000-operand run is decided, and converted to its JSON form and
// scanned there for principal attribute reads, on a 1 MiB stack.
TEST(Language, HundredThousandOperandChainOnSmallStack) {
  constexpr int n = 100000;
  // The two attribute reads stand at opposite ends of the run, so the guard's scan finds both only
  // by covering its full length.
  const std::string text =
      permit_when("principal.level == 5" + repeat(" && true", n) + " && principal.dept == \"eng\"");
  on_small_stack([&] {
    // Created inside the lambda, so the parsed tree is also destroyed on the small stack. Its
    // destructor must not recurse once per operand either.
    auto set = parse_policy_set(text);
    ASSERT_TRUE(set) << set.error().message;
    auto ents = read_entities(nlohmann::ordered_json::parse(kEntities));
    ASSERT_TRUE(ents);
    Request req{{"User", "alice"}, {"Action", "view"}, {"Doc", "d1"}, {}};
    Response r = is_authorized(req, *set, *ents);
    EXPECT_EQ(r.decision, Decision::Allow);
    EXPECT_TRUE(r.errors.empty());
    // Both reads are found, in text order, across the whole run.
    auto reads = policy_guard::find_unresolvable_principal_attr_reads(*set);
    // One entry for each policy with reads, not one for each read, hence a single entry holding
    // both names.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].attrs, (std::vector<std::string>{"level", "dept"}));
  });
}

// alice's `self` attribute leads back to alice, so a member chain of any
// length has something to read.
const char* kSelfEntities = R"([
  {"uid":{"type":"User","id":"alice"},
   "attrs":{"level":5,"self":{"__entity":{"type":"User","id":"alice"}},"rec":{"x":1},
            "gone":{"__entity":{"type":"User","id":"nobody"}}},
   "parents":[]}
])";

// Runs of `+`/`-`, of `*` and of attribute steps, of any length, parse and
// decide as the left-nested pairs they stand for: operands left to right,
// each checked as it comes, overflow an error at the first step that
// overflows even when later steps would bring the result back in range.
TEST(Language, LongArithmeticAndMemberChainsDecideAsNestedPairs) {
  constexpr int n = 2000;  // far past any limit on the tree's height
  const std::string max = "9223372036854775807";
  struct C {
    std::string cond;
    int want;  // 1 Allow, 0 Deny, -1 the policy errors
  };
  // Overflow is judged step by step. With max the largest long, max - 1 + 1 is max again and the
  // next + 1 goes over, although - 5 would bring it back. 2 followed by 61 doublings is 2^62 and
  // fits; 62 doublings give 2^63 and error before the * 0 is reached. Adding alice's level of 5 to
  // itself 2000 times gives 5 + 10000 = 10005. `.gone` names an entity that is not listed, so the
  // reference itself can be read and the next step errors.
  const C cases[] = {
      {"0" + repeat(" + 1", n) + " == 2000", 1},
      {"0" + repeat(" + 2 - 1", n) + " == 2000", 1},
      {"0" + repeat(" - 1", n) + " == -2000", 1},
      {"10 - 2 - 3 == 5", 1},                // grouped to the left
      {"1 + 2 * 3 - 4 * 2 + 1 == 0", 1},     // `*` binds tighter
      {"1" + repeat(" * 1", n) + " * 3 == 3", 1},
      {"2" + repeat(" * 2", 61) + " > 0", 1},      // 2^62
      {"2" + repeat(" * 2", 62) + " * 0 == 0", -1},  // 2^63 overflows first
      {max + " - 1 + 1 + 1 - 5 > 0", -1},          // over at the third step
      {max + " - 1 + 1 - 5 > 0", 1},
      {"-9223372036854775807 - 1 == principal.level - 5 - " + max + " - 1", 1},
      {"0 - 9223372036854775807 - 2 + 5 > 0", -1},
      {"1" + repeat(" + 1", n) + " + \"x\" > 0", -1},
      {"1" + repeat(" + 1", n) + " + principal.nope > 0", -1},
      {"principal" + repeat(".self", n) + ".level == 5", 1},
      {"principal" + repeat("[\"self\"]", n) + ".level == 4", 0},
      {"principal" + repeat(".self[\"self\"]", n) + ".rec.x == 1", 1},
      {"principal" + repeat(".self", n) + ".nope == 1", -1},
      {"principal" + repeat(".self", n) + ".level.self == 1", -1},  // a long has none
      {"principal" + repeat(".self", n) + ".gone.level == 1", -1},  // no such entity
      {"principal.rec.nope.x == 1 || true", -1},
      {"principal" + repeat(".self", n) + ".level" + repeat(" + principal.self.level", n) + " == 10005", 1},
      {"principal" + repeat(".self", 3) + ".rec.contains(1).x", -1},  // a set has no attributes
  };
  for (const auto& c : cases) {
    // These chains need the entity list in which alice's `self` leads back to her; the default
    // list has no such attribute.
    Outcome o = run(permit_when(c.cond), kSelfEntities);
    // Some conditions are shorter than 40 characters, and without the minimum the unsigned
    // subtraction would wrap and substr() would throw.
    const std::string tail = c.cond.substr(c.cond.size() - std::min<std::size_t>(c.cond.size(), 40));
    ASSERT_TRUE(o.parsed) << o.parse_error << " " << tail;
    if (c.want < 0) {
      EXPECT_EQ(o.errored, std::vector<std::string>{"policy0"}) << tail;
    } else {
      EXPECT_TRUE(o.errored.empty()) << tail;
      EXPECT_EQ(o.decision, c.want == 1 ? Decision::Allow : Decision::Deny) << tail;
    }
  }
}

// The JSON form of a run is the left-nested pairs, each step carrying its
// own operator.
TEST(Language, ArithmeticAndMemberRunsWriteNestedPairs) {
  auto set = parse_policy_set(permit_when("1 - 2 + 3 * 4 * 5 == principal.a[\"b c\"].d"));
  ASSERT_TRUE(set) << set.error().message;
  auto j = policy_to_json(set->policies[0]);
  auto lit = [](int v) { return nlohmann::ordered_json{{"Value", v}}; };
  // Builds one binary node, with `left` placed ahead of `right`, because the comparison at the end
  // takes member order into account.
  auto pair = [](const char* op, nlohmann::ordered_json l, nlohmann::ordered_json r) {
    return nlohmann::ordered_json{{op, {{"left", std::move(l)}, {"right", std::move(r)}}}};
  };
  // One attribute step. Dotted and bracketed names share this form, so "b c" needs no special
  // case.
  auto get = [](nlohmann::ordered_json l, const char* a) {
    return nlohmann::ordered_json{{".", {{"left", std::move(l)}, {"attr", a}}}};
  };
  // `*` binds tighter, so the left side reads (1 - 2) + ((3 * 4) * 5). The `-` and the `+` belong
  // to one run and still have to keep their own operators in the output.
  auto want = pair("==", pair("+", pair("-", lit(1), lit(2)), pair("*", pair("*", lit(3), lit(4)), lit(5))),
                   get(get(get(nlohmann::ordered_json{{"Var", "principal"}}, "a"), "b c"), "d"));
  EXPECT_EQ(j["conditions"][0]["body"], want) << j["conditions"][0]["body"].dump();
}

// 100,000-term runs are decided, and converted to their JSON form and scanned
// there for principal attribute reads, on a 1 MiB stack.
TEST(Language, HundredThousandTermRunsOnSmallStack) {
  constexpr int n = 100000;
  struct C {
    std::string cond;
    std::vector<std::string> reads;
  };
  // The first run adds and subtracts 1 in turn, 50,000 times each, so the level stays at 5. In the
  // second the guard reports only `self`, the step taken directly on the principal; `level` is
  // read from the entity the chain has arrived at.
  const C cases[] = {
      {"principal.level" + repeat(" + 1 - 1", n / 2) + " == 5", {"level"}},
      {"principal.self" + repeat("[\"self\"]", n) + ".level == 5", {"self"}},
  };
  // Read once on the normal stack and shared by both cases; the policy work is what the small
  // stack is for.
  auto ents = read_entities(nlohmann::ordered_json::parse(kSelfEntities));
  ASSERT_TRUE(ents);
  for (const auto& c : cases) {
    const std::string text = permit_when(c.cond);
    on_small_stack([&] {
      auto set = parse_policy_set(text);
      ASSERT_TRUE(set) << set.error().message;
      Request req{{"User", "alice"}, {"Action", "view"}, {"Doc", "d1"}, {}};
      Response r = is_authorized(req, *set, *ents);
      EXPECT_EQ(r.decision, Decision::Allow);
      EXPECT_TRUE(r.errors.empty());
      auto reads = policy_guard::find_unresolvable_principal_attr_reads(*set);
      ASSERT_EQ(reads.size(), 1u);
      // A long chain on the principal yields one name, not one for each step.
      EXPECT_EQ(reads[0].attrs, c.reads);
    });
  }
}

// Layout and escapes as the reference engine reads them: a comment ends at a
// carriage return as at a line feed, every Unicode white-space character
// separates tokens, the scope may end in a comma, and only \* is a literal
// star in a pattern.
TEST(Language, LayoutAndPatternEscapes) {
  struct C {
    std::string text;
    int want;  // 1 Allow, 0 Deny, -1 refused by the parser
  };
  const std::string all = "permit(principal, action, resource);";
  const C cases[] = {
      {"permit(principal, action, resource) //\rwhen { false }\n;", 0},
      {"permit(principal, action, resource) //\r\nwhen { false }\r\n;", 0},
      {"forbid(principal, action, resource) // x\rwhen { false };\r" + all, 1},
      {"permit(principal, action, resource) // x\xE2\x80\xA8when { false }\n;", 1},  // U+2028 ends no comment
      {"permit(principal,\v\f\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"
       "action, resource);",
       1},
      {"permit(principal,\xE2\x80\x8B action, resource);", -1},  // zero-width space
      {"permit(principal,\xEF\xBB\xBF action, resource);", -1},  // byte-order mark
      {"permit(principal, action, resource,);", 1},
      {"permit(principal, action, resource , ) when { true };", 1},
      {"permit(principal, action, resource,,);", -1},
      {"permit(principal, action,);", -1},
      {permit_when(R"("axb" like "a\u{2a}b")"), 1},
      {permit_when(R"("axb" like "a\x2Ab")"), 1},
      {permit_when(R"("axb" like "a\*b")"), 0},
      {permit_when(R"("a*b" like "a\*b")"), 1},
      {all + " forbid(principal, action, resource) when { principal.dept like \"\\u{2a}\" };", 0},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(o.parsed) << c.text;
      // A refused text has no decision to compare.
      continue;
    }
    ASSERT_TRUE(o.parsed) << c.text << ": " << o.parse_error;
    EXPECT_EQ(o.decision, c.want == 1 ? Decision::Allow : Decision::Deny) << c.text;
  }
}

// A refusal at one of the engine's bounds says which bound it is.
TEST(Language, RefusalsAtABoundNameIt) {
  // Returns the word `parsed` on success, so a text that is accepted by mistake fails the
  // comparison with a readable value.
  auto parse_error = [](const std::string& text) {
    auto r = parse_policy_set(text);
    return r ? std::string("parsed") : r.error().message;
  };
  // 101 brackets are one more than the bound of 100 named in the message.
  EXPECT_EQ(parse_error(permit_when(repeat("(", 101) + "true" + repeat(")", 101))),
            "policy text nests brackets, `if`s and calls deeper than 100 levels (the parser's nesting bound)");
  // Each of the 60 rounds adds four negations and one bracket. 60 brackets pass the nesting bound,
  // but 240 stacked negations are more than 200 levels of tree, so the other bound is the one that
  // answers.
  EXPECT_EQ(parse_error(permit_when(repeat("!!!!(", 60) + "true" + repeat(")", 60))),
            "expression tree taller than 200 levels (the bound on expression height)");
  std::string deep = "1";
  // 64 arrays around the number 1 are the smallest nesting of this kind that is refused, since 63
  // are accepted.
  for (int i = 0; i < 64; ++i) deep = "[" + deep + "]";
  auto ents = read_entities(nlohmann::ordered_json::parse(
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":)" + deep + R"(},"parents":[]}])"));
  ASSERT_FALSE(ents);
  EXPECT_EQ(ents.error().message, "attribute \"x\" is nested deeper than 64 levels (the bound on attribute value nesting)");
  // The context goes through the same bound as entity attributes, and its message names the
  // top-level key, here `c`.
  auto ctx = read_context(nlohmann::ordered_json::parse(R"({"c":)" + deep + "}"));
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().message, "attribute \"c\" is nested deeper than 64 levels (the bound on attribute value nesting)");
}

// The `__expr` escape is refused wherever a value stands; an object of
// another shape using the name is a record.
TEST(Language, ExprEscapeRefused) {
  // The positions covered are an attribute, an element of a set, the uid, a parent and a tag.
  const char* refused[] = {
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":{"__expr":"1"}},"parents":[]}])",
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":[1,{"__expr":"principal"}]},"parents":[]}])",
      R"([{"uid":{"__expr":"U::\"a\""},"attrs":{},"parents":[]}])",
      R"([{"uid":{"type":"U","id":"a"},"attrs":{},"parents":[{"__expr":"G::\"g\""}]}])",
      R"([{"uid":{"type":"U","id":"a"},"attrs":{},"parents":[],"tags":{"t":{"__expr":"1"}}}])",
  };
  for (const char* t : refused) {
    auto r = read_entities(nlohmann::ordered_json::parse(t));
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().message.find("`__expr` escape"), std::string::npos) << r.error().message;
  }
  // The escape is an object whose single member `__expr` holds a string. A number as its value, a
  // second member beside it, or an attribute that merely has the name all stay ordinary data.
  auto ok = read_entities(nlohmann::ordered_json::parse(
      R"([{"uid":{"type":"U","id":"a"},"attrs":{"x":{"__expr":1},"y":{"__expr":"1","z":2},"__expr":"1"},"parents":[]}])"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(record_get(ok->find({"U", "a"})->attrs, "x")->is_record());
  // A context has to be a record at the top. An entity reference, an extension value and a list
  // are turned down there, as is the escape at the top or further in.
  for (const char* c : {R"({"a":{"__expr":"1"}})", R"({"__expr":"1"})", R"({"__entity":{"type":"U","id":"a"}})",
                        R"({"__extn":{"fn":"ip","arg":"1.2.3.4"}})", "[]"})
    EXPECT_FALSE(read_context(nlohmann::ordered_json::parse(c))) << c;
  EXPECT_TRUE(read_context(nlohmann::ordered_json::parse(R"({"__expr":1})")));
}

// Sets keep their first-occurrence order without duplicates however large,
// and compare as sets; records compare member by member.
TEST(Language, LargeSetsAndRecords) {
  // Evaluates the condition body itself, without the authorizer. A permit would error on anything
  // but a bool, while here sets and decimals can be looked at directly. The entity set is empty,
  // since these expressions read no entities.
  auto eval_text = [](const std::string& text) {
    auto set = parse_policy_set(permit_when(text));
    EXPECT_TRUE(set) << (set ? "" : set.error().message);
    Request req{{"User", "alice"}, {"Action", "view"}, {"Doc", "d1"}, {}};
    return evaluate(*set->policies[0].conditions[0].body, req, Entities{});
  };
  // Of the nine elements three are repeats: the second 3, [2, 1] which equals [1, 2], and the
  // second {a: 1}. decimal("1.50") and decimal("1.5") are equal too, which leaves six: 3, [1, 2],
  // 1, 2, {a: 1} and 1.5.
  auto r = eval_text("[3, [1, 2], 1, 3, [2, 1], 2, {a: 1}, {a: 1}, decimal(\"1.50\"), decimal(\"1.5\")]");
  ASSERT_TRUE(r);
  const Set& s = std::get<SetBox>(r->v).items;
  ASSERT_EQ(s.size(), 6u);
  EXPECT_TRUE(value_equal(s[0], Value{std::int64_t{3}}));
  EXPECT_TRUE(s[1].is_set());
  EXPECT_TRUE(value_equal(s[2], Value{std::int64_t{1}}));
  EXPECT_TRUE(value_equal(s[3], Value{std::int64_t{2}}));
  EXPECT_TRUE(s[4].is_record() && s[5].is_decimal());

  std::string up, down, half;
  // `up` counts from 0 to 1999 and `down` lists the same numbers in reverse. `half` holds 1000
  // small sets, one for each even number, such as [4, "x"].
  for (int i = 0; i < 2000; ++i) {
    up += (i ? ", " : "") + std::to_string(i);
    down += (i ? ", " : "") + std::to_string(1999 - i);
    if (i % 2 == 0) half += (i ? ", " : "") + std::string("[") + std::to_string(i) + ", \"x\"]";
  }
  struct C {
    std::string cond;
    bool want;
  };
  // `down` with 7 added twice is still the same set, while a 2000 adds a new element. ["x", 2] is
  // found in `half` because the inner sets compare without order as well. In the last row `up` and
  // `down` are equal, so the outer set shrinks to one element and matches the set on the right.
  const C cases[] = {
      {"[" + up + "] == [" + down + ", 7, 7]", true},
      {"[" + up + "] == [" + down + ", 2000]", false},
      {"[" + up + "].containsAll([" + down + "])", true},
      {"[" + up + "].containsAll([" + down + ", -1])", false},
      {"[" + up + "].containsAny([-1, -2, 1999])", true},
      {"[" + up + "].containsAny([-1, \"1\", [1]])", false},
      {"[" + half + "].contains([1998, \"x\"])", true},
      {"[" + half + "].containsAll([[\"x\", 2], [0, \"x\"]])", true},
      {"[[" + up + "], [" + down + "]] == [[" + down + "]]", true},
  };
  for (const auto& c : cases) {
    auto v = eval_text(c.cond);
    ASSERT_TRUE(v) << v.error().message();
    // Shows both ends of the condition, as the middle is a long list of numbers.
    EXPECT_EQ(std::get<bool>(v->v), c.want) << c.cond.substr(0, 40) << " ... " << c.cond.substr(c.cond.size() - 40);
  }
}

// The indexed evaluation gives the plain form's response (decision,
// determining and errored ids in order) for every request, over scopes of
// every kind and a hierarchy with a cycle and absent parents.
TEST(Language, IndexedEvaluationMatchesThePlainForm) {
  const std::vector<std::string> principals = {"User::\"a\"", "User::\"b\"", "Group::\"g\"", "Group::\"h\"", "User::\"x\""};
  const std::vector<std::string> actions = {"Action::\"view\"", "Action::\"edit\"", "Action::\"all\""};
  const std::vector<std::string> resources = {"Doc::\"d\"", "Doc::\"e\"", "Folder::\"f\"", "Folder::\"none\""};
  // A fixed seed, so a failing round comes up again when the same build is run again.
  std::uint32_t seed = 7;
  auto next = [&](std::size_t n) {
    // A linear congruential step; unsigned arithmetic wraps by definition. The low bits of such a
    // generator repeat after short periods, so the lowest eight are dropped before the remainder
    // is taken.
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::size_t>((seed >> 8) % n);
  };
  auto scope = [&](const char* var, const std::vector<std::string>& uids, bool action) -> std::string {
    const std::string u = uids[next(uids.size())];
    // Actions draw from cases 0 to 3 and get a list in case 3, because the parser refuses `is` in
    // an action scope. Principals and resources draw from all six.
    switch (next(action ? 4 : 6)) {
      case 0: return var;
      case 1: return std::string(var) + " == " + u;
      case 2: return std::string(var) + " in " + u;
      case 3:
        if (action) return std::string(var) + " in [" + u + ", " + uids[next(uids.size())] + "]";
        // Cuts the type off the front of the uid text: `User::"a"` gives `User`.
        return std::string(var) + " is " + u.substr(0, u.find(':'));
      case 4: return std::string(var) + " is " + u.substr(0, u.find(':')) + " in " + uids[next(uids.size())];
      // A type no entity or request has, so this scope matches nothing and an index by type meets
      // a key it has no request for.
      default: return std::string(var) + " is Nope";
    }
  };
  auto ents = read_entities(nlohmann::ordered_json::parse(R"([
    {"uid":{"type":"User","id":"a"},"attrs":{"n":1},"parents":[{"type":"Group","id":"g"}]},
    {"uid":{"type":"User","id":"b"},"attrs":{},"parents":[{"type":"Group","id":"h"},{"type":"Group","id":"gone"}]},
    {"uid":{"type":"Group","id":"g"},"attrs":{},"parents":[{"type":"Group","id":"h"}]},
    {"uid":{"type":"Action","id":"view"},"attrs":{},"parents":[{"type":"Action","id":"all"}]},
    {"uid":{"type":"Action","id":"edit"},"attrs":{},"parents":[{"type":"Action","id":"all"}]},
    {"uid":{"type":"Doc","id":"d"},"attrs":{},"parents":[{"type":"Folder","id":"f"}]},
    {"uid":{"type":"Doc","id":"e"},"attrs":{},"parents":[{"type":"Folder","id":"none"}]}
  ])"));
  ASSERT_TRUE(ents) << ents.error().message;
  auto uid_of = [](const std::string& text) {
    const auto colon = text.find("::");
    // For `User::"a"` the colon is at 4. The id starts at 7, past the two colons and the opening
    // quote, and its length is 9 - 4 - 4 = 1, leaving out the closing quote.
    return EntityUid{text.substr(0, colon), text.substr(colon + 3, text.size() - colon - 4)};
  };
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (int i = 0; i < 60; ++i) {
      text += next(3) == 0 ? "forbid(" : "permit(";
      text += scope("principal", principals, false) + ", " + scope("action", actions, true) + ", " +
              scope("resource", resources, false) + ")";
      // The conditions are there to produce errors as well as results. `principal.n` exists for
      // User `a` alone, so for the other principals that clause errors; `context.k` errors for
      // each request because the context is empty; `unless { false }` holds at all times.
      const char* conds[] = {"", " when { principal.n == 1 }", " when { context.k }", " unless { false }"};
      text += conds[next(4)];
      text += ";\n";
    }
    auto set = parse_policy_set(text);
    ASSERT_TRUE(set) << set.error().message << "\n" << text;
    // Built from a second parse of the same text, so the plain form keeps a set of its own to work
    // on.
    const Authorizer indexed(*parse_policy_set(text));
    for (const auto& p : principals)
      for (const auto& a : actions)
        for (const auto& r : resources) {
          // 5 principals, 3 actions and 4 resources give 60 requests for each of the 40 policy
          // sets.
          Request req{uid_of(p), uid_of(a), uid_of(r), {}};
          Response want = is_authorized(req, *set, *ents);
          Response got = indexed.is_authorized(req, *ents);
          EXPECT_EQ(got.decision, want.decision) << p << a << r;
          EXPECT_EQ(got.determining, want.determining) << p << a << r;
          // Has to stop on a mismatch, since the loop below indexes both lists by the length of
          // one.
          ASSERT_EQ(got.errors.size(), want.errors.size()) << p << a << r;
          for (std::size_t i = 0; i < got.errors.size(); ++i) EXPECT_EQ(got.errors[i].policy_id, want.errors[i].policy_id);
        }
  }
}

// The JSON form of a 100,000-operand run is 100,000 objects deep: built,
// written and compared on a 1 MiB stack by the consumers that keep their
// own stack (the library's dump, copy and == would overflow it).
TEST(Language, DeepJsonFormWrittenAndComparedWithoutRecursion) {
  constexpr int n = 100000;
  const std::string text = permit_when("principal.level == 5" + repeat(" && true", n));
  on_small_stack([&] {
    auto set = parse_policy_set(text);
    ASSERT_TRUE(set) << set.error().message;
    const nlohmann::ordered_json a = policy_to_json(set->policies[0]);
    // Converted a second time instead of copied, because the library's copy recurses once per
    // level.
    const nlohmann::ordered_json b = policy_to_json(set->policies[0]);
    EXPECT_TRUE(json_equal(a, b));
    const std::string written = write_json(a);
    EXPECT_TRUE(written.starts_with(R"({"effect":"permit","principal":{"op":"All"},)"));
    // 90 is the length of what comes before the conditions: 19 characters for the effect, then 25,
    // 22 and 24 for the three open scopes. The repeated part shows that all the operators nest on
    // the left side.
    EXPECT_EQ(written.find(R"("conditions":[{"kind":"when","body":)" + repeat(R"({"&&":{"left":)", n)), 90u);
    EXPECT_TRUE(written.ends_with(R"("right":{"Value":true}}}}]})"));
    // The same number of operands, differing only in the last one, so the two forms have the same
    // shape and the comparison has to look at the values.
    auto other = parse_policy_set(permit_when("principal.level == 5" + repeat(" && true", n - 1) + " && false"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(json_equal(a, policy_to_json(other->policies[0])));
  });
  // A long run followed by further members of the same object: each form is
  // built by moves only (a copy of 20,000 levels overflows the small stack),
  // and the guard's scan of it finds the read.
  constexpr int m = 20000;
  const std::string run = "principal.level == 5" + repeat(" && true", m);
  // Puts the run in front of a sibling member in each kind of node that has one: `if`, `has`, `is
  // ... in`, a record and a call. The policies are parsed and converted but not evaluated, so it
  // does not matter that a bool has no attributes or that `ip` takes no such arguments.
  const std::string shapes[] = {
      "if " + run + " then 1 else 2", "(" + run + ") has x", "(" + run + ") is User in User::\"a\"",
      "{a: " + run + ", b: 1}",       "ip(" + run + ", 1)",
  };
  for (const auto& shape : shapes) {
    on_small_stack([&] {
      auto set = parse_policy_set(permit_when(shape));
      ASSERT_TRUE(set) << set.error().message;
      const std::string written = write_json(policy_to_json(set->policies[0]));
      // Each `&&` writes well over ten characters, so a result above 200,000 shows that the run
      // was written out and not cut short.
      EXPECT_GT(written.size(), 10u * m) << shape.substr(0, 30);
      auto reads = policy_guard::find_unresolvable_principal_attr_reads(*set);
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_EQ(reads[0].attrs, std::vector<std::string>{"level"});
    });
  }
  // Small forms: members in any order, numbers by value.
  using J = nlohmann::ordered_json;
  // Unlike the ordered library type's own ==, this comparison pays no attention to the order of
  // object members. Array order still counts, and a member that is null is different from one that
  // is absent.
  EXPECT_TRUE(json_equal(J::parse(R"({"a":1,"b":[true,"x"]})"), J::parse(R"({"b":[true,"x"],"a":1})")));
  EXPECT_FALSE(json_equal(J::parse(R"({"a":1,"b":[true,"x"]})"), J::parse(R"({"a":1,"b":["x",true]})")));
  EXPECT_FALSE(json_equal(J::parse(R"({"a":1})"), J::parse(R"({"a":1,"b":null})")));
  // Characters outside ASCII are written as they are, while control characters are escaped. Empty
  // containers keep their form.
  EXPECT_EQ(write_json(J::parse(R"({"k":"\u00e7\n","a":[1,-2,{}],"e":[]})")), R"({"k":"ç\n","a":[1,-2,{}],"e":[]})");
}

}  // namespace
}  // namespace vesk_cedar
