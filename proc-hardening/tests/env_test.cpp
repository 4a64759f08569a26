/*
 * Checks how strictly read environment booleans decide whether hardening is enforced, and how a
 * failed check is then reported. Each environment test makes its changes through an EnvGuard
 * before calling the library, which reads the variables afresh on each call, so a variable must be
 * set before the call it should affect. Expected refusals are built by two local helpers and
 * compared as whole strings, so a change of wording in the library shows up here.
 */
#include "proc_hardening/env.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fixtures.hpp"

namespace vph = vesk_proc_hardening;

namespace {

// `quoted` brings its own quotation marks, because the refusal prints the value in quoted form:
// passing "\"ture\"" yields NAME="ture" followed by the explanation.
std::string bool_refusal(const std::string& name, const std::string& quoted) {
  return name + "=" + quoted +
         " is not a recognized boolean. Accepted: 1/true/yes/on or 0/false/no/off "
         "(case-insensitive). Refusing to guess — a typo here would silently flip a security gate.";
}

std::string production_refusal(const std::string& name) {
  return name +
         " is set while VESK_PRODUCTION_MODE=1 — refusing to start. Dev/test escape hatches are "
         "not available in production; unset it or unset VESK_PRODUCTION_MODE.";
}

TEST(StrictBool, ReadsTheEnvironment) {
  test::EnvGuard env;
  // A misspelt value has to be an error rather than false, and hardening_enforced() has to hand on
  // that same error instead of falling back to a default.
  env.set("VESK_ALLOW_UNHARDENED_DEV", "ture");
  auto r = brelk::env::read_strict_bool("VESK_ALLOW_UNHARDENED_DEV");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), bool_refusal("VESK_ALLOW_UNHARDENED_DEV", "\"ture\""));
  auto h = vph::hardening_enforced();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), r.error().message());

  // Neither byte can occur in UTF-8. Such a value gets a message of its own that leaves the value
  // out, while an unset variable is simply false and no error.
  env.set("VESK_T", "\xff\xfe");
  EXPECT_EQ(brelk::env::read_strict_bool("VESK_T").error().message(), "VESK_T is set to a non-UTF-8 value");
  env.unset("VESK_T");
  EXPECT_EQ(brelk::env::read_strict_bool("VESK_T"), false);
}

TEST(ProductionMode, OptOutsAndEscapeHatches) {
  struct Case {
    std::optional<std::string> opt_out;
    std::optional<std::string> production;
    std::optional<bool> enforced;  // nullopt: refused with `refusal`
    std::string refusal;
  };
  const std::string prod = production_refusal("VESK_ALLOW_UNHARDENED_DEV");
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, ""},
      {"1", std::nullopt, false, ""},
      {"1", "0", false, ""},
      {"1", "true", std::nullopt, prod},
      {"0", "1", true, ""},
      // Production mode is read only when an opt-out is requested.
      {std::nullopt, "maybe", true, ""},
      {"1", "maybe", std::nullopt, bool_refusal("VESK_PRODUCTION_MODE", "\"maybe\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opt_out.value_or("<unset>") + " / " + c.production.value_or("<unset>"));
    test::EnvGuard env;
    // An absent value is unset explicitly, since the variable may have been inherited from the
    // shell that runs the tests.
    c.opt_out ? env.set("VESK_ALLOW_UNHARDENED_DEV", *c.opt_out) : env.unset("VESK_ALLOW_UNHARDENED_DEV");
    c.production ? env.set("VESK_PRODUCTION_MODE", *c.production) : env.unset("VESK_PRODUCTION_MODE");
    auto enforced = vph::hardening_enforced();
    auto opt_out = vph::dev_opt_out("VESK_ALLOW_UNHARDENED_DEV");
    if (c.enforced) {
      ASSERT_TRUE(enforced.has_value()) << enforced.error().message();
      EXPECT_EQ(*enforced, *c.enforced);
      // On success the opt-out is the inverse of enforcement: the row {"1", "0"} gives enforced ==
      // false and dev_opt_out == true.
      EXPECT_EQ(opt_out, !*c.enforced);
    } else {
      EXPECT_EQ(enforced.error().message(), c.refusal);
      EXPECT_EQ(opt_out.error().message(), c.refusal);
    }
  }
}

TEST(ProductionMode, RefuseInProductionNeedsOnlyTheMode) {
  test::EnvGuard env;
  env.set("VESK_EIB_DEV_SEED_BEARER", "");
  env.unset("VESK_PRODUCTION_MODE");
  EXPECT_TRUE(vph::refuse_in_production("VESK_EIB_DEV_SEED_BEARER").has_value());
  // The leading blank and the capital letter are deliberate: the value still reads as true, so
  // blanks are trimmed and case is ignored.
  env.set("VESK_PRODUCTION_MODE", " Yes");
  EXPECT_EQ(vph::refuse_in_production("VESK_EIB_DEV_SEED_BEARER").error().message(),
            production_refusal("VESK_EIB_DEV_SEED_BEARER"));
  EXPECT_EQ(vph::production_mode_from_env(), true);
  env.set("VESK_PRODUCTION_MODE", "prod");
  EXPECT_EQ(vph::refuse_in_production("VESK_EIB_DEV_SEED_BEARER").error().message(),
            bool_refusal("VESK_PRODUCTION_MODE", "\"prod\""));
}

TEST(FailOrWarn, WarnsOnceWhenNotEnforcedAndReturnsTheErrorOtherwise) {
  brelk::log::Capture cap;
  auto err = vph::HardenError::running_as_root("eib");
  auto warned = vph::fail_or_warn(false, err, "running as root", {brelk::log::field("role", "eib")});
  EXPECT_TRUE(warned.has_value());
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(events[0].target, "vesk_proc_hardening");
  EXPECT_EQ(events[0].message, "running as root (dev mode; would REFUSE with hardening enforced)");
  EXPECT_EQ(events[0].get("role"), "eib");

  // Drops the warning of the first call, so that the emptiness check below speaks for the second
  // call alone.
  cap.clear();
  auto refused = vph::fail_or_warn(true, err, "running as root");
  ASSERT_FALSE(refused.has_value());
  // With enforcement on, the caller gets the very error it passed in and nothing is logged, so
  // reporting the refusal is left to the caller.
  EXPECT_EQ(refused.error(), err);
  EXPECT_TRUE(cap.events().empty());
}

}  // namespace
