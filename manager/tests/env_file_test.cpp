/*
 * Fixes the grammar of the operator env file, the exact refusal texts and the way a file reaches
 * the process environment. The EnvFileParse tests pass text straight to the parser; EnvFileOnDisk
 * writes real files into a temporary directory and reads or applies them, changing variables
 * through an EnvGuard. The rule behind most cases is that a file counts as a whole: one bad line
 * refuses it and no variable is set.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "temp_dir.hpp"
#include "manager/daemon/env_file.hpp"

namespace brelk_manager::subcommands::manager::commands::daemon {
namespace {

using win::parse_env_file;
using win::Pairs;

// The pairs are compared in file order and with duplicates kept, since a later assignment has to
// win when they are applied.
struct Accepted {
  std::string text;
  Pairs pairs;
};

TEST(EnvFileParse, AcceptsTheGrammar) {
  // A line splits at its first "=", so "KEY=a=b" gives the value "a=b", and a "#" after the value
  // has begun belongs to the value. White space around name and value is dropped, but kept inside
  // quotes. Quotes come off only as a matching pair around the whole value, so the lone one in
  // "abc'" stays. "exportKEY" is an ordinary name, because the export rule needs a space after the
  // word.
  const Accepted cases[] = {
      {"KEY = value\n", {{"KEY", "value"}}},
      {"KEY=\n", {{"KEY", ""}}},
      {"KEY=a=b", {{"KEY", "a=b"}}},
      {"KEY=a # note", {{"KEY", "a # note"}}},
      {"KEY='  spaced  '", {{"KEY", "  spaced  "}}},
      {"KEY=\"  spaced  \"", {{"KEY", "  spaced  "}}},
      {"KEY=\"a\\nb $HOME\"", {{"KEY", "a\\nb $HOME"}}},  // no escapes, no expansion
      {"KEY=abc'", {{"KEY", "abc'"}}},
      {"KEY=''", {{"KEY", ""}}},
      {"exportKEY=1", {{"exportKEY", "1"}}},
      {"\tA\t=\tb\t\n", {{"A", "b"}}},
      {"# c\n\n  # indented\nA=1\r\nB=2\r\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"_x9=\xC3\xA9t\xC3\xA9", {{"_x9", "\xC3\xA9t\xC3\xA9"}}},  // multi-byte, not a C1 control
      {"\xE2\x80\x83K=v\xC2\xA0", {{"K", "v"}}},                   // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    auto got = parse_env_file("f", c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.pairs) << c.text;
  }
}

struct Refused {
  std::string text;
  std::string message;
};

TEST(EnvFileParse, RefusesWithExactTexts) {
  const std::string tail =
      ". REFUSING to apply a partially-understood env file: half the variables set is a configuration nobody wrote.";
  const std::string name_rule = "; environment names here must match [A-Za-z_][A-Za-z0-9_]*";
  const Refused cases[] = {
      {"A=1\nnothing here\n", "/e line 2: no `=`; every line must be KEY=value or a # comment" + tail},
      {" = x", "/e line 1: the name before `=` is empty" + tail},
      {"export KEY=1",
       "/e line 1: starts with `export `. This file is READ by the service, not sourced by a shell (there is no "
       "shell in a Windows service's ImagePath), so `export FOO=1` would define a variable literally named `export "
       "FOO`. Drop the `export `." +
           tail},
      {"EXPORT KEY", "/e line 1: starts with `export `. This file is READ by the service, not sourced by a shell "
                     "(there is no shell in a Windows service's ImagePath), so `export FOO=1` would define a "
                     "variable literally named `export FOO`. Drop the `export `." +
                         tail},
      {"1KEY=x", "/e line 1: the name contains '1'" + name_rule + tail},
      {"MY-KEY=x", "/e line 1: the name contains '-'" + name_rule + tail},
      {"A B=x", "/e line 1: the name contains ' '" + name_rule + tail},
      {"\xEF\xBB\xBFKEY=x", "/e line 1: the name contains '\\u{feff}'" + name_rule + tail},
      {"K\xC3\xA9=x", "/e line 1: the name contains '\xC3\xA9'" + name_rule + tail},
      {"KEY=a\tb", "/e line 1: the value contains a control character" + tail},
      {"KEY='a\tb'", "/e line 1: the value contains a control character" + tail},
      {"KEY=a\xC2\x85" "b", "/e line 1: the value contains a control character" + tail},
      {"KEY=a\x7f", "/e line 1: the value contains a control character" + tail},
      {"A=1\r\n\r\nKEY=\"abc", "/e line 3: the value opens a quote it does not close" + tail},
      {"KEY='", "/e line 1: the value opens a quote it does not close" + tail},
      {"KEY='abc\"", "/e line 1: the value opens a quote it does not close" + tail},
  };
  for (const auto& c : cases) {
    auto got = parse_env_file("/e", c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

TEST(EnvFileParse, NothingAssignedAndSizeLimit) {
  // To the parser, a file without any assignment is an error of its own kind; apply_env_file_at
  // turns the same case into a count of 0.
  for (std::string_view text : {"", "# only\n\n#\n", "\n\n"}) {
    auto got = parse_env_file("f", text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, win::EnvFileError::Kind::DefinesNothing);
  }
  // "A=" takes two bytes, so the value fills the text to exactly 65536, which is still accepted;
  // the byte added next makes 65537.
  std::string big = "A=" + std::string(kEnvFileMaxBytes - 2, 'x');
  EXPECT_TRUE(parse_env_file("f", big));
  big.push_back('x');
  auto refused = parse_env_file("f", big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "f is 65537 bytes; at most 65536 are read. A file this size is not an operator config.");
}

class EnvFileOnDisk : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = dir_ + "/" + name;
    // Binary mode keeps line endings and invalid bytes as given. The temporary stream closes at
    // the end of this statement, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  test_support::TempDir tmp_{"envfile"};
  // Has to be declared after tmp_: members are initialised in declaration order and this one reads
  // the path from it.
  std::string dir_ = tmp_.path().string();
  test_support::EnvGuard env_;
};

TEST_F(EnvFileOnDisk, ApplySetsEveryPairAndCountsDuplicates) {
  // Set beforehand to show that the file overrides a variable the process already has.
  env_.set("BRELK_T_ONE", "inherited");
  env_.unset("BRELK_T_TWO");
  const std::string p = write("a.env", "BRELK_T_ONE=first\nBRELK_T_TWO=x\nBRELK_T_ONE=second\n");
  auto n = system::apply_env_file_at(p);
  ASSERT_TRUE(n);
  // The count is of assignments, not distinct names: three lines set two variables, and the last
  // value for BRELK_T_ONE stands.
  EXPECT_EQ(*n, 3u);
  EXPECT_STREQ(std::getenv("BRELK_T_ONE"), "second");
  EXPECT_STREQ(std::getenv("BRELK_T_TWO"), "x");
}

TEST_F(EnvFileOnDisk, RefusedFileSetsNothing) {
  env_.unset("BRELK_T_EARLY");
  // The good line comes first, so finding it unset afterwards shows that the whole file is parsed
  // before the first variable is set.
  const std::string p = write("bad.env", "BRELK_T_EARLY=1\nBAD LINE\n");
  auto n = system::apply_env_file_at(p);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().line, 2u);
  EXPECT_EQ(std::getenv("BRELK_T_EARLY"), nullptr);
}

TEST_F(EnvFileOnDisk, MissingAndEmptyApplyZero) {
  // A missing file is a valid state that applies nothing, unlike one that exists but cannot be
  // read.
  EXPECT_EQ(system::apply_env_file_at(dir_ + "/absent.env").value(), 0u);
  EXPECT_EQ(system::apply_env_file_at(write("c.env", "# nothing\n")).value(), 0u);
}

TEST_F(EnvFileOnDisk, ReadOrderSizeThenUtf8) {
  // Too large and not UTF-8: the size is judged first, on the whole file.
  const std::string big = write("big.env", std::string(kEnvFileMaxBytes + 1, '\xff'));
  auto e = win::read_env_file(big);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, win::EnvFileError::Kind::TooLarge);
  // The size reported is that of the whole file, not the point at which reading would have
  // stopped.
  EXPECT_EQ(e.error().size, kEnvFileMaxBytes + 1);
  // 0xE9 is a complete letter in Latin-1, but in UTF-8 it opens a three-byte sequence that the
  // newline after it cannot continue.
  auto bad = win::read_env_file(write("latin1.env", "A=caf\xe9\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), dir_ + "/latin1.env is not valid UTF-8. REFUSING rather than applying the bytes "
                                          "that happened to decode: a mangled secret is worse than a missing one. "
                                          "Save it as UTF-8 without a BOM.");
}

TEST_F(EnvFileOnDisk, UnreadableIsNotMissing) {
  // A directory reads as an I/O error, not as "no configuration".
  auto e = win::read_env_file(dir_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, win::EnvFileError::Kind::Unreadable);
  // 21 is EISDIR on Linux, where a directory can be opened for reading but the read itself fails.
  EXPECT_EQ(e.error().message(),
            "could not read " + dir_ +
                " (Is a directory (os error 21)). REFUSING to start: this is not the same as \"there is no "
                "configuration\" and must not be treated as it. If the DACL is the cause, the service account is "
                "NT AUTHORITY\\LocalService.");
  // Applying must pass this failure on; returning 0 as for an absent file would let the service
  // start without its configuration.
  EXPECT_FALSE(system::apply_env_file_at(dir_));
}

TEST(EnvFileLocation, FollowsHome) {
  test_support::EnvGuard env;
  env.set("HOME", "/h");
  EXPECT_EQ(env_file().value(), "/h/.brelk/agent.env");
  // HOME is looked up on each call, so the earlier success is not remembered. Without it
  // brelk_dir() fails, and env_file() reports the reason instead of building a relative path.
  env.unset("HOME");
  ASSERT_FALSE(brelk_dir());
  EXPECT_EQ(env_file().error().message(), "HOME is not set");
}

}  // namespace
}  // namespace brelk_manager::subcommands::manager::commands::daemon
