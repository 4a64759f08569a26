// The settings layer: the generic readers (UTF-8 reads, trimming, numbers,
// lists, strict booleans) and the renamed and retired variables.
#include "common/env.hpp"
#include "common/env_snapshot.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/log.hpp"
#include "env_guard.hpp"

namespace benv = brelk::env;
namespace lg = brelk::log;

namespace {

using test_support::EnvGuard;

// Builds the complete refusal text that the strict boolean tests compare against, so a change of a
// single character in the reader's wording fails them. The value goes in exactly as given: the
// caller supplies the surrounding quotes and any escapes.
std::string bool_refusal(const std::string& name, const std::string& quoted) {
  return name + "=" + quoted +
         " is not a recognized boolean. Accepted: 1/true/yes/on or 0/false/no/off "
         "(case-insensitive). Refusing to guess — a typo here would silently flip a security gate.";
}

TEST(StrictBool, AcceptedWordsAndRefusals) {
  struct Case {
    // An unset variable (nullopt) and an empty one are separate inputs, yet both must read as
    // false, as must a value of blanks alone. Only text that remains after trimming and matches no
    // accepted word is refused.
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
    // The optional is rebuilt around a view because the parser takes a view of the text; the view
    // points into the row's own string, which outlives the call.
    auto r = benv::parse_strict_bool("VESK_X", c.value ? std::optional<std::string_view>(*c.value)
                                                      : std::nullopt);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.result);
    } else {
      // Dereferencing the value below relies on the table: the unset row expects false, so each
      // refused row holds a string. Adding bare quotes is enough here because no refused value
      // contains a character that needs escaping.
      ASSERT_FALSE(r.has_value());
      // The value is shown as found, leading blank included.
      EXPECT_EQ(r.error().message(), bool_refusal("VESK_X", "\"" + *c.value + "\""));
    }
  }
}

TEST(StrictBool, RefusalEscapesTheValue) {
  // The NUL row passes an explicit length of 3, since a string built from the bare literal would
  // end at the NUL and test only "n".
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
    auto r = benv::parse_strict_bool("V", value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), bool_refusal("V", quoted));
  }
}

// Pieces are split at commas and trimmed, and blank ones are dropped without a report. A leading
// plus is accepted, so +1003 gives 1003, and the second 1001 merges into the set. 4294967295 is
// the largest 32-bit value and is kept, while 4294967296 is refused rather than wrapped to 0.
// Refused pieces keep the order in which they were written.
TEST(ListReaders, UidSetKeepsNumbersAndReportsUnreadablePieces) {
  EnvGuard env;
  env.set("VESK_SHARED_INFRA_UIDS", "1001, 1002 ,,abc,+1003,-5,4294967296,1001,4294967295,");
  auto set = benv::read_u32_set("VESK_SHARED_INFRA_UIDS");
  EXPECT_EQ(set.values, (std::set<std::uint32_t>{1001, 1002, 1003, 4294967295u}));
  EXPECT_EQ(set.refused, (std::vector<std::string>{"abc", "-5", "4294967296"}));

  // A blank instead of a comma must not read as an empty, vacuous set.
  env.set("VESK_SHARED_INFRA_UIDS", "1000 1001");
  set = benv::read_u32_set("VESK_SHARED_INFRA_UIDS");
  EXPECT_TRUE(set.values.empty());
  EXPECT_EQ(set.refused, (std::vector<std::string>{"1000 1001"}));

  // A plus with no digits is unreadable and gets reported, whereas the empty piece after the comma
  // is not.
  env.set("VESK_SHARED_INFRA_UIDS", "+,");
  EXPECT_EQ(benv::read_u32_set("VESK_SHARED_INFRA_UIDS").refused, (std::vector<std::string>{"+"}));

  // Unset leaves both parts empty. A caller that looks only at the values cannot tell this from
  // the "1000 1001" case above, where they are empty too; the refused list makes the difference.
  env.unset("VESK_SHARED_INFRA_UIDS");
  set = benv::read_u32_set("VESK_SHARED_INFRA_UIDS");
  EXPECT_TRUE(set.values.empty() && set.refused.empty());
}

TEST(ListReaders, NameSetIsTrimmedAndFolded) {
  EnvGuard env;
  env.set("VESK_AGENT_NS_ISOLATION", " MNT ,ipc,, Pid");
  EXPECT_EQ(benv::read_name_set("VESK_AGENT_NS_ISOLATION"), (std::set<std::string>{"ipc", "mnt", "pid"}));
  // One invalid byte makes the whole variable unreadable as UTF-8, so the result is an empty set,
  // not the readable part "mnt".
  env.set("VESK_AGENT_NS_ISOLATION", "mnt\xff");
  EXPECT_TRUE(benv::read_name_set("VESK_AGENT_NS_ISOLATION").empty());
}

// Trimming works on code points, not bytes: C2 A0 is the no-break space, E3 80 80 the ideographic
// space and E2 80 83 the em space. The boolean parser must trim the same way, or the padded "off"
// would be refused.
TEST(Whitespace, TrimsUnicodeBlanksOnly) {
  EXPECT_EQ(benv::trim_whitespace("\xc2\xa0 on\xe3\x80\x80"), "on");
  EXPECT_EQ(benv::trim_whitespace("\xe2\x80\x8bon"), "\xe2\x80\x8bon");  // zero-width space is not White_Space
  auto r = benv::parse_strict_bool("V", "\xe2\x80\x83" "off\xe2\x80\x83");
  EXPECT_EQ(r, false);
}

// The byte E9 followed by "t" is not valid UTF-8, so only the raw reader returns it. The UTF-8
// reader gives nullopt for such a value and for an unset variable alike; a caller that must tell
// them apart needs the raw or the refusing reader.
TEST(Readers, RawKeepsAnyBytesUtf8RefusesThem) {
  EnvGuard env;
  env.set("BRELK_TEST_ENV_A", "/home/\xe9t\xe9");
  EXPECT_EQ(benv::read_raw("BRELK_TEST_ENV_A"), "/home/\xe9t\xe9");
  EXPECT_EQ(benv::read_utf8("BRELK_TEST_ENV_A"), std::nullopt);
  env.set("BRELK_TEST_ENV_A", "");
  EXPECT_EQ(benv::read_raw("BRELK_TEST_ENV_A"), "");
  EXPECT_EQ(benv::read_utf8("BRELK_TEST_ENV_A"), "");
  env.unset("BRELK_TEST_ENV_A");
  EXPECT_EQ(benv::read_raw("BRELK_TEST_ENV_A"), std::nullopt);
  EXPECT_EQ(benv::read_utf8("BRELK_TEST_ENV_A"), std::nullopt);
}

// The reader of a setting that carries a limit tells "unset" from "set but
// unreadable".
TEST(Readers, Utf8OrRefuseTellsUnsetFromUnreadable) {
  EnvGuard env;
  env.unset("BRELK_TEST_ENV_A");
  auto unset = benv::read_utf8_or_refuse("BRELK_TEST_ENV_A");
  // Two layers need checking: the outer result says whether the variable could be read, the inner
  // optional whether it was set. Unset is therefore a success holding nullopt, and empty a success
  // holding "".
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, std::nullopt);
  env.set("BRELK_TEST_ENV_A", "");
  auto empty = benv::read_utf8_or_refuse("BRELK_TEST_ENV_A");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  env.set("BRELK_TEST_ENV_A", "https://a.example.com\xff");
  auto refused = benv::read_utf8_or_refuse("BRELK_TEST_ENV_A");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "BRELK_TEST_ENV_A is set to a non-UTF-8 value");
}

// The plain split keeps every piece untrimmed and yields one empty piece even for empty input, so
// its result has one more piece than the text has commas. The list form trims the pieces and drops
// those left empty, so it can return nothing.
TEST(Texts, CommasNumbersAndAsciiTrim) {
  EXPECT_EQ(benv::split_commas(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(benv::split_commas(" a,,b ,"), (std::vector<std::string_view>{" a", "", "b ", ""}));
  // The literal is broken before the "b" because b is a hex digit and would otherwise be read as
  // part of the \xa0 escape.
  EXPECT_EQ(benv::comma_list(" a,,\xc2\xa0" "b ,  ,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(benv::comma_list(" , ,").empty());

  // The whole text must be a number: at most one leading plus, then digits, with no blanks, sign
  // or suffix. 2^64 - 1 is accepted, and one more gives nullopt instead of wrapping to 0. Callers
  // that allow blanks have to trim first.
  const std::pair<std::string_view, std::optional<std::uint64_t>> numbers[] = {
      {"0", 0}, {"+7", 7}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"++1", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt}, {"1s", std::nullopt},
  };
  for (auto [text, want] : numbers) EXPECT_EQ(benv::parse_u64(text), want) << text;
  EXPECT_EQ(benv::parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(benv::parse_u32("4294967296"), std::nullopt);
}

// --- Renamed and retired variables ------------------------------------------

constexpr std::string_view kTarget = "brelk_test::env";
constexpr std::string_view kDeprecated = "read from a deprecated variable name";
const char* const kNames[] = {"BRELK_TEST_NEW", "BRELK_TEST_OLD", "BRELK_TEST_OLDEST", "BRELK_TEST_GONE"};

// The order of the older names is their precedence: BRELK_TEST_OLD is tried before
// BRELK_TEST_OLDEST. By default an empty value counts as set and ends the search.
benv::Renamed renamed(benv::Empty empty = benv::Empty::Set) {
  return {"BRELK_TEST_NEW", {"BRELK_TEST_OLD", "BRELK_TEST_OLDEST"}, benv::Deprecation(kTarget, kDeprecated), empty};
}

// The lookup tries the current name, then the older ones in order, and stops at the first that
// counts as set. With an empty new name and "/o" under the old one, Empty::Set returns ""
// silently, while Empty::Unset goes on to "/o" and warns. A value that is not UTF-8 is passed over
// like an unset one.
TEST(Renamed, CurrentNameWinsOlderNamesWarnOnce) {
  struct Case {
    const char* what;
    std::optional<std::string> now, old, oldest;
    benv::Empty empty;
    std::optional<std::string> value;  // nullopt: nothing found
    std::string_view name;             // the name read
    bool warned;
  };
  using E = benv::Empty;
  const Case cases[] = {
      {"none set", std::nullopt, std::nullopt, std::nullopt, E::Set, std::nullopt, "", false},
      {"new only", "/n", std::nullopt, std::nullopt, E::Set, "/n", "BRELK_TEST_NEW", false},
      {"old only", std::nullopt, "/o", std::nullopt, E::Set, "/o", "BRELK_TEST_OLD", true},
      {"oldest only", std::nullopt, std::nullopt, "/p", E::Set, "/p", "BRELK_TEST_OLDEST", true},
      {"new and old", "/n", "/o", "/p", E::Set, "/n", "BRELK_TEST_NEW", false},
      {"both older", std::nullopt, "/o", "/p", E::Set, "/o", "BRELK_TEST_OLD", true},
      {"empty new counts", "", "/o", std::nullopt, E::Set, "", "BRELK_TEST_NEW", false},
      {"empty new is unset", "", "/o", std::nullopt, E::Unset, "/o", "BRELK_TEST_OLD", true},
      {"empty everywhere", "", "", "", E::Unset, std::nullopt, "", false},
      {"non-UTF-8 new", "/\xff", "/o", std::nullopt, E::Set, "/o", "BRELK_TEST_OLD", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    // Clearing all the names first keeps a variable from an earlier row or from the shell that
    // runs the test from answering the lookup.
    for (auto* n : kNames) env.unset(n);
    if (c.now) env.set("BRELK_TEST_NEW", *c.now);
    if (c.old) env.set("BRELK_TEST_OLD", *c.old);
    if (c.oldest) env.set("BRELK_TEST_OLDEST", *c.oldest);
    lg::Capture cap;
    auto found = benv::read_renamed(renamed(c.empty));
    if (!c.value) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->value, *c.value);
      EXPECT_EQ(found->name, c.name);
    }
    auto events = cap.events();
    if (!c.warned) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // One lookup gives one warning, even when both older names are set, and it names the variable
    // that supplied the value.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, lg::Level::Warn);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].message, kDeprecated);
    EXPECT_EQ(events[0].get("deprecated"), std::string(c.name));
    EXPECT_EQ(events[0].get("replacement"), "BRELK_TEST_NEW");
  }
}

TEST(Renamed, WithoutAWarningAnOlderNameIsReadSilently) {
  EnvGuard env;
  for (auto* n : kNames) env.unset(n);
  env.set("BRELK_TEST_OLD", "/o");
  lg::Capture cap;
  // With no deprecation given, the fallback to the older name still works but logs nothing. The
  // same capture stays open for the second half, so its count of one also depends on this read
  // being silent.
  auto found = benv::read_renamed({"BRELK_TEST_NEW", {"BRELK_TEST_OLD"}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->value, "/o");
  EXPECT_TRUE(cap.events().empty());

  // The caller's field names.
  auto r = renamed();
  r.warning->deprecated_field = "old_name";
  r.warning->replacement_field = "new_name";
  EXPECT_EQ(benv::read_renamed(r)->value, "/o");
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].get("old_name"), "BRELK_TEST_OLD");
  EXPECT_EQ(cap.events()[0].get("new_name"), "BRELK_TEST_NEW");
}

TEST(Retired, RefusedOrIgnoredWithAWarning) {
  const benv::Retired refused("BRELK_TEST_GONE", benv::Refuse{"BRELK_TEST_GONE is retired; set BRELK_TEST_NEW instead"});
  const benv::Retired ignored("BRELK_TEST_GONE", benv::Ignore(kTarget, "BRELK_TEST_GONE is ignored", "value"));
  struct Case {
    const char* what;
    std::optional<std::string> value;
    benv::Empty empty;
    bool counts;  // whether the variable counts as set
  };
  const Case cases[] = {
      {"unset", std::nullopt, benv::Empty::Set, false},
      {"set", "x", benv::Empty::Set, true},
      {"empty counts", "", benv::Empty::Set, true},
      {"empty is unset", "", benv::Empty::Unset, false},
      {"non-UTF-8 is unset", "\xff", benv::Empty::Set, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    c.value ? env.set("BRELK_TEST_GONE", *c.value) : env.unset("BRELK_TEST_GONE");
    lg::Capture cap;

    // Copies are taken so that each row can choose how an empty value counts without altering the
    // shared definitions.
    auto r = refused;
    r.empty = c.empty;
    auto checked = benv::check_retired(r);
    EXPECT_EQ(checked.has_value(), !c.counts);
    if (!checked) {
      EXPECT_TRUE(checked.error().config_refused());
      EXPECT_EQ(checked.error().message(), "BRELK_TEST_GONE is retired; set BRELK_TEST_NEW instead");
    }
    // A refusal reaches the caller only through the returned error. This has to be checked before
    // the ignoring variant runs, because both log into the same capture.
    EXPECT_TRUE(cap.events().empty());

    auto i = ignored;
    i.empty = c.empty;
    // Ignoring succeeds whether or not the variable is set, so the log is the only sign that it
    // was found.
    EXPECT_TRUE(benv::check_retired(i).has_value());
    auto events = cap.events();
    ASSERT_EQ(events.size(), c.counts ? 1u : 0u);
    if (c.counts) {
      EXPECT_EQ(events[0].level, lg::Level::Warn);
      EXPECT_EQ(events[0].target, kTarget);
      EXPECT_EQ(events[0].message, "BRELK_TEST_GONE is ignored");
      EXPECT_EQ(events[0].get("value"), *c.value);
    }
  }
}

// The value appears in the log only when the definition names a field for it, as the "value"
// argument does in the test above. Without that name the event carries no fields at all, which
// keeps the setting's content out of the log.
TEST(Retired, IgnoredWithoutAValueFieldShowsNoValue) {
  EnvGuard env;
  env.set("BRELK_TEST_GONE", "secret-ish");
  lg::Capture cap;
  EXPECT_TRUE(benv::check_retired({"BRELK_TEST_GONE", benv::Ignore(kTarget, "ignored")}));
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_TRUE(cap.events()[0].fields.empty());
}

// The check walks the retired entries in listed order and stops at the first refusal. With all
// three set, BRELK_TEST_OLDEST warns, BRELK_TEST_GONE refuses, and BRELK_TEST_OLD is not reached,
// so moving an entry changes which warnings appear.
TEST(Table, RetiredInOrderAndRenamedByCurrentName) {
  EnvGuard env;
  for (auto* n : kNames) env.unset(n);
  const benv::Table table({renamed()}, {{"BRELK_TEST_OLDEST", benv::Ignore(kTarget, "oldest ignored")},
                                        {"BRELK_TEST_GONE", benv::Refuse{"set BRELK_TEST_NEW instead"}},
                                        {"BRELK_TEST_OLD", benv::Ignore(kTarget, "old ignored")}});
  lg::Capture cap;
  EXPECT_TRUE(table.check_retired().has_value());
  EXPECT_TRUE(cap.events().empty());

  env.set("BRELK_TEST_OLDEST", "1");
  env.set("BRELK_TEST_GONE", "1");
  env.set("BRELK_TEST_OLD", "1");
  auto checked = table.check_retired();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "set BRELK_TEST_NEW instead");
  // The warnings before the refusal are logged, none after it.
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].message, "oldest ignored");

  cap.clear();
  // BRELK_TEST_OLD is listed both as retired and as an older name. The read goes by the renamed
  // entry alone and still returns it, with the deprecation warning.
  auto found = table.read("BRELK_TEST_NEW");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "BRELK_TEST_OLD");
  EXPECT_EQ(cap.find(kDeprecated).size(), 1u);

  // A name the table does not list is read alone, an empty value included.
  env.set("BRELK_TEST_GONE", "");
  // Reading does not apply the retired list: the name refused by the check above is returned here
  // as an ordinary value. A refusal takes effect only if check_retired is called and its result is
  // honoured.
  found = table.read("BRELK_TEST_GONE");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->value, "");
  EXPECT_FALSE(table.read("BRELK_TEST_UNLISTED_AND_UNSET").has_value());
}

}  // namespace

// A snapshot answers every lookup as the readers of the process environment
// did when it was taken, and nothing the process sets later reaches it.
TEST(Snapshot, CapturedOnceAnswersLikeTheProcessReaders) {
  EnvGuard env;
  const std::pair<const char*, const char*> vars[] = {
      {"BRELK_SNAP_TEXT", "a=b c"},   {"BRELK_SNAP_EMPTY", ""},      {"BRELK_SNAP_BYTES", "x\xff"},
      {"BRELK_SNAP_BOOL", " Yes "},   {"BRELK_SNAP_BAD_BOOL", "2"},   {"BRELK_SNAP_UIDS", "1, 2,x,"},
      {"BRELK_SNAP_NAMES", " Pid,MNT "},
  };
  for (auto [name, value] : vars) env.set(name, value);
  env.unset("BRELK_SNAP_UNSET");
  // The capture must come after the variables are set and before the changes at the end of the
  // test, which it must not see.
  const auto snap = benv::Snapshot::capture();
  for (auto [name, value] : vars) {
    SCOPED_TRACE(name);
    EXPECT_EQ(snap.raw(name), benv::read_raw(name));
    EXPECT_EQ(snap.utf8(name), benv::read_utf8(name));
    // Reduces a result to its boolean or its error text, so that two refusals compare equal when
    // their messages do. Each reader is run on every variable, so "a=b c" also exercises the
    // boolean refusal.
    const auto text = [](const std::expected<bool, brelk::Error>& r) {
      return r ? std::expected<bool, std::string>(*r) : std::expected<bool, std::string>(std::unexpect, r.error().message());
    };
    EXPECT_EQ(text(snap.strict_bool(name)), text(benv::read_strict_bool(name)));
    // Folds the three outcomes into one optional string: unset stays nullopt, and a refusal
    // becomes marked text. No value in the list starts with "refused: ", so the two cannot be
    // confused.
    const auto value_text = [](const std::expected<std::optional<std::string>, brelk::Error>& r) {
      return r ? *r : std::optional<std::string>("refused: " + r.error().message());
    };
    EXPECT_EQ(value_text(snap.utf8_or_refuse(name)), value_text(benv::read_utf8_or_refuse(name)));
    EXPECT_EQ(snap.u32_set(name).values, benv::read_u32_set(name).values);
    EXPECT_EQ(snap.u32_set(name).refused, benv::read_u32_set(name).refused);
    EXPECT_EQ(snap.name_set(name), benv::read_name_set(name));
  }
  EXPECT_FALSE(snap.raw("BRELK_SNAP_UNSET"));
  EXPECT_EQ(snap.raw("BRELK_SNAP_BYTES"), std::string("x\xff"));
  EXPECT_FALSE(snap.utf8("BRELK_SNAP_BYTES"));

  env.set("BRELK_SNAP_TEXT", "changed");
  env.set("BRELK_SNAP_UNSET", "now set");
  EXPECT_EQ(snap.utf8("BRELK_SNAP_TEXT"), "a=b c");
  EXPECT_FALSE(snap.raw("BRELK_SNAP_UNSET"));
}

TEST(Snapshot, RenamedRetiredAndTablesReadFromTheSnapshot) {
  EnvGuard env;
  // Both names are unset in the process, so a value found below can only come from the snapshot,
  // and the later read through the process must find nothing.
  env.unset("BRELK_SNAP_NEW");
  env.unset("BRELK_SNAP_OLD");
  const benv::Table table({benv::Renamed("BRELK_SNAP_NEW", {"BRELK_SNAP_OLD"}, benv::Deprecation("t", "old name"))},
                          {benv::Retired("BRELK_SNAP_GONE", benv::Refuse{"set BRELK_SNAP_NEW instead"})});
  benv::Snapshot snap{{"BRELK_SNAP_OLD", "v1"}};
  lg::Capture cap;
  auto found = snap.read(table, "BRELK_SNAP_NEW");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, "v1");
  EXPECT_EQ(found->name, "BRELK_SNAP_OLD");
  EXPECT_EQ(cap.find("old name").size(), 1u);
  EXPECT_TRUE(snap.check_retired(table));
  // The check passed just before because the name was absent. Setting it to an empty string is
  // enough for a refusal, since a retired variable counts an empty value as set by default.
  snap.set("BRELK_SNAP_GONE", "");
  EXPECT_EQ(snap.check_retired(table).error().message(), "set BRELK_SNAP_NEW instead");
  // The process environment was never consulted: the same table reads nothing there.
  EXPECT_FALSE(table.read("BRELK_SNAP_NEW"));
  snap.set("BRELK_SNAP_NEW", "v2");
  EXPECT_EQ(snap.read(table, "BRELK_SNAP_NEW")->value, "v2");
  // Removing the current name uncovers the older entry, which was still in the snapshot while "v2"
  // took precedence.
  snap.unset("BRELK_SNAP_NEW");
  EXPECT_EQ(snap.read(table, "BRELK_SNAP_NEW")->value, "v1");
}
