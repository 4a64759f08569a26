#include "proc_hardening/env.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/log.hpp"
#include "fixtures.hpp"

namespace vph = vesk_proc_hardening;

namespace {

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

TEST(StrictBool, AcceptedWordsAndRefusals) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> result;  // nullopt: refused
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},        {"   ", false},   {" On ", true},
      {"Yes", true},         {"TRUE", true},     {"1", true},      {"0", false},
      {"off", false},        {"No", false},      {"\tfalse\n", false},
      {"2", std::nullopt},   {"y", std::nullopt}, {"enable", std::nullopt},
      {" on off", std::nullopt}, {"ture", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto r = vph::parse_strict_bool("VESK_X", c.value ? std::optional<std::string_view>(*c.value)
                                                      : std::nullopt);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.has_value());
      // The value is shown as found, leading blank included.
      EXPECT_EQ(r.error(), bool_refusal("VESK_X", "\"" + *c.value + "\""));
    }
  }
}

TEST(StrictBool, RefusalEscapesTheValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\ny\r\t", R"("x\ny\r\t")"},
      {std::string("n\0l", 3), R"("n\0l")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x80", R"("\u{80}")"},  // a C1 control
      {"\xc2\x85x", R"("\u{85}x")"},  // shown untrimmed
      {"über", "\"über\""},
  };
  for (const auto& [value, quoted] : cases) {
    auto r = vph::parse_strict_bool("V", value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), bool_refusal("V", quoted));
  }
}

TEST(StrictBool, ReadsTheEnvironment) {
  test::EnvGuard env;
  env.set("VESK_ALLOW_UNHARDENED_DEV", "ture");
  auto r = vph::env_strict_bool("VESK_ALLOW_UNHARDENED_DEV");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), bool_refusal("VESK_ALLOW_UNHARDENED_DEV", "\"ture\""));
  auto h = vph::hardening_enforced();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), r.error());

  env.set("VESK_T", "\xff\xfe");
  EXPECT_EQ(vph::env_strict_bool("VESK_T").error(), "VESK_T is set to a non-UTF-8 value");
  env.unset("VESK_T");
  EXPECT_EQ(vph::env_strict_bool("VESK_T"), false);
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
    c.opt_out ? env.set("VESK_ALLOW_UNHARDENED_DEV", *c.opt_out) : env.unset("VESK_ALLOW_UNHARDENED_DEV");
    c.production ? env.set("VESK_PRODUCTION_MODE", *c.production) : env.unset("VESK_PRODUCTION_MODE");
    auto enforced = vph::hardening_enforced();
    auto opt_out = vph::dev_opt_out("VESK_ALLOW_UNHARDENED_DEV");
    if (c.enforced) {
      ASSERT_TRUE(enforced.has_value()) << enforced.error();
      EXPECT_EQ(*enforced, *c.enforced);
      EXPECT_EQ(opt_out, !*c.enforced);
    } else {
      EXPECT_EQ(enforced.error(), c.refusal);
      EXPECT_EQ(opt_out.error(), c.refusal);
    }
  }
}

TEST(ProductionMode, RefuseInProductionNeedsOnlyTheMode) {
  test::EnvGuard env;
  env.set("VESK_EIB_DEV_SEED_BEARER", "");
  env.unset("VESK_PRODUCTION_MODE");
  EXPECT_TRUE(vph::refuse_in_production("VESK_EIB_DEV_SEED_BEARER").has_value());
  env.set("VESK_PRODUCTION_MODE", " Yes");
  EXPECT_EQ(vph::refuse_in_production("VESK_EIB_DEV_SEED_BEARER").error(),
            production_refusal("VESK_EIB_DEV_SEED_BEARER"));
  EXPECT_EQ(vph::production_mode_from_env(), true);
  env.set("VESK_PRODUCTION_MODE", "prod");
  EXPECT_EQ(vph::refuse_in_production("VESK_EIB_DEV_SEED_BEARER").error(),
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

  cap.clear();
  auto refused = vph::fail_or_warn(true, err, "running as root");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), err);
  EXPECT_TRUE(cap.events().empty());
}

TEST(ListReaders, UidSetKeepsNumbersAndReportsUnreadablePieces) {
  test::EnvGuard env;
  env.set("VESK_SHARED_INFRA_UIDS", "1001, 1002 ,,abc,+1003,-5,4294967296,1001,4294967295,");
  auto set = vph::env_u32_set("VESK_SHARED_INFRA_UIDS");
  EXPECT_EQ(set.uids, (std::set<std::uint32_t>{1001, 1002, 1003, 4294967295u}));
  EXPECT_EQ(set.refused, (std::vector<std::string>{"abc", "-5", "4294967296"}));

  // A blank instead of a comma must not read as an empty, vacuous set.
  env.set("VESK_SHARED_INFRA_UIDS", "1000 1001");
  set = vph::env_u32_set("VESK_SHARED_INFRA_UIDS");
  EXPECT_TRUE(set.uids.empty());
  EXPECT_EQ(set.refused, (std::vector<std::string>{"1000 1001"}));

  env.set("VESK_SHARED_INFRA_UIDS", "+,");
  EXPECT_EQ(vph::env_u32_set("VESK_SHARED_INFRA_UIDS").refused, (std::vector<std::string>{"+"}));

  env.unset("VESK_SHARED_INFRA_UIDS");
  set = vph::env_u32_set("VESK_SHARED_INFRA_UIDS");
  EXPECT_TRUE(set.uids.empty() && set.refused.empty());
}

TEST(ListReaders, NameSetIsTrimmedAndFolded) {
  test::EnvGuard env;
  env.set("VESK_AGENT_NS_ISOLATION", " MNT ,ipc,, Pid");
  EXPECT_EQ(vph::csv_set("VESK_AGENT_NS_ISOLATION"), (std::set<std::string>{"ipc", "mnt", "pid"}));
  env.set("VESK_AGENT_NS_ISOLATION", "mnt\xff");
  EXPECT_TRUE(vph::csv_set("VESK_AGENT_NS_ISOLATION").empty());
}

TEST(Whitespace, TrimsUnicodeBlanksOnly) {
  EXPECT_EQ(vph::trim_whitespace("\xc2\xa0 on\xe3\x80\x80"), "on");
  EXPECT_EQ(vph::trim_whitespace("\xe2\x80\x8bon"), "\xe2\x80\x8bon");  // zero-width space is not White_Space
  auto r = vph::parse_strict_bool("V", "\xe2\x80\x83" "off\xe2\x80\x83");
  EXPECT_EQ(r, false);
}

}  // namespace
