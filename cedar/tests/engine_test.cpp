// The engine through the real parser and a real memory store, on a real
// io_context.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cedar/engine.hpp"
#include "common/log.hpp"
#include "small_stack.hpp"

namespace vesk_cedar {
namespace {

namespace asio = boost::asio;
using vesk_auth::policy::PolicyError;
using Kind = PolicyError::Kind;

// Spawns the coroutine on the io_context, drives the context on the calling thread until no work
// is left, and hands back the coroutine's result. An exception thrown inside the coroutine is
// rethrown by get(), so it fails the calling test.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  // A context whose run() ended for lack of work stays stopped, and a further run() would return
  // at once. The fixture sends many coroutines through one context, so it is restarted before
  // each.
  io.restart();
  io.run();
  return fut.get();
}

// Scoped to one action and one class, and its condition reads `grade_level`. A principal with 7
// passes, one with 1 fails the test, and one without the attribute makes the condition an error
// instead of false.
const char* kGradePolicy =
    "permit(principal, action == Action::\"register_agent\", resource == AgentClass::\"gold\") "
    "when { principal.grade_level >= 5 };";

// gtest builds a new fixture for each test, so changes a test makes to the store do not reach the
// next one. All engines of one test share this store.
struct Fixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<MemoryEntityStore> store = std::make_shared<MemoryEntityStore>();

  void SetUp() override {
    // Each field is set to something a Deny does not carry, so a field that was not copied, or
    // that leaks into a Deny, shows up.
    AgentClassEntity gold;
    gold.trust_level = vesk_trust::TrustLevel::PolicyBound;
    gold.scope_ceiling_json = R"({"require_intent_capture":false,"b":[1]})";
    gold.require_ciba = true;
    gold.ciba_actions = {"pay", "send"};
    gold.max_calls = 7;
    run(io, store->insert_agent_class("gold", gold));
    AgentClassEntity broken;
    // Not complete JSON. The class is still stored, and the bad text is reported when a decision
    // needs the ceiling.
    broken.scope_ceiling_json = "{";
    run(io, store->insert_agent_class("broken", broken));
    // Each user drives one path: `amy` passes the grade test, `low` fails it, and `nograde` makes
    // it an error. `nullish` and `fraction` hold a passing grade of 7, so a refusal for them can
    // only come from `x`.
    std::unordered_map<std::string, PrincipalRecord> users;
    users["amy"] = {{"grade_level", 7}};
    users["low"] = {{"grade_level", 1}};
    users["nograde"] = {{"dept", "x"}};
    users["nullish"] = {{"grade_level", 7}, {"x", nullptr}};
    users["fraction"] = {{"grade_level", 7}, {"x", 1.5}};
    run(io, store->replace_principals(users));
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A text that fails to
  // load is reported here with its message.
  std::shared_ptr<CedarPolicyEngine> engine(const std::string& text) {
    auto e = CedarPolicyEngine::create(text, store);
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    return e ? *e : nullptr;
  }
  // The coroutine works on `e` by reference, which holds because run() returns only after the
  // coroutine has finished.
  std::expected<vesk_trust::PolicyDecision, PolicyError> eval(CedarPolicyEngine& e, std::string cls, std::string user) {
    return run(io, e.evaluate(std::move(cls), std::move(user)));
  }
};

TEST_F(Fixture, PermitCopiesTheClassAndDenyIsEphemeral) {
  auto e = engine(kGradePolicy);
  auto d = eval(*e, "gold", "amy");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->result, vesk_trust::PolicyResult::Permit);
  EXPECT_EQ(d->trust_level, vesk_trust::TrustLevel::PolicyBound);
  // Compared as text, so member order counts as well: `require_intent_capture` stays ahead of `b`,
  // as it was stored, and is not sorted behind it.
  EXPECT_EQ(d->scope_ceiling.dump(), R"({"require_intent_capture":false,"b":[1]})");
  EXPECT_TRUE(d->require_ciba);
  EXPECT_EQ(d->ciba_actions, (std::vector<std::string>{"pay", "send"}));
  EXPECT_EQ(d->max_calls, 7u);

  // 1 >= 5 is false, so no permit applies. That is an ordinary answer with the result Deny, not an
  // error.
  auto deny = eval(*e, "gold", "low");
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->result, vesk_trust::PolicyResult::Deny);
  EXPECT_EQ(deny->trust_level, vesk_trust::TrustLevel::Ephemeral);
  EXPECT_EQ(deny->scope_ceiling.dump(), "{}");
  EXPECT_FALSE(deny->require_ciba);
  EXPECT_TRUE(deny->ciba_actions.empty());
  EXPECT_FALSE(deny->max_calls);
  // Two evaluations have run by now and the epoch is still 0: deciding does not advance it.
  EXPECT_EQ(run(io, e->current_epoch()), 0u);
}

TEST_F(Fixture, Refusals) {
  // The second permit lets `broken` reach a Permit, the decision that carries the class's ceiling.
  // Without it the class would match no permit at all.
  auto e = engine(kGradePolicy + std::string(" permit(principal, action, resource == AgentClass::\"broken\");"));
  struct C {
    const char* cls;
    const char* user;
    const char* message;
  };
  // With both names empty the principal is the one reported, so it is checked ahead of the
  // resource. `GOLD` shows that class names are matched by case, and `ghost` is refused because
  // the policy reads a principal attribute.
  const C cases[] = {
      {"", "", "invalid principal"},
      {"", "amy", "invalid resource"},
      {"GOLD", "amy", "entity lookup failed: GOLD"},
      {"gold", "ghost", "principal not found: ghost"},
      {"broken", "amy", "invalid scope ceiling"},
  };
  for (const auto& c : cases) {
    auto r = eval(*e, c.cls, c.user);
    ASSERT_FALSE(r) << c.cls << "/" << c.user;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The semicolon is missing. The caller gets a general message, without the parser's own text.
  EXPECT_EQ(CedarPolicyEngine::create("permit(principal, action, resource)", store).error().message(),
            "internal policy error");
  // 33 levels is one past the limit of 32. The brackets are no valid policy either, so the kind
  // shows that the depth check answers before the parser does.
  EXPECT_EQ(CedarPolicyEngine::create(std::string(33, '[') + std::string(33, ']'), store).error().kind,
            Kind::PolicySourceTooComplex);
}

// The same absent user gets two answers: a Permit where no rule reads principal attributes, and a
// refusal where one does.
TEST_F(Fixture, UnknownUserWithoutAttributeRulesIsEvaluatedWithoutEntities) {
  brelk::log::Capture cap;
  auto e = engine("permit(principal, action == Action::\"register_agent\", resource == AgentClass::\"gold\");");
  auto d = eval(*e, "gold", "ghost");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->result, vesk_trust::PolicyResult::Permit);
  EXPECT_TRUE(cap.find("REFUSED: the policy set in force tests principal attributes and the entity store knows no "
                       "such principal. Failing closed — an absent principal must never read as one whose attribute "
                       "test passed.").empty());

  auto strict = engine(kGradePolicy);
  ASSERT_FALSE(eval(*strict, "gold", "ghost"));
  // The capture spans the building of both engines and both evaluations, so the test looks at the
  // last event, not at the count.
  auto ev = cap.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().get("event"), "policy.evaluate.principal_not_found");
  EXPECT_EQ(ev.back().get("user"), "ghost");
}

// Null and 1.5 have no counterpart among the engine's values. The whole evaluation is refused,
// although the policy reads only `grade_level` and would have been satisfied.
TEST_F(Fixture, UnrepresentableAttributesRefuse) {
  auto e = engine(kGradePolicy);
  for (const char* user : {"nullish", "fraction"}) {
    // Opened after the engine is built, so the count of one below covers this evaluation alone.
    brelk::log::Capture cap;
    auto r = eval(*e, "gold", user);
    ASSERT_FALSE(r) << user;
    EXPECT_EQ(r.error().kind, Kind::InvalidPrincipalAttributes);
    EXPECT_TRUE(r.error().message().starts_with("invalid principal attributes: attribute \"x\""));
    auto ev = cap.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].get("event"), "policy.evaluate.principal_attrs_invalid");
    // The log carries the bare detail in `text`, while message() puts the words `invalid principal
    // attributes: ` in front of it.
    EXPECT_EQ(ev[0].get("error"), r.error().text);
  }
}

// A value `levels` arrays deep around `inner`, built by moves only.
vesk_json::Value nested(int levels, vesk_json::Value inner) {
  // Each pass wraps the value once more, so two levels around 1 give [[1]], and zero levels return
  // `inner` as it came.
  for (int i = 0; i < levels; ++i) {
    vesk_json::Value outer = vesk_json::Value::array();
    outer.push_back(std::move(inner));
    inner = std::move(outer);
  }
  return inner;
}

// A principal attribute nested 100,000 deep goes into the store and is
// refused at evaluation, on a 1 MiB stack, with the text that names the
// bound; one at the bound is read, and the `__expr` escape is refused too.
TEST_F(Fixture, DeepOrEscapedPrincipalAttributesRefuseWithoutCrash) {
  test_support::on_small_stack([&] {
    std::unordered_map<std::string, PrincipalRecord> users;
    // Moved in: an initializer list would copy the value, recursively.
    users["deep"]["grade_level"] = 7;
    users["deep"].emplace("x", nested(100000, 1));
    // 63 arrays around a number are accepted and 64 are not: the innermost value takes up a level
    // of its own.
    users["edge"] = {{"grade_level", 7}, {"x", nested(63, 1)}};
    users["over"] = {{"grade_level", 7}, {"x", nested(64, 1)}};
    // 62 arrays plus the two objects of the entity escape make 64 nested containers in the raw
    // JSON.
    users["entity"] = {{"grade_level", 7},
                       {"x", nested(62, vesk_json::Value{{"__entity", {{"type", "Vesk::User"}, {"id", "entity"}}}})}};
    // The escape sits one object down, so the check has to look inside nested values, not only at
    // the attribute itself.
    users["escape"] = {{"grade_level", 7}, {"x", {{"a", {{"__expr", "principal"}}}}}};
    run(io, store->replace_principals(std::move(users)));
    auto e = engine(kGradePolicy);
    for (const char* user : {"deep", "over"}) {
      auto r = eval(*e, "gold", user);
      ASSERT_FALSE(r) << user;
      EXPECT_EQ(r.error().kind, Kind::InvalidPrincipalAttributes);
      // Both users get the same text: it names the attribute and the bound, not the depth that was
      // found.
      EXPECT_EQ(r.error().text, "attribute \"x\" is nested deeper than 64 levels (the bound on attribute value nesting)");
    }
    auto edge = eval(*e, "gold", "edge");
    ASSERT_TRUE(edge) << edge.error().message();
    EXPECT_EQ(edge->result, vesk_trust::PolicyResult::Permit);
    // The store keeps all the entity reader looks at: an entity escape at
    // the last level allowed is still an entity.
    auto stored = run(io, store->get_principal("entity"));
    // Two things are tested: that the lookup succeeded, and that it found a record.
    ASSERT_TRUE(stored && *stored);
    auto read = read_entity({"Vesk::User", "entity"}, **stored);
    ASSERT_TRUE(read) << read.error().message;
    const Value* x = record_get(read->find({"Vesk::User", "entity"})->attrs, "x");
    // Steps through the same 62 arrays that nested() put around the entity.
    for (int i = 0; i < 62; ++i) x = &std::get<SetBox>(x->v).items.at(0);
    EXPECT_TRUE(x->is_entity());
    auto esc = eval(*e, "gold", "escape");
    ASSERT_FALSE(esc);
    EXPECT_EQ(esc.error().kind, Kind::InvalidPrincipalAttributes);
    EXPECT_NE(esc.error().text.find("`__expr` escape"), std::string::npos) << esc.error().text;
  });
}

// A class's scope ceiling nested 100,000 deep is refused as an invalid
// ceiling, on a 1 MiB stack, like one past the shared reader's bound of 128
// levels, and like one of 127 levels, which this reader takes but the mint
// policy carrying it one level down would not pass; 126 levels is a Permit
// carrying the ceiling.
TEST_F(Fixture, DeeplyNestedScopeCeilingsAreRefused) {
  test_support::on_small_stack([&] {
    auto ceiling = [](std::size_t levels) {
      std::string text;
      // Even levels open an object and odd ones an array, so three levels give {"a":[{"a":1}]}.
      // The outermost is an object for any count above zero.
      for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "{\"a\":" : "[";
      text += "1";
      // Closes in reverse order. The decrement sits in the condition, so the unsigned index stops
      // after 0 without a further pass.
      for (std::size_t i = levels; i-- > 0;) text += i % 2 == 0 ? "}" : "]";
      return text;
    };
    for (const auto& [name, levels] :
         {std::pair<const char*, std::size_t>{"deep", 100000}, {"over", 128}, {"unsendable", 127}, {"edge", 126}}) {
      AgentClassEntity c;
      c.scope_ceiling_json = ceiling(levels);
      run(io, store->insert_agent_class(name, c));
    }
    // An open permit that reads no attributes, so the ceiling is the only thing that can turn
    // these evaluations down.
    auto e = engine("permit(principal, action, resource);");
    for (const char* cls : {"deep", "over", "unsendable"}) {
      auto r = eval(*e, cls, "amy");
      ASSERT_FALSE(r) << cls;
      EXPECT_EQ(r.error().kind, Kind::InvalidScopeCeiling) << cls;
      EXPECT_EQ(r.error().message(), "invalid scope ceiling");
    }
    auto edge = eval(*e, "edge", "amy");
    ASSERT_TRUE(edge) << edge.error().message();
    EXPECT_EQ(edge->result, vesk_trust::PolicyResult::Permit);
    EXPECT_TRUE(edge->scope_ceiling.is_object());
  });
}

TEST_F(Fixture, ErroredPermitIsLoggedErroredForbidRefusesEvenADeny) {
  auto e = engine(kGradePolicy);
  {
    brelk::log::Capture cap;
    // `nograde` lacks the attribute, so the one permit errors and is left out. With no permit
    // standing the answer is Deny, plus one warning.
    auto d = eval(*e, "gold", "nograde");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->result, vesk_trust::PolicyResult::Deny);
    auto ev = cap.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, brelk::log::Level::Warn);
    EXPECT_EQ(ev[0].get("event"), "policy.evaluate.policy_errored");
    EXPECT_EQ(ev[0].get("count"), "1");
    EXPECT_EQ(ev[0].get("decision"), "Deny");
  }
  // The adjacent literals join into one text with two forbids, policy0 and policy1. Both read an
  // attribute `nograde` does not have, so both error.
  auto f = engine("forbid(principal, action, resource) when { principal.grade_level < 3 };"
                  "forbid(principal, action, resource) when { principal.clearance == 0 };");
  brelk::log::Capture cap;
  auto r = eval(*f, "gold", "nograde");
  // With no permit in the set the outcome would be Deny in any case. It is refused all the same,
  // since a forbid that could not be evaluated leaves the decision unsettled.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "policy evaluation skipped a forbid, decision refused: policy0,policy1");
  auto ev = cap.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].get("event"), "policy.evaluate.policy_errored");
  EXPECT_EQ(ev[0].get("count"), "2");
  EXPECT_EQ(ev[1].level, brelk::log::Level::Error);
  EXPECT_EQ(ev[1].get("event"), "policy.evaluate.forbid_skipped");
  // The decision logged is the one the remaining policies gave, although the caller receives an
  // error in its place.
  EXPECT_EQ(ev[1].get("decision"), "Deny");
  EXPECT_EQ(ev[1].get("policies"), "policy0,policy1");
}

TEST_F(Fixture, OneDirectiveStreamForTwoRacingSubscribers) {
  auto e = engine(kGradePolicy);
  // Both coroutines are spawned before the context runs, so they are pending together. The run()
  // helper would finish the first before starting the second.
  auto a = asio::co_spawn(io, e->subscribe_directives(), asio::use_future);
  auto b = asio::co_spawn(io, e->subscribe_directives(), asio::use_future);
  io.restart();
  io.run();
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_NE(ra.has_value(), rb.has_value());
  // Either side may win, so the loser is picked by result and not by spawn order.
  auto& err = ra ? rb : ra;
  EXPECT_EQ(err.error().message(), "directive stream already subscribed");
  auto stream = ra ? *ra : *rb;
  ASSERT_TRUE(stream);
  // No directive has been published, so polling comes back empty without waiting.
  EXPECT_FALSE(stream->try_receive());
  // The stream ends with the engine.
  e.reset();
  // receive() finishes with an empty value once the engine is gone. A stream left open would keep
  // its reader waiting.
  EXPECT_EQ(run(io, stream->receive()), std::nullopt);
}

}  // namespace
}  // namespace vesk_cedar
