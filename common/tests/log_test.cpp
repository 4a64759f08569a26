/*
 * Checks how directive text becomes a filter, how the logger picks the filter it installs, how one
 * event is written as a line and how a capture records events. The table cases parse a filter and
 * query it directly, while the init cases install it for the whole process and query it through
 * the free `enabled`. That installed state outlives a test, so each test that installs a filter
 * with an output ends by putting `Output::None` back. The line cases pass a fixed time, which lets
 * them compare the whole text.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brelk::log;

struct FilterCase {
  const char* spec;
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, LevelsTargetsAndTheLongestCoveringPrefix) {
  // With `brelk::ipc=warn,brelk=trace`, both directives cover `brelk::ipc::frame`; the longer one
  // sets warn, so info is refused. Only `brelk` covers `brelk::other`, so trace passes there.
  // Covering runs one way: `vesk.aud` is shorter than `vesk.audit`, so it falls to the default
  // level.
  const FilterCase cases[] = {
      {"info", Level::Info, "brelk::ipc", true},
      {"info", Level::Debug, "brelk::ipc", false},
      {"DEBUG", Level::Debug, "x", true},
      {"warn,brelk::async=debug", Level::Debug, "brelk::async", true},
      {"warn,brelk::async=debug", Level::Debug, "brelk::async::lock", true},
      // A directive covers every target that begins with its text, at a
      // `::` or not.
      {"warn,brelk::async=debug", Level::Debug, "brelk::asyncx", true},
      {"warn,vesk.audit=warn", Level::Warn, "vesk.audit.security", true},
      {"error,vesk.audit=warn", Level::Warn, "vesk.audit.security", true},
      {"error,vesk.audit=warn", Level::Info, "vesk.audit.security", false},
      {"error,vesk_supervisor=info", Level::Info, "vesk_supervisor_extra", true},
      {"error,vesk.audit=warn", Level::Warn, "vesk.aud", false},
      {"warn,brelk::async=debug", Level::Debug, "brelk", false},
      {"warn,brelk::async=debug", Level::Warn, "brelk", true},
      // The longest matching target wins, whatever the order.
      {"brelk=trace,brelk::ipc=warn", Level::Info, "brelk::ipc::frame", false},
      {"brelk::ipc=warn,brelk=trace", Level::Info, "brelk::ipc::frame", false},
      {"brelk::ipc=warn,brelk=trace", Level::Trace, "brelk::other", true},
      // A target directive beats the default level even when it is lower.
      {"brelk=error,trace", Level::Info, "brelk::x", false},
      {"vesk.audit.security=info,error", Level::Info, "vesk.audit.security", true},
      {"vesk.audit.security=info,error", Level::Info, "vesk.audit", false},
      // A bare target enables everything for it; the default stays at errors.
      {"brelk::ipc", Level::Trace, "brelk::ipc", true},
      {"brelk::ipc", Level::Error, "other", true},
      {"brelk::ipc", Level::Warn, "other", false},
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
      {"off", Level::Error, "x", false},
      {" info , brelk = debug ,", Level::Debug, "brelk", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("VESK_LOG=\"") + c.spec + "\" target " + c.target);
    auto f = Filter::parse(c.spec);
    // The filter is dereferenced next, so a failed parse has to end the test here. Rows therefore
    // need a valid spec.
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled);
  }
}

// The supervisor's way: the operator's directives read leniently, its own
// added after them. An operator's prefix directive reaches the security
// audit target, and the added one every target of the supervisor's.
TEST(LogFilter, APrefixDirectiveBesideTheSupervisorsAddedOne) {
  init_lenient(Output::Stderr, "vesk.audit=warn", {"vesk_supervisor=info"});
  EXPECT_TRUE(enabled(Level::Warn, "vesk.audit.security"));
  EXPECT_FALSE(enabled(Level::Info, "vesk.audit.security"));
  EXPECT_TRUE(enabled(Level::Info, "vesk_supervisor::graph"));
  EXPECT_FALSE(enabled(Level::Debug, "vesk_supervisor::graph"));
  // No directive covers this target and the text names no default level, so only errors pass.
  EXPECT_FALSE(enabled(Level::Warn, "brelk::ipc"));
  EXPECT_TRUE(enabled(Level::Error, "brelk::ipc"));
  // Blanks around a directive are any white space, as everywhere else.
  init_lenient(Output::Stderr, "\xc2\xa0vesk.audit = warn\xe2\x80\x83", {});
  // These blanks are multi-byte UTF-8 sequences. Trimming only ASCII spaces would leave them stuck
  // to the target and the level, and the directive would not apply.
  EXPECT_TRUE(enabled(Level::Warn, "vesk.audit.security"));
  init(Output::None, std::nullopt, "info");
}

TEST(LogFilter, InvalidDirectivesRejectTheWholeFilter) {
  // In turn: an unknown level, no target, no level and a second `=`. The third starts with a valid
  // `info`, which does not save it.
  for (const char* spec : {"brelk=loud", "=info", "info,brelk=", "brelk=debug=x"}) {
    SCOPED_TRACE(spec);
    EXPECT_FALSE(Filter::parse(spec).has_value());
  }
}

TEST(LogFilter, InitFallsBackWhenTheVariableIsInvalidAndAddsExtraDirectives) {
  // `brelk=loud` does not parse, so `warn` becomes the filter and the extra directive is laid over
  // it.
  init(Output::Stderr, "brelk=loud", "warn", {"brelk::chatty=trace"});
  EXPECT_TRUE(enabled(Level::Warn, "x"));
  EXPECT_FALSE(enabled(Level::Info, "x"));
  EXPECT_TRUE(enabled(Level::Trace, "brelk::chatty::part"));

  // The filter the entry read wins over the fallback; the logger itself
  // reads no environment.
  ::setenv("VESK_LOG", "error", 1);
  init(Output::Stderr, "debug", "warn");
  // The argument says debug, the fallback warn and the environment error, so debug passes only if
  // the argument alone decided.
  EXPECT_TRUE(enabled(Level::Debug, "x"));
  ::unsetenv("VESK_LOG");

  init(Output::None, std::nullopt, "info");
  // The fallback `info` would let an error through; with no output, even that is reported as
  // disabled.
  EXPECT_FALSE(enabled(Level::Error, "x"));
}

TEST(LogFilter, LenientReadingSkipsInvalidDirectivesAndKeepsTheRest) {
  struct Case {
    const char* spec;
    // Compared element by element, so both the text and the order within the spec count.
    std::vector<std::string> skipped;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"brelk=loud,warn", {"brelk=loud"}, Level::Warn, "x", true},
      {"brelk=loud,warn", {"brelk=loud"}, Level::Info, "x", false},
      {"=info, brelk::ipc=debug ,x=y=z", {"=info", "x=y=z"}, Level::Debug, "brelk::ipc", true},
      // Nothing valid: the error level only.
      {"=info,brelk=", {"=info", "brelk="}, Level::Error, "x", true},
      {"=info,brelk=", {"=info", "brelk="}, Level::Warn, "x", false},
      {"", {}, Level::Warn, "x", false},
      {"debug", {}, Level::Debug, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("VESK_LOG=\"") + c.spec + "\" target " + c.target);
    std::vector<std::string> skipped;
    // Unlike `parse`, this returns a filter, not an optional, so there is nothing to check first.
    // The list is made anew for each row, as the call reports through it.
    auto f = Filter::parse_lenient(c.spec, skipped);
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled);
  }
}

TEST(LogFilter, LenientInitWarnsAboutEachSkippedDirectiveThenAddsTheRolesDirective) {
  // Capturing has to start before the init call, which writes its warning while it runs. The
  // warning is expected on stderr although the log output is stdout.
  testing::internal::CaptureStderr();
  init_lenient(Output::Stdout, "brelk=loud,vesk.audit.security=warn", {"vesk_supervisor=info"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: ignoring invalid VESK_LOG directive \"brelk=loud\"\n");
  EXPECT_TRUE(enabled(Level::Warn, "vesk.audit.security"));
  EXPECT_TRUE(enabled(Level::Info, "vesk_supervisor::graph"));
  EXPECT_FALSE(enabled(Level::Warn, "brelk::x"));

  // Unset: errors only, except what the role's directive adds.
  testing::internal::CaptureStderr();
  init_lenient(Output::Stdout, std::nullopt, {"vesk_supervisor=info"});
  // An unset variable is not an invalid one, so nothing is reported.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(enabled(Level::Info, "vesk_supervisor"));
  EXPECT_FALSE(enabled(Level::Warn, "vesk.audit.security"));
  EXPECT_TRUE(enabled(Level::Error, "vesk.audit.security"));
  init(Output::None, std::nullopt, "info");
}

TEST(LogLine, TimeLevelTargetMessageAndQuotedFields) {
  using namespace std::chrono;
  // 2024-03-05T07:08:09.000123Z
  auto when = system_clock::time_point(seconds(1709622489)) + microseconds(123);
  Event e{Level::Info,
          "brelk::ipc",
          "peer said hello",
          {field("plain", "abc"), field("spaced", "a b"), field("empty", ""), field("quote", "say \"hi\" \\o/"),
           field("n", 42), field("neg", -7), field("ok", true)}};
  // The level is padded on the left to five characters, hence two spaces before `INFO` and one
  // before `ERROR`. The fraction keeps six digits, so 123 microseconds become `.000123`. Only
  // values that are empty or hold blanks or quotes appear in quotes here.
  EXPECT_EQ(format_line(e, when),
            "2024-03-05T07:08:09.000123Z  INFO brelk::ipc: peer said hello plain=abc spaced=\"a b\" empty=\"\" "
            "quote=\"say \\\"hi\\\" \\\\o/\" n=42 neg=-7 ok=true");
  e.level = Level::Error;
  e.fields.clear();
  // Without fields the line stops at the message, with no trailing space.
  EXPECT_EQ(format_line(e, when), "2024-03-05T07:08:09.000123Z ERROR brelk::ipc: peer said hello");
}

TEST(LogLine, ControlCharactersCannotForgeASecondLine) {
  auto when = std::chrono::system_clock::time_point{};
  // The message literal is split after `\x01` because a hex escape takes in every hex digit that
  // follows, and `d` is one.
  Event e{Level::Warn, "t\n", "a\nb\rc\x01" "d\x7f", {field("peer", "x\n1970-01-01T00:00:00Z ERROR fake: y"), field("tab", "\t")}};
  auto line = format_line(e, when);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.000000Z  WARN t\\n: a\\nb\\rc\\x01d\\x7f "
            "peer=\"x\\n1970-01-01T00:00:00Z ERROR fake: y\" tab=\"\\t\"");
}

TEST(LogCapture, RecordsEventsFromEveryThreadWhateverTheFilter) {
  init(Output::None, std::nullopt, "info");
  Capture capture;
  // Joining before the capture is read makes sure the thread's event has been logged.
  std::thread([] { debug("brelk::x", "from a thread", {field("k", 1)}); }).join();
  warn(std::string(kAuditTarget), "decision");
  EXPECT_EQ(capture.events().size(), 2u);
  auto found = capture.find("from a thread");
  ASSERT_EQ(found.size(), 1u);
  // Field values are read back as text, so the number 1 compares equal to "1".
  EXPECT_EQ(found[0].get("k"), "1");
  EXPECT_EQ(found[0].get("missing"), std::nullopt);
  EXPECT_EQ(capture.count(Level::Warn), 1u);
  EXPECT_EQ(capture.find("decision")[0].target, kAuditTarget);
  capture.clear();
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
